/* The frame around the views: navigation, the top bar, the language menu,
   notices, the dialog layer and switching between views. */
'use strict';

var NAV = [['home', 'home'], ['news', 'news'], ['updates', 'file'], ['calendar', 'calendar']];
var PAGES = ['home', 'news', 'updates', 'calendar', 'settings'];
var SOCIAL_ORDER = ['discord', 'instagram', 'youtube', 'tiktok', 'site'];
var LANG_NAMES = [['pt', 'Português'], ['en', 'English'], ['es', 'Español']];
var FLAGS = {
  pt: '<svg class="flag" viewBox="0 0 20 14" aria-hidden="true"><rect width="20" height="14" fill="#009b3a"/><path d="M10 1.6 18.2 7 10 12.4 1.8 7z" fill="#fedf00"/><circle cx="10" cy="7" r="3.1" fill="#002776"/></svg>',
  en: '<svg class="flag" viewBox="0 0 20 14" aria-hidden="true"><rect width="20" height="14" fill="#fff"/>' +
    [0, 2, 4, 6, 8, 10, 12].map(function (i) { return '<rect y="' + i * 14 / 13 + '" width="20" height="' + 14 / 13 + '" fill="#b22234"/>'; }).join('') +
    '<rect width="9" height="' + 7 * 14 / 13 + '" fill="#3c3b6e"/></svg>',
  es: '<svg class="flag" viewBox="0 0 20 14" aria-hidden="true"><rect width="20" height="14" fill="#aa151b"/><rect y="3.5" width="20" height="7" fill="#f1bf00"/></svg>'
};
var TOAST_MS = 5000;

var VIEWS = {
  home: function () { renderHome(); },
  news: function () { renderNews(); },
  updates: function () { renderUpdates(); },
  calendar: function () { renderCalendar(); },
  settings: function () { renderSettings(); }
};

function go(page) {
  if (PAGES.indexOf(page) < 0) return;
  if (page !== S.page) {
    S.page = page;
    if (page !== 'news') S.newsOpen = null;
  }
  renderChrome();
  renderPage();
}

function renderPage() {
  document.body.classList.toggle('inner', S.page !== 'home');
  var el = $('page');
  el.classList.remove('fade-in');
  void el.offsetWidth; // restart the fade-in animation
  el.classList.add('fade-in');
  el.scrollTop = 0;
  stopCarousel();
  if (S.page !== 'home') setHero();
  (VIEWS[S.page] || VIEWS.home)();
}

function navButton(id, ic, cls) {
  // A label over 12 characters ("Actualizaciones") takes a smaller type to fit the item.
  var long = t('nav.' + id).length > 12 ? ' long' : '';
  return '<button class="nav-item' + (cls ? ' ' + cls : '') + long + (S.page === id ? ' active' : '') + '" data-page="' + id + '">' +
    icon(ic) + '<span>' + t('nav.' + id) + '</span></button>';
}

function renderChrome() {
  document.documentElement.lang = locale();
  var links = feed().links && typeof feed().links === 'object' ? feed().links : {};

  var nav = NAV.map(function (n) { return navButton(n[0], n[1]); }).join('');
  if (nonEmpty(links.store)) {
    nav += '<div class="nav-sep"><i></i></div>' +
      '<button class="nav-item store" data-url="' + esc(links.store) + '">' + icon('store') + '<span>' + t('nav.store') + '</span></button>';
  }
  $('nav').innerHTML = nav;

  var ns = $('navSettings');
  ns.innerHTML = icon('settings') + '<span>' + t('nav.settings') + '</span>';
  ns.classList.toggle('active', S.page === 'settings');

  $('socials').innerHTML = SOCIAL_ORDER.filter(function (k) { return nonEmpty(links[k]); }).map(function (k) {
    var tip = k === 'site' ? 'Site' : k.charAt(0).toUpperCase() + k.slice(1);
    return '<button class="social" data-url="' + esc(links[k]) + '" title="' + tip + '">' + icon(k === 'site' ? 'globe' : k) + '</button>';
  }).join('');

  $('launcherVersion').textContent = t('top.launcher') + ' ' + S.version;

  var cur = lang();
  $('langBtn').innerHTML = FLAGS[cur] + icon('down');
  $('langMenu').innerHTML = LANG_NAMES.map(function (l) {
    return '<button data-lang="' + l[0] + '"' + (l[0] === cur ? ' class="active"' : '') + '>' + FLAGS[l[0]] + '<span>' + l[1] + '</span></button>';
  }).join('');

  $('btnMin').innerHTML = icon('minimize');
  $('btnClose').innerHTML = icon('close');

  renderTopStatus();
  renderSelfUpdate();
}

function statusWorlds() {
  var st = S.status;
  return st && typeof st === 'object' && Array.isArray(st.worlds) ? st.worlds.filter(function (w) { return w && typeof w === 'object'; }) : [];
}

function renderTopStatus() {
  var chip = $('onlineChip'), worlds = statusWorlds();
  if (!worlds.length) { chip.classList.add('hidden'); return; }
  chip.classList.remove('hidden');
  var anyOnline = worlds.some(function (w) { return w.online === true; });
  if (!anyOnline) {
    chip.innerHTML = '<span class="dot off"></span><span>' + t('top.offline') + '</span>';
  } else {
    var total = S.status.players;
    chip.innerHTML = '<span class="dot on"></span><span>' +
      (total != null ? esc(num(total)) + ' ' + t('top.online') : 'Online') + '</span>';
  }
  chip.title = worlds.map(function (w) {
    var tail;
    if (w.online === true) tail = w.players != null ? String(w.players) + ' ' + t('top.online') : 'online';
    else tail = t('home.offline');
    return (w.name == null ? '' : String(w.name)) + ': ' + tail;
  }).join('\n');
}

function renderSelfUpdate() {
  var old = $('selfUpdate'), s = S.self || {}, el;
  if (s.status === 'ready') {
    el = document.createElement('button');
    el.className = 'self-update';
    el.setAttribute('data-act', 'self-install');
    el.innerHTML = icon('download') + '<span>' + t('top.updateLauncher') + '</span>';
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

function toast(type, text) {
  var box = document.createElement('div');
  box.className = 'toast ' + type;
  box.innerHTML = icon(type === 'error' ? 'alert' : 'check') + '<span>' + esc(text) + '</span>';
  $('toasts').appendChild(box);
  setTimeout(function () { box.remove(); }, TOAST_MS);
}

function closeModal() { $('modal').classList.add('hidden'); }

function openModal(html) {
  var m = $('modal');
  m.innerHTML = html;
  m.classList.remove('hidden');
}

function refreshStatus() {
  return vdm.status().then(function (r) { S.status = r; }, function () {}).then(function () {
    renderTopStatus();
    var el = $('servers');
    if (el) {
      var box = document.createElement('div');
      box.innerHTML = serversPanel();
      el.replaceWith(box.firstElementChild);
    }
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
  S.settings = s && typeof s === 'object' ? s : {};
  if (!nonEmpty(S.settings.language)) S.settings.language = browserLang();
}
