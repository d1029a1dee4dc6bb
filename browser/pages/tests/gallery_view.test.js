'use strict';
// The gallery's view functions with the figures the page is built to.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const V = require(path.join(__dirname, '..', 'gallery_view.js'));

function images(aspects) { return aspects.map((a, i) => ({idx: i, aspect: a})); }

test('masonry: 3 columns of 329.3 px at width 1000 and zoom 280, shortest column first', () => {
  const out = [];
  const end = V.layoutMasonry([0, 1, 2, 3], images([1.5, 1.5, 0.5, 1.5]), 1000, 280, 10, out);
  const c = (1000 - 12) / 3;
  assert.ok(Math.abs(c - 329.33) < 0.01);
  assert.deepStrictEqual(out.map(p => [p.x, p.y, p.w, p.h]), [
    [10, 10, 329, 220], [10 + c + 6, 10, 329, 220], [10 + 2 * (c + 6), 10, 329, 659],
    [10, 236, 329, 220]]);  // the fourth goes under the first (leftmost of the lowest)
  assert.strictEqual(end, 10 + 659 + 6);
  // A zoom wider than the content: one column of the full width (masonry and grid).
  const one = [];
  V.layoutMasonry([0], images([1]), 500, 900, 0, one);
  assert.strictEqual(one[0].w, 500);
  const g = [];
  V.layoutGrid([0, 1], images([1, 1]), 500, 900, 0, g);
  assert.deepStrictEqual(g.map(p => [p.x, p.y, p.w]), [[10, 0, 500], [10, 506, 500]]);
});

test('justified: rows close at the content width and shrink to fit; the last row keeps 210', () => {
  const out = [];
  // target height 210: natural widths 315 (aspect 1.5) and 420 (aspect 2)
  const end = V.layoutJustified([0, 1, 2, 3], images([1.5, 1.5, 2, 1.5]), 1000, 280, 0, out);
  // row 1: 315 + 6 + 315 + 6 + 420 = 1062 >= 1000 -> scale (1000-12)/(1062-12)
  const scale = 988 / 1050;
  assert.deepStrictEqual(out.slice(0, 3).map(p => p.h), Array(3).fill(Math.round(210 * scale)));
  const w = out.slice(0, 3).map(p => p.w);
  assert.ok(Math.abs(w[0] + w[1] + w[2] + 12 - 1000) <= 2);
  const last = out[3];
  assert.deepStrictEqual([last.x, last.w, last.h], [10, 315, 210]);
  assert.strictEqual(end, Math.round(210 * scale) + 6 + 210 + 6);
  // A single image wider than the content forms a row of its own at the content width.
  const wide = [];
  V.layoutJustified([0], images([10]), 1000, 280, 0, wide);
  assert.deepStrictEqual([wide[0].w, wide[0].h], [1000, 100]);
});

test('grouped views: 30 px headers, cards 36 px below, next header 16 px under the lowest card', () => {
  const groups = [{label: '2023', indices: [0]}, {label: '2024', indices: [1]}];
  const r = V.computePositions(groups, images([1, 1]), 'grid', 1000, 280);
  const [h1, c1, h2, c2] = r.positions;
  assert.deepStrictEqual([h1.idx, h1.x, h1.y, h1.w, h1.h, h1.groupLabel], [-1, 0, 10, 1000, 30, '2023']);
  assert.strictEqual(c1.y, h1.y + 36);
  assert.strictEqual(h2.y, c1.y + c1.h + 16 + (c1.w - c1.h) + ((1000 - 12) / 3 - c1.w));
  assert.strictEqual(c2.y, h2.y + 36);
  // y never decreases along the positions, in every layout
  for (const layout of ['masonry', 'justified', 'grid']) {
    const ps = V.computePositions([{label: '', indices: [0, 1, 2, 3, 4, 5]}],
                                  images([1, 2, 0.5, 1.5, 0.7, 3]), layout, 900, 200).positions;
    for (let i = 1; i < ps.length; i++) assert.ok(ps[i].y >= ps[i - 1].y, layout);
  }
});

