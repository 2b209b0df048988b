/* The frame around the views: navigation, the top bar, the language menu,
   notices, the dialog layer and switching between views. */
var Chrome = (function () {
  'use strict';

  var html = Util.html, $ = Util.$, t = I18n.t;

  var NAV = [['home', 'home'], ['news', 'news'], ['updates', 'file'], ['calendar', 'calendar']];
  var PAGES = ['home', 'news', 'updates', 'calendar', 'settings'];
  var SOCIAL_ORDER = ['discord', 'instagram', 'youtube', 'tiktok', 'site'];
  var LANG_NAMES = [['pt', 'Português'], ['en', 'English'], ['es', 'Español']];
  var FLAGS = {
    pt: Util.safe('<svg class="flag" viewBox="0 0 20 14" aria-hidden="true"><rect width="20" height="14" fill="#009b3a"/><path d="M10 1.6 18.2 7 10 12.4 1.8 7z" fill="#fedf00"/><circle cx="10" cy="7" r="3.1" fill="#002776"/></svg>'),
    en: Util.safe('<svg class="flag" viewBox="0 0 20 14" aria-hidden="true"><rect width="20" height="14" fill="#fff"/>' +
      [0, 2, 4, 6, 8, 10, 12].map(function (i) { return '<rect y="' + i * 14 / 13 + '" width="20" height="' + 14 / 13 + '" fill="#b22234"/>'; }).join('') +
      '<rect width="9" height="' + 7 * 14 / 13 + '" fill="#3c3b6e"/></svg>'),
    es: Util.safe('<svg class="flag" viewBox="0 0 20 14" aria-hidden="true"><rect width="20" height="14" fill="#aa151b"/><rect y="3.5" width="20" height="7" fill="#f1bf00"/></svg>')
  };
  var TOAST_MS = 5000;

  var VIEWS = {
    home: function () { Home.render(); },
    news: function () { News.render(); },
    updates: function () { News.renderUpdates(); },
    calendar: function () { Calendar.render(); },
    settings: function () { Settings.render(); }
  };

  // Draws the current view alone, without the frame's fade-in.
  function renderView() { (VIEWS[State.page] || VIEWS.home)(); }

  function go(page) {
    if (PAGES.indexOf(page) < 0) return;
    if (page !== State.page) {
      State.page = page;
      if (page !== 'news') State.newsOpen = null;
    }
    Util.keepFocus(function () {
      renderChrome();
      renderPage();
    });
  }

  function renderPage() { Util.keepFocus(drawPage); }

  function drawPage() {
    document.body.classList.toggle('inner', State.page !== 'home');
    var el = $('page');
    el.classList.remove('fade-in');
    void el.offsetWidth; // restart the fade-in animation
    el.classList.add('fade-in');
    el.scrollTop = 0;
    Home.stopCarousel();
    if (State.page !== 'home') Home.setHero();
    renderView();
  }

  function navButton(id, ic, cls) {
    // A label over 12 characters ("Actualizaciones") takes a smaller type to fit the item.
    var long = t('nav.' + id).length > 12 ? ' long' : '';
    var classes = 'nav-item' + (cls ? ' ' + cls : '') + long + (State.page === id ? ' active' : '');
    return html`<button class="${classes}" data-page="${id}">${Icons.icon(ic)}<span>${t('nav.' + id)}</span></button>`;
  }

  function renderChrome() { Util.keepFocus(drawChrome); }

  function drawChrome() {
    document.documentElement.lang = I18n.locale();
    var links = State.feed().links && typeof State.feed().links === 'object' ? State.feed().links : {};

    var store = Util.nonEmpty(links.store) ? html`<div class="nav-sep"><i></i></div><button class="nav-item store" data-url="${links.store}">${
      Icons.icon('store')}<span>${t('nav.store')}</span></button>` : '';
    Util.setHtml($('nav'), html`${NAV.map(function (n) { return navButton(n[0], n[1]); })}${store}`);

    var ns = $('navSettings');
    Util.setHtml(ns, html`${Icons.icon('settings')}<span>${t('nav.settings')}</span>`);
    ns.classList.toggle('active', State.page === 'settings');

    Util.setHtml($('socials'), html`${SOCIAL_ORDER.filter(function (k) { return Util.nonEmpty(links[k]); }).map(function (k) {
      // The networks' names are their own; "site" is a word of the page's language.
      var tip = k === 'site' ? t('nav.site') : k.charAt(0).toUpperCase() + k.slice(1);
      return html`<button class="social" data-url="${links[k]}" title="${tip}">${Icons.icon(k === 'site' ? 'globe' : k)}</button>`;
    })}`);

    $('launcherVersion').textContent = t('top.launcher') + ' ' + State.version;

    var cur = I18n.lang(), btn = $('langBtn');
    Util.setHtml(btn, html`${FLAGS[cur]}${Icons.icon('down')}`);
    btn.setAttribute('aria-label', t('set.language') + ': ' + langName(cur));
    // A menu button: a plain button that says whether its menu is open.
    // With aria-haspopup WebKitGTK would announce a combo box.
    btn.setAttribute('aria-controls', 'langMenu');
    btn.setAttribute('aria-expanded', String(langMenuOpen()));
    $('langMenu').setAttribute('role', 'menu');
    $('langMenu').setAttribute('aria-label', t('set.language'));
    Util.setHtml($('langMenu'), html`${LANG_NAMES.map(function (l) {
      return html`<button role="menuitemradio" aria-checked="${l[0] === cur}" tabindex="-1" lang="${I18n.TEXTS[l[0]].locale}" data-lang="${l[0]}"${
        l[0] === cur ? html` class="active"` : ''}>${FLAGS[l[0]]}<span>${l[1]}</span></button>`;
    })}`);

    // The page's language names the window buttons too.
    [['btnMin', 'minimize', 'top.minimize'], ['btnClose', 'close', 'top.close']].forEach(function (b) {
      var el = $(b[0]);
      Util.setHtml(el, Icons.icon(b[1]));
      el.title = t(b[2]);
      el.setAttribute('aria-label', t(b[2]));
    });
    $('toasts').setAttribute('aria-label', t('top.notices'));

    renderTopStatus();
    renderSelfUpdate();
  }

  function statusWorlds() {
    var st = State.status;
    return st && typeof st === 'object' && Array.isArray(st.worlds) ? st.worlds.filter(function (w) { return w && typeof w === 'object'; }) : [];
  }

  function renderTopStatus() {
    var chip = $('onlineChip'), worlds = statusWorlds();
    if (!worlds.length) { chip.classList.add('hidden'); return; }
    chip.classList.remove('hidden');
    var anyOnline = worlds.some(function (w) { return w.online === true; });
    if (!anyOnline) {
      Util.setHtml(chip, html`<span class="dot off"></span><span>${t('top.offline')}</span>`);
    } else {
      var total = State.status.players;
      Util.setHtml(chip, html`<span class="dot on"></span><span>${total != null ? I18n.num(total) + ' ' + t('top.online') : 'Online'}</span>`);
    }
    chip.title = worlds.map(function (w) {
      var tail;
      if (w.online === true) tail = w.players != null ? String(w.players) + ' ' + t('top.online') : 'online';
      else tail = t('home.offline');
      return (w.name == null ? '' : String(w.name)) + ': ' + tail;
    }).join('\n');
  }

  function renderSelfUpdate() { Util.keepFocus(drawSelfUpdate); }

  function drawSelfUpdate() {
    var old = $('selfUpdate'), s = State.self || {}, el;
    if (s.status === 'ready') {
      el = document.createElement('button');
      el.className = 'self-update';
      el.setAttribute('data-act', 'self-install');
      Util.setHtml(el, html`${Icons.icon('download')}<span>${t('top.updateLauncher')}</span>`);
    } else if (s.status === 'downloading') {
      el = document.createElement('div');
      el.className = 'self-update';
      el.textContent = t('top.downloadingLauncher', { p: percentOf(s.percent) });
    } else {
      el = document.createElement('div');
      el.className = 'self-update hidden';
    }
    el.id = 'selfUpdate';
    if (old) old.replaceWith(el);
  }

  function percentOf(p) {
    var v = Number(p);
    return p == null || !isFinite(v) ? 0 : Math.round(v);
  }

  function langName(code) {
    for (var i = 0; i < LANG_NAMES.length; i++) if (LANG_NAMES[i][0] === code) return LANG_NAMES[i][1];
    return code;
  }

  /* ---------- language menu ---------- */

  function langMenuOpen() { return !$('langMenu').classList.contains('hidden'); }

  function langItems() { return Array.prototype.slice.call($('langMenu').querySelectorAll('[data-lang]')); }

  // Opened from the keyboard, the menu takes the focus: on the current
  // language, or on the last item (`at` "last", the Up arrow's way).
  function openLangMenu(withFocus, at) {
    $('langMenu').classList.remove('hidden');
    $('langBtn').setAttribute('aria-expanded', 'true');
    if (!withFocus) return;
    var items = langItems(), cur = items.filter(function (b) { return b.classList.contains('active'); })[0];
    (at === 'last' ? items[items.length - 1] : cur || items[0]).focus();
  }

  // The Down and Up arrows on the language button open its menu.
  function onLangButtonKey(e) {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    // The key has done its work: the menu's own keys must not move on from it.
    e.preventDefault();
    e.stopPropagation();
    openLangMenu(true, e.key === 'ArrowUp' ? 'last' : 'current');
  }

  function closeLangMenu(focusButton) {
    if (!langMenuOpen()) return;
    var inside = $('langMenu').contains(document.activeElement);
    $('langMenu').classList.add('hidden');
    $('langBtn').setAttribute('aria-expanded', 'false');
    if (focusButton || inside) $('langBtn').focus();
  }

  function onLangMenuKey(e) {
    var items = langItems(), at = items.indexOf(document.activeElement), next = -1;
    if (e.key === 'ArrowDown') next = (at + 1) % items.length;
    else if (e.key === 'ArrowUp') next = (at - 1 + items.length) % items.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = items.length - 1;
    else if (Util.isTab(e)) { closeLangMenu(false); return; }
    if (next < 0) return;
    e.preventDefault();
    items[next].focus();
  }

  /* ---------- notices ---------- */

  // `detail` is a second line, smaller: the core's own words behind a refusal
  // or a failure, which the page's text has already put in the player's language.
  // A success goes after a while; an error stays until the player dismisses
  // it (its close button, Escape), so it can be read again, by eye or by ear.
  function toast(type, text, detail) {
    var box = document.createElement('div');
    box.className = 'toast ' + type;
    if (type === 'error') box.setAttribute('role', 'alert');
    var close = type === 'error' ? html`<button class="toast-close" data-act="toast-close" title="${t('common.dismiss')}" aria-label="${
      t('common.dismiss')}">${Icons.icon('close')}</button>` : '';
    Util.setHtml(box, html`${Icons.icon(type === 'error' ? 'alert' : 'check')}<span>${text}${
      detail ? html`<small class="detail">${detail}</small>` : ''}</span>${close}`);
    $('toasts').appendChild(box);
    if (type !== 'error') setTimeout(function () { box.remove(); }, TOAST_MS);
  }

  // Where the focus came from into the notices, for when they go.
  var toastReturn = null;

  function onToastFocus(e) {
    var from = e.relatedTarget;
    if (from && !$('toasts').contains(from)) toastReturn = Util.focusKey(from);
  }

  function errorToasts() { return Array.prototype.slice.call($('toasts').querySelectorAll('.toast.error')); }

  // Dismisses one error notice (the newest when none is named); false when
  // there was none. Its close button's focus goes to the next notice's, or
  // back to where it came from.
  function dismissToast(box) {
    var all = errorToasts();
    box = box || all[all.length - 1];
    if (!box) return false;
    var had = box.contains(document.activeElement), at = all.indexOf(box);
    box.remove();
    if (!had) return true;
    var next = all[at + 1] || all[at - 1];
    var back = next ? next.querySelector('.toast-close') : toastReturn && document.querySelector(toastReturn);
    if (back) back.focus({ preventScroll: true });
    return true;
  }

  /* ---------- refusals ---------- */

  // A refused command's reply in the page's language: a code the page words
  // itself, with what the core's text adds in the page's language (a folder,
  // sizes), or the generic text with the reply's raw words (an older core, a
  // system's text) as the detail, since the page has nothing better.
  function refusalText(r) {
    r = r && typeof r === 'object' ? r : {};
    var code = typeof r.error === 'string' ? r.error : '';
    var msg = r.message == null ? '' : String(r.message);
    if (code && Util.has(I18n.TEXTS.pt, 'refusal.' + code)) return { known: true, text: t('refusal.' + code), detail: '' };
    if (Home.knownCode(code)) return { known: true, text: t('err.' + code), detail: Home.detailOf(code, msg, '') };
    return { known: false, text: t('refusal.generic'), detail: [code, msg].filter(Util.nonEmpty).join(' — ') };
  }

  function showRefusal(r) {
    var why = refusalText(r);
    toast('error', why.text, why.detail);
  }

  /* ---------- dialog layer ---------- */

  // While a dialog is open the rest of the page is inert: no focus, no click
  // and no assistive-tech reading reach it, and Tab cycles inside the dialog.
  var modalReturn = null;

  function modalOpen() { return !$('modal').classList.contains('hidden'); }

  function setBackgroundInert(on) {
    ['sidebar', 'main'].forEach(function (id) {
      var el = $(id);
      if (on) { el.setAttribute('inert', ''); el.setAttribute('aria-hidden', 'true'); }
      else { el.removeAttribute('inert'); el.removeAttribute('aria-hidden'); }
    });
  }

  function modalFocusables() {
    return Array.prototype.slice.call($('modal').querySelectorAll('button, select, input, textarea, a[href], [tabindex]'))
      .filter(function (el) { return !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0; });
  }

  function closeModal() {
    if (!modalOpen()) return;
    $('modal').classList.add('hidden');
    setBackgroundInert(false);
    var back = modalReturn && document.querySelector(modalReturn);
    modalReturn = null;
    // The dialog's own control held the focus: it goes back to the opener.
    if (back && !back.disabled) back.focus({ preventScroll: true });
    else if (document.activeElement && $('modal').contains(document.activeElement)) document.activeElement.blur();
  }

  // `dialog` is one element's markup; its `.modal-title` names the dialog.
  // The focus goes to `focus` (a selector) when given, else the first control.
  function openModal(dialog, focus) {
    var m = $('modal');
    if (!modalOpen()) modalReturn = Util.focusKey(document.activeElement);
    Util.setHtml(m, dialog);
    var dlg = m.firstElementChild, title = m.querySelector('.modal-title');
    dlg.setAttribute('role', 'dialog');
    dlg.setAttribute('aria-modal', 'true');
    if (title) { title.id = 'modalTitle'; dlg.setAttribute('aria-labelledby', 'modalTitle'); }
    m.classList.remove('hidden');
    closeLangMenu(false);
    setBackgroundInert(true);
    var first = (focus && m.querySelector(focus)) || modalFocusables()[0];
    if (first) first.focus();
  }

  function trapTab(e) {
    var list = modalFocusables();
    if (!list.length) { e.preventDefault(); return; }
    var at = list.indexOf(document.activeElement);
    if (e.shiftKey && at <= 0) { e.preventDefault(); list[list.length - 1].focus(); }
    else if (!e.shiftKey && (at < 0 || at === list.length - 1)) { e.preventDefault(); list[0].focus(); }
  }

  function refreshStatus() {
    return vdm.status().then(function (r) { State.status = r; }, function () {}).then(function () {
      renderTopStatus();
      var el = $('servers');
      if (el) Util.keepFocus(function () {
        // The world list keeps where the player scrolled it to.
        var list = el.querySelector('.server-list'), top = list ? list.scrollTop : 0;
        var box = document.createElement('div');
        Util.setHtml(box, Home.serversPanel());
        var fresh = box.firstElementChild;
        el.replaceWith(fresh);
        var nl = fresh.querySelector('.server-list');
        if (nl) nl.scrollTop = top;
      });
    });
  }

  // A reply of the core keeps language null until the user picks one; the page
  // still shows the language it chose from the browser at boot.
  function browserLang() {
    var b = String(navigator.language || 'pt').toLowerCase();
    if (b.indexOf('pt') === 0) return 'pt';
    if (b.indexOf('es') === 0) return 'es';
    return 'en';
  }

  function setSettings(s) {
    State.settings = s && typeof s === 'object' ? s : {};
    // The core runs on the change but could not write settings.json.
    if (State.settings.saveError != null) {
      showRefusal({ error: 'settings-not-saved', message: State.settings.saveError });
      delete State.settings.saveError;
    }
    if (!Util.nonEmpty(State.settings.language)) State.settings.language = browserLang();
  }

  return Object.freeze({
    LANG_NAMES: LANG_NAMES,
    go: go, renderView: renderView, renderPage: renderPage, renderChrome: renderChrome, renderSelfUpdate: renderSelfUpdate,
    statusWorlds: statusWorlds, percentOf: percentOf, refreshStatus: refreshStatus, setSettings: setSettings,
    langMenuOpen: langMenuOpen, openLangMenu: openLangMenu, onLangButtonKey: onLangButtonKey, closeLangMenu: closeLangMenu, onLangMenuKey: onLangMenuKey,
    toast: toast, dismissToast: dismissToast, onToastFocus: onToastFocus, refusalText: refusalText, showRefusal: showRefusal,
    modalOpen: modalOpen, openModal: openModal, closeModal: closeModal, trapTab: trapTab
  });
})();
