'use strict';
// The panels of the editing tools: Location Painter, Keyword Painter and the
// Trashcan dialog, with their bridge calls. Text only, never markup.

function _input(id, placeholder) {
  var i = document.createElement('input');
  i.type = 'text';
  i.id = id;
  i.placeholder = placeholder;
  i.autocomplete = 'off';
  i.spellcheck = false;
  return i;
}

// ---- Location Painter ----

var _locData = null;        // suggestions of the open panel
var _poiPredictions = [];
var _poiOffer = null;       // {name, lat, lon}
var _poiTimer = null;
var _poiSearchSeq = 0;      // answers to an older search are dropped
var LOC_COMBOS = [['locCountry', 'Country...'], ['locState', 'State/Province...'],
  ['locCity', 'City...'], ['locSublocation', 'Sublocation...']];

function _buildLocationPanel() {
  var p = _el('div', 'tool-panel');
  p.id = 'locPanel';
  p.appendChild(_el('div', 'tool-panel-title', 'Location Painter'));
  p.appendChild(_el('div', 'tool-panel-label', 'Saved POIs'));
  var search = _input('poiSearch', 'Search POIs...');
  search.addEventListener('input', filterPOIList);
  p.appendChild(search);
  var list = _el('div', 'poi-list');
  list.id = 'poiList';
  p.appendChild(list);
  p.appendChild(_el('hr'));
  p.appendChild(_el('div', 'tool-panel-label', 'Or set location manually'));
  LOC_COMBOS.forEach(function (c) {
    var wrap = _el('div', 'combo-wrap');
    var i = _input(c[0], c[1]);
    i.addEventListener('input', function () { onLocComboInput(c[0]); });
    i.addEventListener('focus', function () { onLocComboFocus(c[0]); });
    i.addEventListener('blur', function () {
      setTimeout(function () { $(c[0] + 'Dd').style.display = 'none'; }, 150);
    });
    var dd = _el('div', 'combo-dropdown');
    dd.id = c[0] + 'Dd';
    wrap.appendChild(i);
    wrap.appendChild(dd);
    p.appendChild(wrap);
  });
  p.appendChild(_el('hr'));
  p.appendChild(_el('div', 'tool-panel-label', 'Downloaded POIs'));
  var pw = _el('div', 'predict-wrap');
  var hint = _el('div', 'predict-hint');
  hint.id = 'poiPredictHint';
  var dl = _input('locDownloadedPoi', 'Search POI name...');
  dl.addEventListener('input', onDownloadedPoiInput);
  dl.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Tab' || !_poiOffer) return;
    ev.preventDefault();
    dl.value = _poiOffer.name;
    hint.textContent = '';
    _updateManualLocationConfig();
  });
  pw.appendChild(hint);
  pw.appendChild(dl);
  p.appendChild(pw);
  var info = _el('div', 'predict-info');
  info.id = 'poiPredictInfo';
  p.appendChild(info);
  document.body.appendChild(p);
}

function showLocationPanel() {
  $('locPanel').style.display = 'block';
  _locData = null;
  filterPOIList(true);
  api().get_location_autocomplete().then(function (d) {
    if (S.activeTool !== 'location') return;
    _locData = d || null;
    filterPOIList(true);
  }, function (e) { console.error('Location suggestions failed:', e); });
}

function hideLocationPanel() {
  $('locPanel').style.display = 'none';
  _locData = null;
  _poiPredictions = [];
  _poiOffer = null;
  _poiSearchSeq++;
  clearTimeout(_poiTimer);
  S.locationConfig = null;
  LOC_COMBOS.forEach(function (c) { $(c[0]).value = ''; $(c[0] + 'Dd').style.display = 'none'; });
  $('locDownloadedPoi').value = '';
  $('poiPredictHint').textContent = '';
  $('poiPredictInfo').textContent = '';
}

