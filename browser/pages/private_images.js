'use strict';
// Private photos on the main page: the Personal Tag tool's apply step, the
// lock button of the filter bar, the password dialog and the notice. Texts
// go into the document as text only.

var _lockClosedSvg = '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>';
var _lockOpenSvg = '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 7.5-2"/></svg>';

function showToast(msg) {
  var t = document.createElement('div');
  t.className = 'page-toast';
  t.textContent = String(msg);
  document.body.appendChild(t);
  requestAnimationFrame(function () { t.classList.add('shown'); });
  setTimeout(function () {
    t.classList.remove('shown');
    t.classList.add('leaving');
    setTimeout(function () { t.remove(); }, 300);
  }, 250 + 1500);
}

function _updatePersonalToggleUI() {
  var b = $('togglePersonal');
  if (!b) return;
  b.classList.toggle('unlocked', !!S.showPersonal);
  b.innerHTML = S.showPersonal ? _lockOpenSvg : _lockClosedSvg;  // fixed artwork only
  b.title = S.showPersonal ? 'Personal images unlocked \u2014 click to lock'
                           : 'Personal images locked \u2014 click to unlock';
}

function _openPrivateDialog() {
  var ov = $('privateDialog');
  var input = $('privatePasswordInput');
  input.value = '';
  ov.classList.add('visible');
  setTimeout(function () { input.focus(); }, 100);
}

function togglePersonalFilter() {
  if (S.showPersonal) {
    S.showPersonal = false;
    _updatePersonalToggleUI();
    // A tool acts only on photos the user can see.
    S.selectedImages.forEach(function (i) {
      if (S.metadata[i] && S.metadata[i].personal) S.selectedImages.delete(i);
    });
    applyFilters();
    if (typeof updateSelectionVisuals === 'function') updateSelectionVisuals();
    // The manager's lists were made while private photos were shown: asked
    // again once the back end has locked too.
    var relist = function () { if (typeof isCIMOpen === 'function' && isCIMOpen()) openCIM(); };
    if (api()) api().lock_private().then(relist, relist);
    return;
  }
  if (!api()) return;
  // Any answer opens the dialog; the gate speaks only after Unlock.
  api().check_private_password('__check_exists__').then(function () {
    _openPrivateDialog();
  }, function () {});
}

function cancelPrivatePassword() { $('privateDialog').classList.remove('visible'); }

function confirmPrivatePassword() {
  var entered = $('privatePasswordInput').value;
  $('privatePasswordInput').value = '';
  cancelPrivatePassword();
  if (!api()) return;
  api().check_private_password(entered).then(function (r) {
    if (r && r.ok === true) {
      S.showPersonal = true;
      _updatePersonalToggleUI();
      applyFilters();
    } else if (r && r.reason === 'no_password') {
      showToast('Set a password in Marrowick Settings > General first');
    } else {
      showToast('Wrong password');
    }
  }, function () {});
}

function applyPersonalTag() {
  var indices = Array.from(S.selectedImages);
  if (!indices.length || !api()) return;
  var allPrivate = indices.every(function (i) { return S.metadata[i] && S.metadata[i].personal; });
  var mark = !allPrivate;
  var n = indices.length;
  if (typeof _showApplyProgress === 'function')
    _showApplyProgress((mark ? 'Marking ' : 'Unmarking ') + n + ' image' + (n > 1 ? 's' : '') + ' as private...');
  var done = function () {
    if (typeof _hideApplyProgress === 'function') _hideApplyProgress();
    if (typeof deactivateTool === 'function') deactivateTool();
  };
  var what = mark ? 'Not marked as private' : 'Private mark not removed';
  api().toggle_personal(indices, mark, S.generation).then(function (r) {
    if (r && r.errors && r.errors.length) {
      console.warn('Personal tag errors:', r.errors);
      showWriteFailures(what, r.errors);
    }
    done();
  }, function (e) {
    console.error('toggle_personal failed:', e);
    showWriteFailures(what, callFailure(e));
    done();
  });
}

function _buildPrivateUI() {
  var row = document.querySelector('.filter-row');
  if (row && !$('togglePersonal')) {
    var b = document.createElement('button');
    b.id = 'togglePersonal';
    b.className = 'personal-toggle';
    b.addEventListener('click', togglePersonalFilter);
    row.appendChild(b);
    _updatePersonalToggleUI();
    b.title = 'Personal images hidden \u2014 click to unlock';
  }
  var ov = document.createElement('div');
  ov.id = 'privateDialog';
  ov.className = 'private-overlay';
  var box = document.createElement('div');
  box.className = 'private-box';
  box.setAttribute('role', 'dialog');
  var h = document.createElement('h3');
  h.textContent = 'Show personal images';
  var p = document.createElement('p');
  p.textContent = 'Enter the password to view private images.';
  var input = document.createElement('input');
  input.type = 'password';
  input.id = 'privatePasswordInput';
  input.placeholder = 'Password';
  input.autocomplete = 'off';
  input.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); confirmPrivatePassword(); }
    else if (e.key === 'Escape') { e.preventDefault(); cancelPrivatePassword(); }
  });
  var btns = document.createElement('div');
  btns.className = 'private-buttons';
  var cancel = document.createElement('button');
  cancel.textContent = 'Cancel';
  cancel.addEventListener('click', cancelPrivatePassword);
  var unlock = document.createElement('button');
  unlock.textContent = 'Unlock';
  unlock.className = 'private-unlock';
  unlock.addEventListener('click', confirmPrivatePassword);
  btns.appendChild(cancel);
  btns.appendChild(unlock);
  box.appendChild(h);
  box.appendChild(p);
  box.appendChild(input);
  box.appendChild(btns);
  ov.appendChild(box);
  document.body.appendChild(ov);
}

_buildPrivateUI();
