'use strict';
// The viewer's pure functions.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const L = require(path.join(__dirname, '..', 'viewer_logic.js'));

test('keyword text splits at spaces, tabs and commas without the hashes', () => {
  assert.deepStrictEqual(L.keywordsFromText('#a, #b  c'), ['a', 'b', 'c']);
  assert.deepStrictEqual(L.keywordsFromText(' \t,, '), []);
  assert.strictEqual(L.keywordText(['beach', 'sunset']), '#beach #sunset');
});

test('keywords the user did not edit are saved exactly as read', () => {
  const read = ['New York', '&#39;', 'a, b', '#tag', 'sea'];
  const shown = L.keywordText(read);
  assert.deepStrictEqual(L.keywordsForSave(shown, read), read);
  // Another keyword edited, added or removed: the rest stay whole.
  for (const [text, want] of [
    [shown + ' #Paris 2024', [...read, 'Paris', '2024']],
    [shown.replace('#sea', '#ocean'), ['New York', '&#39;', 'a, b', '#tag', 'ocean']],
    [shown.replace('#New York ', ''), ['&#39;', 'a, b', '#tag', 'sea']],
    ['#New Yorker #sea', ['New', 'Yorker', 'sea']],
    ['#a, #b  c', ['a', 'b', 'c']],
    ['', []],
  ])
    assert.deepStrictEqual(L.keywordsForSave(text, read), want, text);
  assert.deepStrictEqual(L.keywordsForSave('#a, #b  c', []), ['a', 'b', 'c']);
});

test('a click on the highest lit star clears the rating', () => {
  assert.strictEqual(L.ratingAfterClick(3, 3), 0);
  assert.strictEqual(L.ratingAfterClick(2, 3), 3);
  assert.strictEqual(L.ratingAfterClick(0, 1), 1);
});

test('wheel zoom is kept within 0.5 and 10 and snaps back near 1', () => {
  assert.strictEqual(L.wheelZoom(1, -1), 1.15);
  assert.strictEqual(L.wheelZoom(1.15, 1), 1);  // 0.9775 -> 1
  assert.strictEqual(L.wheelZoom(9.5, -1), 10);
  assert.strictEqual(L.wheelZoom(1, 1), 1);     // 0.85 is at most 1.05: snaps
  let z = 1;
  for (let i = 0; i < 40; ++i) z = L.wheelZoom(z, -1);
  assert.strictEqual(z, 10);
});

test('position text needs two non-zero numbers', () => {
  assert.strictEqual(L.positionText(12.5, -3.25), '12.500000, -3.250000');
  for (const [a, b] of [[0, 5], [5, 0], ['', 1], ['x', 1], [null, null]])
    assert.strictEqual(L.positionText(a, b), 'Not available');
});

test('POI suggestions match anywhere in any letter case, in list order', () => {
  const pois = [{name: 'Berlin Wall'}, {name: 'Oslo'}, {name: 'Uber HQ'}, {name: 'amBERgris'}];
  assert.deepStrictEqual(L.poiMatches(pois, ' ber ').map(p => p.name), ['Berlin Wall', 'Uber HQ', 'amBERgris']);
  assert.deepStrictEqual(L.poiMatches(pois, ''), []);
  assert.deepStrictEqual(L.poiMatches([], 'ber'), []);
});

test('AI analysis is done when the description or the keywords changed', () => {
  assert.strictEqual(L.aiDone({description: 'd', keywords: ['a', 'b']}, 'd', '#a #b'), false);
  assert.strictEqual(L.aiDone({description: 'd', keywords: ['a', 'b', 'c']}, 'd', '#a #b'), true);
  assert.strictEqual(L.aiDone({description: 'new', keywords: []}, 'd', ''), true);
});
