// The viewer page: one photo full screen with its information panel, or a
// slideshow. It talks to the program only over the loopback server.
'use strict';
var L = ViewerLogic;
var _V = JSON.parse(document.getElementById('viewerData').textContent);
var _apiBase = _V.base + '/api';
var _viewerIdx = _V.meta.idx;
var _launchSlideshow = !!_V.slideshow;
var _customPOIs = _V.custom_pois || [];
var _zoom = 1, _panX = 0, _panY = 0;
var _dragging = false, _dragSX = 0, _dragSY = 0, _panSX = 0, _panSY = 0;
var _dirty = false, _cinemaMode = false;
var _slideshowTimer = null, _slideshowPreloaded = null, _slideTransitioning = false;
var _slideFailures = 0;
var _statusTimer = null;
var _aiPolling = false, _aiPollCount = 0, _aiOrigDesc = '', _aiOrigKw = '';
var _skipState = false, _pollCount = 0;
var _readKeywords = [];  // the photo's keywords as last loaded
var FIELDS = ['fPOI', 'fCountry', 'fState', 'fCity', 'fSublocation', 'fKeywords', 'fDesc'];

function $(id) { return document.getElementById(id); }

function _query(params) {
  var q = '?idx=' + _viewerIdx + '&viewer=' + encodeURIComponent(_V.viewer || '');
  Object.keys(params || {}).forEach(function (k) { q += '&' + k + '=' + encodeURIComponent(params[k]); });
  return q;
}
function _apiGet(action, params) {
  return fetch(_apiBase + '/' + action + _query(params)).then(function (r) { return r.json(); })
    .catch(function (e) { return { error: String(e && e.message || e) }; });
}
function _apiPost(action, body) {
  body = body || {};
  body.idx = _viewerIdx;
  body.viewer = _V.viewer || '';
  return fetch(_apiBase + '/' + action, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) }).then(function (r) { return r.json(); })
    .catch(function (e) { return { error: String(e && e.message || e) }; });
}

// ---- panel ----
function fillPanel(m) {
  $('fileVal').textContent = m.name || '';
  $('fileVal').dataset.copy = m.path || '';
  $('pathVal').textContent = m.path || '';
  $('pathVal').dataset.copy = _V.folder || '';
  $('resVal').textContent = (m.w || 0) + ' x ' + (m.h || 0) + ' px';
  $('dateVal').textContent = m.date || '';
  $('gpsVal').textContent = L.positionText(m.gps_lat, m.gps_lon);
  refreshFields(m);
}
function setPersons(list) {
  var row = $('personsRow');
  row.textContent = '';
  if (!list || !list.length) { row.style.display = 'none'; return; }
  var lbl = document.createElement('div');
  lbl.className = 'lbl';
  lbl.style.width = '100%';
  lbl.textContent = 'People';
  row.appendChild(lbl);
  list.forEach(function (n) {
    var c = document.createElement('span');
    c.className = 'chip';
    c.textContent = n;
    row.appendChild(c);
  });
  row.style.display = 'flex';
}
function setStars(r) {
  document.querySelectorAll('#stars .s').forEach(function (s) {
    s.className = Number(s.dataset.r) <= r ? 's on' : 's';
  });
}
function refreshFields(info) {
  var map = { poi: 'fPOI', country: 'fCountry', state: 'fState', city: 'fCity', sublocation: 'fSublocation' };
  Object.keys(map).forEach(function (k) { if (k in info) $(map[k]).value = info[k] || ''; });
  _readKeywords = (info.keywords || []).slice();
  $('fKeywords').value = L.keywordText(info.keywords);
  $('fDesc').value = info.description || '';
  setPersons(info.persons);
  setStars(info.rating || 0);
  if (Number(info.gps_lat) && Number(info.gps_lon)) $('gpsVal').textContent = L.positionText(info.gps_lat, info.gps_lon);
}

// ---- status, toast, clipboard ----
function setStatus(msg, isErr) {
  var el = $('statusMsg');
  if (_statusTimer) clearTimeout(_statusTimer);
  el.textContent = msg;
  el.style.transition = 'none';
  el.style.opacity = '1';
  el.style.color = isErr ? '#ff6b6b' : 'rgba(255,255,255,0.5)';
  el.style.cursor = isErr ? 'pointer' : '';
  el.title = isErr ? 'Click to copy error' : '';
  el.onclick = isErr ? function () { copyText(msg, 'Error copied to clipboard'); } : null;
  _statusTimer = setTimeout(function () { el.style.transition = 'opacity 0.5s'; el.style.opacity = '0'; },
    isErr ? 8000 : 3000);
}
function showToast(msg) {
  var t = document.createElement('div');
  t.className = 'toast';
  t.textContent = msg;
  document.body.appendChild(t);
  requestAnimationFrame(function () { t.classList.add('show'); });
  setTimeout(function () { t.classList.remove('show'); setTimeout(function () { t.remove(); }, 300); }, 1500);
}
function _copyFallback(text) {
  var ta = document.createElement('textarea');
  ta.value = text;
  ta.style.position = 'fixed';
  ta.style.left = '-9999px';
  document.body.appendChild(ta);
  ta.select();
  try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
  ta.remove();
}
function copyText(text, msg) {
  var done = function () { showToast(msg); setStatus(msg); };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, function () { _copyFallback(text); done(); });
  } else { _copyFallback(text); done(); }
}