function filterPOIList(unfiltered) {
  var list = $('poiList');
  list.textContent = '';
  var pois = (_locData && _locData.pois) || [];
  var q = unfiltered === true ? '' : $('poiSearch').value.trim().toLowerCase();
  if (!pois.length) { list.appendChild(_el('div', 'poi-empty', 'No saved POIs')); return; }
  pois.forEach(function (poi) {
    var hay = [poi.name, poi.country, poi.city].join('\n').toLowerCase();
    if (q && hay.indexOf(q) < 0) return;
    var item = _el('div', 'poi-item');
    item.dataset.name = poi.name;
    item.appendChild(_el('div', 'poi-name', poi.name));
    var where = [poi.city, poi.country].filter(function (x) { return x; }).join(', ');
    if (where) item.appendChild(_el('div', 'poi-where', where));
    item.addEventListener('click', function () { selectLocPOI(poi.name); });
    list.appendChild(item);
  });
}

function _clearPoiHighlight() {
  document.querySelectorAll('#poiList .poi-item.selected').forEach(function (e) { e.classList.remove('selected'); });
}

function selectLocPOI(name) {
  var pois = (_locData && _locData.pois) || [];
  var poi = null, at = -1;
  for (var i = 0; i < pois.length; i++) if (pois[i].name === name) { poi = pois[i]; at = i; break; }
  if (!poi) return;
  S.locationConfig = {name: poi.name, lat: poi.lat, lon: poi.lon, country: poi.country || '',
    state: poi.state || '', city: poi.city || '', sublocation: poi.sublocation || ''};
  _clearPoiHighlight();
  document.querySelectorAll('#poiList .poi-item').forEach(function (e) {
    if (e.dataset.name === name && !document.querySelector('#poiList .poi-item.selected')) e.classList.add('selected');
  });
  $('locCountry').value = S.locationConfig.country;
  $('locState').value = S.locationConfig.state;
  $('locCity').value = S.locationConfig.city;
  $('locSublocation').value = S.locationConfig.sublocation;
  $('locDownloadedPoi').value = '';
  $('poiPredictHint').textContent = '';
  $('poiPredictInfo').textContent = '';
  _poiOffer = null;
}

function _keyedUnion(map, key) {
  map = map || {};
  if (Object.prototype.hasOwnProperty.call(map, key)) return map[key].slice();
  var seen = new Set(), out = [], k = key.toLowerCase();
  Object.keys(map).forEach(function (name) {
    if (k && name.toLowerCase().indexOf(k) < 0) return;
    map[name].forEach(function (v) { if (!seen.has(v)) { seen.add(v); out.push(v); } });
  });
  return out.sort(function (a, b) { return a < b ? -1 : a > b ? 1 : 0; });
}

function _getComboSuggestions(fieldId) {
  var d = _locData || {};
  var country = $('locCountry').value.trim();
  var all;
  if (fieldId === 'locCountry') all = (d.countries || []).slice();
  else if (fieldId === 'locState') all = _keyedUnion(d.states_by_country, country);
  else if (fieldId === 'locCity') all = _keyedUnion(d.cities_by_country, country);
  else all = _keyedUnion(d.sublocations_by_city, $('locCity').value.trim());
  var typed = $(fieldId).value.trim().toLowerCase();
  return all.filter(function (v) { return !typed || v.toLowerCase().indexOf(typed) >= 0; });
}

function _showComboDropdown(fieldId) {
  var dd = $(fieldId + 'Dd');
  var items = _getComboSuggestions(fieldId);
  var typed = $(fieldId).value.trim().toLowerCase();
  if (!items.length || (items.length === 1 && items[0].toLowerCase() === typed)) {
    dd.style.display = 'none';
    return;
  }
  dd.textContent = '';
  items.slice(0, 30).forEach(function (v) {
    var it = _el('div', 'combo-item', v);
    it.addEventListener('mousedown', function (ev) { ev.preventDefault(); _selectComboItem(fieldId, v); });
    dd.appendChild(it);
  });
  dd.style.display = 'block';
}

function onLocComboInput(fieldId) {
  _showComboDropdown(fieldId);
  _updateManualLocationConfig();
  _clearPoiHighlight();
}

function onLocComboFocus(fieldId) { _showComboDropdown(fieldId); }

