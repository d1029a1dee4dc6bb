// The viewer's pure functions, shared by the page and its node tests.
'use strict';
var ViewerLogic = (function () {
  // "#a, #b  c" -> ["a", "b", "c"]
  function keywordsFromText(text) {
    return String(text || '').trim().replace(/#/g, '').split(/[\s,]+/).filter(function (k) { return k; });
  }
  // The keywords to save from the field's text: each "#keyword" of `read` (the
  // photo's keywords as loaded) still in the text is kept exactly as read,
  // spaces, commas and "#" included; the rest is split as keywordsFromText does.
  function keywordsForSave(text, read) {
    var s = String(text || '');
    var known = (read || []).filter(function (k) { return k; })
      .sort(function (a, b) { return b.length - a.length; });
    if (s === keywordText(read)) return (read || []).slice();
    var out = [], i = 0, sep = /[\s,]/;
    while (i < s.length) {
      if (sep.test(s[i])) { ++i; continue; }
      var hit = null;
      for (var n = 0; n < known.length && hit === null; ++n) {
        var t = '#' + known[n], end = i + t.length;
        if (s.substr(i, t.length) === t && (end === s.length || sep.test(s[end]))) hit = known[n];
      }
      if (hit !== null) { out.push(hit); i += hit.length + 1; continue; }
      var j = i;
      while (j < s.length && !sep.test(s[j])) ++j;
      var k = s.slice(i, j).replace(/#/g, '');
      if (k) out.push(k);
      i = j;
    }
    return out;
  }
  function keywordText(keywords) {
    return (keywords || []).map(function (k) { return '#' + k; }).join(' ');
  }
  // A click on the highest lit star clears the rating.
  function ratingAfterClick(lit, r) { return r === lit ? 0 : r; }
  // One wheel step: down zooms out; kept within 0.5..10; near 1 snaps to 1.
  function wheelZoom(zoom, deltaY) {
    var z = zoom * (deltaY > 0 ? 0.85 : 1.15);
    z = Math.min(10, Math.max(0.5, z));
    return z <= 1.05 ? 1 : z;
  }
  function positionText(lat, lon) {
    var a = Number(lat || 0), b = Number(lon || 0);
    if (!isFinite(a) || !isFinite(b) || a === 0 || b === 0) return 'Not available';
    return a.toFixed(6) + ', ' + b.toFixed(6);
  }
  function poiMatches(pois, text) {
    var q = String(text || '').trim().toLowerCase();
    if (!q || !pois || !pois.length) return [];
    return pois.filter(function (p) { return String(p.name || '').toLowerCase().indexOf(q) >= 0; });
  }
  // The AI analysis has written when the description or the keywords changed.
  function aiDone(info, origDesc, origKwText) {
    var desc = info.description || '';
    var kw = (info.keywords || []).join(',');
    var orig = String(origKwText || '').replace(/#/g, '').replace(/[\s,]+/g, ',');
    return desc !== origDesc || kw !== orig;
  }
  return { keywordsFromText: keywordsFromText, keywordsForSave: keywordsForSave, keywordText: keywordText,
    ratingAfterClick: ratingAfterClick, wheelZoom: wheelZoom, positionText: positionText,
    poiMatches: poiMatches, aiDone: aiDone };
})();
if (typeof module !== 'undefined') module.exports = ViewerLogic;