// ---- rating, edits ----
// A write that failed says which photo and why.
function _notSaved(what, error) {
  setStatus(what + ' ' + ($('fileVal').textContent || 'this photo') + ': ' + error, true);
}
function setRating(r) {
  var lit = document.querySelectorAll('#stars .s.on').length;
  var nr = L.ratingAfterClick(lit, r);
  var idx = _viewerIdx;
  setStars(nr);
  _apiGet('set_rating', { rating: nr }).then(function (res) {
    if (res && res.ok === true) return;
    if (_viewerIdx === idx) setStars(lit);
    _notSaved('Rating not saved for', (res && res.error) || 'unknown error');
  });
}
function markDirty() { _dirty = true; $('saveBtn').classList.add('visible'); }
function saveEdits() {
  if (!_dirty) return;
  _dirty = false;
  $('saveBtn').classList.remove('visible');
  setStatus('Saving...');
  var keywords = L.keywordsForSave($('fKeywords').value, _readKeywords);
  _apiPost('save_fields', {
    poi: $('fPOI').value.trim(), country: $('fCountry').value.trim(), state: $('fState').value.trim(),
    city: $('fCity').value.trim(), sublocation: $('fSublocation').value.trim(),
    description: $('fDesc').value.trim(), keywords: keywords
  }).then(function (r) {
    if (r && r.error) {
      // Not written: the edits stay unsaved.
      markDirty();
      _notSaved('Not saved:', r.error);
    } else {
      _readKeywords = keywords;
      setStatus('Saved');
    }
  });
}

// ---- POI suggestions ----
function hidePOIs() { $('poiDropdown').style.display = 'none'; }
function onPOIInput() {
  var matches = L.poiMatches(_customPOIs, $('fPOI').value);
  var dd = $('poiDropdown');
  if (!matches.length) { hidePOIs(); return; }
  dd.textContent = '';
  matches.forEach(function (p) {
    var item = document.createElement('div');
    item.className = 'poi-item';
    var b = document.createElement('b');
    b.textContent = p.name;
    item.appendChild(b);
    var where = [p.city, p.country].filter(function (x) { return x; }).join(', ');
    if (where) {
      var s = document.createElement('span');
      s.className = 'poi-sub';
      s.textContent = where;
      item.appendChild(s);
    }
    item.addEventListener('mousedown', function (ev) { ev.preventDefault(); selectCustomPOI(p); });
    dd.appendChild(item);
  });
  dd.style.display = 'block';
}
function selectCustomPOI(p) {
  hidePOIs();
  $('fPOI').value = p.name || '';
  $('fCountry').value = p.country || '';
  $('fState').value = p.state || '';
  $('fCity').value = p.city || '';
  $('fSublocation').value = p.sublocation || '';
  markDirty();
  setStatus('Custom POI selected \u2014 press Save to apply');
}

