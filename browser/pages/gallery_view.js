'use strict';
// The gallery's view functions without a document: layout, filters, sorting,
// grouping and the prefetch order. The page (gallery.js) uses them; node
// tests load this file directly.

var GAP = 6;
var EDGE = 10;
var HEADER_H = 30;
var DEFAULT_ASPECT = 1.333;
var MAX_CONCURRENT = 12;

function aspectOf(images, idx) {
  var e = images[idx];
  return e && e.aspect ? e.aspect : DEFAULT_ASPECT;
}

function columnCount(cw, tw) {
  return Math.max(1, Math.floor((cw + GAP) / (tw + GAP)));
}

// Each layout is a cursor that appends positions {idx, x, y, w, h} to `out`:
// `run(untilY, budget)` places images until one starts below `untilY` or
// `budget` are placed, and answers whether the group is done; `end()` is the
// y below what it placed. A large view is placed a part at a time.
function stopHere(out, untilY, budget) {
  return budget <= 0 || (out.length > 0 && out[out.length - 1].y > untilY);
}

// A cursor over `count` images from image `start`: `placeAt(i)` places
// image i, `finish` (may be absent) what is left once all are placed.
function makeCursor(count, out, placeAt, finish, end, start) {
  var i = start || 0;
  return {
    run: function (untilY, budget) {
      for (; i < count; i++, budget--) {
        if (stopHere(out, untilY, budget)) return false;
        placeAt(i);
      }
      if (finish) finish();
      return true;
    },
    end: end,
  };
}

// The cursors may start at image `from` of a group whose first `from`
// positions are already in `out` (see resumePoint): each takes up its state
// from those positions.
function masonryCursor(indices, images, cw, tw, y0, out, from) {
  var cols = columnCount(cw, tw);
  var c = (cw - (cols - 1) * GAP) / cols;
  var heights = [];
  for (var k = 0; k < cols; k++) heights.push(y0);
  // A column's height is below its last card: walk back until each has one.
  var open = cols;
  var seen = [];
  for (var b = (from || 0) - 1; b >= 0 && open > 0; b--) {
    var col0 = Math.round((out[b].x - EDGE) / (c + GAP));
    if (seen[col0]) continue;
    seen[col0] = true;
    heights[col0] = out[b].y + out[b].h + GAP;
    open--;
  }
  return makeCursor(indices.length, out, function (i) {
    var idx = indices[i];
    var h = Math.round(c / aspectOf(images, idx));
    var col = 0;
    for (var j = 1; j < cols; j++) if (heights[j] < heights[col]) col = j;
    var y = heights[col];
    out.push({idx: idx, x: EDGE + col * (c + GAP), y: y, w: Math.round(c), h: h});
    heights[col] = y + h + GAP;
  }, null, function () { return Math.max.apply(null, heights); }, from);
}

function justifiedCursor(indices, images, cw, tw, y0, out, from) {
  var t = tw * 0.75;
  var y = from ? out[from - 1].y + out[from - 1].h + GAP : y0;
  var row = [];
  var rowW = 0;
  function place(scale, natural) {
    var rh = natural ? Math.round(t) : Math.round(t * scale);
    var x = EDGE;
    for (var k = 0; k < row.length; k++) {
      var w = natural ? Math.round(row[k].nat) : Math.round(row[k].nat * scale);
      out.push({idx: row[k].idx, x: x, y: y, w: w, h: rh});
      x += w + GAP;
    }
    y += rh + GAP;
    row = [];
    rowW = 0;
  }
  return makeCursor(indices.length, out, function (i) {
    var nat = t * aspectOf(images, indices[i]);
    if (row.length) rowW += GAP;
    rowW += nat;
    row.push({idx: indices[i], nat: nat});
    if (rowW >= cw) {
      var g = (row.length - 1) * GAP;
      place(Math.min(1, (cw - g) / (rowW - g)), false);
    }
  }, function () {
    if (row.length) place(1, true);  // a last row that never filled keeps its sizes
  }, function () { return y; }, from);
}

