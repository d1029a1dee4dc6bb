'use strict';
// The custom POI manager page: markers on a tile map and a list below it; every
// change goes through the native bridge. Names and places enter the page as
// text only (Leaflet reads tooltip and popup strings as markup, so they get
// elements whose text is set).

var TILE_URL = (window.POI_CONFIG && window.POI_CONFIG.tile_url) || '';
var ATTRIBUTION = (window.POI_CONFIG && window.POI_CONFIG.attribution) || '';

var allPOIs = [];
var markers = {};
var imageCounts = {};
var selectedId = null;
var pickMode = false;
var editingId = null;
var editingOldName = '';
var currentTypeFilter = 'all';
var renameRunning = false;

function makeIcon(color, size) {
  size = size || 12;
  var dot = '<div style="width:' + size + 'px;height:' + size + 'px;border-radius:50%;background:' +
      color + ';border:2px solid #fff;box-shadow:0 1px 4px rgba(0,0,0,0.4);box-sizing:border-box"></div>';
  return L.divIcon({html: dot, className: '', iconSize: [size, size], iconAnchor: [size / 2, size / 2]});
}
var ICON_NORMAL = makeIcon('#2196F3', 12);
var ICON_EMPTY = makeIcon('#E53935', 12);
var ICON_SELECTED = makeIcon('#FFC107', 16);
var ICON_HOVER = makeIcon('#64B5F6', 14);

var map = L.map('map-container', {zoomControl: true}).setView([60.17, 24.94], 5);
if (TILE_URL) {
  L.tileLayer(TILE_URL, {subdomains: 'abcd', maxZoom: 20, detectRetina: true,
    attribution: ATTRIBUTION}).addTo(map);
}

function api() { return window.tessavane.api; }
function $(id) { return document.getElementById(id); }
function textEl(tag, text) { var e = document.createElement(tag); e.textContent = text; return e; }
function escHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
function setStatus(msg) { $('status').textContent = msg; }
function notify(msg) {
  var n = $('notification');
  n.textContent = msg;
  n.classList.remove('hidden');
  setTimeout(function () { n.classList.add('hidden'); }, 2000);
}
function failed(what) {
  return function (err) {
    var msg = what + ': ' + (err && err.message ? err.message : String(err));
    setStatus(msg);
    notify(msg);
    if (renameRunning || !$('edit-overlay').classList.contains('hidden')) enableEditButtons(true);
    renameRunning = false;
  };
}

function findPOI(id) {
  for (var i = 0; i < allPOIs.length; i++) if (allPOIs[i].id === id) return allPOIs[i];
  return null;
}

function loadPOIs() {
  return Promise.all([api().get_all_pois(), api().get_image_counts()]).then(function (r) {
    allPOIs = r[0] || [];
    imageCounts = r[1] || {};
    renderAll();
    setStatus(loadedText(allPOIs.length));
  }, failed('Loading failed'));
}

function clearMarkers() {
  Object.keys(markers).forEach(function (id) { map.removeLayer(markers[id]); });
  markers = {};
}

function getBaseIcon(poi) { return poi.name ? ICON_NORMAL : ICON_EMPTY; }

function addMarker(poi) {
  var m = L.marker([poi.lat, poi.lon], {draggable: true,
    icon: poi.id === selectedId ? ICON_SELECTED : getBaseIcon(poi)});
  m.bindTooltip(textEl('span', tooltipText(poi, imageCounts)), {direction: 'top', offset: [0, -8]});
  m.on('click', function () { selectPOI(poi.id); });
  m.on('mouseover', function () {
    if (poi.id !== selectedId) m.setIcon(ICON_HOVER);
    highlightRow(poi.id, true);
  });
  m.on('mouseout', function () {
    if (poi.id !== selectedId) m.setIcon(getBaseIcon(poi));
    highlightRow(poi.id, false);
  });
  m.on('contextmenu', function (e) {
    L.DomEvent.stop(e);
    openEditDialog(poi.id);
  });
  m.on('dragend', function () {
    var ll = m.getLatLng();
    api().update_poi(poi.id, ll.lat, ll.lng, poi.name, poi.radius_m).then(function () {
      var p = findPOI(poi.id);
      if (p) { p.lat = ll.lat; p.lon = ll.lng; }
      applyFilters();
      notify('Moved "' + displayName(poi.name) + '"');
    }, failed('Move failed'));
  });
  markers[poi.id] = m;
  return m;
}

