'use strict';
// Glimmerand's main page: state, start-up, folder open, the functions the
// program calls (onMetadataBatch, onLoadingComplete, setActivity,
// setWorkerStatus), rendering of the visible cards and the thumbnail fetch
// queue. Photo metadata enters the document only as text (textContent).

var S = {
  images: [],          // per image index: {idx, aspect}
  metadata: {},        // image index -> latest record
  viewIndices: [],
  groups: [],
  layout: 'masonry',
  thumbWidth: 280,
  thumbBase: '',       // http://127.0.0.1:<port>/<token>/<generation>
  generation: 0,       // the folder whose records are kept
  totalImages: 0,
  positions: [],
  maxCardH: 0,         // the tallest position, for walks that start near the viewport
  minRating: 0,
  ratingModeGte: false,
  galleryEl: null,
  scrollEl: null,
  cardPool: [],
  visibleCards: new Map(),  // position index -> element
  scrollRAF: null,
  thumbCache: new Map(),    // image index -> {url, w}
  thumbPending: new Set(),
  thumbFailed: new Set(),
  activeTool: null,
  selectedImages: new Set(),
  toolbarVisible: true,
  locationConfig: null,
  keywordConfig: [],
  keywordMode: 'append',
  showPersonal: false,
};

var _fetchQueue = [];
var _fetchControllers = new Map();
var _fetchActive = 0;
var _bgGeneration = 0;
var _filterTimer = null;
var _refreshTimer = null;
var _dragDidDrag = false;

function $(id) { return document.getElementById(id); }

function api() { return window.tessavane && window.tessavane.api; }

// ---- generations ----

function resetThumbState() {
  _cancelAllPrefetch();
  // A large folder leaves thousands of object URLs: they are let go a few
  // milliseconds at a time (each one is a call to another process), so the
  // next folder's first screen is not held up.
  var old = [];
  S.thumbCache.forEach(function (e) { old.push(e.url); });
  function revokeSlice(from) {
    var i = from, t0 = performance.now();
    while (i < old.length && (i === from || performance.now() - t0 < 4)) URL.revokeObjectURL(old[i++]);
    if (i < old.length) setTimeout(revokeSlice, 0, i);
  }
  if (old.length) setTimeout(revokeSlice, 0, 0);
  S.thumbCache.clear();
  S.thumbPending.clear();
  S.thumbFailed.clear();
}

// True when `gen` is the folder shown or a newer one (which then replaces it).
function adoptGeneration(gen) {
  if (gen === undefined || gen === null || gen < 0) return true;  // pushes of the open folder
  if (gen < S.generation) return false;
  if (gen > S.generation) {
    S.generation = gen;
    S.metadata = {};
    S.images = [];
    S.totalImages = 0;
    S.thumbBase = '';
    resetThumbState();
  }
  return true;
}

function ensureImage(idx) {
  for (var i = S.images.length; i <= idx; i++) S.images.push({idx: i, aspect: DEFAULT_ASPECT});
}

// ---- calls from the program ----

// A status the page already shows is not written again: each write has
// the page drawn again, and without a GPU a frame is not cheap.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setWorkerStatus(count, desc) { setText($('statusWorkers'), workerText(count, desc)); }

function setActivity(msg) { setText($('statusActivity'), msg == null ? '' : String(msg)); }

// The width as given, not as the style reads it back (which rounds).
function setLoadingBar(pct) {
  var bar = $('loadingBar');
  if (bar._pct === pct) return;
  bar._pct = pct;
  bar.style.width = pct + '%';
}

function onMetadataBatch(batch, pct, gen) {
  if (!adoptGeneration(gen)) return;
  var changed = new Set();
  var hiddenArrived = false;
  (batch || []).forEach(function (rec) {
    if (!rec || typeof rec.idx !== 'number' || rec.idx < 0) return;
    S.metadata[rec.idx] = rec;
    ensureImage(rec.idx);
    if (rec.aspect && rec.aspect !== DEFAULT_ASPECT) S.images[rec.idx].aspect = rec.aspect;
    if (rec.personal && !S.showPersonal) hiddenArrived = true;
    changed.add(rec.idx);
  });
  if (typeof pct === 'number' && pct >= 0 && pct <= 100) {
    setLoadingBar(pct);
    if (pct > 0 && pct < 100) setActivity('Reading metadata... ' + pct + '%');
  }
  S.visibleCards.forEach(function (card, posIdx) {
    var p = S.positions[posIdx];
    if (!p || p.idx < 0 || !changed.has(p.idx)) return;
    if (!mayShow(p.idx)) {
      // A photo now hidden as private leaves the screen at once; the view
      // without it follows in the next frame.
      hideCard(card);
      S.visibleCards.delete(posIdx);
      return;
    }
    updateCardOverlay(card, S.metadata[p.idx]);
    ensureCardImage(card, p);
  });
  if (_walkPassedUnrecorded && changed.size) _restartBgPrefetch();
  if (!_hasActiveFilters()) return;
  if (_view.f) {
    // The view follows the records, once a frame, by their share alone.
    _queueViewChanges(changed);
  } else if (hiddenArrived) {
    var hidden = [];
    changed.forEach(function (i) { if (!mayShow(i)) hidden.push(i); });
    _queueViewChanges(hidden);
  }
  _debouncedFilterRefresh();
}

function onLoadingComplete(gen) {
  if (gen !== undefined && gen !== S.generation) return;
  _loaded = S.generation;
  // The count of the photos shown settles now, unless a rebuild still to
  // come shows it.
  if ((_hasActiveFilters() || _counting) && _view.gen === S.generation && !_build && !_refreshTimer)
    _showKeptCount(_view.kept);
  setLoadingBar(100);
  setTimeout(function () { setLoadingBar(0); }, 1000);
  setActivity('Ready');
  setTimeout(function () { if ($('statusActivity').textContent === 'Ready') setActivity(''); }, 3000);
  reLayout();
}

// What the shown view was built from: the folder, its image count and, when
// it is the kept images in index order, the controls it was filtered by
// (null otherwise).
var _view = {gen: -1, count: -1, f: null};
var _viewChanges = [];
var _viewFrame = null;

function _queueViewChanges(indices) {
  indices.forEach(function (i) { _viewChanges.push(i); });
  if (_viewChanges.length && _viewFrame === null) _viewFrame = requestAnimationFrame(_updateView);
}