function gridCursor(indices, images, cw, tw, y0, out, from) {
  var cols = columnCount(cw, tw);
  var c = (cw - (cols - 1) * GAP) / cols;
  return makeCursor(indices.length, out, function (i) {
    var col = i % cols;
    var row = Math.floor(i / cols);
    out.push({idx: indices[i], x: EDGE + col * (c + GAP), y: y0 + row * (c + GAP),
              w: Math.round(c), h: Math.round(c)});
  }, null, function () { return y0 + Math.ceil(indices.length / cols) * (c + GAP); }, from);
}

// Where a layout of one unlabelled group may start again when its images
// from number `k` on changed, given the positions placed before: masonry and
// grid at k itself (within what was placed), justified at the start of the
// row holding it, since a row's sizes depend on all of its images.
function resumePoint(layout, positions, k) {
  var r = Math.min(k, positions.length);
  if (layout !== 'justified' || r === 0) return r;
  if (r === positions.length) r--;  // the last row placed may have been the group's unfilled one
  while (r > 0 && positions[r].x !== EDGE) r--;
  return r;
}

function runWhole(cursor) {
  cursor.run(Infinity, Infinity);
  return cursor.end();
}

function layoutMasonry(indices, images, cw, tw, y0, out) {
  return runWhole(masonryCursor(indices, images, cw, tw, y0, out));
}

function layoutJustified(indices, images, cw, tw, y0, out) {
  return runWhole(justifiedCursor(indices, images, cw, tw, y0, out));
}

function layoutGrid(indices, images, cw, tw, y0, out) {
  return runWhole(gridCursor(indices, images, cw, tw, y0, out));
}

// Positions of every group header and card, placed by `step(untilY,
// budget)` a part at a time; `height` is the scroll body's height once
// `done`, and `maxH` the tallest position placed so far.
// `resume` {positions, maxH, from}: the positions of an earlier layout of one
// unlabelled group with the same layout and sizes whose first `from` images
// are the same; the list is cut at resumePoint and the rest placed anew.
function layoutJob(groups, images, layout, cw, tw, resume) {
  var make = layout === 'masonry' ? masonryCursor :
    layout === 'justified' ? justifiedCursor : gridCursor;
  var job = {positions: [], height: EDGE, maxH: 0, done: groups.length === 0, placedImages: 0,
             totalImages: 0, kept: 0};
  groups.forEach(function (g) { job.totalImages += g.indices.length; });
  var g = 0, cursor = null, y = EDGE;
  if (resume && groups.length === 1 && !groups[0].label) {
    var r = resumePoint(layout, resume.positions, resume.from);
    job.positions = resume.positions;  // taken over: a large view is not copied
    job.positions.length = r;
    job.maxH = r ? resume.maxH : 0;
    job.placedImages = job.kept = r;
    cursor = make(groups[0].indices, images, cw, tw, EDGE, job.positions, r);
  }
  job.step = function (untilY, budget) {
    var out = job.positions, from = out.length;
    while (g < groups.length) {
      var grp = groups[g];
      if (!cursor) {
        if (grp.label) {
          out.push({idx: -1, x: 0, y: y, w: cw, h: HEADER_H, groupLabel: grp.label});
          y += HEADER_H + GAP;
        }
        cursor = make(grp.indices, images, cw, tw, y, out);
      }
      var finished = cursor.run(untilY, budget - (out.length - from));
      if (!finished) break;
      y = cursor.end() + EDGE;
      cursor = null;
      g++;
    }
    for (var k = from; k < out.length; k++) {
      if (out[k].h > job.maxH) job.maxH = out[k].h;
      if (out[k].idx >= 0) job.placedImages++;
    }
    job.done = g >= groups.length;
    job.height = job.done ? y : Math.max(y, out.length ? out[out.length - 1].y : y);
    return job.done;
  };
  return job;
}