function renderAll() {
  clearMarkers();
  allPOIs.forEach(addMarker);
  buildCountryList();
  applyFilters();
  fitBounds();
}

function fitBounds() {
  var ids = Object.keys(markers);
  if (!ids.length) return;
  var b = L.latLngBounds(ids.map(function (id) { return markers[id].getLatLng(); }));
  map.fitBounds(b.pad(0.15));
}

function selectPOI(id) {
  var old = selectedId !== null ? findPOI(selectedId) : null;
  if (old && markers[old.id]) markers[old.id].setIcon(getBaseIcon(old));
  selectedId = id;
  var m = markers[id];
  if (m) {
    m.setIcon(ICON_SELECTED);
    map.setView(m.getLatLng(), Math.max(map.getZoom(), 15), {animate: true});
  }
  document.querySelectorAll('.poi-row.selected').forEach(function (r) { r.classList.remove('selected'); });
  var row = $('poi-row-' + id);
  if (row) {
    row.classList.add('selected');
    row.scrollIntoView({behavior: 'smooth', block: 'nearest'});
  }
}

function highlightRow(id, on) {
  var row = $('poi-row-' + id);
  if (row) row.classList.toggle('hover', on);
}
function onRowHover(id) {
  if (id === selectedId || !markers[id]) return;
  markers[id].setIcon(ICON_HOVER);
  markers[id].openTooltip();
}
function onRowUnhover(id) {
  if (id === selectedId || !markers[id]) return;
  var p = findPOI(id);
  if (p) markers[id].setIcon(getBaseIcon(p));
  markers[id].closeTooltip();
}

function renderList(pois) {
  var list = $('poi-list');
  list.textContent = '';
  if (!pois.length) {
    list.appendChild(textEl('div', 'No custom POIs saved yet. Right-click the map to add one.'))
        .className = 'empty-list';
    return;
  }
  pois.forEach(function (poi) {
    var row = document.createElement('div');
    row.className = 'poi-row' + (poi.id === selectedId ? ' selected' : '');
    row.id = 'poi-row-' + poi.id;
    var dot = document.createElement('span');
    dot.className = 'poi-dot';
    dot.style.background = poi.name ? '#2196F3' : '#E53935';
    var text = document.createElement('div');
    text.className = 'poi-text';
    text.appendChild(textEl('div', displayName(poi.name))).className = 'poi-name';
    text.appendChild(textEl('div', detailLine(poi, imageCounts))).className = 'poi-detail';
    var edit = textEl('button', 'Edit');
    edit.onclick = function () { openEditDialog(poi.id); };
    var del = textEl('button', 'Del');
    del.className = 'btn-del';
    del.onclick = function () { deletePOI(poi.id); };
    row.appendChild(dot);
    row.appendChild(text);
    row.appendChild(edit);
    row.appendChild(del);
    row.onclick = function (e) { if (e.target.tagName !== 'BUTTON') selectPOI(poi.id); };
    row.onmouseenter = function () { onRowHover(poi.id); };
    row.onmouseleave = function () { onRowUnhover(poi.id); };
    list.appendChild(row);
  });
}

function setTypeFilter(type) {
  currentTypeFilter = type;
  document.querySelectorAll('.filter-btn').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-type') === type);
  });
  applyFilters();
}

