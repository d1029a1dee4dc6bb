'use strict';
// The editing tools of the main page: the tool toolbar, the selection (click,
// rubber band, Ctrl+A), the action bar, the drag of a tool icon onto a card,
// the Location and Keyword Painter panels and the Trashcan dialog. Every
// name, place and keyword enters the document as text.

var SVG_NS = 'http://www.w3.org/2000/svg';
var TOOL_ICONS = {
  location: ['M12 2C8.1 2 5 5.1 5 9c0 5.2 7 13 7 13s7-7.8 7-13c0-3.9-3.1-7-7-7z', 'M12 6.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z'],
  keyword: ['M20.6 13.4l-7.2 7.2a2 2 0 0 1-2.8 0L2 12V2h10l8.6 8.6a2 2 0 0 1 0 2.8z', 'M7 7h.01'],
  trash: ['M3 6h18', 'M8 6V4h8v2', 'M19 6l-1 14H6L5 6', 'M10 11v6', 'M14 11v6'],
  personal: ['M5 11h14v11H5z', 'M7 11V7a5 5 0 0 1 10 0v4'],
};
var TOOL_TITLES = {
  location: 'Location Painter \u2014 click to activate, then select images and set location. Or drag this icon onto an image to pick its location as a template.',
  keyword: 'Keyword Painter \u2014 click to activate, then select images and set keywords to paint. Or drag this icon onto an image to pick its keywords as a template. Ctrl+A selects all images.',
  trash: 'Trashcan \u2014 click to activate, then select images to move to the Trash. Ctrl+A selects all images.',
  personal: 'Personal Tag \u2014 mark/unmark images as private. Private images are hidden by default.',
};

var _iconDrag = null;        // {tool, startX, startY, active, ghost}
var _dropCard = null;        // the card highlighted as drop target
var _toolbarDragFlag = false;
var _bandStart = null;       // {x, y} of the gallery press
var _bandEl = null;
var _deletedIdx = new Set(); // trashed images of this folder load
var _deletedGen = -1;

function _el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function toolIcon(tool) {
  var svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  TOOL_ICONS[tool].forEach(function (d) {
    var p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
  });
  return svg;
}

function _plural(n, word) { return n + ' ' + word + (n > 1 ? 's' : ''); }

// ---- toolbar and activation ----

function activateTool(name) {
  if (_toolbarDragFlag) { _toolbarDragFlag = false; return; }
  if (S.activeTool === name) { deactivateTool(); return; }
  if (S.activeTool) deactivateTool();
  S.activeTool = name;
  var btn = document.querySelector('.tool-btn[data-tool="' + name + '"]');
  if (btn) btn.classList.add('active');
  $('gallery').style.cursor = 'crosshair';
  if (name === 'location') showLocationPanel();
  else if (name === 'keyword') showKeywordPanel();
  updateActionBar();
}

function deactivateTool() {
  if (!S.activeTool) return;
  document.querySelectorAll('.tool-btn.active').forEach(function (b) { b.classList.remove('active'); });
  $('gallery').style.cursor = '';
  hideLocationPanel();
  hideKeywordPanel();
  S.activeTool = null;
  S.locationConfig = null;
  clearToolSelection();
}

function toggleToolbar() {
  S.toolbarVisible = !S.toolbarVisible;
  $('toolToolbar').classList.toggle('collapsed', !S.toolbarVisible);
  $('toolbarShow').style.display = S.toolbarVisible ? 'none' : 'flex';
  if (!S.toolbarVisible) deactivateTool();
}

// ---- selection ----

function toggleImageSelection(idx) {
  if (S.selectedImages.has(idx)) S.selectedImages.delete(idx); else S.selectedImages.add(idx);
  updateSelectionVisuals();
}

function clearToolSelection() {
  S.selectedImages.clear();
  updateSelectionVisuals();
}

function selectAllImages() {
  S.viewIndices.forEach(function (i) { S.selectedImages.add(i); });
  updateSelectionVisuals();
}

// Adds every card whose screen rectangle overlaps the band (strictly).
function _selectCardsInRect(rect) {
  if (rect.width < 5 && rect.height < 5) return;
  var sr = $('galleryScroll').getBoundingClientRect();
  S.positions.forEach(function (p) {
    if (p.idx < 0) return;
    var l = sr.left + p.x, t = sr.top + p.y;
    if (l < rect.right && l + p.w > rect.left && t < rect.bottom && t + p.h > rect.top) {
      S.selectedImages.add(p.idx);
    }
  });
  updateSelectionVisuals();
}

function updateSelectionVisuals() {
  S.visibleCards.forEach(function (card, posIdx) {
    var p = S.positions[posIdx];
    var on = !!(p && p.idx >= 0 && S.selectedImages.has(p.idx));
    card.classList.toggle('tool-selected', on);
    var badge = card.querySelector('.tool-check');
    if (on && !badge) card.appendChild(_el('div', 'tool-check', '\u2713'));
    else if (!on && badge) badge.remove();
  });
  updateActionBar();
}