// Pushed records reach the view here, at most once a frame: a view in index
// order takes in or drops just the images whose records changed and is laid
// out again from the first of them; any other view only drops the photos now
// hidden as private, and is rebuilt whole by the refresh timer.
function _updateView() {
  cancelAnimationFrame(_viewFrame);
  _viewFrame = null;
  var changed = _viewChanges;
  _viewChanges = [];
  if (!changed.length) return;
  // Records of a folder whose open_folder has not answered yet: the answer
  // builds its view from all of them at once.
  if (_view.gen !== S.generation) return;
  if (_build) {
    // A view being built may have passed these records: they are taken in
    // by the view it makes.
    _viewChanges = changed.concat(_viewChanges);
    return;
  }
  if (_view.count !== S.images.length) {
    applyFilters();
    return;
  }
  if (_view.f) {
    var first = _takeIn(changed);
    if (first < 0) {
      // A photo hidden at once and shown again before this frame never left
      // the view: only its card is missing.
      renderVisible();
      return;
    }
    _reLayoutFrom(first);
    return;
  }
  var drop = new Set(changed.filter(function (i) { return !mayShow(i); }));
  var dropped = new Set();
  S.groups = S.groups.map(function (g) {
    return {label: g.label, indices: g.indices.filter(function (i) {
      if (!drop.has(i)) return true;
      dropped.add(i);
      return false;
    })};
  }).filter(function (g) { return g.indices.length; });
  if (!dropped.size) {
    renderVisible();
    return;
  }
  S.viewIndices = [].concat.apply([], S.groups.map(function (g) { return g.indices; }));
  _view.kept -= dropped.size;
  _showKeptCount(_view.kept);
  reLayout();
}

// Takes changed records into a view in index order; answers the first place
// in the view that changed (-1: none).
function _takeIn(changed) {
  var ctx = filterContext(_view.f);
  var r = updateKept(S.groups[0].indices, changed, function (i) {
    return keepsRecord(S.metadata[i], ctx);
  });
  if (r.first >= 0) {
    S.groups = [{label: '', indices: r.kept}];
    S.viewIndices = r.kept;
    _view.kept = r.kept.length;
    _showKeptCount(r.kept.length);
  }
  return r.first;
}

function _debouncedFilterRefresh() {
  clearTimeout(_refreshTimer);
  _refreshTimer = setTimeout(function () { _refreshTimer = null; _refreshView(); }, 800);
}

// The refresh after a burst of pushes: a view that follows the records is
// already up to date; a view being built from the same controls is built
// again once it is done.
function _refreshView() {
  if (_build) {
    if (JSON.stringify(_build.f) === JSON.stringify(_controls())) {
      _build.again = true;
      return;
    }
  } else if (_view.f && _view.gen === S.generation && _view.count === S.images.length) {
    _updateView();
    if (_view.f) {
      _showKeptCount(S.groups[0].indices.length);
      return;
    }
  }
  applyFilters();
}

// The generation whose records have all arrived: until then the number of
// photos shown is still being counted, and says so instead of drifting.
var _loaded = -1;
var _counting = false;  // the count says so

function _showKeptCount(kept) {
  _counting = _loaded !== S.generation;
  setText($('statusCount'), _counting ? S.totalImages.toLocaleString() + ' images, counting...' :
    kept.toLocaleString() + ' / ' + S.totalImages.toLocaleString() + ' images');
}

function _hasActiveFilters() {
  return !S.showPersonal || S.minRating > 0 || $('filterLocation').value.trim() !== '' ||
    $('filterKeywords').value.trim() !== '' || $('groupBy').value !== 'none' ||
    $('sortBy').value !== 'none';
}

function _controls() {
  return {
    count: S.images.length, location: $('filterLocation').value,
    keywords: $('filterKeywords').value, minRating: S.minRating, ratingGte: S.ratingModeGte,
    showPersonal: S.showPersonal, sortKey: $('sortBy').value, groupKey: $('groupBy').value,
  };
}

// ---- folder open ----

function openFolder(path) {
  // A selection names images of this load only.
  if (typeof deactivateTool === 'function') deactivateTool();
  var subfolders = $('subfolders').checked;
  $('statusCount').textContent = 'Scanning...';
  setActivity('Scanning folder...');
  setLoadingBar(2);
  return api().open_folder(path, subfolders).then(function (r) {
    if (!adoptGeneration(r.generation)) return;  // a newer folder answered first
    S.totalImages = r.count;
    S.thumbBase = r.base;
    ensureImage(r.count - 1);
    S.images.length = r.count;
    $('statusCount').textContent = r.count.toLocaleString() + ' images';
    _counting = false;
    if (r.count === 0) {
      setActivity('No images found');
      setLoadingBar(0);
    } else {
      setActivity('Loading thumbnails...');
    }
    // The view is built in a task of its own: with the entries made above,
    // one task for a large folder would hold the page longer than a frame.
    // Until then pushes count as if they came before the answer.
    var gen = S.generation;
    setTimeout(function () {
      if (gen !== S.generation) return;
      _cancelBuild();
      var all = [];
      for (var i = 0; i < r.count; i++) all.push(i);
      S.viewIndices = all;
      S.groups = [{label: '', indices: all}];
      // Every image is shown until its record says otherwise: when the
      // controls keep images without a record, that is already their view.
      var f = _controls();
      _view = {gen: S.generation, count: r.count, kept: r.count,
               f: viewInIndexOrder(f) && keepsRecord(undefined, filterContext(f)) ? f : null};
      _viewChanges = [];
      if (_view.f) _noteBusy();
      _ownScroll = S.galleryEl.scrollTop !== 0;
      S.galleryEl.scrollTop = 0;
      // Records that came before the view already count: a view in index
      // order takes them in by their share, as it does with later pushes;
      // any other is built whole.
      var early = Object.keys(S.metadata).map(Number);
      if (early.length && _hasActiveFilters()) {
        if (!_view.f) {
          applyFilters();
          return;
        }
        _takeIn(early);
      }
      reLayout();
    }, 0);
  }, function () { /* the page keeps showing the scan until another folder opens */ });
}

// Runs `fn` in a task of its own right after the tasks queued: timers set
// from timers are held 4 ms apart, which would leave half of a rebuild's
// slice time idle. Answers a value that clearTimeout takes as no timer (a stale task
// finds itself replaced and returns).
var _taskChannel = new MessageChannel(), _tasks = [];
_taskChannel.port1.onmessage = function () { _tasks.shift()(); };
function nextTask(fn) {
  _tasks.push(fn);
  _taskChannel.port2.postMessage(0);
  return -1;
}

// The view being built from the controls: {job, f, gen, again, slices, vp,
// layout}, `again` when records changed that it may have passed, `layout`
// its placing once the view is done (see _stepBuild).
var _build = null;
var _buildTimer = null;
var BUILD_SLICE_MS = 8;

// The view is rebuilt from the controls a slice of a few milliseconds at a
// time: a large folder's sort or grouping would hold the page for seconds.
// The view on screen changes once, when the new one is done.
function applyFilters() {
  var f = _controls();
  _cancelBuild();
  // Read before anything is written, so the read lays nothing out.
  var vp = _viewport();
  _build = {job: filterJob(S.metadata, f), f: f, gen: S.generation, again: false, slices: 0,
            vp: vp, layout: null};
  _viewChanges = [];  // taken in by the view built
  _buildSlice(_build, true);
}

// A large view is placed whole in the build's own slices before it is shown:
// placed after, its slices and the scroll height written again as they
// outgrow the estimate would each have the new screen painted again.
function _stepBuild(build) {
  if (!build.job.done) {
    build.job.step(500);
    var v = build.job.done && build.job.result;
    if (v && v.viewIndices.length > WHOLE_LAYOUT_MAX && build.gen === S.generation)
      build.layout = _layoutJobFor(v.groups, build.vp);
    return;
  }
  if (build.layout) build.layout.step(Infinity, 500);
}