function applyFilters() {
  var search = $('search').value.toLowerCase();
  var place = parsePlaceFilter($('country-filter').value);
  var shown = allPOIs.filter(function (p) { return passesFilter(p, currentTypeFilter, search, place); });
  var ids = {};
  shown.forEach(function (p) { ids[p.id] = true; });
  Object.keys(markers).forEach(function (id) {
    var m = markers[id];
    if (ids[id]) { if (!map.hasLayer(m)) m.addTo(map); } else if (map.hasLayer(m)) map.removeLayer(m);
  });
  renderList(shown);
  $('poi-count').textContent = String(shown.length);
}

function buildCountryList() {
  var dl = $('country-list');
  dl.textContent = '';
  countryList(allPOIs).forEach(function (c) {
    var o = document.createElement('option');
    o.value = c;
    dl.appendChild(o);
  });
}

function showAddPopup(latlng) {
  var box = document.createElement('div');
  box.className = 'popup-add';
  var input = document.createElement('input');
  input.type = 'text';
  input.placeholder = 'POI name...';
  var buttons = document.createElement('div');
  buttons.className = 'buttons';
  var cancel = textEl('button', 'Cancel');
  cancel.className = 'cancel';
  var add = textEl('button', 'Add');
  buttons.appendChild(cancel);
  buttons.appendChild(add);
  box.appendChild(input);
  box.appendChild(buttons);
  var popup = L.popup({closeButton: false, minWidth: 200}).setLatLng(latlng).setContent(box).openOn(map);
  cancel.onclick = function () { map.closePopup(popup); };
  add.onclick = function () { savePopupPOI(latlng.lat, latlng.lng, input, popup); };
  input.onkeydown = function (e) { if (e.key === 'Enter') add.onclick(); };
  setTimeout(function () { input.focus(); }, 100);
}

function savePopupPOI(lat, lng, input, popup) {
  var name = input.value.trim();
  if (!name) { input.focus(); return; }
  map.closePopup(popup);
  api().add_poi(lat, lng, name, 25).then(function (list) {
    allPOIs = list || [];
    renderAll();
    notify('Added "' + name + '"');
  }, failed('Add failed'));
}

function startAddPOI() { if (pickMode) cancelPickMode(); else {
  pickMode = true;
  $('btn-add').textContent = 'Cancel pick';
  $('btn-add').classList.add('picking');
  $('map-container').classList.add('picking');
  setStatus('Click or right-click on the map to place a new POI...');
} }

function cancelPickMode() {
  pickMode = false;
  $('btn-add').textContent = '+ Add POI';
  $('btn-add').classList.remove('picking');
  $('map-container').classList.remove('picking');
  setStatus(loadedText(allPOIs.length));
}

function finishPickMode(lat, lng) {
  cancelPickMode();
  showAddPopup(L.latLng(lat, lng));
}

function enableEditButtons(on) {
  $('edit-save').disabled = !on;
  $('edit-cancel').disabled = !on;
}

function openEditDialog(id) {
  var poi = findPOI(id);
  if (!poi) return;
  editingId = id;
  editingOldName = poi.name;
  $('edit-name').value = poi.name;
  $('edit-lat').value = poi.lat.toFixed(6);
  $('edit-lon').value = poi.lon.toFixed(6);
  $('edit-radius').value = poi.radius_m;
  $('edit-rename-images').checked = false;
  $('rename-progress').classList.add('hidden');
  $('rename-progress-fill').style.width = '0%';
  $('rename-progress-text').textContent = '';
  enableEditButtons(true);
  $('edit-overlay').classList.remove('hidden');
  $('edit-name').focus();
}

function closeEditDialog() {
  editingId = null;
  editingOldName = '';
  $('edit-overlay').classList.add('hidden');
}

function afterEdit(name) {
  closeEditDialog();
  loadPOIs();
  notify('Updated "' + displayName(name) + '"');
}

