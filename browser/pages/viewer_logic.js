// The viewer's pure functions, shared by the page and its node tests.
'use strict';
var ViewerLogic = (function () {
  // "#a, #b  c" -> ["a", "b", "c"]
  function keywordsFromText(text) {
    return String(text || '').trim().replace(/#/g, '').split(/[\s,]+/).filter(function (k) { return k; });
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
  return { keywordsFromText: keywordsFromText, keywordText: keywordText,
    ratingAfterClick: ratingAfterClick, wheelZoom: wheelZoom, positionText: positionText,
    poiMatches: poiMatches, aiDone: aiDone };
})();
if (typeof module !== 'undefined') module.exports = ViewerLogic;