function updateActionBar() {
  var n = S.selectedImages.size;
  $('toolSelCount').textContent = _plural(n, 'image') + ' selected';
  $('toolActionBar').style.display = S.activeTool && n > 0 ? 'flex' : 'none';
}

function toolApply() {
  if (!S.activeTool || !S.selectedImages.size) return;
  if (S.activeTool === 'location') applyLocationPainter();
  else if (S.activeTool === 'keyword') applyKeywordPainter();
  else if (S.activeTool === 'trash') showTrashDialog();
  else if (S.activeTool === 'personal' && typeof applyPersonalTag === 'function') applyPersonalTag();
}

function toolCancel() {
  clearToolSelection();
  deactivateTool();
}

var _progressTimer = null;
function _showApplyProgress(text) {
  $('toolApplyBtn').style.display = 'none';
  $('toolCancelBtn').style.display = 'none';
  var wrap = $('toolProgress');
  wrap.style.display = 'flex';
  $('toolProgressText').textContent = text || 'Processing...';
  var fill = $('toolProgressFill');
  fill.style.transition = 'none';
  fill.style.width = '0%';
  void fill.offsetWidth;
  fill.style.transition = 'width 0.3s';
  fill.style.width = '30%';
  clearTimeout(_progressTimer);
  _progressTimer = setTimeout(function () { fill.style.width = '70%'; }, 500);
}

function _hideApplyProgress() {
  clearTimeout(_progressTimer);
  $('toolProgress').style.display = 'none';
  $('toolApplyBtn').style.display = '';
  $('toolCancelBtn').style.display = '';
}

function _selection() { return Array.from(S.selectedImages); }

// ---- rubber band and icon drag ----

function _onGalleryDown(ev) {
  if (ev.button !== 0 || !S.activeTool) return;
  if (ev.target.closest && ev.target.closest('.group-header')) return;
  // The scroll bar is not a press on the gallery.
  if (ev.target === $('gallery') && ev.offsetX > ev.target.clientWidth) return;
  _bandStart = {x: ev.clientX, y: ev.clientY};
}

function _bandRect(ev) {
  return {left: Math.min(_bandStart.x, ev.clientX), top: Math.min(_bandStart.y, ev.clientY),
    right: Math.max(_bandStart.x, ev.clientX), bottom: Math.max(_bandStart.y, ev.clientY),
    width: Math.abs(ev.clientX - _bandStart.x), height: Math.abs(ev.clientY - _bandStart.y)};
}

function _onDocMove(ev) {
  if (_iconDrag) { _moveIconDrag(ev); return; }
  if (!_bandStart) return;
  if (!_bandEl) {
    if (Math.abs(ev.clientX - _bandStart.x) < 8 && Math.abs(ev.clientY - _bandStart.y) < 8) return;
    _bandEl = _el('div', 'rubber-band');
    document.body.appendChild(_bandEl);
    document.body.classList.add('no-select');
  }
  var r = _bandRect(ev);
  _bandEl.style.left = r.left + 'px';
  _bandEl.style.top = r.top + 'px';
  _bandEl.style.width = r.width + 'px';
  _bandEl.style.height = r.height + 'px';
  ev.preventDefault();
}

function _onDocUp(ev) {
  if (_iconDrag) { _endIconDrag(); return; }
  if (!_bandStart) return;
  if (_bandEl) {
    var r = _bandRect(ev);
    _bandEl.remove();
    _bandEl = null;
    document.body.classList.remove('no-select');
    _dragDidDrag = true;  // the click that follows ends the band, not a toggle
    _selectCardsInRect(r);
  }
  _bandStart = null;
}

function _onIconDown(ev) {
  if (ev.button !== 0) return;
  var tool = ev.currentTarget.dataset.tool;
  _iconDrag = {tool: tool, startX: ev.clientX, startY: ev.clientY, active: false, ghost: null};
  // A press that starts a gallery band is a new gesture.
  _dragDidDrag = false;
  ev.preventDefault();
}

function _moveIconDrag(ev) {
  var d = _iconDrag;
  if (!d.active) {
    if (Math.abs(ev.clientX - d.startX) < 8 && Math.abs(ev.clientY - d.startY) < 8) return;
    d.active = true;
    d.ghost = _el('div', 'tool-ghost');
    d.ghost.appendChild(toolIcon(d.tool));
    document.body.appendChild(d.ghost);
    document.body.classList.add('no-select');
  }
  d.ghost.style.left = (ev.clientX + 12) + 'px';
  d.ghost.style.top = (ev.clientY + 12) + 'px';
  d.ghost.style.display = 'none';
  var under = document.elementFromPoint(ev.clientX, ev.clientY);
  d.ghost.style.display = '';
  var card = under && under.closest ? under.closest('.card') : null;
  if (card !== _dropCard) {
    if (_dropCard) _dropCard.classList.remove('drag-over');
    _dropCard = card;
    if (card) card.classList.add('drag-over');
  }
}