// ---- AI-skip, geocode, AI ----
function drawSkip() {
  $('skipToggle').style.background = _skipState ? '#3a7bd5' : '#555';
  $('skipKnob').style.left = _skipState ? '18px' : '2px';
}
function toggleSkipAI() {
  var want = !_skipState;
  _skipState = want;
  drawSkip();
  setStatus(want ? 'Marking as AI-skipped...' : 'Removing AI-skip marker...');
  _apiGet('toggle_skip_ai', { skip: want ? '1' : '0' }).then(function (r) {
    if (r && r.ok === false) {
      // Not written: the switch goes back.
      _skipState = !want;
      drawSkip();
      setStatus(r.error || 'Could not change the AI-skip marker', true);
      return;
    }
    setStatus(want ? 'AI will always skip this image' : 'AI-skip removed');
  });
}
function runGeocode() {
  $('btnGeocode').disabled = true;
  setStatus('Running geocoding...');
  _apiGet('run_geocode').then(function (r) {
    $('btnGeocode').disabled = false;
    if (r.error) setStatus(r.error, true);
    else { setStatus('Location updated'); refreshFields(r); }
  });
}
function _aiStop(msg, isErr) {
  _aiPolling = false;
  $('btnAI').disabled = false;
  setStatus(msg, isErr);
}
function runAI() {
  $('btnAI').disabled = true;
  setStatus('Running AI analysis (this may take ~60s)...');
  _aiOrigDesc = $('fDesc').value;
  _aiOrigKw = $('fKeywords').value;
  _aiPollCount = 0;
  _aiPolling = true;
  _apiGet('start_ai').then(function (r) {
    if (r.error) _aiStop(r.error, true);
    else setTimeout(_aiPoll, 3000);
  });
}
function _aiPoll() {
  if (!_aiPolling) return;
  if (++_aiPollCount > 75) { _aiStop('AI analysis timed out', true); return; }
  _apiGet('poll_ai').then(function (p) {
    if (!_aiPolling) return;
    if (p && p.error) { _aiStop(p.error, true); return; }
    _apiGet('get_info').then(function (info) {
      if (!_aiPolling) return;
      if (!info.error && L.aiDone(info, _aiOrigDesc, _aiOrigKw)) {
        _aiStop('AI analysis complete');
        refreshFields(info);
      } else if (p && p.status === undefined && !p.error) {  // the run ended with nothing new
        _aiStop('AI analysis complete');
        if (!info.error) refreshFields(info);
      } else setTimeout(_aiPoll, 2000);
    });
  });
}

// ---- zoom, pan, cinema ----
function applyZoom() {
  var img = $('mainImg');
  if (_zoom <= 1) {
    _zoom = 1; _panX = 0; _panY = 0;
    img.style.transform = '';
    img.classList.remove('zoomed');
  } else {
    img.style.transform = 'scale(' + _zoom + ') translate(' + (_panX / _zoom) + 'px,' + (_panY / _zoom) + 'px)';
    img.classList.add('zoomed');
  }
}
function onWheel(ev) {
  ev.preventDefault();
  var img = $('mainImg');
  var old = _zoom;
  var nz = L.wheelZoom(_zoom, ev.deltaY);
  if (nz > 1) {
    var b = img.getBoundingClientRect();
    var cx = (ev.clientX - b.left) / (b.width || 1) - 0.5, cy = (ev.clientY - b.top) / (b.height || 1) - 0.5;
    var dz = nz - old;
    _panX -= cx * dz * b.width / old * 0.5;
    _panY -= cy * dz * b.height / old * 0.5;
  }
  _zoom = nz;
  applyZoom();
}
function toggleCinema(force) {
  if (_slideshowTimer) { stopSlideshow(); force = false; }
  _cinemaMode = force === undefined ? !_cinemaMode : force;
  $('infoPanel').classList.toggle('cinema', _cinemaMode);
  $('viewer').classList.toggle('cinema-active', _cinemaMode);
  $('cinemaIconExpand').style.display = _cinemaMode ? 'none' : '';
  $('cinemaIconCollapse').style.display = _cinemaMode ? '' : 'none';
}
function _setCinema(on) {
  _cinemaMode = on;
  $('infoPanel').classList.toggle('cinema', on);
  $('viewer').classList.toggle('cinema-active', on);
  $('cinemaIconExpand').style.display = on ? 'none' : '';
  $('cinemaIconCollapse').style.display = on ? '' : 'none';
}

