/* Document events routed to the views, and the boot sequence. Loaded last:
   the action table names functions of the scripts before it. Adds no name
   of its own to the page. */
(function () {
  'use strict';

  /* ---------- events of the document ---------- */

  var ACTIONS = {
    'play': Home.onPlayClick,
    'pause': function () { vdm.game.pause(); },
    'watch-cast': function () { Home.quickStart('--vdm-viewer'); },
    'watch-clips': function () { Home.quickStart('--vdm-clips=1'); },
    'install-dir': function () { chooseDir(function (chosen, r) { if (chosen) Home.installDirChosen(r); }); },
    'choose-dir': function () { chooseDir(function (chosen) { if (chosen) Home.renderPlay(); }); },
    'retry': function () { vdm.game.check(); },
    'install-go': Home.installNow,
    'modal-close': Chrome.closeModal,
    'toast-close': function (el) { Chrome.dismissToast(el.closest('.toast')); },
    'news-back': function () { State.newsOpen = null; News.render(); },
    'upd-prev': function () { State.updPage = State.updPage - 1; News.renderUpdates(); },
    'upd-next': function () { State.updPage = State.updPage + 1; News.renderUpdates(); },
    'cal-prev': function () { Calendar.shiftMonth(-1); },
    'cal-next': function () { Calendar.shiftMonth(1); },
    'cal-today': Calendar.thisMonth,
    'dir-change': function () { chooseDir(function () { Chrome.renderPage(); }); },
    'dir-reset': resetDir,
    'dir-open': openDir,
    'repair': function () { vdm.game.repair(); Chrome.go('home'); },
    'self-check': function () { vdm.self.check(); },
    'self-install': function () { vdm.self.install(); }
  };

  // A folder choice: a chosen folder replaces the settings, a refusal is shown,
  // a cancel ({ok: false} alone) says nothing. `done` hears whether a folder
  // was chosen, and the reply.
  function chooseDir(done) {
    // The picker's title in the page's language, which only the page knows.
    vdm.settings.chooseDir(I18n.t('set.folder')).then(function (r) {
      if (r && r.ok === true && r.settings) { Chrome.setSettings(r.settings); done(true, r); return; }
      if (r && r.ok === false && r.error != null) Chrome.showRefusal(r);
      done(false);
    }, function (e) { Chrome.showRefusal({ message: e && e.message }); done(false); });
  }

  // A folder the core will not hand to the file manager says why.
  function openDir() {
    vdm.game.openDir().then(function (r) {
      if (r && r.ok === false) Chrome.showRefusal(r);
    }, function (e) { Chrome.showRefusal({ message: e && e.message }); });
  }

  // The reset's refusal without a code is the busy engine's.
  function resetDir() {
    vdm.settings.resetDir().then(function (r) {
      if (r && r.ok === true && r.settings) Chrome.setSettings(r.settings);
      else if (r && r.ok === false) Chrome.showRefusal(r.error != null ? r : { error: 'busy' });
      Chrome.renderPage();
    }, function (e) { Chrome.showRefusal({ message: e && e.message }); Chrome.renderPage(); });
  }

  var ROUTED = ['data-page', 'data-url', 'data-news', 'data-act', 'data-slide', 'data-banner', 'data-upd', 'data-tab', 'data-toggle', 'data-lang'];
  var ROUTED_SEL = ROUTED.map(function (a) { return '[' + a + ']'; }).join(',');

  function elementOf(target) {
    return target instanceof Element ? target : target && target.parentElement;
  }

  function onDocumentClick(e) {
    var target = elementOf(e.target);
    if (!target) return;
    // A dialog holds the page: nothing behind it acts but the notices above it.
    if (Chrome.modalOpen() && !Util.$('modal').contains(target) && !Util.$('toasts').contains(target)) return;
    if (!target.closest('.lang')) Chrome.closeLangMenu(false);
    var el = target.closest(ROUTED_SEL);
    if (!el || el.disabled) return;
    var a = function (n) { return el.getAttribute(n); };

    if (el.hasAttribute('data-url')) vdm.open(a('data-url'));
    else if (el.hasAttribute('data-lang')) { Chrome.closeLangMenu(true); Settings.save({ language: a('data-lang') }); }
    else if (el.hasAttribute('data-news')) { State.newsOpen = a('data-news'); State.page = 'news'; Chrome.go('news'); }
    else if (el.hasAttribute('data-page')) { if (el.hasAttribute('data-id')) State.updSel = a('data-id'); Chrome.go(a('data-page')); }
    else if (el.hasAttribute('data-slide')) { State.slide = Number(a('data-slide')) || 0; Home.renderSlide(); }
    else if (el.hasAttribute('data-banner')) Home.bannerAct(Number(a('data-banner')));
    else if (el.hasAttribute('data-upd')) { State.updSel = a('data-upd'); News.renderUpdates(); }
    else if (el.hasAttribute('data-tab')) { State.updTab = a('data-tab'); News.renderUpdates(); }
    else if (el.hasAttribute('data-toggle')) {
      var key = a('data-toggle'), patch = {};
      patch[key] = !State.settings[key];
      Settings.save(patch);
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
    Settings.save(patch);
  }

  // Escape closes the innermost layer: the language menu, else the dialog,
  // else the newest error notice.
  function onKeyDown(e) {
    if (e.key === 'Escape') {
      if (Chrome.langMenuOpen()) { e.preventDefault(); Chrome.closeLangMenu(true); }
      else if (Chrome.modalOpen()) Chrome.closeModal();
      else Chrome.dismissToast();
      return;
    }
    if (Chrome.modalOpen()) { if (Util.isTab(e)) Chrome.trapTab(e); return; }
    if (Chrome.langMenuOpen() && Util.$('langMenu').contains(document.activeElement)) Chrome.onLangMenuKey(e);
    else if (document.activeElement && document.activeElement.getAttribute('role') === 'tab') News.onTabKey(e);
  }

  function onContextMenu(e) {
    var target = elementOf(e.target);
    if (target && target.closest('input, textarea, .path, .text, .notes')) return;
    e.preventDefault();
  }

  /* ---------- boot ---------- */

  var STATUS_MS = 60000;
  var CONTENT_MS = 600000;

  // The core's notices ride on every record until the next one: each is shown
  // once, by its id (one already there at start was the page's before).
  var noticeShown = null;
  function noticeOnce(game) {
    var n = game.notice;
    if (!n || typeof n !== 'object' || n.id === noticeShown) return;
    noticeShown = n.id;
    Chrome.toast('ok', I18n.t('notice.' + n.code), n.message);
  }

  function subscribe() {
    vdm.game.onState(function (rec) {
      var prev = State.game && State.game.status;
      State.game = rec && typeof rec === 'object' ? rec : { status: 'idle' };
      if (State.game.justUpdated === true && State.game.status === 'ready' && prev === 'updating') Chrome.toast('ok', I18n.t('play.justUpdated'));
      Home.onGameState();
      noticeOnce(State.game);
      Home.renderPlay();
      if (State.page === 'settings' && State.game.status !== prev) Settings.render();
    });
    vdm.game.onRunning(function (flag) {
      var was = State.running;
      State.running = flag === true;
      Home.renderPlay();
      // The repair button follows the running flag too.
      if (State.page === 'settings' && State.running !== was) Settings.render();
    });
    vdm.self.onState(function (rec) {
      State.self = rec && typeof rec === 'object' ? rec : { status: 'idle' };
      Chrome.renderSelfUpdate();
      if (State.page === 'settings') Settings.render();
    });
  }

  function refreshContent() {
    return vdm.content().then(function (reply) {
      if (reply && reply.content != null) State.content = reply.content;
      if (State.page !== 'home') Chrome.renderView();
      else Chrome.renderChrome();
    }, function () {});
  }

  function boot() {
    document.addEventListener('click', onDocumentClick);
    document.addEventListener('change', onDocumentChange);
    document.addEventListener('contextmenu', onContextMenu);
    document.addEventListener('keydown', onKeyDown);
    // A click from the keyboard (no pointer, detail 0) moves into the menu.
    Util.$('langBtn').addEventListener('click', function (e) {
      if (Chrome.langMenuOpen()) Chrome.closeLangMenu(true);
      else Chrome.openLangMenu(e.detail === 0);
    });
    Util.$('langBtn').addEventListener('keydown', Chrome.onLangButtonKey);
    Util.$('toasts').addEventListener('focusin', Chrome.onToastFocus);
    Util.$('btnMin').addEventListener('click', function () { vdm.win.minimize().catch(function () {}); });
    Util.$('btnClose').addEventListener('click', function () { vdm.win.close().catch(function () {}); });

    var init = vdm.init();
    // Asked for beside init, not after its answer: the feed's trip to the CDN
    // overlaps the page's first drawing. Its answer is still drawn after init's.
    var content = vdm.content();
    return init.catch(function () { return null; }).then(function (r) {
      r = r && typeof r === 'object' ? r : {};
      Chrome.setSettings(r.settings);
      State.version = r.version == null ? '' : String(r.version);
      State.game = r.game && typeof r.game === 'object' ? r.game : { status: 'idle' };
      if (State.game.notice && typeof State.game.notice === 'object') noticeShown = State.game.notice.id;
      State.self = r.self && typeof r.self === 'object' ? r.self : { status: 'idle' };
      State.running = r.running === true;
      Chrome.renderChrome();
      Chrome.renderPage();
      subscribe();
      return content;
    }).then(function (reply) {
      State.content = (reply && reply.content) || {};
      Chrome.renderChrome();
      Chrome.renderPage();
      Chrome.refreshStatus();
      setInterval(Chrome.refreshStatus, STATUS_MS);
      setInterval(refreshContent, CONTENT_MS);
    });
  }

  boot();
})();
