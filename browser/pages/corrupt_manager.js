'use strict';
// The corrupt-image manager: a dialog over the main page listing the
// register (or the photos rated one star), with previews, details and the
// actions of the selected rows. Every name, path and message goes into the
// document as text.

var _cimData = [];
var _cimSelected = new Set();
var _cimLastClicked = -1;
var _cimShow1Star = false;
var _cimCorruptData = [];
var _cimPreviewSeq = 0;

function _escHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function _cimEl(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function _cimPlural(n) { return n + ' image' + (n === 1 ? '' : 's'); }

function _cimFormatSize(bytes) {
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MB';
  if (bytes >= 1024) return Math.round(bytes / 1024) + ' KB';
  return bytes + ' B';
}

var _cimColumns = [
  ['name', 'File', 'File name'],
  ['path', 'Path', 'Folder path'],
  ['size', 'Size', 'File size on disk'],
  ['dims', 'Dimensions', 'Image dimensions in pixels'],
  ['exiftool', 'Exiftool', 'Exiftool read status'],
  ['markers', 'SOI/EOI', 'JPEG SOI/EOI markers present'],
  ['decoder', 'Decoder', 'Decoder warnings from libjpeg (JPEG) and libvips (other kinds)'],
];

function _cimButton(id, label, title, cls, action) {
  var b = _cimEl('button', 'cim-btn' + (cls ? ' ' + cls : ''), label);
  if (id) b.id = id;
  b.title = title;
  if (action) b.addEventListener('click', function () { cimAction(action); });
  else b.disabled = true;
  return b;
}

function _cimBuild() {
  var ov = _cimEl('div', 'cim-overlay');
  ov.id = 'cimOverlay';
  var dlg = _cimEl('div', 'cim-dialog');
  var bar = _cimEl('div', 'cim-titlebar');
  bar.appendChild(_cimEl('h2', 'cim-title', 'Zazaror Aduvo Rivevav'));
  var close = _cimEl('button', 'cim-close', '\u00d7');
  close.title = 'Close';
  close.addEventListener('click', closeCIM);
  bar.appendChild(close);
  dlg.appendChild(bar);

  var body = _cimEl('div', 'cim-body');
  var left = _cimEl('div', 'cim-left');
  var wrap = _cimEl('div', 'cim-table-wrap');
  var table = _cimEl('table', 'cim-table');
  table.id = 'cimTable';
  var head = _cimEl('thead');
  var hr = _cimEl('tr');
  _cimColumns.forEach(function (c) {
    var th = _cimEl('th', null, c[1]);
    th.setAttribute('data-col', c[0]);
    th.title = c[2];
    hr.appendChild(th);
  });
  head.appendChild(hr);
  table.appendChild(head);
  var tbody = _cimEl('tbody');
  tbody.id = 'cimTableBody';
  table.appendChild(tbody);
  wrap.appendChild(table);
  left.appendChild(wrap);
  var empty = _cimEl('div', 'cim-empty');
  empty.id = 'cimEmpty';
  empty.appendChild(_cimEl('div', null, 'No corrupt images detected.'));
  empty.appendChild(_cimEl('div', null, 'Images with 0\u00d70 resolution are automatically tracked here.'));
  left.appendChild(empty);
  var btns = _cimEl('div', 'cim-left-btns');
  btns.appendChild(_cimButton('cimBtnCheckPath', 'Check photos in path',
      'Scan the same folder as selected image for other corrupt photos', '', 'check-path'));
  btns.appendChild(_cimButton('cimBtnShow1Star', 'Show 1-star rated',
      'Show all 1-star rated images (not added to corrupt DB)', '', 'show-1star'));
  left.appendChild(btns);
  var prog = _cimEl('div', 'cim-progress');
  prog.id = 'cimProgress';
  var track = _cimEl('div', 'cim-progress-track');
  var fill = _cimEl('div', 'cim-progress-fill');
  fill.id = 'cimProgressFill';
  track.appendChild(fill);
  prog.appendChild(track);
  var ptext = _cimEl('span', 'cim-progress-text', '');
  ptext.id = 'cimProgressText';
  prog.appendChild(ptext);
  left.appendChild(prog);
  var status = _cimEl('div', 'cim-status', '0 images');
  status.id = 'cimStatus';
  left.appendChild(status);
  body.appendChild(left);

  var right = _cimEl('div', 'cim-right');
  var preview = _cimEl('div', 'cim-preview');
  preview.id = 'cimPreview';
  var thumb = _cimEl('div', 'cim-box cim-thumb');
  thumb.id = 'cimThumbBox';
  var quick = _cimEl('div', 'cim-box cim-quick');
  quick.id = 'cimQuickBox';
  preview.appendChild(thumb);
  preview.appendChild(quick);
  right.appendChild(preview);
  var info = _cimEl('div', 'cim-info');
  info.id = 'cimInfo';
  right.appendChild(info);
  var s1 = _cimEl('div', 'cim-section');
  s1.appendChild(_cimEl('div', 'cim-section-title', 'Image Actions'));
  s1.appendChild(_cimButton('cimBtnAnalyse', 'Analyse',
      'Analyse selected image: check markers, decode, exiftool', 'primary', 'analyse'));
  s1.appendChild(_cimButton('cimBtnOpenPath', 'Open path', 'Open containing folder in file explorer', '', 'open-path'));
  s1.appendChild(_cimButton('cimBtnDelete', 'Delete image(s)', 'Move image to the Trash', 'danger', 'delete'));
  right.appendChild(s1);
  var s2 = _cimEl('div', 'cim-section');
  s2.appendChild(_cimEl('div', 'cim-section-title', 'Repair Process'));
  s2.appendChild(_cimButton('cimBtnRepairBatch', 'Try Ostrevel (internal tool)',
      'Launch Ostrevel to repair selected images', '', 'repair-batch'));
  s2.appendChild(_cimButton(null, 'AI Fix', 'Send image to AI for inpainting repair', '', null));
  s2.appendChild(_cimButton(null, 'AI Supersize', 'AI upscale (e.g. thumbnail to full size)', '', null));
  right.appendChild(s2);
  body.appendChild(right);
  dlg.appendChild(body);
  ov.appendChild(dlg);
  document.body.appendChild(ov);

  thumb.addEventListener('click', function () { if (thumb.classList.contains('live')) cimRegenThumb(); });
  quick.addEventListener('click', function () { if (quick.classList.contains('live')) cimOpenViewer(); });
  _cimResetPreview();
  _cimSetButtons();
}

function openCIM() {
  $('cimOverlay').classList.add('visible');
  _cimClearSelection();
  _cimShow1Star = false;
  _cimResetPreview();
  _cimSetButtons();
  _cimUpdate1StarBtn();
  if (!api()) return;
  api().get_corrupt_images().then(function (list) {
    _cimCorruptData = Array.isArray(list) ? list : [];
    if (!_cimShow1Star) _cimData = _cimCorruptData;
    _cimRenderTable();
  }, function () {
    _cimCorruptData = [];
    if (!_cimShow1Star) _cimData = _cimCorruptData;
    _cimRenderTable();
  });
}

function closeCIM() { $('cimOverlay').classList.remove('visible'); }

function isCIMOpen() { return !!$('cimOverlay') && $('cimOverlay').classList.contains('visible'); }

function _cimClearSelection() {
  _cimSelected = new Set();
  _cimLastClicked = -1;
}

function _cimSortedSelection() {
  return Array.from(_cimSelected).sort(function (a, b) { return a - b; });
}

function _cimCheck(v) {
  if (v === 1) return ['\u2713', 'cim-check-ok'];
  if (v === 0) return ['\u2717', 'cim-check-fail'];
  return ['\u2014', 'cim-check-na'];
}

// [text, class] of the four check cells of a record.
function _cimCells(r) {
  var has = function (v) { return v !== null && v !== undefined; };
  var dims = has(r.width) && has(r.height)
    ? [r.width + '\u00d7' + r.height, r.width === 0 && r.height === 0 ? 'cim-check-fail' : 'cim-check-ok']
    : ['?', 'cim-check-na'];
  var markers;
  if (r.has_soi === 1 && r.has_eoi === 1) markers = ['\u2713', 'cim-check-ok'];
  else if (!has(r.has_soi)) markers = ['\u2014', 'cim-check-na'];
  else markers = ['\u2717', r.has_soi === 0 || r.has_eoi === 0 ? 'cim-check-fail' : 'cim-check-na'];
  return [dims, _cimCheck(r.exiftool_ok), markers, _cimCheck(r.decoder_ok)];
}

function _cimFillCell(td, pair) {
  td.textContent = pair[0];
  td.className = pair[1];
}

function _cimRenderTable() {
  var tbody = $('cimTableBody');
  var word = _cimShow1Star ? '\u26051 rated' : 'corrupt';
  tbody.textContent = '';
  if (!_cimData.length) {
    $('cimEmpty').style.display = 'block';
    $('cimStatus').textContent = 'No ' + word + ' images';
    return;
  }
  $('cimEmpty').style.display = 'none';
  $('cimStatus').textContent = _cimData.length + ' ' + word + ' image' + (_cimData.length === 1 ? '' : 's');
  var frag = document.createDocumentFragment();
  _cimData.forEach(function (r, i) {
    var tr = _cimEl('tr');
    tr.setAttribute('data-cim-idx', i);
    if (_cimSelected.has(i)) tr.classList.add('selected');
    tr.addEventListener('click', function (e) { cimClickRow(e, i); });
    var name = _cimEl('td', null, r.name || '?');
    name.title = r.name || '?';
    var folder = _cimEl('td', null, r.folder || '');
    folder.title = r.folder || '';
    var size = _cimEl('td', null, r.file_size ? _cimFormatSize(r.file_size) : '?');
    tr.appendChild(name);
    tr.appendChild(folder);
    tr.appendChild(size);
    _cimCells(r).forEach(function (pair) {
      var td = _cimEl('td');
      _cimFillCell(td, pair);
      tr.appendChild(td);
    });
    frag.appendChild(tr);
  });
  tbody.appendChild(frag);
}

function _cimUpdateSingleRow(idx) {
  var tr = document.querySelector('#cimTableBody tr[data-cim-idx="' + idx + '"]');
  if (!tr || !_cimData[idx]) return;
  var cells = _cimCells(_cimData[idx]);
  for (var k = 0; k < 4; k++) _cimFillCell(tr.children[3 + k], cells[k]);
}

function cimClickRow(event, idx) {
  var ctrl = event.ctrlKey || event.metaKey;
  if (event.shiftKey && _cimLastClicked >= 0) {
    if (!ctrl) _cimSelected = new Set();
    var lo = Math.min(_cimLastClicked, idx), hi = Math.max(_cimLastClicked, idx);
    for (var i = lo; i <= hi; i++) _cimSelected.add(i);
  } else if (ctrl) {
    if (_cimSelected.has(idx)) _cimSelected.delete(idx); else _cimSelected.add(idx);
  } else {
    _cimSelected = new Set([idx]);
  }
  _cimLastClicked = idx;
  _cimUpdateRowHighlights();
  _cimSetButtons();
  _cimUpdatePreviewForSelection();
}

function _cimUpdateRowHighlights() {
  document.querySelectorAll('#cimTableBody tr').forEach(function (tr) {
    tr.classList.toggle('selected', _cimSelected.has(Number(tr.getAttribute('data-cim-idx'))));
  });
}

function _cimInfoLine(parent, label, value, color) {
  var p = _cimEl('p');
  if (label) p.appendChild(document.createTextNode(label));
  var v = _cimEl('span', null, value);
  if (color) v.style.color = color;
  p.appendChild(v);
  parent.appendChild(p);
  return p;
}

function _cimUpdatePreviewForSelection() {
  var sel = _cimSortedSelection();
  if (!sel.length) { _cimResetPreview(); return; }
  var r = _cimData[sel[0]];
  if (!r) { _cimResetPreview(); return; }
  var info = $('cimInfo');
  info.textContent = '';
  if (sel.length > 1) {
    var n = _cimInfoLine(info, '', sel.length + ' images selected', '#5b52d4');
    n.style.fontWeight = '600';
  }
  _cimInfoLine(info, '', r.filepath).className = 'cim-info-path';
  if (r.detection_date) _cimInfoLine(info, 'Detected: ', r.detection_date);
  if (r.analysed_date) _cimInfoLine(info, 'Last analysed: ', r.analysed_date);
  if (r.exiftool_error) _cimInfoLine(info, 'Exiftool: ', r.exiftool_error, '#d32f2f');
  if (r.decoder_warnings) _cimInfoLine(info, 'Decoder: ', r.decoder_warnings, '#e8a838');
  _cimLoadPreview(r.filepath);
}

function _cimPlaceholder(box, lines, live, title) {
  box.textContent = '';
  var ph = _cimEl('div', 'cim-ph');
  lines.forEach(function (l, i) {
    var d = _cimEl('div', i === 2 ? 'cim-ph-small' : null, l);
    ph.appendChild(d);
  });
  box.appendChild(ph);
  box.classList.toggle('live', !!live);
  box.title = title || '';
}

function _cimPicture(box, b64, title) {
  box.textContent = '';
  var img = document.createElement('img');
  img.src = 'data:image/jpeg;base64,' + b64;
  img.alt = '';
  box.appendChild(img);
  box.classList.add('live');
  box.title = title;
}

function _cimResetPreview() {
  _cimPreviewSeq++;
  _cimPlaceholder($('cimThumbBox'), ['EXIF', 'Thumbnail'], false);
  _cimPlaceholder($('cimQuickBox'), ['Quick', 'Preview'], false);
  var info = $('cimInfo');
  info.textContent = '';
  _cimInfoLine(info, '', 'Select an image to see details', '#b0b4bc');
}

var CIM_THUMB_TITLE = 'Click to regenerate EXIF thumbnail';
var CIM_QUICK_TITLE = 'Click to open image';

function _cimLoadPreview(filepath) {
  var seq = ++_cimPreviewSeq;
  var thumb = $('cimThumbBox'), quick = $('cimQuickBox');
  _cimPlaceholder(thumb, ['Loading...'], false);
  _cimPlaceholder(quick, ['Loading...'], false);
  if (!api()) return;
  api().get_corrupt_preview(filepath).then(function (r) {
    if (seq !== _cimPreviewSeq) return;  // an older selection's answer
    r = r || {};
    if (r.thumb_b64) _cimPicture(thumb, r.thumb_b64, CIM_THUMB_TITLE);
    else _cimPlaceholder(thumb, ['No EXIF', 'thumbnail', 'Click to create'], true, CIM_THUMB_TITLE);
    if (r.quick_b64) _cimPicture(quick, r.quick_b64, CIM_QUICK_TITLE);
    else _cimPlaceholder(quick, ['Cannot', 'decode'], true, CIM_QUICK_TITLE);
  }, function () {
    if (seq !== _cimPreviewSeq) return;
    _cimPlaceholder(thumb, ['Error'], false);
    _cimPlaceholder(quick, ['Error'], false);
  });
}

function _cimSetButtons() {
  var n = _cimSelected.size;
  var set = function (id, enabled, label) {
    var b = $(id);
    b.disabled = !enabled;
    if (label !== undefined) b.textContent = label;
  };
  set('cimBtnAnalyse', n >= 1, n > 1 ? 'Analyse (' + n + ')' : 'Analyse');
  set('cimBtnDelete', n >= 1, n > 1 ? 'Delete image(s) (' + n + ')' : 'Delete image(s)');
  set('cimBtnRepairBatch', n >= 1, n > 1 ? 'Try Ostrevel (' + n + ')' : 'Try Ostrevel (internal tool)');
  set('cimBtnCheckPath', n >= 1);
  set('cimBtnOpenPath', n === 1);
}

function _cimShowProgress(done, total) {
  $('cimProgress').style.display = 'flex';
  $('cimProgressFill').style.width = (total ? Math.round(done / total * 100) : 0) + '%';
  $('cimProgressText').textContent = done + ' / ' + total;
}

function _cimHideProgress() { $('cimProgress').style.display = 'none'; }

function _cimUpdate1StarBtn() {
  var b = $('cimBtnShow1Star');
  b.disabled = false;
  b.textContent = _cimShow1Star ? 'Show corrupt images' : 'Show 1-star rated';
  b.classList.toggle('active', _cimShow1Star);
}

function _cimAfterListChange() {
  _cimClearSelection();
  _cimResetPreview();
  _cimSetButtons();
  _cimRenderTable();
}

function _cimToggle1Star() {
  if (_cimShow1Star) {
    _cimShow1Star = false;
    _cimData = _cimCorruptData;
    _cimAfterListChange();
    _cimUpdate1StarBtn();
    return;
  }
  var b = $('cimBtnShow1Star');
  b.textContent = 'Loading...';
  b.disabled = true;
  api().get_1star_images().then(function (list) {
    _cimShow1Star = true;
    _cimData = Array.isArray(list) ? list : [];
    _cimAfterListChange();
    _cimUpdate1StarBtn();
  }, function () { _cimUpdate1StarBtn(); });
}

function _cimAnalyse(records) {
  var btn = $('cimBtnAnalyse');
  btn.disabled = true;
  btn.textContent = 'Analysing...';
  var total = records.length, done = 0, next = 0;
  _cimShowProgress(0, total);
  var worker = function () {
    if (next >= total) return Promise.resolve();
    var rec = records[next++];
    return api().analyse_corrupt_image(rec.filepath).then(function (r) {
      if (r && r.ok === true && r.data) {
        Object.keys(r.data).forEach(function (k) { rec[k] = r.data[k]; });
        var at = _cimData.indexOf(rec);
        if (at >= 0) _cimUpdateSingleRow(at);
      }
    }, function () {}).then(function () {
      done++;
      _cimShowProgress(done, total);
      return worker();
    });
  };
  var workers = [];
  for (var w = 0; w < Math.min(4, total); w++) workers.push(worker());
  return Promise.all(workers).then(function () {
    _cimHideProgress();
    _cimUpdatePreviewForSelection();
    _cimSetButtons();
  });
}

function _cimDelete(sel) {
  var first = _cimData[sel[0]];
  var text = sel.length === 1 ? 'Move "' + (first.name || '') + '" to the Trash?'
                              : 'Move ' + sel.length + ' images to the Trash?';
  if (!window.confirm(text)) return Promise.resolve();
  var targets = sel.slice().sort(function (a, b) { return b - a; }).map(function (i) { return _cimData[i]; });
  var deleted = 0;
  var chain = Promise.resolve();
  targets.forEach(function (rec) {
    chain = chain.then(function () {
      return api().delete_corrupt_image(rec.filepath).then(function (r) {
        if (r && r.ok === true) {
          var at = _cimData.indexOf(rec);
          if (at >= 0) { _cimData.splice(at, 1); deleted++; }
        }
      }, function () {});
    });
  });
  return chain.then(function () {
    _cimAfterListChange();
    if (deleted > 0)
      $('cimStatus').textContent = _cimPlural(_cimData.length) + ' (' + deleted + ' deleted)';
  });
}

function _cimLaunch(sel) {
  var btn = $('cimBtnRepairBatch');
  var paths = sel.map(function (i) { return _cimData[i].filepath; });
  btn.disabled = true;
  btn.textContent = 'Launching...';
  return api().launch_ostrevel(paths).then(function (r) {
    if (r && r.ok === true) $('cimStatus').textContent = 'Ostrevel launched with ' + paths.length + ' image(s)';
    else window.alert('Could not launch Ostrevel: ' + ((r && r.error) || 'unknown error'));
  }, function (e) {
    window.alert('Failed to launch Ostrevel: ' + (e && e.message ? e.message : String(e)));
  }).then(_cimSetButtons);
}

function _cimCheckPath(sel) {
  var btn = $('cimBtnCheckPath');
  btn.disabled = true;
  btn.textContent = 'Scanning...';
  var list = _cimData;
  return api().check_corrupt_in_path(list[sel[0]].filepath).then(function (found) {
    if (Array.isArray(found) && found.length) {
      var known = new Set(list.map(function (r) { return r.filepath; }));
      var added = 0;
      found.forEach(function (r) {
        if (!known.has(r.filepath)) { list.push(r); known.add(r.filepath); added++; }
      });
      if (list === _cimData) {
        _cimRenderTable();
        $('cimStatus').textContent = _cimPlural(list.length) +
          (added ? ' (+' + added + ' found)' : ' (no new corrupt)');
      }
    } else if (list === _cimData) {
      $('cimStatus').textContent = _cimPlural(list.length) + ' \u2014 no new corrupt found';
    }
  }, function () {}).then(function () {
    btn.textContent = 'Check photos in path';
    btn.disabled = false;
  });
}

function cimAction(action) {
  if (!api()) return;
  if (action === 'show-1star') { _cimToggle1Star(); return; }
  var sel = _cimSortedSelection().filter(function (i) { return i < _cimData.length; });
  if (!sel.length) return;
  if (action === 'analyse') _cimAnalyse(sel.map(function (i) { return _cimData[i]; }));
  else if (action === 'open-path') { if (sel.length === 1) api().open_file_location(_cimData[sel[0]].filepath); }
  else if (action === 'delete') _cimDelete(sel);
  else if (action === 'repair-batch') _cimLaunch(sel);
  else if (action === 'check-path') _cimCheckPath(sel);
}

function _cimFirstSelected() {
  var sel = _cimSortedSelection();
  return sel.length && _cimData[sel[0]] ? _cimData[sel[0]] : null;
}

function cimOpenViewer() {
  var r = _cimFirstSelected();
  if (!r || !api()) return;
  api().open_viewer_by_path(r.filepath).then(function () {}, function () {});
}

function cimRegenThumb() {
  var r = _cimFirstSelected();
  if (!r || !api()) return;
  var box = $('cimThumbBox');
  var seq = _cimPreviewSeq;
  var fail = function (text) {
    if (seq !== _cimPreviewSeq) return;
    box.textContent = '';
    var e = _cimEl('div', 'cim-ph', text);
    e.style.color = '#d32f2f';
    box.appendChild(e);
  };
  box.textContent = '';
  box.appendChild(_cimEl('div', 'cim-ph', 'Regenerating...'));
  api().regenerate_exif_thumbnail(r.filepath).then(function (a) {
    if (seq !== _cimPreviewSeq) return;
    if (a && a.ok === true && a.thumb_b64) _cimPicture(box, a.thumb_b64, CIM_THUMB_TITLE);
    else fail((a && a.error) || 'Failed');
  }, function () { fail('Error'); });
}

// Ctrl+A in the open manager selects its rows and nothing else: the gallery
// tools' own select-all must not take every gallery image behind the dialog.
window.addEventListener('keydown', function (e) {
  if (!((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A'))) return;
  if (!isCIMOpen()) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (!_cimData.length) return;
  _cimSelected = new Set(_cimData.map(function (_, i) { return i; }));
  _cimUpdateRowHighlights();
  _cimSetButtons();
  _cimUpdatePreviewForSelection();
}, true);

_cimBuild();
