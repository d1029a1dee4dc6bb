'use strict';
// The POI manager page's texts and filters without a document; the page
// (poi_manager.js) uses them and node tests load this file directly.

function displayName(name) { return name ? name : '(no POI)'; }

function loadedText(n) { return n + ' POI' + (n === 1 ? '' : 's') + ' loaded'; }

function renameProgressText(done, total, errors) {
  return done + ' / ' + total + ' images updated' + (errors > 0 ? ' (' + errors + ' errors)' : '');
}

function renameCompleteMessage(done, errors) {
  return done + ' image' + (done === 1 ? '' : 's') + ' updated' +
      (errors > 0 ? ' (' + errors + ' errors)' : '');
}

function progressPercent(done, total) {
  return total > 0 ? Math.round(done / total * 100) : 0;
}

function detailLine(poi, counts) {
  var s = poi.lat.toFixed(5) + ', ' + poi.lon.toFixed(5);
  var place = [poi.city, poi.state, poi.country].filter(function (p) { return p; });
  if (place.length) s += '  |  ' + place.join(', ');
  var n = poi.name ? (counts[poi.name] || 0) : 0;
  if (n > 0) s += '  |  ' + n + ' photos';
  return s;
}

function tooltipText(poi, counts) {
  var n = poi.name ? (counts[poi.name] || 0) : 0;
  return displayName(poi.name) + (n > 0 ? ' (' + n + ' photos)' : '');
}

function parsePlaceFilter(text) {
  var t = (text || '').toLowerCase();
  var i = t.indexOf(',');
  if (i < 0) return {country: t.trim(), city: ''};
  return {country: t.slice(0, i).trim(), city: t.slice(i + 1).trim()};
}

function passesFilter(poi, type, search, place) {
  var name = poi.name || '';
  if (type === 'named' && !name) return false;
  if (type === 'empty' && name) return false;
  var country = (poi.country || '').toLowerCase();
  var city = (poi.city || '').toLowerCase();
  var q = (search || '').toLowerCase();
  if (q && name.toLowerCase().indexOf(q) < 0 && city.indexOf(q) < 0 && country.indexOf(q) < 0)
    return false;
  if (place.country && country.indexOf(place.country) < 0) return false;
  if (place.city && city.indexOf(place.city) < 0) return false;
  return true;
}

// The radius field as sent: an integer, 25 when it yields nothing, 0 or not a number.
function parseRadius(text) {
  var r = parseInt(text, 10);
  return r ? r : 25;
}

function countryList(pois) {
  var seen = {};
  var out = [];
  pois.forEach(function (p) {
    if (p.country && !seen[p.country]) { seen[p.country] = true; out.push(p.country); }
  });
  return out.sort();
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {displayName, loadedText, renameProgressText, renameCompleteMessage,
    progressPercent, detailLine, tooltipText, parsePlaceFilter, passesFilter, parseRadius,
    countryList};
}