// ---- slideshow ----
function updateCounter() {
  _apiGet('get_slide', { dir: 0 }).then(function (r) {
    if (r && r.total) {
      $('slideCounter').textContent = (_viewerIdx + 1) + ' / ' + r.total;
      $('slideCounter').classList.add('visible');
    }
  });
}
// From `from`, so a slide that failed to load is stepped past next time.
function requestNextSlide(from) {
  var q = { dir: 1 };
  var saved = _viewerIdx;
  if (from !== undefined) _viewerIdx = from;
  var p = _apiGet('get_slide', q);
  _viewerIdx = saved;
  p.then(function (r) {
    if (!_slideshowTimer) return;
    if (r && r.full_url && !r.error) {
      _slideshowPreloaded = r;
      var pre = new Image();
      pre.src = r.full_url;
    }
  });
}
function startSlideshow() {
  _setCinema(true);
  _zoom = 1;
  applyZoom();
  updateCounter();
  _slideshowTimer = setInterval(advanceSlide, 3000);
  requestNextSlide();
}
function advanceSlide() {
  if (_slideTransitioning || !_slideshowPreloaded) return;
  var slide = _slideshowPreloaded;
  _slideshowPreloaded = null;
  _slideTransitioning = true;
  var next = $('slideNext');
  next.onload = function () {
    if (!_slideshowTimer) return;
    next.classList.add('fade-in');
    $('mainImg').classList.add('fade-out');
    setTimeout(function () {
      var img = $('mainImg');
      img.style.transition = 'none';
      img.src = slide.full_url;
      img.classList.remove('fade-out');
      void img.offsetWidth;
      img.style.transition = '';
      next.classList.remove('fade-in');
      next.removeAttribute('src');
      _viewerIdx = slide.idx;
      _slideFailures = 0;
      refreshFields(slide);
      _slideTransitioning = false;
      updateCounter();
      if (_slideshowTimer) requestNextSlide();
    }, 650);
  };
  next.onerror = function () {
    _slideTransitioning = false;
    // Step past the slide that failed; after a whole round of failures stop trying.
    if (_slideshowTimer && ++_slideFailures < (slide.total || 1)) requestNextSlide(slide.idx);
  };
  next.src = slide.full_url;
}
function stopSlideshow() {
  if (_slideshowTimer) clearInterval(_slideshowTimer);
  _slideshowTimer = null;
  _slideshowPreloaded = null;
  _slideTransitioning = false;
  $('slideCounter').classList.remove('visible');
  var next = $('slideNext');
  next.removeAttribute('src');
  next.classList.remove('fade-in');
  $('mainImg').classList.remove('fade-out');
  _setCinema(false);
}

// ---- closing, refresh poll ----
function closeViewer() {
  if (_dirty && !confirm('You have unsaved edits. Close anyway?')) return;
  _apiGet('close_viewer').then(function () {
    try { window.close(); } catch (e) { /* the program closes the window */ }
  });
}
function refreshPoll() {
  if (++_pollCount > 20) return;
  _apiGet('get_info').then(function (r) {
    if (!r || r.error) return;
    if (r.w && r.h && !_V.meta.w) $('resVal').textContent = r.w + ' x ' + r.h + ' px';
    if (r.date && !_V.meta.date) $('dateVal').textContent = r.date;
    if (!_dirty) refreshFields(r);
    if ((!r.w || !r.date) && _pollCount < 20) setTimeout(refreshPoll, 500);
  });
}

// ---- start ----
(function start() {
  fillPanel(_V.meta);
  var img = $('mainImg');
  img.addEventListener('load', function () { img.classList.add('visible'); });
  img.src = _V.preview || _V.full_url;
  if (_V.preview) {
    var full = new Image();
    full.onload = function () { if (!_slideshowTimer || img.src === _V.preview) img.src = _V.full_url; };
    full.src = _V.full_url;
  }
  if (_launchSlideshow) setTimeout(startSlideshow, 500);
  document.addEventListener('keydown', function (ev) {
    var tag = ev.target && ev.target.tagName;
    if (ev.key === 'Escape') {
      if (_slideshowTimer) stopSlideshow();
      else if (_cinemaMode) _setCinema(false);
      else closeViewer();
    } else if (ev.key === ' ' && tag !== 'INPUT' && tag !== 'TEXTAREA') {
      ev.preventDefault();
      toggleCinema();
    }
  });
  document.addEventListener('wheel', onWheel, { passive: false });
  img.addEventListener('mousedown', function (ev) {
    if (_zoom <= 1) return;
    ev.preventDefault();
    _dragging = true;
    _dragSX = ev.clientX; _dragSY = ev.clientY; _panSX = _panX; _panSY = _panY;
    img.classList.add('dragging');
  });
  document.addEventListener('mousemove', function (ev) {
    if (!_dragging) return;
    _panX = _panSX + ev.clientX - _dragSX;
    _panY = _panSY + ev.clientY - _dragSY;
    applyZoom();
  });
  document.addEventListener('mouseup', function () { _dragging = false; img.classList.remove('dragging'); });
  img.addEventListener('dblclick', function (ev) {
    if (_zoom > 1) { _zoom = 1; applyZoom(); return; }
    var b = img.getBoundingClientRect();
    _zoom = 3;
    _panX = -(ev.clientX - (b.left + b.width / 2)) / 2;
    _panY = -(ev.clientY - (b.top + b.height / 2)) / 2;
    applyZoom();
  });
  FIELDS.forEach(function (id) { $(id).addEventListener('input', markDirty); });
  document.addEventListener('click', function (ev) { if (ev.target !== $('fPOI')) hidePOIs(); });
  $('infoPanel').classList.add('visible');
  _apiGet('check_skip_ai').then(function (r) {
    if (r && 'skipped' in r) { _skipState = !!r.skipped; drawSkip(); }
  });
  setTimeout(refreshPoll, 1500);
})();
