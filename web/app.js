/* Document events routed to the views, and the boot sequence. Loaded last:
   the action table names functions of the scripts before it. */
'use strict';

/* ---------- events of the document ---------- */

var ACTIONS = {
  'play': onPlayClick,
  'pause': function () { vdm.game.pause(); },
  'watch-cast': function () { quickStart('--vdm-viewer'); },
  'watch-clips': function () { quickStart('--vdm-clips=1'); },
  'install-dir': function () { chooseDir(function (chosen) { if (chosen) closeModal(); }); },
  'choose-dir': function () { chooseDir(function (chosen) { if (chosen) renderPlay(); }); },
  'retry': function () { vdm.game.check(); },
  'install-go': function () { closeModal(); vdm.game.update(); },
  'modal-close': closeModal,
  'news-back': function () { S.newsOpen = null; renderNews(); },
  'upd-prev': function () { S.updPage = S.updPage - 1; renderUpdates(); },
  'upd-next': function () { S.updPage = S.updPage + 1; renderUpdates(); },
  'cal-prev': function () { shiftMonth(-1); },
  'cal-next': function () { shiftMonth(1); },
  'cal-today': function () { S.calMonth = null; renderCalendar(); },
  'dir-change': function () { chooseDir(function () { renderPage(); }); },
  'dir-reset': resetDir,
  'dir-open': function () { vdm.game.openDir(); },
  'repair': function () { vdm.game.repair(); go('home'); },
  'self-check': function () { vdm.self.check(); },
  'self-install': function () { vdm.self.install(); }
};

// A folder choice: a chosen folder replaces the settings, a refusal is shown,
// a cancel ({ok: false} alone) says nothing. `done` hears whether a folder
// was chosen.
function chooseDir(done) {
  vdm.settings.chooseDir().then(function (r) {
    if (r && r.ok === true && r.settings) { setSettings(r.settings); done(true); return; }
    if (r && r.ok === false && r.error != null) showRefusal(r);
    done(false);
  }, function (e) { showRefusal({ message: e && e.message }); done(false); });
}

// The reset's refusal without a code is the busy engine's.
function resetDir() {
  vdm.settings.resetDir().then(function (r) {
    if (r && r.ok === true && r.settings) setSettings(r.settings);
    else if (r && r.ok === false) showRefusal(r.error != null ? r : { error: 'busy' });
    renderPage();
  }, function (e) { showRefusal({ message: e && e.message }); renderPage(); });
}

var ROUTED = ['data-page', 'data-url', 'data-news', 'data-act', 'data-slide', 'data-banner', 'data-upd', 'data-tab', 'data-toggle', 'data-lang'];
var ROUTED_SEL = ROUTED.map(function (a) { return '[' + a + ']'; }).join(',');

function elementOf(target) {
  return target instanceof Element ? target : target && target.parentElement;
}

function onDocumentClick(e) {
  var target = elementOf(e.target);
  if (!target) return;
  // A dialog holds the page: nothing behind it acts.
  if (modalOpen() && !$('modal').contains(target)) return;
  if (!target.closest('.lang')) closeLangMenu(false);
  var el = target.closest(ROUTED_SEL);
  if (!el || el.disabled) return;
  var a = function (n) { return el.getAttribute(n); };

  if (el.hasAttribute('data-url')) vdm.open(a('data-url'));
  else if (el.hasAttribute('data-lang')) { closeLangMenu(true); saveSetting({ language: a('data-lang') }); }
  else if (el.hasAttribute('data-news')) { S.newsOpen = a('data-news'); S.page = 'news'; go('news'); }
  else if (el.hasAttribute('data-page')) { if (el.hasAttribute('data-id')) S.updSel = a('data-id'); go(a('data-page')); }
  else if (el.hasAttribute('data-slide')) { S.slide = Number(a('data-slide')) || 0; renderSlide(); }
  else if (el.hasAttribute('data-banner')) bannerAct(Number(a('data-banner')));
  else if (el.hasAttribute('data-upd')) { S.updSel = a('data-upd'); renderUpdates(); }
  else if (el.hasAttribute('data-tab')) { S.updTab = a('data-tab'); renderUpdates(); }
  else if (el.hasAttribute('data-toggle')) {
    var key = a('data-toggle'), patch = {};
    patch[key] = !S.settings[key];
    saveSetting(patch);
  } else if (el.hasAttribute('data-act')) {
    var fn = ACTIONS[a('data-act')];
    if (fn) fn(el);
  }
}