// Positions of every group header and card, and the scroll body's height.
function computePositions(groups, images, layout, cw, tw) {
  var job = layoutJob(groups, images, layout, cw, tw);
  job.step(Infinity, Infinity);
  return {positions: job.positions, height: job.height, maxH: job.maxH};
}

function requestedWidth(cardW) { return Math.min(cardW * 2, 1200); }

// Index of the first position whose top is at or below `top` (tops never
// decrease along the positions).
function firstAtOrBelow(positions, top) {
  var lo = 0, hi = positions.length;
  while (lo < hi) {
    var mid = (lo + hi) >> 1;
    if (positions[mid].y < top) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Position indices that overlap top..bottom; `maxH`, the tallest position,
// lets the walk start near the range instead of at the first position.
function positionsOverlapping(positions, top, bottom, maxH) {
  var out = [];
  var start = maxH === undefined ? 0 : firstAtOrBelow(positions, top - maxH);
  for (var i = start; i < positions.length; i++) {
    var p = positions[i];
    if (p.y > bottom) break;
    if (p.y + p.h >= top) out.push(i);
  }
  return out;
}

// Position indices within one screen above and below the visible part.
function renderRange(positions, s, v, maxH) {
  return positionsOverlapping(positions, s - v, s + 2 * v, maxH);
}

function centerPosition(positions, s, v, maxH) {
  var centre = s + v / 2;
  var start = maxH === undefined ? 0 : firstAtOrBelow(positions, centre - maxH);
  for (var i = start; i < positions.length; i++)
    if (positions[i].y + positions[i].h / 2 >= centre) return i;
  return positions.length ? positions.length - 1 : 0;
}

// Card positions from the centre outwards, 7 forward then 3 back, again and
// again; each call of the answer gives the next position index, or -1 (also
// once `max` cards were given, when a bound is given).
function prefetchWalker(positions, centre, max) {
  var f = centre, b = centre - 1, forward = true, n = 0, given = 0;
  return function next() {
    if (max !== undefined && given++ >= max) return -1;
    while (f < positions.length || b >= 0) {
      if (forward && (n === 7 || f >= positions.length)) { forward = false; n = 0; }
      else if (!forward && (n === 3 || b < 0)) { forward = true; n = 0; }
      if (forward) {
        if (f >= positions.length) continue;
        var i = f++;
        if (positions[i].idx < 0) continue;
        n++;
        return i;
      }
      if (b < 0) continue;
      var j = b--;
      if (positions[j].idx < 0) continue;
      n++;
      return j;
    }
    return -1;
  };
}

function bgPrefetchOrder(positions, centre) {
  var order = [], next = prefetchWalker(positions, centre);
  for (var i = next(); i >= 0; i = next()) order.push(i);
  return order;
}

function locationText(rec) {
  if (!rec) return '';
  return [rec.poi, rec.city, rec.country].filter(function (t) { return t; }).join(', ');
}

function keywordsText(rec) {
  if (!rec || !rec.keywords || !rec.keywords.length) return '';
  return rec.keywords.map(function (k) { return '#' + k; }).join(' ');
}

function ratingAfterClick(current, r) { return (current || 0) === r ? 0 : r; }

// Lit stars of the rating filter (values 1 to 5).
function ratingFilterLit(minRating, gte) {
  var lit = [];
  for (var r = 1; r <= 5; r++) lit.push(gte ? (minRating > 0 && r >= minRating) : r <= minRating);
  return lit;
}

function workerText(count, desc) {
  if (!(count > 0)) return '';
  return '\u2699 ' + count + (desc ? ' \u00b7 ' + desc : '');
}

function splitTerms(text) {
  return String(text || '').split(',').map(function (t) { return t.trim().toLowerCase(); })
    .filter(function (t) { return t; });
}

function groupLabels(rec, key) {
  var dr = rec && rec.date_raw;
  switch (key) {
    case 'year': return [dr ? String(dr).slice(0, 4) : '????'];
    case 'country': return [(rec && rec.country) || 'Unknown'];
    case 'poi': return [(rec && rec.poi) || 'No POI'];
    case 'folder': return [(rec && rec.folder) || 'Unknown'];
    case 'keyword':
      return rec && rec.keywords && rec.keywords.length ? rec.keywords.slice() : ['No keywords'];
    default: return [''];
  }
}

// The order String.prototype.localeCompare gives, from one collator.
var _collator = new Intl.Collator();

function cmpLocale(a, b) {
  a = String(a);
  b = String(b);
  return a === b ? 0 : _collator.compare(a, b);
}

// The work of a view built a part at a time is counted in units (a record
// tested or grouped, an element compared or moved): the generators below
// yield once `b.left` units are spent, and the step that runs them sets it.

// `a` (left unchanged) in the order of `cmp`, stable: runs of SORT_RUN put
// in order by the engine's own sort, then merged pairwise, one unit per
// element placed.
var SORT_RUN = 512;

function* mergeSorted(a, cmp, b) {
  var n = a.length, src = a.slice(), dst = new Array(n);
  for (var lo = 0; lo < n; lo += SORT_RUN) {
    var run = src.slice(lo, lo + SORT_RUN).sort(cmp);
    for (var q = 0; q < run.length; q++) src[lo + q] = run[q];
    b.left -= run.length * 9;
    if (b.left < 0) yield;
  }
  for (var w = SORT_RUN; w < n; w *= 2) {
    for (lo = 0; lo < n; lo += 2 * w) {
      var mid = Math.min(lo + w, n), hi = Math.min(lo + 2 * w, n), i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        dst[k++] = cmp(src[j], src[i]) < 0 ? src[j++] : src[i++];
        if (--b.left < 0) yield;
      }
      while (k < hi) {
        dst[k++] = i < mid ? src[i++] : src[j++];
        if (--b.left < 0) yield;
      }
    }
    var t = src; src = dst; dst = t;
  }
  return src;
}

// The kept images in the order of the sort key, stable. A key is made once
// per photo; the distinct keys are put in order once (texts the collator
// finds equal share a rank) and the photos counted into place by rank.
function* sortedIndices(kept, metadata, key, b) {
  function rec(i) { return metadata[i] || {}; }
  var value = null, desc = key === 'date_desc' || key === 'rating_desc';
  switch (key) {
    case 'date_desc': case 'date_asc':
      value = function (r) { return String(r.date_raw); };
      break;
    case 'location':
      value = function (r) {
        var t = (r.country || '') + (r.city || '');
        return t ? t : '\uffff';
      };
      break;
    case 'folder':
      value = function (r) { return String(r.folder || ''); };
      break;
    case 'rating_desc': case 'rating_asc':
      value = function (r) { return Number(r.rating) || 0; };
      break;
    default:
      return kept.slice();  // 'none' and 'name': the catalogue's order (records carry no file name)
  }
  var numeric = key === 'rating_desc' || key === 'rating_asc';
  var cmp = numeric ? function (x, y) { return x - y; } : cmpLocale;
  var keys = new Array(kept.length), rankOf = new Map();
  for (var n = 0; n < kept.length; n++) {
    keys[n] = value(rec(kept[n]));
    rankOf.set(keys[n], 0);
    if (--b.left < 0) yield;
  }
  var distinct = yield* mergeSorted(Array.from(rankOf.keys()), cmp, b);
  for (var j = 0, r = 0; j < distinct.length; j++) {
    if (j && cmp(distinct[j - 1], distinct[j]) !== 0) r++;
    rankOf.set(distinct[j], r);
    if (--b.left < 0) yield;
  }
  // A stable counting sort by rank: where each rank starts, then each photo
  // to the next place of its rank.
  var ranks = r + 1, at = new Float64Array(ranks + 1), rank = new Float64Array(kept.length);
  for (n = 0; n < kept.length; n++) {
    rank[n] = desc ? r - rankOf.get(keys[n]) : rankOf.get(keys[n]);
    at[rank[n] + 1]++;
    if (--b.left < 0) yield;
  }
  for (j = 1; j <= ranks; j++) {
    at[j] += at[j - 1];
    if (--b.left < 0) yield;
  }
  var out = new Array(kept.length);
  for (n = 0; n < kept.length; n++) {
    out[at[rank[n]]++] = kept[n];
    if (--b.left < 0) yield;
  }
  return out;
}

// Runs a job's generator to its end in one go.
function runToEnd(make) {
  var g = make({left: Infinity}), r;
  do r = g.next(); while (!r.done);
  return r.value;
}

function sortIndices(kept, metadata, key) {
  return runToEnd(function (b) { return sortedIndices(kept, metadata, key, b); });
}

// The controls' test of one record (absent while it has not arrived):
// `ctx` from filterContext.
function filterContext(f) {
  return {loc: String(f.location || '').trim().toLowerCase(), terms: splitTerms(f.keywords),
          minRating: f.minRating, ratingGte: f.ratingGte, showPersonal: f.showPersonal,
          sortKey: f.sortKey};
}

function keepsRecord(r, ctx) {
  if (r && r._deleted) return false;
  if (!ctx.showPersonal && r && r.personal) return false;
  if (ctx.minRating > 0) {
    if (!r) return false;
    var rt = r.rating || 0;
    if (ctx.ratingGte ? rt < ctx.minRating : rt !== ctx.minRating) return false;
  }
  if (ctx.loc) {
    if (!r) return false;
    var text = ((r.city || '') + ' ' + (r.country || '') + ' ' + (r.poi || '')).toLowerCase();
    if (text.indexOf(ctx.loc) < 0) return false;
  }
  if (ctx.terms.length) {
    if (!r || !r.keywords || !r.keywords.length) return false;
    var kws = r.keywords.map(function (k) { return typeof k === 'string' ? k.toLowerCase() : ''; });
    var all = ctx.terms.every(function (t) { return kws.some(function (k) { return k.indexOf(t) >= 0; }); });
    if (!all) return false;
  }
  if (ctx.sortKey === 'date_desc' || ctx.sortKey === 'date_asc') return !!(r && r.date_raw);
  if (ctx.sortKey === 'no_date') return !(r && r.date_raw);
  return true;
}

// True when the view is the kept images in index order in one group without
// a label: it can then follow changed records without being built again.
function viewInIndexOrder(f) {
  var sort = f.sortKey || 'none', group = f.groupKey || 'none';
  return group === 'none' && (sort === 'none' || sort === 'name' || sort === 'no_date');
}

// The kept images (ascending) after the records of `changed` changed, in
// `kept` itself: {kept, first}, `first` being where the first image joined
// or left, or -1 when none did. A large view is neither copied nor walked
// above `first`: the images that left are closed up in one pass, those that
// joined opened up in another, from the end.
function updateKept(kept, changed, passes) {
  var ids = Array.from(new Set(changed)).sort(function (a, b) { return a - b; });
  var leave = [], join = [];
  var at = 0;
  ids.forEach(function (idx) {
    at = firstNotBelow(kept, idx, at);
    var was = at < kept.length && kept[at] === idx;
    var now = passes(idx);
    if (was && !now) leave.push(idx);
    if (now && !was) join.push(idx);
  });
  if (!leave.length && !join.length) return {kept: kept, first: -1};
  var first = firstNotBelow(kept, Math.min(leave.length ? leave[0] : Infinity,
                                           join.length ? join[0] : Infinity), 0);
  if (leave.length) {
    var w = first, k = 0;
    for (var r = first; r < kept.length; r++) {
      if (k < leave.length && kept[r] === leave[k]) { k++; continue; }
      kept[w++] = kept[r];
    }
    kept.length = w;
  }
  if (join.length) {
    var from = kept.length - 1, j = join.length - 1;
    for (var n = 0; n < join.length; n++) kept.push(0);
    for (var to = kept.length - 1; j >= 0; to--)
      kept[to] = from >= 0 && kept[from] > join[j] ? kept[from--] : join[j--];
  }
  return {kept: kept, first: first};
}

function firstNotBelow(sorted, v, lo) {
  var hi = sorted.length;
  while (lo < hi) {
    var mid = (lo + hi) >> 1;
    if (sorted[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

function* viewFrom(metadata, f, b) {
  var ctx = filterContext(f);
  var kept = [];
  for (var i = 0; i < f.count; i++) {
    if (keepsRecord(metadata[i], ctx)) kept.push(i);
    if (--b.left < 0) yield;
  }
  kept = yield* sortedIndices(kept, metadata, f.sortKey, b);
  if (!f.groupKey || f.groupKey === 'none')
    return {kept: kept, groups: [{label: '', indices: kept}], viewIndices: kept};
  var byLabel = new Map();
  for (var n = 0; n < kept.length; n++) {
    var labels = groupLabels(metadata[kept[n]], f.groupKey);
    for (var l = 0; l < labels.length; l++) {
      var g = byLabel.get(labels[l]);
      if (!g) byLabel.set(labels[l], g = []);
      g.push(kept[n]);
    }
    b.left -= labels.length;
    if (b.left < 0) yield;
  }
  var order = yield* mergeSorted(Array.from(byLabel.keys()), function (x, y) {
    return x < y ? -1 : x > y ? 1 : 0;
  }, b);
  var groups = [], viewIndices = [];
  for (n = 0; n < order.length; n++) {
    var indices = byLabel.get(order[n]);
    groups.push({label: order[n], indices: indices});
    for (var k = 0; k < indices.length; k++) {
      viewIndices.push(indices[k]);
      if (--b.left < 0) yield;
    }
  }
  return {kept: kept, groups: groups, viewIndices: viewIndices};
}

// The view from the controls, {kept, groups, viewIndices}, built a part at a
// time: `step(units)` does about that much work (see mergeSorted) and answers
// whether the view is done, then in `result`; `work` is the units spent.
// f: {count, location, keywords, minRating, ratingGte, showPersonal, sortKey, groupKey}
function filterJob(metadata, f) {
  var b = {left: 0};
  var gen = viewFrom(metadata, f, b);
  var job = {done: false, result: null, work: 0};
  job.step = function (units) {
    if (job.done) return true;
    b.left = units;
    var r = gen.next();
    job.work += units - b.left;
    if (r.done) {
      job.done = true;
      job.result = r.value;
    }
    return job.done;
  };
  return job;
}

function filterView(metadata, f) {
  return runToEnd(function (b) { return viewFrom(metadata, f, b); });
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    layoutMasonry: layoutMasonry, layoutJustified: layoutJustified, layoutGrid: layoutGrid,
    computePositions: computePositions, layoutJob: layoutJob, requestedWidth: requestedWidth, renderRange: renderRange,
    positionsOverlapping: positionsOverlapping, prefetchWalker: prefetchWalker,
    centerPosition: centerPosition, bgPrefetchOrder: bgPrefetchOrder, locationText: locationText,
    keywordsText: keywordsText, ratingAfterClick: ratingAfterClick,
    ratingFilterLit: ratingFilterLit, workerText: workerText, filterView: filterView, filterJob: filterJob,
    SORT_RUN: SORT_RUN,
    groupLabels: groupLabels, sortIndices: sortIndices, filterContext: filterContext,
    keepsRecord: keepsRecord, viewInIndexOrder: viewInIndexOrder, updateKept: updateKept,
  };
}