function _buildDone(build) {
  return build.job.done && (!build.layout || build.layout.done);
}

function _cancelBuild() {
  clearTimeout(_buildTimer);
  _buildTimer = null;
  _build = null;
}

function _buildSlice(build, first) {
  if (_build !== build) return;
  var t0 = performance.now();
  if (!_buildDone(build)) {
    do _stepBuild(build); while (!_buildDone(build) && performance.now() - t0 < BUILD_SLICE_MS);
    // Photos the controls now hide (private or deleted) leave the screen at once.
    if (first && !_buildDone(build)) _hideUnshowableCards();
  }
  // A view finished late in a slice is shown in a task of its own: its
  // layout and new cards after a full slice would make one long task.
  if (!_buildDone(build) || (!first && performance.now() - t0 > BUILD_SLICE_MS / 2)) {
    // Every other slice waits its turn behind the timers: tasks posted back
    // to back would hold off the page's timers and frames for the whole build.
    var again = function () { _buildSlice(build, false); };
    _buildTimer = ++build.slices % 2 ? nextTask(again) : setTimeout(again, 0);
    return;
  }
  _build = null;
  _buildTimer = null;
  if (build.gen !== S.generation) return;  // a newer folder builds its own view
  var v = build.job.result, f = build.f;
  S.groups = v.groups;
  S.viewIndices = v.viewIndices;
  _view = {gen: S.generation, count: f.count, kept: v.kept.length,
           f: viewInIndexOrder(f) ? f : null};
  _showKeptCount(v.kept.length);
  _placedAhead = build.layout;
  reLayout();
  _placedAhead = null;
  if (build.again) applyFilters();
  else if (_viewChanges.length && _viewFrame === null) _viewFrame = requestAnimationFrame(_updateView);
}

function _hideUnshowableCards() {
  S.visibleCards.forEach(function (card, posIdx) {
    var p = S.positions[posIdx];
    if (!p || p.idx < 0 || !_leavesView(p.idx)) return;
    hideCard(card);
    S.visibleCards.delete(posIdx);
  });
}

// A photo whose record hides it (private while hidden, or deleted) but that
// the view still holds until it is built again: it gets no card.
function _leavesView(idx) {
  var rec = S.metadata[idx];
  return !!rec && (rec._deleted || (!S.showPersonal && !!rec.personal));
}

function updateRatingFilterUI() {
  var lit = ratingFilterLit(S.minRating, S.ratingModeGte);
  document.querySelectorAll('#ratingFilter .star').forEach(function (el) {
    el.classList.toggle('active', lit[Number(el.dataset.r) - 1]);
  });
  $('ratingModeSelect').value = S.ratingModeGte ? 'gte' : 'exact';
}

function onRatingModeChange() {
  S.ratingModeGte = $('ratingModeSelect').value === 'gte';
  updateRatingFilterUI();
  if (S.minRating > 0) applyFilters();
}

// ---- layout and rendering ----

var _layoutTimer = null;
var _layoutSizes = '';  // the layout and sizes S.positions were placed with
var _layoutNow = null;
var WHOLE_LAYOUT_MAX = 10000;
var _placedAhead = null;  // a layout job of a rebuilt view, placed before it is shown

function _layoutSizesOf(vp) { return S.layout + ' ' + (vp.w - 20) + ' ' + S.thumbWidth; }

function _layoutJobFor(groups, vp, resume) {
  var job = layoutJob(groups, S.images, S.layout, vp.w - 20, S.thumbWidth, resume);
  job.groups = groups;
  job.sizes = _layoutSizesOf(vp);
  return job;
}

// The screens around the scroll position are placed at once, the rest of a
// large view in slices of a few milliseconds; until then the scroll body's
// height is estimated from what is placed. With `from`, the view's first
// `from` images are those of the last layout, whose positions for them are
// kept where the layout allows. Answers how many positions were kept.
function computeLayout(from, vp) {
  clearTimeout(_layoutTimer);
  _layoutTimer = null;
  vp = vp || _viewport();
  var v = vp.v;
  var sizes = _layoutSizesOf(vp);
  var resume = typeof from === 'number' && sizes === _layoutSizes ?
    {positions: S.positions, maxH: S.maxCardH, from: from} : null;
  _layoutSizes = sizes;
  // A view placed ahead is taken as placed, unless the window or the
  // layout changed meanwhile.
  var ahead = _placedAhead;
  var job = !resume && ahead && ahead.done && ahead.groups === S.groups && ahead.sizes === sizes ?
    ahead : _layoutJobFor(S.groups, vp, resume);
  // The same view placed again keeps the height estimated for it until it is
  // placed whole (see _applyLayoutSize).
  job.sized = !!resume;
  job.resumed = !!resume;
  _layoutNow = job;
  job.step(vp.s + 3 * v, Infinity);
  // A view of ordinary size is placed whole at once, so the scroll body's
  // height is written once, not estimated first: each change of it has the
  // whole view composited again, which without a GPU costs some hundreds of
  // milliseconds of processor time. A large view keeps its slices.
  if (job.totalImages <= WHOLE_LAYOUT_MAX) _placeSlice(job);
  S.positions = job.positions;
  _applyLayoutSize(job);
  if (job.done) return job.kept;
  // A view that pushed records keep changing is placed further once they
  // pause: each change would start the placing below it again.
  _layoutTimer = setTimeout(function more() {
    if (_layoutNow !== job) return;  // another layout took over
    _placeSlice(job);
    _applyLayoutSize(job);
    if (!job.done) {
      // A timer, not a task right after: the slices of a loading folder's
      // layout go on for long, and the program's pushes need turns between.
      _layoutTimer = setTimeout(more, 0);
      return;
    }
    _layoutTimer = null;
    // The view may have been scrolled past what was placed. A new view's
    // margin still being built a few cards a frame goes on so.
    var vp = _viewport();
    renderVisible(vp, undefined, _renderMoreCap);
    prefetchAhead(vp);
  }, resume ? 100 : 0);
  return job.kept;
}

// Places more of the view for at most a few milliseconds.
function _placeSlice(job) {
  var t0 = performance.now();
  while (!job.done && performance.now() - t0 < 4) job.step(Infinity, 500);
}

function _applyLayoutSize(job) {
  S.maxCardH = job.maxH;
  var h = job.height;
  if (!job.done && job.placedImages > 0) {
    // An estimate from what is placed, written once and then only when the
    // placed part outgrows it: each change of the height has every card on
    // screen painted and composited again, and a large view's slices, or the
    // records a loading folder keeps pushing, would change it every frame.
    h = Math.max(h, Math.round(h * job.totalImages / job.placedImages));
    if (job.sized && S.scrollEl._height >= job.height) return;
    job.sized = true;
  }
  h = _heightWhileLoading(h, job);
  // Written only when it changed: each write has the page laid out again.
  if (S.scrollEl._height !== h) {
    S.scrollEl.style.height = h + 'px';
    S.scrollEl._height = h;
  }
}