function onDocumentChange(e) {
  var target = elementOf(e.target);
  var el = target && target.closest('[data-set]');
  if (!el) return;
  var key = el.getAttribute('data-set'), patch = {};
  patch[key] = key === 'concurrency' ? Number(el.value) : el.value;
  saveSetting(patch);
}

// WebKitGTK names Shift+Tab (the ISO_Left_Tab key) "Unidentified": the
// key's code tells it.
function isTab(e) { return e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9; }

// Escape closes the innermost layer: the language menu, else the dialog.
function onKeyDown(e) {
  if (e.key === 'Escape') {
    if (langMenuOpen()) { e.preventDefault(); closeLangMenu(true); }
    else closeModal();
    return;
  }
  if (modalOpen()) { if (isTab(e)) trapTab(e); return; }
  if (langMenuOpen() && $('langMenu').contains(document.activeElement)) onLangMenuKey(e);
}

function onContextMenu(e) {
  var target = elementOf(e.target);
  if (target && target.closest('input, textarea, .path, .text, .notes')) return;
  e.preventDefault();
}

/* ---------- boot ---------- */

var STATUS_MS = 60000;
var CONTENT_MS = 600000;

function subscribe() {
  vdm.game.onState(function (rec) {
    var prev = S.game && S.game.status;
    S.game = rec && typeof rec === 'object' ? rec : { status: 'idle' };
    if (S.game.justUpdated === true && S.game.status === 'ready' && prev === 'updating') toast('ok', t('play.justUpdated'));
    renderPlay();
    if (S.page === 'settings' && S.game.status !== prev) renderSettings();
  });
  vdm.game.onRunning(function (flag) {
    var was = S.running;
    S.running = flag === true;
    renderPlay();
    // The repair button follows the running flag too.
    if (S.page === 'settings' && S.running !== was) renderSettings();
  });
  vdm.self.onState(function (rec) {
    S.self = rec && typeof rec === 'object' ? rec : { status: 'idle' };
    renderSelfUpdate();
    if (S.page === 'settings') renderSettings();
  });
}

function refreshContent() {
  return vdm.content().then(function (reply) {
    if (reply && reply.content != null) S.content = reply.content;
    if (S.page !== 'home') (VIEWS[S.page] || VIEWS.home)();
    else renderChrome();
  }, function () {});
}

function boot() {
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('change', onDocumentChange);
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('keydown', onKeyDown);
  // A click from the keyboard (no pointer, detail 0) moves into the menu.
  $('langBtn').addEventListener('click', function (e) {
    if (langMenuOpen()) closeLangMenu(true);
    else openLangMenu(e.detail === 0);
  });
  $('btnMin').addEventListener('click', function () { vdm.win.minimize().catch(function () {}); });
  $('btnClose').addEventListener('click', function () { vdm.win.close().catch(function () {}); });

  var init = vdm.init();
  // Asked for beside init, not after its answer: the feed's trip to the CDN
  // overlaps the page's first drawing. Its answer is still drawn after init's.
  var content = vdm.content();
  return init.catch(function () { return null; }).then(function (r) {
    r = r && typeof r === 'object' ? r : {};
    setSettings(r.settings);
    S.version = r.version == null ? '' : String(r.version);
    S.game = r.game && typeof r.game === 'object' ? r.game : { status: 'idle' };
    S.self = r.self && typeof r.self === 'object' ? r.self : { status: 'idle' };
    S.running = r.running === true;
    renderChrome();
    renderPage();
    subscribe();
    return content;
  }).then(function (reply) {
    S.content = (reply && reply.content) || {};
    renderChrome();
    renderPage();
    refreshStatus();
    setInterval(refreshStatus, STATUS_MS);
    setInterval(refreshContent, CONTENT_MS);
  });
}

boot();
