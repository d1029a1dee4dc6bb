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

// A cursor over `count` images: `placeAt(i)` places image i, `finish` (may
// be absent) what is left once all are placed.
function makeCursor(count, out, placeAt, finish, end) {
  var i = 0;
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

function masonryCursor(indices, images, cw, tw, y0, out) {
  var cols = columnCount(cw, tw);
  var c = (cw - (cols - 1) * GAP) / cols;
  var heights = [];
  for (var k = 0; k < cols; k++) heights.push(y0);
  return makeCursor(indices.length, out, function (i) {
    var idx = indices[i];
    var h = Math.round(c / aspectOf(images, idx));
    var col = 0;
    for (var j = 1; j < cols; j++) if (heights[j] < heights[col]) col = j;
    var y = heights[col];
    out.push({idx: idx, x: EDGE + col * (c + GAP), y: y, w: Math.round(c), h: h});
    heights[col] = y + h + GAP;
  }, null, function () { return Math.max.apply(null, heights); });
}

function justifiedCursor(indices, images, cw, tw, y0, out) {
  var t = tw * 0.75;
  var y = y0;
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
  }, function () { return y; });
}

function gridCursor(indices, images, cw, tw, y0, out) {
  var cols = columnCount(cw, tw);
  var c = (cw - (cols - 1) * GAP) / cols;
  return makeCursor(indices.length, out, function (i) {
    var col = i % cols;
    var row = Math.floor(i / cols);
    out.push({idx: indices[i], x: EDGE + col * (c + GAP), y: y0 + row * (c + GAP),
              w: Math.round(c), h: Math.round(c)});
  }, null, function () { return y0 + Math.ceil(indices.length / cols) * (c + GAP); });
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
function layoutJob(groups, images, layout, cw, tw) {
  var make = layout === 'masonry' ? masonryCursor :
    layout === 'justified' ? justifiedCursor : gridCursor;
  var job = {positions: [], height: EDGE, maxH: 0, done: groups.length === 0, placedImages: 0,
             totalImages: 0};
  groups.forEach(function (g) { job.totalImages += g.indices.length; });
  var g = 0, cursor = null, y = EDGE;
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
// again; each call of the answer gives the next position index, or -1.
function prefetchWalker(positions, centre) {
  var f = centre, b = centre - 1, forward = true, n = 0;
  return function next() {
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

function cmpLocale(a, b) { return String(a).localeCompare(String(b)); }

function sortIndices(kept, metadata, key) {
  function rec(i) { return metadata[i] || {}; }
  var out = kept.slice();
  switch (key) {
    case 'date_desc':
      return out.sort(function (a, b) { return cmpLocale(rec(b).date_raw, rec(a).date_raw); });
    case 'date_asc':
      return out.sort(function (a, b) { return cmpLocale(rec(a).date_raw, rec(b).date_raw); });
    case 'location':
      var loc = function (i) {
        var r = rec(i), t = (r.country || '') + (r.city || '');
        return t ? t : '\uffff';
      };
      return out.sort(function (a, b) { return cmpLocale(loc(a), loc(b)); });
    case 'folder':
      return out.sort(function (a, b) { return cmpLocale(rec(a).folder || '', rec(b).folder || ''); });
    case 'rating_desc':
      return out.sort(function (a, b) { return (rec(b).rating || 0) - (rec(a).rating || 0); });
    case 'rating_asc':
      return out.sort(function (a, b) { return (rec(a).rating || 0) - (rec(b).rating || 0); });
    default:
      return out;  // 'none' and 'name': the catalogue's order (records carry no file name)
  }
}

// The view from the controls: {kept, groups, viewIndices}.
// f: {count, location, keywords, minRating, ratingGte, showPersonal, sortKey, groupKey}
function filterView(metadata, f) {
  var loc = String(f.location || '').trim().toLowerCase();
  var terms = splitTerms(f.keywords);
  var kept = [];
  for (var i = 0; i < f.count; i++) {
    var r = metadata[i];
    if (r && r._deleted) continue;
    if (!f.showPersonal && r && r.personal) continue;
    if (f.minRating > 0) {
      if (!r) continue;
      var rt = r.rating || 0;
      if (f.ratingGte ? rt < f.minRating : rt !== f.minRating) continue;
    }
    if (loc) {
      if (!r) continue;
      var text = ((r.city || '') + ' ' + (r.country || '') + ' ' + (r.poi || '')).toLowerCase();
      if (text.indexOf(loc) < 0) continue;
    }
    if (terms.length) {
      if (!r || !r.keywords || !r.keywords.length) continue;
      var kws = r.keywords.map(function (k) { return typeof k === 'string' ? k.toLowerCase() : ''; });
      var all = terms.every(function (t) { return kws.some(function (k) { return k.indexOf(t) >= 0; }); });
      if (!all) continue;
    }
    kept.push(i);
  }
  if (f.sortKey === 'date_desc' || f.sortKey === 'date_asc')
    kept = kept.filter(function (i) { return metadata[i] && metadata[i].date_raw; });
  else if (f.sortKey === 'no_date')
    kept = kept.filter(function (i) { return !(metadata[i] && metadata[i].date_raw); });
  kept = sortIndices(kept, metadata, f.sortKey);
  var groups;
  if (!f.groupKey || f.groupKey === 'none') {
    groups = [{label: '', indices: kept}];
  } else {
    var byLabel = {};
    var labels = [];
    kept.forEach(function (i) {
      groupLabels(metadata[i], f.groupKey).forEach(function (l) {
        if (!Object.prototype.hasOwnProperty.call(byLabel, l)) { byLabel[l] = []; labels.push(l); }
        byLabel[l].push(i);
      });
    });
    labels.sort(function (a, b) { return a < b ? -1 : a > b ? 1 : 0; });
    groups = labels.map(function (l) { return {label: l, indices: byLabel[l]}; });
  }
  var viewIndices = [];
  groups.forEach(function (g) { viewIndices = viewIndices.concat(g.indices); });
  return {kept: kept, groups: groups, viewIndices: viewIndices};
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    layoutMasonry: layoutMasonry, layoutJustified: layoutJustified, layoutGrid: layoutGrid,
    computePositions: computePositions, layoutJob: layoutJob, requestedWidth: requestedWidth, renderRange: renderRange,
    positionsOverlapping: positionsOverlapping, prefetchWalker: prefetchWalker,
    centerPosition: centerPosition, bgPrefetchOrder: bgPrefetchOrder, locationText: locationText,
    keywordsText: keywordsText, ratingAfterClick: ratingAfterClick,
    ratingFilterLit: ratingFilterLit, workerText: workerText, filterView: filterView,
    groupLabels: groupLabels, sortIndices: sortIndices,
  };
}