test('thumbnail widths, render range and background order', () => {
  assert.strictEqual(V.requestedWidth(700), 1200);
  assert.strictEqual(V.requestedWidth(300), 600);
  const ps = [];
  for (let i = 0; i < 30; i++) ps.push({idx: i, x: 0, y: i * 100, w: 100, h: 90});
  assert.deepStrictEqual(V.renderRange(ps, 1000, 300), [7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
  const centre = V.centerPosition(ps, 1000, 300);
  assert.strictEqual(centre, 12);  // first card whose middle reaches 1150
  const order = V.bgPrefetchOrder(ps, centre);
  assert.deepStrictEqual(order.slice(0, 13), [12, 13, 14, 15, 16, 17, 18, 11, 10, 9, 19, 20, 21]);
  assert.deepStrictEqual([...order].sort((a, b) => a - b), ps.map((_, i) => i));
  // headers are skipped and not counted
  const withHeader = [{idx: -1, y: 0, h: 30}, {idx: 0, y: 36, h: 10}, {idx: 1, y: 50, h: 10}];
  assert.deepStrictEqual(V.bgPrefetchOrder(withHeader, 0), [1, 2]);
  // A bounded walk gives the nearest cards of the same order, then stops.
  const next = V.prefetchWalker(ps, centre, 13), bounded = [];
  for (let i = next(); i >= 0; i = next()) bounded.push(i);
  assert.deepStrictEqual(bounded, order.slice(0, 13));
  assert.strictEqual(next(), -1);
});

const recs = {
  0: {idx: 0, city: 'Paris', country: 'France', poi: 'Louvre', keywords: ['Black Cat', 'Sunsets'],
      rating: 3, date_raw: '2024-07-15', folder: 'b'},
  1: {idx: 1, city: 'Rome', country: 'Italy', keywords: ['cat'], rating: 4, date_raw: '2023-01-02',
      folder: 'a'},
  2: {idx: 2, keywords: [], rating: 5, personal: true},
  3: {idx: 3, country: '', city: '', rating: 0, date_raw: '', folder: 'c'},
};
function view(f) {
  return V.filterView(recs, Object.assign({count: 5, location: '', keywords: '', minRating: 0,
    ratingGte: false, showPersonal: false, sortKey: 'none', groupKey: 'none'}, f));
}

test('filters: rating modes, location text, keyword terms, private photos, records missing', () => {
  const cases = [
    [{}, [0, 1, 3, 4]],  // the private one hidden, the one without a record shown
    [{showPersonal: true}, [0, 1, 2, 3, 4]],
    [{minRating: 3}, [0]],
    [{minRating: 3, ratingGte: true, showPersonal: true}, [0, 1, 2]],
    [{location: 'paris france'}, [0]],
    [{location: ' ROME '}, [1]],
    [{keywords: 'cat, sunset'}, [0]],
    [{keywords: 'cat'}, [0, 1]],
    [{sortKey: 'date_desc'}, [0, 1]],
    [{sortKey: 'date_asc'}, [1, 0]],
    [{sortKey: 'no_date'}, [3, 4]],
    [{sortKey: 'location'}, [0, 1, 3, 4]],
    [{sortKey: 'rating_desc'}, [1, 0, 3, 4]],
    [{sortKey: 'folder'}, [4, 1, 0, 3]],
  ];
  for (const [f, want] of cases) assert.deepStrictEqual(view(f).kept, want, JSON.stringify(f));
  assert.deepStrictEqual(V.ratingFilterLit(3, false), [true, true, true, false, false]);
  assert.deepStrictEqual(V.ratingFilterLit(3, true), [false, false, true, true, true]);
  assert.deepStrictEqual(V.ratingFilterLit(0, true), [false, false, false, false, false]);
});

test('groups: by year with "????" last, by keyword once per keyword while counted once', () => {
  const y = view({groupKey: 'year'});
  assert.deepStrictEqual(y.groups.map(g => g.label), ['2023', '2024', '????']);
  assert.deepStrictEqual(y.groups[2].indices, [3, 4]);
  const k = view({groupKey: 'keyword'});
  assert.deepStrictEqual(k.groups.map(g => g.label), ['Black Cat', 'No keywords', 'Sunsets', 'cat']);
  assert.strictEqual(k.kept.length, 4);
  assert.deepStrictEqual(k.viewIndices, [0, 3, 4, 0, 1]);
});

test('card texts and ratings', () => {
  assert.strictEqual(V.locationText(recs[0]), 'Louvre, Paris, France');
  assert.strictEqual(V.locationText(undefined), '');
  assert.strictEqual(V.keywordsText(recs[0]), '#Black Cat #Sunsets');
  assert.strictEqual(V.ratingAfterClick(3, 3), 0);
  assert.strictEqual(V.ratingAfterClick(3, 4), 4);
  assert.strictEqual(V.ratingAfterClick(undefined, 2), 2);
  assert.strictEqual(V.workerText(4, 'Reading metadata, Thumbnails (3)'),
                     '\u2699 4 \u00b7 Reading metadata, Thumbnails (3)');
  assert.strictEqual(V.workerText(0, 'x'), '');
});

test('walks that start near the viewport find what a walk from the top finds', () => {
  const aspects = [];
  for (let i = 0; i < 400; i++) aspects.push([0.5, 1.5, 1, 2.5, 0.7][i % 5]);
  const groups = [{label: 'a', indices: aspects.map((_, i) => i).slice(0, 150)},
                  {label: 'b', indices: aspects.map((_, i) => i).slice(150)}];
  for (const layout of ['masonry', 'justified', 'grid']) {
    const r = V.computePositions(groups, images(aspects), layout, 1000, 180);
    for (const s of [0, 500, 3333, 9000]) {
      assert.deepStrictEqual(V.renderRange(r.positions, s, 700, r.maxH), V.renderRange(r.positions, s, 700), layout);
      assert.strictEqual(V.centerPosition(r.positions, s, 700, r.maxH), V.centerPosition(r.positions, s, 700));
    }
  }
});

test('a layout placed a part at a time ends where one placed at once does', () => {
  const aspects = [];
  for (let i = 0; i < 300; i++) aspects.push([0.5, 1.5, 1, 2.5, 0.7, 3][i % 6]);
  const all = aspects.map((_, i) => i);
  const groups = [{label: 'a', indices: all.slice(0, 100)}, {label: 'b', indices: []},
                  {label: 'c', indices: all.slice(100)}];
  for (const layout of ['masonry', 'justified', 'grid']) {
    const whole = V.computePositions(groups, images(aspects), layout, 1000, 180);
    const job = V.layoutJob(groups, images(aspects), layout, 1000, 180);
    job.step(900, Infinity);
    assert.ok(!job.done && job.positions.length < whole.positions.length, layout);
    // Everything down to 900 is placed, as a first screen needs.
    assert.deepStrictEqual(job.positions.filter((p) => p.y <= 900),
                           whole.positions.filter((p) => p.y <= 900), layout);
    let steps = 0;
    while (!job.step(Infinity, 7)) steps++;
    assert.ok(steps > 10, layout);
    assert.deepStrictEqual(job.positions, whole.positions, layout);
    assert.strictEqual(job.height, whole.height, layout);
    assert.strictEqual(job.maxH, whole.maxH, layout);
    assert.strictEqual(job.placedImages, 300, layout);
  }
});

// A small deterministic generator, so a failing case can be run again.
function rng(seed) {
  let s = seed >>> 0;
  return () => (s = (s * 1664525 + 1013904223) >>> 0) / 4294967296;
}

test('a view in index order follows changed records as a full filter would build it', () => {
  const rand = rng(7);
  const controls = [
    {}, {showPersonal: true}, {minRating: 2, ratingGte: true}, {location: 'par'},
    {keywords: 'cat'}, {sortKey: 'no_date'}, {sortKey: 'name', minRating: 3},
  ];
  const pick = (a) => a[Math.floor(rand() * a.length)];
  const record = (i) => ({idx: i, personal: rand() < 0.2, rating: Math.floor(rand() * 6),
    city: pick(['Paris', 'Rome', '']), keywords: pick([[], ['Cat'], ['dog']]),
    date_raw: pick(['', '2024-01-01']), _deleted: rand() < 0.05 ? true : undefined});
  for (const c of controls) {
    const f = Object.assign({count: 60, location: '', keywords: '', minRating: 0, ratingGte: false,
      showPersonal: false, sortKey: 'none', groupKey: 'none'}, c);
    assert.ok(V.viewInIndexOrder(f), JSON.stringify(c));
    const ctx = V.filterContext(f);
    const md = {};
    let kept = V.filterView(md, f).kept;  // no records yet
    for (let round = 0; round < 30; round++) {
      const changed = [];
      for (let n = Math.floor(rand() * (round % 3 ? 8 : 60)); n >= 0; n--) {  // few or many
        const i = Math.floor(rand() * 60);
        md[i] = record(i);
        changed.push(i, i);  // repeated indices count once
      }
      const same = kept, before = kept.slice();
      const r = V.updateKept(kept, changed, (i) => V.keepsRecord(md[i], ctx));
      kept = r.kept;
      assert.deepStrictEqual(kept, V.filterView(md, f).kept, JSON.stringify(c));
      if (r.first < 0) {
        assert.strictEqual(kept, same);
      } else {
        // Nothing before `first` moved, and something at it did.
        assert.deepStrictEqual(kept.slice(0, r.first), before.slice(0, r.first));
        assert.notStrictEqual(kept[r.first], before[r.first]);
      }
    }
  }
  assert.ok(!V.viewInIndexOrder({sortKey: 'date_desc', groupKey: 'none'}));
  assert.ok(!V.viewInIndexOrder({sortKey: 'none', groupKey: 'year'}));
});

test('a layout taken up again after a change places what a fresh layout places', () => {
  const rand = rng(11);
  const aspects = [];
  for (let i = 0; i < 400; i++) aspects.push([0.5, 1.5, 1, 2.5, 0.7, 3][Math.floor(rand() * 6)]);
  const imgs = images(aspects);
  for (const layout of ['masonry', 'justified', 'grid']) {
    for (let trial = 0; trial < 25; trial++) {
      // The earlier view, placed whole or only in part, then images dropped from it.
      const before = aspects.map((_, i) => i).filter(() => rand() < 0.9);
      const prev = V.layoutJob([{label: '', indices: before}], imgs, layout, 1000, 180);
      if (trial % 3) prev.step(Infinity, Infinity); else prev.step(rand() * 5000, Infinity);
      const from = Math.floor(rand() * before.length);
      const after = before.slice(0, from).concat(before.slice(from).filter(() => rand() < 0.8));
      const groups = [{label: '', indices: after}];
      const job = V.layoutJob(groups, imgs, layout, 1000, 180,
                              {positions: prev.positions, maxH: prev.maxH, from: from});
      assert.ok(job.kept <= from, layout);
      job.step(Infinity, Infinity);
      const whole = V.computePositions(groups, imgs, layout, 1000, 180);
      assert.deepStrictEqual(job.positions, whole.positions, layout + ' trial ' + trial);
      assert.strictEqual(job.height, whole.height, layout);
      assert.strictEqual(job.placedImages, after.length, layout);
    }
  }
});

test('sorts by text keep the locale order of one comparison per pair, ties in index order', () => {
  const texts = ['Zürich', 'zurich', 'Österreich', 'Oslo', 'ábc', 'Abc', 'abc', '', undefined,
                 '2021:05:01 10:00:00', '2019:12:31 23:59:59', 'Kyōto', 'Kyoto'];
  const metadata = {};
  for (let i = 0; i < 200; i++) {
    const t = j => texts[(i * 7 + j * 3) % texts.length];
    metadata[i] = {idx: i, date_raw: t(0), country: t(1), city: t(2), folder: t(3)};
  }
  delete metadata[17];  // a photo without a record
  const kept = Array.from({length: 200}, (_, i) => i);
  const rec = i => metadata[i] || {};
  const cmp = (a, b) => String(a).localeCompare(String(b));
  const loc = i => ((rec(i).country || '') + (rec(i).city || '')) || '\uffff';
  const want = {
    date_desc: (a, b) => cmp(rec(b).date_raw, rec(a).date_raw),
    date_asc: (a, b) => cmp(rec(a).date_raw, rec(b).date_raw),
    location: (a, b) => cmp(loc(a), loc(b)),
    folder: (a, b) => cmp(rec(a).folder || '', rec(b).folder || ''),
  };
  for (const key of Object.keys(want))
    assert.deepStrictEqual(V.sortIndices(kept, metadata, key), kept.slice().sort(want[key]), key);
  // Dates nearly all distinct take the direct path; the same order.
  for (let i = 0; i < 200; i++) if (metadata[i]) metadata[i].date_raw = '2020:01:01 00:00:' + (i % 97);
  for (const key of ['date_desc', 'date_asc'])
    assert.deepStrictEqual(V.sortIndices(kept, metadata, key), kept.slice().sort(want[key]), key);
});

test('a view is built in steps of bounded work, many groups or few, as a whole build makes it', () => {
  const rand = rng(5);
  const N = 6000;
  // Keywords from a pool of `pool` (thousands of groups or a handful), dates
  // nearly all distinct, a place per few photos, 2 % private, some without a record.
  const records = (pool) => {
    const md = {};
    for (let i = 0; i < N; i++) {
      if (i % 97 === 5) continue;
      const keywords = [];
      for (let k = Math.floor(rand() * 4); k > 0; k--) keywords.push('k' + Math.floor(rand() * pool));
      md[i] = {idx: i, keywords, personal: rand() < 0.02, rating: Math.floor(rand() * 6),
               date_raw: rand() < 0.05 ? '' : '20' + (10 + Math.floor(rand() * 15)) + '-0' +
                 (1 + Math.floor(rand() * 9)) + '-' + (10 + Math.floor(rand() * 18)),
               city: 'City ' + Math.floor(i / 3), country: ['Österreich', 'Oslo', 'Zürich'][i % 3],
               folder: 'f' + Math.floor(i / 400)};
    }
    return md;
  };
  const base = {count: N, location: '', keywords: '', minRating: 0, ratingGte: false,
                showPersonal: false, sortKey: 'none', groupKey: 'none'};
  const reference = (md, f) => {  // sorted with the engine's own stable sort, joined plainly
    const ctx = V.filterContext(f), rec = (i) => md[i] || {};
    const kept = [];
    for (let i = 0; i < N; i++) if (V.keepsRecord(md[i], ctx)) kept.push(i);
    const loc = (i) => ((rec(i).country || '') + (rec(i).city || '')) || '\uffff';
    const cmp = {
      date_desc: (a, b) => String(rec(b).date_raw).localeCompare(String(rec(a).date_raw)),
      location: (a, b) => loc(a).localeCompare(loc(b)),
      rating_asc: (a, b) => (rec(a).rating || 0) - (rec(b).rating || 0),
    }[f.sortKey];
    if (cmp) kept.sort(cmp);
    if (f.groupKey === 'none') return kept;
    const by = new Map();
    for (const i of kept) for (const l of V.groupLabels(md[i], f.groupKey)) {
      if (!by.has(l)) by.set(l, []);
      by.get(l).push(i);
    }
    return [...by.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).flatMap((l) => by.get(l));
  };
  for (const pool of [4000, 8]) {
    const md = records(pool);
    for (const c of [{groupKey: 'keyword'}, {groupKey: 'keyword', sortKey: 'date_desc'},
                     {sortKey: 'location'}, {groupKey: 'year', sortKey: 'rating_asc'}]) {
      const f = Object.assign({}, base, c), name = JSON.stringify(c) + ' pool ' + pool;
      const job = V.filterJob(md, f);
      let steps = 0, before = 0;
      while (!job.step(200)) {
        steps++;
        // A step ends within one piece of its budget: a record's labels or
        // a run put in order by the engine's sort.
        assert.ok(job.work - before <= 200 + 9 * V.SORT_RUN, name);
        before = job.work;
      }
      assert.ok(steps > 20, name);
      const v = job.result;
      assert.deepStrictEqual(v.viewIndices, reference(md, f), name);
      assert.strictEqual(v.groups.reduce((n, g) => n + g.indices.length, 0), v.viewIndices.length);
      if (c.sortKey) continue;
      // Unsorted keyword groups, thousands or a handful: each record tested,
      // each entry grouped and joined once, the labels sorted; no group is
      // copied once per group.
      const g = v.groups.length, entries = v.viewIndices.length;
      assert.ok(job.work <= N + 2 * entries + g * (9 + Math.ceil(Math.log2(g))),
                name + ' ' + job.work);
    }
  }
});