function _selectComboItem(fieldId, value) {
  $(fieldId).value = value;
  $(fieldId + 'Dd').style.display = 'none';
  if (fieldId === 'locCountry') { $('locState').value = ''; $('locCity').value = ''; $('locSublocation').value = ''; }
  if (fieldId === 'locCity') $('locSublocation').value = '';
  _updateManualLocationConfig();
}

function _updateManualLocationConfig() {
  var f = {country: $('locCountry').value.trim(), state: $('locState').value.trim(),
    city: $('locCity').value.trim(), sublocation: $('locSublocation').value.trim()};
  var dl = $('locDownloadedPoi').value.trim();
  var rec = null;
  if (dl && _poiOffer && _poiOffer.name === dl) rec = {name: dl, lat: _poiOffer.lat, lon: _poiOffer.lon};
  else if (dl) rec = {name: dl, lat: null, lon: null};
  else if (f.country || f.city || f.sublocation) rec = {name: '', lat: null, lon: null};
  if (rec) { rec.country = f.country; rec.state = f.state; rec.city = f.city; rec.sublocation = f.sublocation; }
  S.locationConfig = rec;
}

function onDownloadedPoiInput() {
  _poiOffer = null;
  $('poiPredictInfo').textContent = '';
  var text = $('locDownloadedPoi').value.trim();
  if (text.length < 2) {
    $('poiPredictHint').textContent = '';
    _poiPredictions = [];
    _poiSearchSeq++;
    clearTimeout(_poiTimer);
    _updateManualLocationConfig();
    return;
  }
  clearTimeout(_poiTimer);
  _poiTimer = setTimeout(function () {
    var seq = ++_poiSearchSeq;
    api().search_downloaded_pois($('locDownloadedPoi').value.trim(), $('locCountry').value.trim(),
      $('locCity').value.trim()).then(function (list) {
      if (seq !== _poiSearchSeq) return;
      _poiPredictions = list || [];
      _updatePoiPredictHint();
    }, function (e) { console.error('POI search failed:', e); });
  }, 200);
  _clearPoiHighlight();
  _updateManualLocationConfig();
}

function _updatePoiPredictHint() {
  var typed = $('locDownloadedPoi').value;
  var hint = $('poiPredictHint'), info = $('poiPredictInfo');
  _poiOffer = null;
  hint.textContent = '';
  if (!typed || !_poiPredictions.length) {
    info.textContent = !_poiPredictions.length && typed.length >= 2 ? 'No matches' : '';
  } else {
    var low = typed.toLowerCase(), hit = null;
    for (var i = 0; i < _poiPredictions.length; i++) {
      if (_poiPredictions[i].name.toLowerCase().indexOf(low) === 0) { hit = _poiPredictions[i]; break; }
    }
    if (hit) {
      _poiOffer = {name: hit.name, lat: hit.lat, lon: hit.lon};
      hint.textContent = typed + hit.name.substring(typed.length);
      info.textContent = hit.name + ' (' + Number(hit.lat).toFixed(4) + ', ' + Number(hit.lon).toFixed(4) + ')';
    } else {
      info.textContent = _plural(_poiPredictions.length, 'result') + ' (no prefix match)';
    }
  }
  _updateManualLocationConfig();
}

function fillLocationFromImage(idx) {
  var m = S.metadata[idx];
  if (!m) return;
  var v = function (k) { return m[k] ? String(m[k]) : ''; };
  var lat = m.gps_lat ? m.gps_lat : null, lon = m.gps_lon ? m.gps_lon : null;
  $('locCountry').value = v('country');
  $('locState').value = v('state');
  $('locCity').value = v('city');
  $('locSublocation').value = v('sublocation');
  $('locDownloadedPoi').value = v('poi');
  $('poiPredictHint').textContent = '';
  $('poiPredictInfo').textContent = '';
  _poiOffer = v('poi') && lat !== null && lon !== null ? {name: v('poi'), lat: lat, lon: lon} : null;
  S.locationConfig = {name: v('poi'), lat: lat, lon: lon, country: v('country'), state: v('state'),
    city: v('city'), sublocation: v('sublocation')};
  _clearPoiHighlight();
}