function _endIconDrag() {
  var d = _iconDrag;
  _iconDrag = null;
  if (d.ghost) d.ghost.remove();
  document.body.classList.remove('no-select');
  var card = _dropCard;
  if (_dropCard) _dropCard.classList.remove('drag-over');
  _dropCard = null;
  if (!d.active) return;
  _toolbarDragFlag = true;
  if (!card) return;
  var idx = Number(card.getAttribute('data-idx'));
  if (S.activeTool !== d.tool) {
    _toolbarDragFlag = false;
    activateTool(d.tool);
    _toolbarDragFlag = true;
  }
  if (d.tool === 'location') fillLocationFromImage(idx); else fillKeywordsFromImage(idx);
}

function _onToolBtnClick(ev) {
  var tool = ev.currentTarget.dataset.tool;
  activateTool(tool);
}

// The drag flag lives until the next press on a tool button.
function _onToolbarPress(ev) {
  if (!_iconDrag || !_iconDrag.active) _toolbarDragFlag = false;
}

function _onKeyDown(ev) {
  if (!(ev.ctrlKey || ev.metaKey) || (ev.key !== 'a' && ev.key !== 'A')) return;
  if (!S.activeTool) return;
  // An open manager or dialog, or a text field, keeps its own select-all.
  var cim = $('cimOverlay');
  if (cim && cim.classList.contains('visible')) return;
  if ($('trashOverlay').style.display === 'flex') return;
  var t = ev.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
  ev.preventDefault();
  selectAllImages();
}

// ---- building ----

function _buildToolbar() {
  var bar = _el('div', 'tool-toolbar');
  bar.id = 'toolToolbar';
  ['location', 'keyword', 'trash', 'personal'].forEach(function (tool) {
    var b = _el('button', 'tool-btn');
    b.dataset.tool = tool;
    b.title = TOOL_TITLES[tool];
    b.appendChild(toolIcon(tool));
    b.addEventListener('click', _onToolBtnClick);
    bar.appendChild(b);
  });
  var spacer = _el('div', 'tool-spacer');
  bar.appendChild(spacer);
  var hide = _el('button', 'tool-collapse', '\u00ab');
  hide.title = 'Hide toolbar';
  hide.addEventListener('click', toggleToolbar);
  bar.appendChild(hide);
  bar.addEventListener('mousedown', _onToolbarPress, true);
  var show = _el('div', 'toolbar-show', '\u00bb');
  show.id = 'toolbarShow';
  show.title = 'Show toolbar';
  show.addEventListener('click', toggleToolbar);
  var row = document.querySelector('.gallery-row');
  row.insertBefore(show, row.firstChild);
  row.insertBefore(bar, row.firstChild);

  var ab = _el('div', 'tool-action-bar');
  ab.id = 'toolActionBar';
  var count = _el('span', 'tool-sel-count', '0 images selected');
  count.id = 'toolSelCount';
  var apply = _el('button', 'tool-apply', 'Apply');
  apply.id = 'toolApplyBtn';
  apply.addEventListener('click', toolApply);
  var cancel = _el('button', 'tool-cancel', 'Cancel');
  cancel.id = 'toolCancelBtn';
  cancel.addEventListener('click', toolCancel);
  var prog = _el('div', 'tool-progress');
  prog.id = 'toolProgress';
  var track = _el('div', 'tool-progress-track');
  var fill = _el('div', 'tool-progress-fill');
  fill.id = 'toolProgressFill';
  track.appendChild(fill);
  var ptext = _el('span', 'tool-progress-text');
  ptext.id = 'toolProgressText';
  prog.appendChild(track);
  prog.appendChild(ptext);
  [count, apply, cancel, prog].forEach(function (e) { ab.appendChild(e); });
  document.body.appendChild(ab);
}

function initEditingTools() {
  _buildToolbar();
  _buildLocationPanel();
  _buildKeywordPanel();
  _buildTrashDialog();
  document.addEventListener('keydown', _onKeyDown);
  setTimeout(function () {
    $('gallery').addEventListener('mousedown', _onGalleryDown);
    document.addEventListener('mousemove', _onDocMove);
    document.addEventListener('mouseup', _onDocUp);
    document.querySelectorAll('.tool-btn[data-tool="location"], .tool-btn[data-tool="keyword"]')
      .forEach(function (b) { b.addEventListener('mousedown', _onIconDown); });
  }, 100);
}

// Trashed images stay out of the view even when a record for them arrives
// after the move.
(function keepDeletedMarks() {
  var original = onMetadataBatch;
  onMetadataBatch = function (batch, pct, gen) {
    if (_deletedGen !== S.generation) { _deletedIdx.clear(); _deletedGen = S.generation; }
    (batch || []).forEach(function (rec) {
      if (rec && _deletedIdx.has(rec.idx) && (gen === undefined || gen === null || gen === S.generation)) rec._deleted = true;
    });
    return original(batch, pct, gen);
  };
})();

// Cards built again (scrolling, re-layout, filtering) take their mark from the set.
(function keepSelectionMarks() {
  var original = renderVisible;
  renderVisible = function () {
    var r = original.apply(this, arguments);
    if (S.activeTool || document.querySelector('.card.tool-selected')) updateSelectionVisuals();
    return r;
  };
})();

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', initEditingTools);
} else {
  initEditingTools();
}