// While a folder's records arrive, each batch lays the view out again from
// the first photo it changed and moves the view's end by a few rows, and
// each change of the scroll body's height has the engine paint and composite
// the whole screen again. Until they are all in, such a layout's height only
// grows, half a screen at a time, or shrinks by more than a screen; the
// layout after the last batch makes it exact.
function _heightWhileLoading(h, job) {
  var now = S.scrollEl._height, slack = window.innerHeight;
  if (!job.resumed || _loaded === S.generation || !now) return h;
  if (h <= now && h > now - slack) return now;
  return h + Math.round(slack / 2);
}

// The viewport is read once per pass: a read after the cards were written
// would force their layout inside our function.
function reLayout() { _reLayoutFrom(); }

// After a change of the view from its image number `from` on (see
// computeLayout); cards are left alone when all they show was kept.
function _reLayoutFrom(from) {
  var vp = _viewport();
  var kept = computeLayout(from, vp);
  if (typeof from === 'number') {
    // The view changed a little: the scroll position read before is kept
    // (a read now would lay out the new height inside this function).
    var range = cardRange(vp.s, vp.v);
    if (range.length && range[range.length - 1] < kept) return;
  } else {
    vp = _viewport();  // a new view may have moved the scroll position
  }
  prioritizeViewportFetches(vp);
  // A card whose photo stays in the range keeps its content and only moves:
  // building it again would fetch and decode its thumbnail again.
  var keep = new Map();
  S.visibleCards.forEach(function (el) {
    var idx = el.classList.contains('card') ? Number(el.getAttribute('data-idx')) : -1;
    if (idx >= 0 && !keep.has(idx) && mayShow(idx)) keep.set(idx, el);
    else hideCard(el);
  });
  S.visibleCards.clear();
  renderVisible(vp, keep);
  keep.forEach(hideCard);
  prefetchAhead(vp);
}

function hideCard(el) {
  el.style.display = 'none';
  el._placed = null;
  S.cardPool.push(el);
}

function getCard() {
  var el = S.cardPool.pop();
  if (!el) {
    el = document.createElement('div');
    el.addEventListener('click', onCardClick);
    S.scrollEl.appendChild(el);
  }
  return el;
}

// Photos hidden as private stay placeholders until their record shows they
// may be seen.
function mayShow(idx) {
  if (S.showPersonal) return true;
  var rec = S.metadata[idx];
  return !!rec && !rec.personal;
}

var _renderMoreFrame = null;
var _renderMoreCap;  // the bound of the pass _renderMoreFrame runs (see perFrame)
// Cards of the range beyond the screen built a frame after a new view: that
// frame's style, layout and paint of them all would be as long as the one
// that painted the new screen.
var MARGIN_PER_FRAME = 6;

// Cards are built from half a screen above the screen to half a screen
// below it. The engine rasterises again the tiles of every card built or put
// away, so each scroll frame pays for the cards of the whole range; their
// thumbnails are asked for over a wider one (prefetchAhead), so a card comes
// with its picture fetched.
function cardRange(s, v) {
  return positionsOverlapping(S.positions, s - v / 2, s + 1.5 * v, S.maxCardH);
}

// Cards on screen are built at once; those of the range above and below it
// a slice at a time, so one frame does not build two screens of cards.
// `perFrame` bounds the cards built beyond the screen (frames after a new view).
function renderVisible(vp, keep, perFrame) {
  vp = vp || _viewport();
  var s = vp.s, v = vp.v;
  var range = cardRange(s, v);
  var inRange = new Set(range);
  S.visibleCards.forEach(function (el, posIdx) {
    if (!inRange.has(posIdx)) {
      hideCard(el);
      S.visibleCards.delete(posIdx);
    }
  });
  var onScreen = [], margin = [];
  range.forEach(function (posIdx) {
    if (S.visibleCards.has(posIdx)) return;
    var p = S.positions[posIdx];
    if (p.idx >= 0 && _leavesView(p.idx)) return;
    var kept = keep && p.idx >= 0 && keep.get(p.idx);
    if (kept) {
      keep.delete(p.idx);
      moveCard(kept, posIdx);
      return;
    }
    (p.y + p.h >= s && p.y <= s + v ? onScreen : margin).push(posIdx);
  });
  // The margin gets what the screen's cards left of a few milliseconds. A
  // new view's margin waits for the next frame: the engine would paint the
  // margin's cards near the screen in the frame that paints the new screen.
  var t0 = performance.now(), k = 0;
  onScreen.forEach(showCard);
  var later = keep && onScreen.length > 0;
  var most = perFrame || Infinity;
  for (; !later && k < margin.length && k < most && performance.now() - t0 < 4; k++) showCard(margin[k]);
  cancelAnimationFrame(_renderMoreFrame);
  _renderMoreFrame = null;
  _renderMoreCap = undefined;
  if (k < margin.length) {
    // One slice a frame: slices run back to back would leave all their cards
    // to one frame's style, layout and paint.
    var cap = _renderMoreCap = later || perFrame ? MARGIN_PER_FRAME : undefined;
    var more = function () {
      _renderMoreFrame = null;
      _renderMoreCap = undefined;
      renderVisible(undefined, undefined, cap);
    };
    // A new view is mostly built in a task between frames, so the next
    // frame is the one that paints its screen: its margin waits for the one
    // after.
    _renderMoreFrame = requestAnimationFrame(later ? function () {
      _renderMoreFrame = requestAnimationFrame(more);
    } : more);
  }
}

function placeCard(el, posIdx) {
  var p = S.positions[posIdx];
  S.visibleCards.set(posIdx, el);
  var css = 'position:absolute;left:' + p.x + 'px;top:' + p.y + 'px;width:' + p.w +
    'px;height:' + p.h + 'px;display:block';
  // A kept card that did not move is not written: the write alone would
  // have it styled, laid out and painted again.
  if (el._placed !== css) {
    el.style.cssText = css;
    el._placed = css;
  }
  return p;
}

function moveCard(el, posIdx) {
  var p = placeCard(el, posIdx);
  updateCardOverlay(el, S.metadata[p.idx]);
  ensureCardImage(el, p);
}

function showCard(posIdx) {
  var el = getCard();
  var p = placeCard(el, posIdx);
  if (p.idx < 0) {
    el.className = 'group-header';
    el.removeAttribute('data-idx');
    el.textContent = p.groupLabel;
    el._built = false;
    return;
  }
  el.setAttribute('data-idx', String(p.idx));
  if (el._built) {
    reuseCard(el, p);
    return;
  }
  el.textContent = '';
  el.className = 'card';
  buildCard(el, p);
  el._built = true;
  el._photo = p.idx;
}