function _answerTool(what, promise) {
  return promise.then(function (r) {
    _hideApplyProgress();
    if (r && r.errors && r.errors.length) {
      console.warn(what + ' errors:', r.errors);
      showWriteFailures(what + ' not saved', r.errors);
    }
    deactivateTool();
    return r;
  }, function (e) {
    _hideApplyProgress();
    console.error(what + ' failed:', e);
    showWriteFailures(what + ' not saved', callFailure(e));
    deactivateTool();
  });
}

function applyLocationPainter() {
  if (!S.locationConfig) return;
  var sel = _selection();
  _showApplyProgress('Writing location to ' + _plural(sel.length, 'image') + '...');
  return _answerTool('Location paint', api().paint_location(sel, S.locationConfig, S.generation));
}

// ---- Keyword Painter ----

var _kwList = null;

function _buildKeywordPanel() {
  var p = _el('div', 'tool-panel');
  p.id = 'kwPanel';
  p.appendChild(_el('div', 'tool-panel-title', 'Keyword Painter'));
  for (var i = 1; i <= 6; i++) {
    (function (slot) {
      var wrap = _el('div', 'combo-wrap');
      var inp = _input('kwSlot' + slot, 'Keyword ' + slot);
      inp.addEventListener('input', function () { onKwInput(inp, slot); });
      inp.addEventListener('blur', function () {
        setTimeout(function () { $('kwDd' + slot).style.display = 'none'; }, 150);
      });
      var dd = _el('div', 'combo-dropdown kw-dropdown');
      dd.id = 'kwDd' + slot;
      wrap.appendChild(inp);
      wrap.appendChild(dd);
      p.appendChild(wrap);
    })(i);
  }
  var modes = _el('div', 'kw-modes');
  [['append', 'Add to existing'], ['replace', 'Replace all']].forEach(function (m) {
    var lab = _el('label', 'kw-mode');
    var r = document.createElement('input');
    r.type = 'radio';
    r.name = 'kwMode';
    r.value = m[0];
    r.checked = m[0] === S.keywordMode;
    r.addEventListener('change', function () { if (r.checked) S.keywordMode = m[0]; });
    lab.appendChild(r);
    lab.appendChild(document.createTextNode(' ' + m[1]));
    modes.appendChild(lab);
  });
  p.appendChild(modes);
  document.body.appendChild(p);
}

function showKeywordPanel() {
  $('kwPanel').style.display = 'block';
  _kwList = null;
  api().get_keyword_autocomplete().then(function (r) {
    if (S.activeTool === 'keyword') _kwList = (r && r.keywords) || [];
  }, function (e) { console.error('Keyword suggestions failed:', e); });
}

function hideKeywordPanel() {
  $('kwPanel').style.display = 'none';
  for (var i = 1; i <= 6; i++) { $('kwSlot' + i).value = ''; $('kwDd' + i).style.display = 'none'; }
  _kwList = null;
}

function onKwInput(input, slot) {
  var dd = $('kwDd' + slot);
  var typed = input.value.trim().toLowerCase();
  if (!typed) { dd.style.display = 'none'; return; }
  var taken = new Set();
  for (var i = 1; i <= 6; i++) {
    var t = $('kwSlot' + i).value.trim().toLowerCase();
    if (t) taken.add(t);
  }
  var hits = (_kwList || []).filter(function (k) {
    var low = k.toLowerCase();
    return low.indexOf(typed) >= 0 && !taken.has(low);
  }).slice(0, 10);
  if (!hits.length) { dd.style.display = 'none'; return; }
  dd.textContent = '';
  hits.forEach(function (k) {
    var it = _el('div', 'combo-item', k);
    it.addEventListener('mousedown', function (ev) { ev.preventDefault(); selectKw(slot, k); });
    dd.appendChild(it);
  });
  dd.style.display = 'block';
}

function selectKw(slot, keyword) {
  $('kwSlot' + slot).value = keyword;
  $('kwDd' + slot).style.display = 'none';
}

function fillKeywordsFromImage(idx) {
  var m = S.metadata[idx];
  if (!m) return;
  var kws = m.keywords || [];
  for (var i = 1; i <= 6; i++) $('kwSlot' + i).value = i <= kws.length ? String(kws[i - 1]) : '';
}

