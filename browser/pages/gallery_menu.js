// The main page's menu bar (File, View, Tools, Help) and the About box.
'use strict';
var MENUS = [
  ['File', [['Settings', 'settings', true], null, ['Exit', 'exit']]],
  ['View', [['Slideshow', 'slideshow'], null, ['Background tasks', 'background-tasks', true],
    ['Possibly corrupt files', 'corrupt-files'], ['Bad quality photos', 'bad-quality', true]]],
  ['Tools', [['Custom POI Manager', 'launch-poimanager'], null, ['Marrowick', 'launch-marrowick'],
    ['Glimmerand (new window)', 'launch-glimmerand'], ['Concordell', 'launch-sync'],
    ['Judderby', 'launch-judderby'], ['Ostrevel', 'launch-ostrevel']]],
  ['Help', [['Check for Updates...', 'check-updates'], null, ['User Manual', 'manual'], null,
    ['About Glimmerand', 'about']]]
];
var _openMenu = null;

function _closeMenu() {
  if (_openMenu) _openMenu.classList.remove('open');
  _openMenu = null;
}

function buildMenuBar() {
  var bar = document.getElementById('menuBar');
  if (!bar) return;
  MENUS.forEach(function (m) {
    var item = document.createElement('div');
    item.className = 'menu-item';
    var title = document.createElement('span');
    title.className = 'menu-title';
    title.textContent = m[0];
    item.appendChild(title);
    var drop = document.createElement('div');
    drop.className = 'menu-dropdown';
    m[1].forEach(function (e) {
      var el = document.createElement('div');
      if (!e) { el.className = 'menu-sep'; drop.appendChild(el); return; }
      el.className = 'menu-entry' + (e[2] ? ' disabled' : '');
      el.textContent = e[0];
      el.dataset.key = e[1];
      el.addEventListener('click', function (ev) {
        ev.stopPropagation();
        if (!e[2]) menuAction(e[1]);
      });
      drop.appendChild(el);
    });
    item.appendChild(drop);
    title.addEventListener('click', function (ev) {
      ev.stopPropagation();
      var was = _openMenu === item;
      _closeMenu();
      if (!was) { item.classList.add('open'); _openMenu = item; }
    });
    title.addEventListener('mouseenter', function () {
      if (_openMenu && _openMenu !== item) { _closeMenu(); item.classList.add('open'); _openMenu = item; }
    });
    bar.appendChild(item);
  });
  document.addEventListener('click', function () { _closeMenu(); });
}

function menuAction(key) {
  _closeMenu();
  var a = api();
  if (!a) return;
  if (key === 'exit') a.exit_app();
  else if (key === 'slideshow') {
    var view = (typeof S !== 'undefined' && S.viewIndices) || [];
    a.get_image_count().then(function (n) { if (n > 0) a.start_slideshow(view.length ? view[0] : 0); });
  } else if (key === 'corrupt-files') { if (typeof openCIM === 'function') openCIM(); }
  else if (key.indexOf('launch-') === 0) a.launch_tool(key.substring(7));
  else if (key === 'manual') a.open_manual();
  else if (key === 'about') a.show_about().then(showAbout);
  else if (key === 'check-updates') { if (typeof openUpdateDialog === 'function') openUpdateDialog(); }
}

function showAbout(info) {
  if (!info || !info.name) return;
  var ov = document.getElementById('aboutOverlay');
  if (!ov) {
    ov = document.createElement('div');
    ov.id = 'aboutOverlay';
    ov.className = 'about-overlay';
    ov.addEventListener('click', function (ev) { if (ev.target === ov) ov.style.display = 'none'; });
    document.body.appendChild(ov);
  }
  ov.textContent = '';
  var box = document.createElement('div');
  box.className = 'about-box';
  var add = function (tag, text, cls) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    el.textContent = text;
    box.appendChild(el);
    return el;
  };
  add('h2', info.name);
  add('div', 'Version ' + (info.version || ''), 'about-version');
  var author = add('p', '');
  var b = document.createElement('b');
  b.textContent = 'Author:';
  author.appendChild(b);
  author.appendChild(document.createTextNode(' ' + (info.author || '')));
  add('p', info.description || '');
  if (info.credits && info.credits.length) {
    var ul = document.createElement('ul');
    info.credits.forEach(function (c) { var li = document.createElement('li'); li.textContent = c; ul.appendChild(li); });
    box.appendChild(ul);
  }
  var close = add('button', 'Close', 'about-close');
  close.addEventListener('click', function () { ov.style.display = 'none'; });
  ov.appendChild(box);
  ov.style.display = 'flex';
}

buildMenuBar();

// ---- update check ----
function _safeLink(url) { return /^https?:\/\//i.test(String(url || '')) ? String(url) : ''; }

function _showUpdateToast(r) {
  var t = document.createElement('div');
  t.className = 'update-toast';
  var b = document.createElement('b');
  b.textContent = 'Tessavane ' + r.version + ' available';
  t.appendChild(b);
  var href = _safeLink(r.url);
  if (href) {
    var a = document.createElement('a');
    a.href = href;
    a.target = '_blank';
    a.textContent = 'Download update';
    t.appendChild(document.createElement('br'));
    t.appendChild(a);
  }
  document.body.appendChild(t);
  setTimeout(function () { t.style.opacity = '0'; setTimeout(function () { t.remove(); }, 500); }, 8000);
}

function _startupUpdateCheck() {
  var a = api();
  if (!a) return;
  a.check_for_updates().then(function (r) {
    if (r && !r.up_to_date && r.version) _showUpdateToast(r);
  }, function () { /* silent at start-up */ });
}

function closeUpdateModal() { var o = document.getElementById('updateOverlay'); if (o) o.style.display = 'none'; }

function _updateBox(header, text, color, bold, link) {
  var ov = document.getElementById('updateOverlay');
  if (!ov) {
    ov = document.createElement('div');
    ov.id = 'updateOverlay';
    ov.className = 'about-overlay';
    ov.addEventListener('click', function (ev) { if (ev.target === ov) closeUpdateModal(); });
    document.body.appendChild(ov);
  }
  ov.textContent = '';
  var box = document.createElement('div');
  box.className = 'about-box update-box';
  var h = document.createElement('h3');
  h.textContent = header;
  box.appendChild(h);
  var p = document.createElement('p');
  p.textContent = text;
  p.style.color = color;
  if (bold) p.style.fontWeight = 'bold';
  box.appendChild(p);
  if (link) {
    var a = document.createElement('a');
    a.href = link;
    a.target = '_blank';
    a.className = 'update-download';
    a.textContent = 'Download';
    box.appendChild(a);
  }
  var c = document.createElement('button');
  c.className = 'about-close';
  c.textContent = 'Close';
  c.addEventListener('click', closeUpdateModal);
  box.appendChild(c);
  ov.appendChild(box);
  ov.style.display = 'flex';
}

function openUpdateDialog() {
  var a = api();
  if (!a) return;
  _updateBox('Check for Updates', 'Checking...', '#888');
  a.check_for_updates().then(function (r) {
    if (r && !r.up_to_date && r.version)
      _updateBox('Update Available', 'Tessavane ' + r.version + ' is available', '#2e9d4f', true, _safeLink(r.url));
    else _updateBox('Check for Updates', 'You are up to date (v' + ((r && r.version) || '?') + ')', '#2e9d4f');
  }, function () { _updateBox('Check for Updates', 'Could not check for updates.', '#888'); });
}