function saveEdit() {
  if (editingId === null) return;
  var id = editingId;
  var oldName = editingOldName;
  var name = $('edit-name').value.trim();
  var lat = parseFloat($('edit-lat').value);
  var lon = parseFloat($('edit-lon').value);
  var radius = parseRadius($('edit-radius').value);
  if (isNaN(lat) || isNaN(lon)) return;
  var rename = $('edit-rename-images').checked && name !== oldName && oldName !== '';
  enableEditButtons(false);
  api().update_poi(id, lat, lon, name, radius).then(function () {
    if (!rename) { afterEdit(name); return; }
    renameRunning = true;
    $('rename-progress').classList.remove('hidden');
    $('rename-progress-text').textContent = 'Searching images...';
    return api().rename_poi_on_images(oldName, name).then(function (r) {
      if (!r || !r.total || r.error) {
        renameRunning = false;
        $('rename-progress-text').textContent = (r && r.error) || 'No images found with this POI name.';
        setTimeout(function () { enableEditButtons(true); afterEdit(name); }, 1500);
      }
    });
  }).catch(failed('Save failed'));
}

function updateRenameProgress(done, total, errors) {
  $('rename-progress').classList.remove('hidden');
  $('rename-progress-fill').style.width = progressPercent(done, total) + '%';
  $('rename-progress-text').textContent = renameProgressText(done, total, errors);
}

function renameComplete(done, errors) {
  var msg = renameCompleteMessage(done, errors);
  $('rename-progress-text').textContent = msg + ' — Done!';
  $('rename-progress-fill').style.width = '100%';
  renameRunning = false;
  setTimeout(function () {
    enableEditButtons(true);
    closeEditDialog();
    loadPOIs();
    notify(msg);
  }, 1500);
}

function deletePOI(id) {
  var poi = findPOI(id);
  var shown = poi ? displayName(poi.name) : 'this POI';
  if (!window.confirm('Delete "' + shown + '"?')) return;
  api().delete_poi(id).then(function () {
    if (selectedId === id) selectedId = null;
    loadPOIs();
    notify('Deleted "' + shown + '"');
  }, failed('Delete failed'));
}

function setupSplitter() {
  var splitter = $('splitter');
  var panel = $('list-panel');
  var startY = 0, startH = 0;
  function onDrag(e) {
    var h = startH + (startY - e.clientY);
    h = Math.max(100, Math.min(h, window.innerHeight - 300));
    panel.style.height = h + 'px';
    map.invalidateSize();
  }
  function onUp() {
    splitter.classList.remove('dragging');
    document.removeEventListener('mousemove', onDrag);
    document.removeEventListener('mouseup', onUp);
    map.invalidateSize();
  }
  splitter.addEventListener('mousedown', function (e) {
    e.preventDefault();
    startY = e.clientY;
    startH = panel.offsetHeight;
    splitter.classList.add('dragging');
    document.addEventListener('mousemove', onDrag);
    document.addEventListener('mouseup', onUp);
  });
}

map.on('contextmenu', function (e) {
  if (pickMode) finishPickMode(e.latlng.lat, e.latlng.lng); else showAddPopup(e.latlng);
});
map.on('click', function (e) { if (pickMode) finishPickMode(e.latlng.lat, e.latlng.lng); });
$('search').addEventListener('input', applyFilters);
$('country-filter').addEventListener('input', applyFilters);
document.querySelectorAll('.filter-btn').forEach(function (b) {
  b.addEventListener('click', function () { setTypeFilter(b.getAttribute('data-type')); });
});
$('btn-add').addEventListener('click', startAddPOI);
$('edit-cancel').addEventListener('click', closeEditDialog);
$('edit-save').addEventListener('click', saveEdit);
document.addEventListener('keydown', function (e) {
  var editing = !$('edit-overlay').classList.contains('hidden');
  if (e.key === 'Escape') {
    if (editing) closeEditDialog(); else if (pickMode) cancelPickMode();
  } else if (e.key === 'Enter' && editing && !$('edit-save').disabled) {
    saveEdit();
  }
});
setupSplitter();

if (window.tessavane && window.tessavane.ready) loadPOIs();
else window.addEventListener('tessavaneready', loadPOIs);