// A card from the pool keeps its elements and takes the photo's contents:
// a scroll frame would otherwise make a dozen elements per new card. What
// the last photo left is cleared first, as a new card would have it.
function reuseCard(el, p) {
  if (el._photo !== p.idx) {
    el._photo = p.idx;
    el.className = 'card';  // marks of the tools are set again from their own state
    var mark = el.querySelector('.tool-check');
    if (mark) mark.remove();
    el.querySelector('.stars').setAttribute('data-idx', String(p.idx));
    el.querySelector('.keywords').textContent = '';
    var img = el.querySelector('img');
    stopFade(img);
    img.style.opacity = '';
    img.className = '';
    if (!S.thumbBase || !mayShow(p.idx)) img.removeAttribute('src');
  }
  updateCardOverlay(el, S.metadata[p.idx]);
  ensureCardImage(el, p);
}

var LOCK_SVG_NS = 'http://www.w3.org/2000/svg';

function lockIcon() {
  var svg = document.createElementNS(LOCK_SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2.5');
  var rect = document.createElementNS(LOCK_SVG_NS, 'rect');
  [['x', '3'], ['y', '11'], ['width', '18'], ['height', '11'], ['rx', '2']].forEach(function (a) {
    rect.setAttribute(a[0], a[1]);
  });
  var path = document.createElementNS(LOCK_SVG_NS, 'path');
  path.setAttribute('d', 'M7 11V7a5 5 0 0 1 10 0v4');
  svg.appendChild(rect);
  svg.appendChild(path);
  return svg;
}

function div(cls) {
  var d = document.createElement('div');
  d.className = cls;
  return d;
}

function buildCard(el, p) {
  var img = document.createElement('img');
  // Decoded away from the page's thread: a screen of new thumbnails would
  // otherwise be decoded inside one paint.
  img.decoding = 'async';
  img.addEventListener('load', function () { revealLater(img); });
  img.addEventListener('error', function () {
    if (!img.getAttribute('src')) return;
    stopFade(img);
    img.classList.add('loaded');
    img.style.opacity = '0.15';
  });
  el.appendChild(img);
  var top = div('overlay-top');
  var stars = div('stars');
  stars.setAttribute('data-idx', String(p.idx));
  for (var r = 1; r <= 5; r++) {
    var st = document.createElement('span');
    st.className = 's';
    st.setAttribute('data-r', String(r));
    st.textContent = '\u2605';
    stars.appendChild(st);
  }
  top.appendChild(stars);
  top.appendChild(div('location'));
  el.appendChild(top);
  var bottom = div('overlay-bottom');
  bottom.appendChild(div('keywords'));
  bottom.appendChild(div('desc'));
  el.appendChild(bottom);
  updateCardOverlay(el, S.metadata[p.idx]);
  ensureCardImage(el, p);
}

var _reveal = [];
var _revealRAF = null;
// Thumbnails shown a frame: a burst of loads (a click's new view, a fast
// scroll) shown at once has one frame paint them all.
var REVEAL_PER_FRAME = 6;

// Thumbnails loaded are shown from the next frame on, a few a frame, those
// on screen first, their fades sharing frames. A card reused meanwhile for
// another photo is passed over: its own load brings it back.
function revealLater(img) {
  _reveal.push(img);
  if (!_revealRAF) _revealRAF = requestAnimationFrame(_revealStep);
}

function _revealStep() {
  _revealRAF = null;
  var top = S.galleryEl.scrollTop, bottom = top + S.galleryEl.clientHeight;
  var on = [], off = [];
  _reveal.forEach(function (el) {
    if (el.classList.contains('loaded') || !el.complete || !el.naturalWidth) return;
    var card = el.parentNode, y = parseFloat(card.style.top);
    (y > bottom || y + parseFloat(card.style.height) < top ? off : on).push(el);
  });
  var batch = on.concat(off);
  _reveal = batch.slice(REVEAL_PER_FRAME);
  batch.slice(0, REVEAL_PER_FRAME).forEach(function (el, k) {
    // Nobody sees a fade off screen, yet each one has the page drawn again
    // every frame while it runs.
    if (k < on.length) fadeIn(el);
    el.classList.add('loaded');
  });
  if (_reveal.length) _revealRAF = requestAnimationFrame(_revealStep);
}

var FADE_MS = 350;
var _fades = [];
var _fadeRAF = null;

// The CSS ease-out curve, cubic-bezier(0, 0, 0.58, 1), at a share p of the
// time: its x is solved for the curve's parameter by bisection.
function easeOut(p) {
  var lo = 0, hi = 1, t = p;
  for (var k = 0; k < 20; k++) {
    t = (lo + hi) / 2;
    var x = 1.74 * (1 - t) * t * t + t * t * t;
    if (x < p) lo = t; else hi = t;
  }
  return 3 * (1 - t) * t * t + t * t * t;
}

// Opacity from 0 and scale from 0.92, over 0.35 s eased out; the loaded
// class holds the end. Written by the page a frame at a time, the card is
// drawn again in place instead of composited on its own.
function fadeIn(img) {
  var f = {img: img, t0: null};
  img._fade = f;
  img.style.opacity = '0';
  img.style.transform = 'scale(0.92)';
  _fades.push(f);
  if (!_fadeRAF) _fadeRAF = requestAnimationFrame(_fadeStep);
}

function stopFade(img) {
  if (!img._fade) return;
  img._fade = null;
  img.style.opacity = '';
  img.style.transform = '';
}

function _fadeStep(now) {
  _fadeRAF = null;
  _fades = _fades.filter(function (f) {
    if (f.img._fade !== f) return false;
    if (f.t0 === null) f.t0 = now;
    var p = (now - f.t0) / FADE_MS;
    if (p >= 1) {
      stopFade(f.img);
      return false;
    }
    var e = easeOut(p);
    f.img.style.opacity = String(e);
    f.img.style.transform = 'scale(' + (0.92 + 0.08 * e) + ')';
    return true;
  });
  if (_fades.length) _fadeRAF = requestAnimationFrame(_fadeStep);
}

function ensureCardImage(el, p) {
  var img = el.querySelector('img');
  if (!img || !S.thumbBase || !mayShow(p.idx)) return;
  var width = requestedWidth(p.w);
  var src = getThumbSrc(p.idx, width);
  if (img.getAttribute('src') === src) return;
  // The same picture already drawn from the server is kept: swapping it for
  // the fetched copy has it loaded and decoded again, and a card moved, shown
  // again or given its record anew would do so by the screenful.
  var c = S.thumbCache.get(p.idx);
  if (c && c.url === src && showsServerThumb(img, p.idx, Math.min(c.w, width))) return;
  stopFade(img);
  img.style.opacity = '';
  img.className = '';
  img.src = src;
  if (src.indexOf('blob:') === 0 || (img.complete && img.naturalWidth > 0)) img.classList.add('loaded');
}

function updateCardOverlay(card, rec) {
  var loc = card.querySelector('.location');
  if (!loc) return;
  // Texts are written only when they changed: a card moved or a record
  // pushed again would otherwise have its texts laid out and painted anew.
  setText(loc, locationText(rec));
  setText(card.querySelector('.desc'), (rec && rec.description) || '');
  if (!rec || rec.keywords) setText(card.querySelector('.keywords'), keywordsText(rec));
  var rating = (rec && rec.rating) || 0;
  card.querySelectorAll('.stars .s').forEach(function (s) {
    s.classList.toggle('on', Number(s.dataset.r) <= rating);
  });
  var badge = card.querySelector('.personal-badge');
  if (S.showPersonal && rec && rec.personal) {
    if (!badge) {
      badge = div('personal-badge');
      badge.appendChild(lockIcon());
      card.querySelector('.overlay-top').appendChild(badge);
    }
    badge.style.display = 'block';
  } else if (badge) {
    badge.style.display = 'none';
  }
}

function onCardClick(ev) {
  var el = ev.currentTarget;
  if (!el.classList.contains('card')) return;  // a header takes no click
  var idx = Number(el.getAttribute('data-idx'));
  var star = ev.target.closest && ev.target.closest('.s');
  if (star) {
    setRating(idx, Number(star.dataset.r));
    return;
  }
  if (S.activeTool) {
    if (_dragDidDrag) { _dragDidDrag = false; return; }
    if (typeof toggleImageSelection === 'function') toggleImageSelection(idx);
    return;
  }
  if (typeof openLightbox === 'function') openLightbox(idx, el);
}

// ---- failed writes ----

var WRITE_FAILURES_SHOWN = 8;

// Says, until closed, which photos a write failed for and why. failures:
// [{name, error}], name missing when the whole write failed.
function showWriteFailures(what, failures) {
  var box = $('writeFailures');
  if (!box) {
    box = document.createElement('div');
    box.id = 'writeFailures';
    box.className = 'write-failures';
    box.setAttribute('role', 'alert');
    document.body.appendChild(box);
  }
  box.textContent = '';
  var head = document.createElement('div');
  head.className = 'wf-head';
  head.textContent = what;
  box.appendChild(head);
  var list = document.createElement('ul');
  failures.slice(0, WRITE_FAILURES_SHOWN).forEach(function (f) {
    var li = document.createElement('li');
    li.textContent = (f && f.name ? f.name + ': ' : '') + ((f && f.error) || 'unknown error');
    list.appendChild(li);
  });
  if (failures.length > WRITE_FAILURES_SHOWN) {
    var more = document.createElement('li');
    more.textContent = 'and ' + (failures.length - WRITE_FAILURES_SHOWN) + ' more';
    list.appendChild(more);
  }
  box.appendChild(list);
  var close = document.createElement('button');
  close.textContent = 'Close';
  close.onclick = function () { box.remove(); };
  box.appendChild(close);
}

// The failure of a bridge call itself, as one entry.
function callFailure(e) { return [{error: (e && e.message) || String(e)}]; }

function setRating(idx, r) {
  var rec = S.metadata[idx];
  var old = (rec && rec.rating) || 0;
  var next = ratingAfterClick(old, r);
  function refresh() {
    S.visibleCards.forEach(function (card, posIdx) {
      if (S.positions[posIdx] && S.positions[posIdx].idx === idx) updateCardOverlay(card, S.metadata[idx]);
    });
  }
  if (rec) { rec.rating = next; refresh(); }
  function failed(failures) {
    if (rec && S.metadata[idx] === rec) { rec.rating = old; refresh(); }
    showWriteFailures('Rating not saved', failures);
  }
  return api().set_rating(idx, next, S.generation).then(function (ok) {
    if (ok !== true) failed([ok && typeof ok === 'object' ? ok : {}]);
  }, function (e) { failed(callFailure(e)); });
}

// ---- thumbnails ----

function thumbUrl(idx, width) { return S.thumbBase + '/thumb/' + idx + '?w=' + width; }

// Whether img shows photo idx from the server, decoded, at least `width` wide.
function showsServerThumb(img, idx, width) {
  var src = img.getAttribute('src') || '', head = thumbUrl(idx, '');
  return src.indexOf(head) === 0 && Number(src.slice(head.length)) >= width && img.complete &&
    img.naturalWidth > 0;
}

function getThumbSrc(idx, requested) {
  var c = S.thumbCache.get(idx);
  if (c && c.w >= requested / 2) {
    if (c.w < requested && !S.thumbPending.has(idx)) fetchThumbInBackground(idx, requested, 1);
    return c.url;
  }
  if (!S.thumbPending.has(idx)) fetchThumbInBackground(idx, requested, 1);
  return thumbUrl(idx, requested);
}

function fetchThumbInBackground(idx, width, priority) {
  if (!S.thumbBase || !mayShow(idx)) return;
  if (priority === undefined) priority = 1;
  if (S.thumbPending.has(idx)) {
    if (priority === 1) return;
    var ctl = _fetchControllers.get(idx);
    if (ctl) {
      ctl.abort();
      _fetchControllers.delete(idx);
      _fetchActive = Math.max(0, _fetchActive - 1);
    } else {
      _fetchQueue = _fetchQueue.filter(function (j) { return j.imgIdx !== idx; });
    }
  }
  S.thumbPending.add(idx);
  // After the last job of the same or a higher priority: the queue stays
  // sorted by priority, equal ones in their order, without sorting it again.
  var at = _fetchQueue.length;
  while (at > 0 && _fetchQueue[at - 1].priority > priority) at--;
  _fetchQueue.splice(at, 0, {imgIdx: idx, width: width, priority: priority});
  _processFetchQueue();
}

function _processFetchQueue() {
  while (_fetchActive < MAX_CONCURRENT && _fetchQueue.length) {
    var job = _fetchQueue.shift();
    _startFetch(job.imgIdx, job.width);
  }
  _prepareNextThumbs();
}

// The web view keeps only a few requests open to the server, fewer than it
// has decode slots: the jobs next in the queue are named to it, so it makes
// them meanwhile and their requests find them ready. Only the head of the
// queue, so a scroll that reorders it leaves little made in vain.
var PREPARE_AHEAD = 16;
var _prepared = new Set(), _preparedGen = -1, _prepareTimer = null;
// [index, width] to name at the next naming: fetches started since the last
// one, and the first screen's photos whose records have not come yet.
var _toName = [];

function _prepareNextThumbs() {
  if (_prepareTimer) return;
  _prepareTimer = setTimeout(function () {
    _prepareTimer = null;
    if (_preparedGen !== S.generation) { _prepared.clear(); _preparedGen = S.generation; }
    var list = [];
    function name(idx, width) {
      var key = idx * 8192 + width;
      if (_prepared.has(key)) return;
      _prepared.add(key);
      list.push([idx, width]);
    }
    // Fetches started wait in the web view for a free connection too.
    _toName.forEach(function (j) { name(j[0], j[1]); });
    _toName = [];
    for (var k = 0; k < _fetchQueue.length && k < PREPARE_AHEAD; k++)
      name(_fetchQueue[k].imgIdx, _fetchQueue[k].width);
    var a = api();
    if (list.length && a && a.prepare_thumbs)
      Promise.resolve(a.prepare_thumbs(S.generation, list)).catch(function () {});
  }, 0);
}

function _startFetch(idx, width) {
  _fetchActive++;
  _toName.push([idx, width]);
  var ctl = new AbortController();
  _fetchControllers.set(idx, ctl);
  var base = S.thumbBase;
  fetch(thumbUrl(idx, width), {signal: ctl.signal}).then(function (res) {
    if (!res.ok) throw new Error('status ' + res.status);
    return res.blob();
  }).then(function (blob) {
    if (ctl.signal.aborted || base !== S.thumbBase) return;
    var old = S.thumbCache.get(idx);
    if (old) URL.revokeObjectURL(old.url);
    var url = URL.createObjectURL(blob);
    S.thumbCache.set(idx, {url: url, w: width});
    S.visibleCards.forEach(function (card, posIdx) {
      var p = S.positions[posIdx];
      if (!p || p.idx !== idx) return;
      var img = card.querySelector('img');
      // A card already showing this thumbnail from the server keeps it: the
      // same picture decoded and drawn again costs a frame for nothing.
      if (img && showsServerThumb(img, idx, width)) return;
      if (img && img.getAttribute('src') !== url) {
        img.src = url;
        img.style.opacity = '';
        // One not shown yet is shown by its load, a few a frame (revealLater).
      }
    });
  }).catch(function () {
    if (!ctl.signal.aborted && base === S.thumbBase) S.thumbFailed.add(idx);
  }).then(function () {
    if (!ctl.signal.aborted && _fetchControllers.get(idx) === ctl) {
      _fetchActive = Math.max(0, _fetchActive - 1);
      S.thumbPending.delete(idx);
      _fetchControllers.delete(idx);
    }
    _processFetchQueue();
  });
}

function _viewport() {
  return {s: S.galleryEl.scrollTop, v: S.galleryEl.clientHeight, w: S.galleryEl.clientWidth};
}

function prefetchAhead(vp) {
  vp = vp || _viewport();
  var shown = positionsOverlapping(S.positions, vp.s, vp.s + vp.v, S.maxCardH);
  // While a new folder's records are read, the photos on screen are made
  // already: their fetches wait for the records (a photo may turn out
  // private), the making need not. Only where a card's width does not
  // depend on the photo's shape.
  var early = _makeBeforeRecords();
  if (early && _noteStartScreen && shown.length) _noteFirstScreen(shown);
  for (var k = 0; k < shown.length; k++) {
    var p = S.positions[shown[k]];
    if (p.idx < 0) continue;
    if (early && !S.metadata[p.idx]) {
      _nameEarly(p);
      continue;
    }
    if ((!S.thumbCache.has(p.idx) || S.thumbFailed.has(p.idx)) && !S.thumbPending.has(p.idx)) {
      S.thumbFailed.delete(p.idx);
      fetchThumbInBackground(p.idx, requestedWidth(p.w), 0);
    }
  }
  _fetchAround(vp);
  _restartBgPrefetch(vp);
}

// Fetches wait behind those of the screen, and the background walk's behind
// them.
var AROUND_PRIORITY = 0.5;

// The thumbnails of a screen above and below the screen, nearest first,
// before their cards are built: a fast scroll outruns the background walk,
// which starts again from the screen's centre every frame.
function _fetchAround(vp) {
  var top = vp.s, bottom = vp.s + vp.v, around = [];
  renderRange(S.positions, vp.s, vp.v, S.maxCardH).forEach(function (i) {
    var p = S.positions[i];
    if (p.idx < 0 || (p.y + p.h >= top && p.y <= bottom)) return;
    if (S.thumbCache.has(p.idx) || S.thumbPending.has(p.idx) || S.thumbFailed.has(p.idx)) return;
    if (!mayShow(p.idx)) return;
    around.push([p.y > bottom ? p.y - bottom : top - p.y - p.h, p]);
  });
  around.sort(function (a, b) { return a[0] - b[0]; });
  around.forEach(function (e) {
    fetchThumbInBackground(e[1].idx, requestedWidth(e[1].w), AROUND_PRIORITY);
  });
}

// The start-up folder's first screen is told to the program, which makes
// it ahead at the next start: the screen's photos and those named early
// after them, from the first, all as wide as the first card asks.
var _noteStartScreen = false;

function _noteFirstScreen(shown) {
  _noteStartScreen = false;
  var p = null;
  for (var k = 0; k < shown.length && !p; k++) if (S.positions[shown[k]].idx >= 0) p = S.positions[shown[k]];
  var a = api();
  if (p && a && a.note_first_screen)
    Promise.resolve(a.note_first_screen(requestedWidth(p.w), shown.length + EARLY_AHEAD)).catch(function () {});
}

function _makeBeforeRecords() {
  return S.layout !== 'justified' && !S.showPersonal && !!S.thumbBase;
}

// Beyond the screen, the next photos of the prefetch order are made too
// while the records are read, about as many as the server's decoders make
// in the time its first slice of records takes: otherwise they sit idle
// once the screen is made. Each folder names at most this many early.
var EARLY_AHEAD = 48;
var _early = {gen: -1, named: new Set(), ahead: 0};

// Names p to be made before its record; `ahead` (a photo past the screen)
// counts against EARLY_AHEAD. Whether p was named now.
function _nameEarly(p, ahead) {
  if (_early.gen !== S.generation) _early = {gen: S.generation, named: new Set(), ahead: 0};
  if (_early.named.has(p.idx) || (ahead && _early.ahead >= EARLY_AHEAD)) return false;
  _early.named.add(p.idx);
  if (ahead) _early.ahead++;
  _toName.push([p.idx, requestedWidth(p.w)]);
  _prepareNextThumbs();
  return true;
}

// Whether the background walk left photos for want of their records: the
// next records start it again, also when they move no card.
var _walkPassedUnrecorded = false;

// `vp`, when given, is the viewport the caller read before it wrote cards:
// a read now would lay them out inside this call.
function _restartBgPrefetch(vp) {
  _walkPassedUnrecorded = false;
  _bgGeneration++;
  _bgPrefetchAll(_bgGeneration, vp);
}

// The background walk covers the photos nearest the viewport, those a user
// scrolls to next: a large folder's every photo would keep the machine busy
// long after the user looked. Each scroll frame walks again from its centre.
var BG_PREFETCH_MAX = 1000;

function _bgPrefetchAll(generation, vp) {
  // The order is walked step by step, never built whole: a scroll frame
  // restarts it, and a large folder would pay for every position each time.
  var next = null, at = -1;
  function step() {
    if (generation !== _bgGeneration) return;
    if (!next) {
      vp = vp || _viewport();
      next = prefetchWalker(S.positions, centerPosition(S.positions, vp.s, vp.v, S.maxCardH),
                            BG_PREFETCH_MAX);
      at = next();
    }
    var queued = 0;
    var early = _makeBeforeRecords();
    for (; at >= 0 && queued < 20; at = next()) {
      var p = S.positions[at];
      if (!p || p.idx < 0 || S.thumbCache.has(p.idx) || S.thumbPending.has(p.idx)) continue;
      if (!S.metadata[p.idx] && !mayShow(p.idx)) {
        _walkPassedUnrecorded = true;
        if (early && _nameEarly(p, true)) queued++;
        continue;
      }
      if (!mayShow(p.idx)) continue;
      fetchThumbInBackground(p.idx, requestedWidth(p.w), 1);
      queued++;
    }
    if (at >= 0) setTimeout(step, 50);
  }
  // Its own task: a scroll frame or a folder's first layout is not made
  // longer by twenty fetches being set up.
  setTimeout(step, 0);
}

function prioritizeViewportFetches(vp) {
  vp = vp || _viewport();
  var lo = vp.s - 0.3 * vp.v, hi = vp.s + 1.3 * vp.v;
  // Those of the screen and near it first, then those of _fetchAround; only
  // fetches beyond both give up their connection.
  var near = new Set(), around = new Set();
  renderRange(S.positions, vp.s, vp.v, S.maxCardH).forEach(function (i) {
    var p = S.positions[i];
    if (p.idx >= 0) (p.y + p.h >= lo && p.y <= hi ? near : around).add(p.idx);
  });
  var aborted = 0;
  _fetchControllers.forEach(function (ctl, idx) {
    if (near.has(idx) || around.has(idx)) return;
    ctl.abort();
    _fetchControllers.delete(idx);
    S.thumbPending.delete(idx);
    _fetchActive = Math.max(0, _fetchActive - 1);
    aborted++;
  });
  var first = [], next = [], rest = [];
  _fetchQueue.forEach(function (j) {
    if (near.has(j.imgIdx)) { j.priority = 0; first.push(j); }
    else if (around.has(j.imgIdx)) { j.priority = AROUND_PRIORITY; next.push(j); }
    else { j.priority = 1; rest.push(j); }
  });
  _fetchQueue = first.concat(next, rest);
  _processFetchQueue();
  if (aborted) _restartBgPrefetch(vp);
}

function _cancelAllPrefetch() {
  _bgGeneration++;
  _fetchControllers.forEach(function (ctl, idx) { ctl.abort(); S.thumbPending.delete(idx); });
  _fetchControllers.clear();
  _fetchQueue.forEach(function (j) { S.thumbPending.delete(j.imgIdx); });
  _fetchQueue = [];
  _fetchActive = 0;
}

// ---- start-up ----

// The program pushes a folder's records more slowly while the user scrolls:
// each push is parsed and taken in on the page's thread, a few ms of every
// frame of a fast scroll. The page's own return to the top when a folder
// opens is not noted: the new folder's first records would come slowly.
var SCROLL_NOTE_MS = 200;
var _scrollNotedAt = -Infinity;
var _ownScroll = false;

function _noteScrolling() {
  var now = performance.now(), a = api();
  if (now - _scrollNotedAt < SCROLL_NOTE_MS || !a || typeof a.note_scrolling !== 'function') return;
  _scrollNotedAt = now;
  Promise.resolve(a.note_scrolling()).catch(function () {});
}

// A new folder's view in index order shows its first screen from the first
// push: the program sends the rest more slowly for a moment, so the frames
// that build, source and fade in that screen do not each parse a push too.
// A view that sorts, groups or filters waits for its records and is not
// slowed.
function _noteBusy() {
  var a = api();
  if (a && typeof a.note_busy === 'function') Promise.resolve(a.note_busy()).catch(function () {});
}

function initApp() {
  S.galleryEl = $('gallery');
  S.scrollEl = $('galleryScroll');
  $('browseBtn').addEventListener('click', function () {
    api().browse_folder().then(function (p) {
      if (typeof p === 'string' && p.trim()) {
        $('folderPath').value = p;
        _noteStartScreen = false;  // not the start-up folder's screen
        openFolder(p);
      }
    }, function () {});
  });
  document.querySelectorAll('.layout-btns button').forEach(function (b) {
    b.addEventListener('click', function () {
      document.querySelectorAll('.layout-btns button').forEach(function (o) { o.classList.remove('active'); });
      b.classList.add('active');
      S.layout = b.dataset.layout;
      reLayout();
    });
  });
  $('zoomSlider').addEventListener('input', function () {
    S.thumbWidth = parseInt($('zoomSlider').value, 10);
    $('zoomVal').textContent = String(S.thumbWidth);
    reLayout();
  });
  document.querySelectorAll('#ratingFilter .star').forEach(function (el) {
    el.addEventListener('click', function () {
      var r = Number(el.dataset.r);
      S.minRating = S.minRating === r ? 0 : r;
      updateRatingFilterUI();
      applyFilters();
    });
  });
  $('ratingModeSelect').addEventListener('change', onRatingModeChange);
  ['filterLocation', 'filterKeywords', 'groupBy', 'sortBy'].forEach(function (id) {
    $(id).addEventListener('input', function () {
      clearTimeout(_filterTimer);
      _filterTimer = setTimeout(applyFilters, 300);
    });
    $(id).addEventListener('change', function () {
      clearTimeout(_filterTimer);
      applyFilters();
    });
  });
  S.galleryEl.addEventListener('scroll', function () {
    if (_ownScroll) _ownScroll = false;
    else _noteScrolling();
    if (S.scrollRAF) return;
    S.scrollRAF = requestAnimationFrame(function () {
      var vp = _viewport();
      prioritizeViewportFetches(vp);
      renderVisible(vp);
      prefetchAhead(vp);
      S.scrollRAF = null;
    });
  });
  window.addEventListener('focus', function () { if (S.images.length) _restartBgPrefetch(); });
  window.addEventListener('resize', reLayout);
  loadStartupFolder(0);
  setTimeout(function () { if (typeof _startupUpdateCheck === 'function') _startupUpdateCheck(); }, 2000);
  // The program's splash stays until the first frame is on screen: once the
  // frame after it begins, the first has been painted and handed on.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      if (typeof api().gallery_painted === 'function') api().gallery_painted().catch(function () {});
    });
  });
}