function applyKeywordPainter() {
  var kws = [];
  for (var i = 1; i <= 6; i++) {
    var t = $('kwSlot' + i).value.trim();
    if (t) kws.push(t);
  }
  if (!kws.length) return;
  var sel = _selection();
  _showApplyProgress('Writing keywords to ' + _plural(sel.length, 'image') + '...');
  return _answerTool('Keyword paint', api().paint_keywords(sel, kws, S.keywordMode, S.generation));
}

// ---- Trashcan ----

function _buildTrashDialog() {
  var ov = _el('div', 'trash-overlay');
  ov.id = 'trashOverlay';
  var box = _el('div', 'trash-box');
  box.appendChild(_el('h3', 'trash-title', 'Delete Images'));
  var line = _el('div', 'trash-line');
  line.appendChild(document.createTextNode('Moving '));
  var b = _el('b');
  b.id = 'trashCount';
  line.appendChild(b);
  line.appendChild(document.createTextNode(' images to the Trash:'));
  box.appendChild(line);
  var grid = _el('div', 'trash-grid');
  grid.id = 'trashGrid';
  box.appendChild(grid);
  box.appendChild(_el('div', 'trash-warning', 'Are you sure? Files will be moved to the Trash.'));
  var btns = _el('div', 'trash-buttons');
  var cancel = _el('button', 'trash-cancel', 'Cancel');
  cancel.addEventListener('click', cancelTrash);
  var del = _el('button', 'trash-delete', 'Delete');
  del.addEventListener('click', confirmTrash);
  btns.appendChild(cancel);
  btns.appendChild(del);
  box.appendChild(btns);
  ov.appendChild(box);
  ov.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') cancelTrash(); });
  document.body.appendChild(ov);
}

function showTrashDialog() {
  var sel = _selection();
  $('trashCount').textContent = String(sel.length);
  var grid = $('trashGrid');
  grid.textContent = '';
  sel.forEach(function (idx) {
    var name = (S.metadata[idx] && S.metadata[idx].f) || '';
    var cell = _el('div', 'trash-cell');
    var img = document.createElement('img');
    img.loading = 'lazy';
    img.alt = name;
    img.src = S.thumbBase + '/thumb/' + idx + '?w=80';
    var cap = _el('div', 'trash-name', name);
    cap.title = name;
    cell.appendChild(img);
    cell.appendChild(cap);
    grid.appendChild(cell);
  });
  $('trashOverlay').style.display = 'flex';
  $('trashOverlay').querySelector('.trash-delete').focus();
}

function cancelTrash() { $('trashOverlay').style.display = 'none'; }

function confirmTrash() {
  var sel = _selection();
  cancelTrash();
  _showApplyProgress('Moving ' + _plural(sel.length, 'image') + ' to the Trash...');
  return api().delete_images(sel, S.generation).then(function (r) {
    _hideApplyProgress();
    // Only what the back end reports moved leaves the view.
    if (r && r.deleted > 0) onImagesDeleted(r.deleted_indices || []);
    if (r && r.errors && r.errors.length) {
      console.warn('Delete errors:', r.errors);
      showWriteFailures('Not moved to the Trash', r.errors);
    }
    deactivateTool();
  }, function (e) {
    _hideApplyProgress();
    console.error('Delete failed:', e);
    showWriteFailures('Not moved to the Trash', callFailure(e));
    deactivateTool();
  });
}

function onImagesDeleted(indices) {
  if (_deletedGen !== S.generation) { _deletedIdx.clear(); _deletedGen = S.generation; }
  indices.forEach(function (idx) {
    var t = S.thumbCache.get(idx);
    if (t && String(t.url).indexOf('blob:') === 0) URL.revokeObjectURL(t.url);
    S.thumbCache.delete(idx);
    _deletedIdx.add(idx);
    // A photo whose record has not arrived yet gets a stub, so it leaves the view too.
    if (S.metadata[idx]) S.metadata[idx]._deleted = true;
    else S.metadata[idx] = {idx: idx, _deleted: true};
  });
  S.totalImages = Math.max(0, S.totalImages - indices.length);
  clearToolSelection();
  applyFilters();
}
