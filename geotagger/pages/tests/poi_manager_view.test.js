'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const V = require(path.join(__dirname, '..', 'poi_manager_view.js'));

test('counts and rename texts keep their number forms', () => {
  assert.strictEqual(V.loadedText(1), '1 POI loaded');
  assert.strictEqual(V.loadedText(0), '0 POIs loaded');
  assert.strictEqual(V.renameProgressText(2, 3, 0), '2 / 3 images updated');
  assert.strictEqual(V.renameProgressText(3, 3, 1), '3 / 3 images updated (1 errors)');
  assert.strictEqual(V.renameCompleteMessage(3, 1), '3 images updated (1 errors)');
  assert.strictEqual(V.renameCompleteMessage(1, 0) + ' — Done!', '1 image updated — Done!');
  assert.strictEqual(V.progressPercent(1, 3), 33);
});

test('detail line and tooltip: place parts, photo counts, unnamed POIs', () => {
  const p = {name: 'Opera', lat: 59.9075, lon: 10.7531, city: 'Oslo', state: '', country: 'Norway'};
  assert.strictEqual(V.detailLine(p, {Opera: 4}), '59.90750, 10.75310  |  Oslo, Norway  |  4 photos');
  assert.strictEqual(V.detailLine({...p, city: '', country: ''}, {}), '59.90750, 10.75310');
  const unnamed = {...p, name: ''};
  assert.strictEqual(V.tooltipText(unnamed, {'': 7}), '(no POI)');
  assert.strictEqual(V.tooltipText(p, {Opera: 2}), 'Opera (2 photos)');
});

test('filters: type, search, country and city parts', () => {
  const pois = [
    {name: 'Opera', city: 'Oslo', country: 'Norway'},
    {name: '', city: 'Bergen', country: 'Norway'},
    {name: 'Dom', city: 'Wien', country: 'Austria'},
  ];
  const run = (type, search, place) =>
    pois.filter(p => V.passesFilter(p, type, search, V.parsePlaceFilter(place))).map(p => p.city);
  assert.deepStrictEqual(run('named', '', ''), ['Oslo', 'Wien']);
  assert.deepStrictEqual(run('empty', '', ''), ['Bergen']);
  assert.deepStrictEqual(run('all', 'OS', ''), ['Oslo']);
  assert.deepStrictEqual(run('all', '', 'norway, berg'), ['Bergen']);
  assert.deepStrictEqual(run('all', '', 'norway,'), ['Oslo', 'Bergen']);
  assert.deepStrictEqual(V.countryList(pois), ['Austria', 'Norway']);
});

test('radius: empty, zero and text send 25', () => {
  for (const t of ['', '0', 'abc']) assert.strictEqual(V.parseRadius(t), 25);
  assert.strictEqual(V.parseRadius('120'), 120);
  assert.strictEqual(V.parseRadius('9000'), 9000);
});