function loadStartupFolder(attempt) {
  if (attempt >= 10) return;
  api().get_startup_args().then(function (r) {
    if (r && r.folder) {
      $('folderPath').value = r.folder;
      $('subfolders').checked = r.subfolders === true;
      _noteStartScreen = true;
      openFolder(r.folder);
    }
  }, function () { setTimeout(function () { loadStartupFolder(attempt + 1); }, 300); });
}

(function startGate() {
  var docReady = false, bridgeReady = false, done = false;
  function tryStart() {
    if (docReady && bridgeReady && !done) { done = true; initApp(); }
  }
  function bridgeThere() { return !!(window.tessavane && window.tessavane.ready && window.tessavane.api); }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { docReady = true; tryStart(); });
  } else {
    docReady = true;
  }
  if (bridgeThere()) {
    bridgeReady = true;
    tryStart();
    return;
  }
  var poll = setInterval(function () {
    if (bridgeReady) { clearInterval(poll); return; }
    if (bridgeThere()) { bridgeReady = true; clearInterval(poll); tryStart(); }
  }, 200);
  window.addEventListener('tessavaneready', function () { bridgeReady = true; clearInterval(poll); tryStart(); });
})();

// A card opens the photo in a viewer window of its own.
function openLightbox(idx) {
  if (api()) api().open_viewer(idx);
}
