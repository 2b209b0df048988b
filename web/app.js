/* Page logic: state, helpers, chrome, the five views and the boot sequence.
   Views are drawn whole from S; records pushed by the core redraw only the
   play block, the two chips and the settings view while it is shown. */
'use strict';

var S = {
  settings: {},
  version: '',
  game: { status: 'idle' },
  self: { status: 'idle' },
  running: false,
  content: {},
  status: null,
  page: 'home',
  slide: 0,
  updPage: 0,
  updSel: null,
  updTab: 'client',
  newsOpen: null,
  calMonth: null
};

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
var STATUS_MS = 60000;
var CONTENT_MS = 600000;
var TOAST_MS = 5000;
var SLIDE_MS = 8000;
var UPD_PER_PAGE = 6;
var EV_COLORS = {
  purple: '#b27cf6', green: '#34c66b', gold: '#c9a043', orange: '#ff7a2e',
  blue: '#3fb6f0', red: '#ef5350', pink: '#f472b6'
};

var carouselTimer = null;

function $(id) { return document.getElementById(id); }
function has(o, k) { return o != null && Object.prototype.hasOwnProperty.call(o, k); }
function nonEmpty(x) { return typeof x === 'string' && x !== ''; }
function list(x) { return Array.isArray(x) ? x.filter(function (e) { return e && typeof e === 'object'; }) : []; }
function feed() { return S.content && typeof S.content === 'object' ? S.content : {}; }

/* ---------- texts and formats ---------- */

function lang() {
  var l = S.settings && S.settings.language;
  return typeof l === 'string' && has(I18N, l) ? l : 'pt';
}

function locale() { return I18N[lang()].locale; }

function t(key, vars) {
  var tb = I18N[lang()], s;
  if (key !== 'locale' && has(tb, key)) s = tb[key];
  else if (key !== 'locale' && has(I18N.pt, key)) s = I18N.pt[key];
  else s = String(key);
  if (vars) {
    Object.keys(vars).forEach(function (name) {
      s = s.split('{' + name + '}').join(String(vars[name]));
    });
  }
  return s;
}

function L(x) {
  if (x == null) return '';
  if (typeof x === 'string') return x;
  if (typeof x !== 'object') return String(x);
  var order = [lang(), 'pt', 'en'];
  for (var i = 0; i < order.length; i++) {
    if (nonEmpty(x[order[i]])) return x[order[i]];
  }
  var keys = Object.keys(x);
  return keys.length && typeof x[keys[0]] === 'string' ? x[keys[0]] : '';
}

function esc(s) {
  if (s == null) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function rich(s) {
  return esc(L(s)).replace(/\*\*([^\n]+?)\*\*/g, '<b>$1</b>');
}

function paragraphs(s) {
  var parts = Array.isArray(s) ? s.map(L) : L(s).replace(/\r\n?/g, '\n').split(/\n{2,}/);
  return parts.filter(function (p) { return p !== ''; }).map(function (p) {
    return '<p>' + rich(p.replace(/\r\n?/g, '\n')).replace(/\n/g, '<br>') + '</p>';
  }).join('');
}

function num(n) {
  var v = Number(n);
  return isFinite(v) ? v.toLocaleString(locale()) : String(n);
}

function fmtBytes(n) {
  var v = Number(n);
  if (n == null || !isFinite(v) || v <= 0) v = 0;
  var units = ['B', 'KB', 'MB', 'GB'], i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  var digits = i >= 2 ? 1 : 0;
  return v.toLocaleString(locale(), { minimumFractionDigits: 0, maximumFractionDigits: digits }) + ' ' + units[i];
}

function fmtTime(sec) {
  if (sec == null) return '';
  var v = Number(sec);
  if (!isFinite(v)) return '';
  if (v < 60) return t('time.s', { n: Math.max(1, Math.round(v)) });
  var m = Math.round(v / 60);
  if (m < 60) return t('time.m', { n: m });
  return t('time.h', { h: Math.floor(m / 60), m: m % 60 });
}

function parseDate(s) {
  if (typeof s !== 'string' || s === '') return null;
  var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(s);
  if (!m) return null;
  var y = +m[1], mo = +m[2] - 1, d = +m[3];
  var date = new Date(2000, mo, d);
  date.setFullYear(y);
  // A day that does not exist (2025-02-30) is no date rather than a rolled-over one.
  if (date.getMonth() !== mo || date.getDate() !== d) return null;
  return date;
}

function clean(s) { return String(s).replace(/\./g, '').toUpperCase(); }

function fmtDay(d) {
  if (!d) return '';
  var day = d.getDate();
  return (day < 10 ? '0' : '') + day + ' ' + clean(d.toLocaleDateString(locale(), { month: 'short' }));
}

function fmtDate(s) { return fmtDay(parseDate(s)); }

// Address inside a CSS url("…") that cannot leave the string.
function cssUrl(u) {
  return 'url("' + String(u).replace(/["\\\n\r\f]/g, function (c) {
    return '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0');
  }) + '")';
}

/* ---------- navigation and chrome ---------- */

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
  return '<button class="nav-item' + (cls ? ' ' + cls : '') + (S.page === id ? ' active' : '') + '" data-page="' + id + '">' +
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

/* ---------- home ---------- */

function banners() {
  var c = feed(), b = list(c.banners).slice();
  if (b.length) return b;
  var u = list(c.updates);
  if (u.length) {
    return [{ kicker: t('updates.kicker'), title: L(u[0].title), text: L(u[0].summary), page: 'updates', id: u[0].id }];
  }
  return [{ kicker: 'Veldmoor', title: 'Veldmoor', text: '' }];
}

function setHero(image) {
  var v = image ? 'url("' + String(image).replace(/"/g, '%22') + '")' : 'url("assets/bg.jpg")';
  document.body.style.setProperty('--hero', v);
}

function stopCarousel() {
  if (carouselTimer !== null) { clearTimeout(carouselTimer); carouselTimer = null; }
}

function renderHome() {
  var c = feed(), ups = list(c.updates), news = list(c.news), cards = '';
  if (ups.length) {
    var u = ups[0];
    cards += '<button class="panel accent info-card" data-page="updates" data-id="' + esc(u.id) + '">' +
      '<div class="kicker">' + t('home.updates') + '</div><hr>' +
      '<div class="t"><span>' + esc(L(u.title)) + '</span>' + icon('right') + '</div>' +
      '<div class="d">' + fmtDate(u.date) + '</div></button>';
  }
  if (news.length) {
    var n = news[0];
    cards += '<button class="panel accent gold info-card" data-news="' + esc(n.id) + '">' +
      '<div class="kicker">' + t('home.news') + '</div><hr>' +
      '<div class="t"><span>' + esc(L(n.title)) + '</span>' + icon('right') + '</div>' +
      '<div class="d">' + fmtDate(n.date) + '</div></button>';
  }
  $('page').innerHTML =
    '<div class="home">' +
      '<div class="home-top"><div id="hero" class="hero"></div>' + serversPanel() + '</div>' +
      '<div class="home-bottom"><div id="playBlock" class="play-block"></div><div class="cards">' + cards + '</div></div>' +
    '</div>';
  S.slide = Math.max(0, Math.min(S.slide, banners().length - 1));
  renderSlide();
  renderPlay();
}

function renderSlide() {
  var slides = banners(), count = slides.length;
  if (S.slide >= count || S.slide < 0) S.slide = 0;
  var b = slides[S.slide], idx = S.slide;
  setHero(nonEmpty(b.image) ? b.image : null);
  var hero = $('hero');
  stopCarousel();
  if (!hero) return;

  var html = '<div class="hero-slide">';
  if (nonEmpty(L(b.kicker))) html += '<div class="kicker">' + esc(L(b.kicker)) + '</div>';
  html += '<h1>' + esc(L(b.title)) + '</h1>';
  if (nonEmpty(L(b.text))) html += '<p>' + rich(b.text) + '</p>';
  if (nonEmpty(b.url) || nonEmpty(b.page) || nonEmpty(b.news)) {
    html += '<button class="btn" data-banner="' + idx + '"><span>' + esc(L(b.button) || t('home.readMore')) + '</span>' + icon('right') + '</button>';
  }
  html += '</div>';
  if (count > 1) {
    html += '<div class="dots" style="--dur:' + SLIDE_MS + 'ms">' + slides.map(function (_, i) {
      var cls = i === idx ? ' class="active"' : i < idx ? ' class="done"' : '';
      return '<button data-slide="' + i + '"' + cls + '><i></i></button>';
    }).join('') + '</div>';
  }
  hero.innerHTML = html;

  if (count > 1) {
    carouselTimer = setTimeout(function () {
      carouselTimer = null;
      S.slide = (S.slide + 1) % count;
      renderSlide();
    }, SLIDE_MS);
  }
}

function bannerAct(idx) {
  var b = banners()[idx];
  if (!b) return;
  if (nonEmpty(b.url)) { vdm.open(b.url); return; }
  if (nonEmpty(b.news)) { S.newsOpen = b.news; S.page = 'news'; go('news'); return; }
  if (nonEmpty(b.page)) {
    if (b.id != null) S.updSel = b.id;
    go(b.page);
  }
}

function serversPanel() {
  var worlds = statusWorlds(), rows;
  if (!worlds.length) {
    rows = '<div class="server-row wait"><span class="spinner"></span><span></span><span></span></div>';
  } else {
    rows = worlds.map(function (w) {
      var on = w.online === true, meta;
      if (on) meta = w.players != null ? t('home.playersOnline', { n: esc(num(w.players)) }) : 'Online';
      else meta = t('home.offline');
      if (on && w.ping != null) meta += '<em>' + esc(w.ping) + ' ' + t('home.ms') + '</em>';
      return '<div class="server-row"><span class="dot ' + (on ? 'on' : 'off') + '"></span>' +
        '<span class="name"><b>' + esc(w.name) + '</b>' + (w.tag != null && w.tag !== '' ? '<small>' + esc(w.tag) + '</small>' : '') + '</span>' +
        '<span class="meta">' + meta + '</span></div>';
    }).join('');
  }
  return '<div id="servers" class="panel accent servers"><div class="kicker plain">' + t('home.servers') + '</div>' + rows +
    '<div class="quick-links">' +
      '<button class="btn" data-act="watch-cast">' + icon('eye') + '<span>' + t('home.watchCast') + '</span></button>' +
      '<button class="btn" data-act="watch-clips">' + icon('play') + '<span>' + t('home.clips') + '</span></button>' +
    '</div></div>';
}

function pctOf(p) {
  if (!p || typeof p.total !== 'number' || p.total === 0) return 0;
  var v = Math.floor((Number(p.done) || 0) / p.total * 100);
  return Math.max(0, Math.min(100, isFinite(v) ? v : 0));
}

function errorText(err) {
  err = err || {};
  var code = typeof err.code === 'string' ? err.code : '';
  if (code && code !== 'generic' && has(I18N.pt, 'err.' + code)) return t('err.' + code);
  return t('err.generic', { msg: esc(err.message == null ? '' : err.message) });
}

function renderPlay() {
  var el = $('playBlock');
  if (!el) return;
  var g = S.game || {}, st = g.status, key = S.running ? 'running' : st;
  var p = g.progress && typeof g.progress === 'object' ? g.progress : {};
  var pct = pctOf(p), size = fmtBytes(g.download && g.download.bytes);
  var ic = '', text = '', cls = '', status = '', statusCls = '', meta = null, bar = false;

  switch (key) {
    case 'running':
      if (st === 'ready') { ic = icon('play'); text = t('play.another'); status = t('play.runningMc'); statusCls = 'ok'; }
      else { text = t('play.running'); cls = 'running'; status = t('play.runningDetail'); }
      break;
    case 'ready':
      ic = icon('play'); text = t('play.play');
      if (g.offline === true) status = t('play.readyOffline');
      else { status = t('play.ready', { v: esc(g.localVersion == null ? '' : g.localVersion) }); statusCls = 'ok'; }
      break;
    case 'needs-install':
      ic = icon('download'); text = t('play.install'); status = t('play.needInstall', { size: size });
      break;
    case 'needs-update':
      ic = icon('download'); text = t('play.update'); status = t('play.needUpdate', { size: size });
      break;
    case 'updating':
      text = pct + '%'; cls = 'progressing';
      status = t('play.updating') + ' · ' + t('play.progress', { done: fmtBytes(p.done), total: fmtBytes(p.total) });
      meta = [];
      if (typeof p.speed === 'number' && p.speed !== 0) meta.push(t('play.speed', { speed: fmtBytes(p.speed) }));
      if (p.eta != null) meta.push(t('play.eta', { eta: fmtTime(p.eta) }));
      if (p.files) meta.push(t('play.files', { a: esc(p.filesDone == null ? 0 : p.filesDone), b: esc(p.files) }));
      break;
    case 'paused':
      ic = icon('play'); text = t('play.resume'); cls = 'progressing'; status = t('play.pausedDetail', { p: pct });
      break;
    case 'verifying':
      ic = '<span class="spinner"></span>'; text = pct + '%'; cls = 'busy';
      status = t('play.verifyingDetail', { done: fmtBytes(p.done), total: fmtBytes(p.total) });
      bar = true;
      break;
    case 'error':
      ic = icon('refresh'); text = t('play.retry'); status = icon('alert') + '<span>' + errorText(g.error) + '</span>'; statusCls = 'error';
      break;
    default:
      ic = '<span class="spinner"></span>'; text = t('play.checking'); cls = 'busy'; status = t('play.checkingDetail');
  }

  var classes = 'play-btn' + (cls ? ' ' + cls : '') + (text.length > 10 ? ' long' : '');
  var html = '<div class="play-wrap"><button class="' + classes + '" data-act="play"><span class="inner">' +
    (cls === 'progressing' ? '<span class="fill" style="width:' + pct + '%"></span>' : '') +
    '<span class="label">' + ic + '<span>' + text + '</span></span></span></button></div>' +
    '<div class="play-info"><div class="play-status' + (statusCls ? ' ' + statusCls : '') + '">' + status + '</div>';
  if (meta) {
    html += '<div class="play-meta"><span>' + meta.join(' · ') + '</span>' +
      '<button class="btn small" data-act="pause">' + icon('pause') + '<span>' + t('play.pause') + '</span></button></div>';
  }
  if (bar) html += '<div class="bar"><i style="width:' + pct + '%"></i></div>';
  html += '</div>';
  el.innerHTML = html;
}

function launchFailed() { toast('error', t('toast.launchFailed')); }

function startClient(args) {
  return vdm.game.play(args).then(function (r) {
    if (r && r.ok === false) launchFailed();
  }, launchFailed);
}

function onPlayClick() {
  var st = (S.game || {}).status;
  if (st === 'ready') { startClient([]); return; }
  if (S.running) return;
  if (st === 'needs-install') showInstallDialog();
  else if (st === 'needs-update' || st === 'paused') vdm.game.update();
  else if (st === 'error' || st === 'idle') vdm.game.check();
}

function quickStart(arg) {
  var g = S.game || {};
  if (g.status !== 'ready') {
    var needGame = (g.status === 'needs-install' || g.status === 'error') && !g.localVersion;
    toast('error', t(needGame ? 'home.needGame' : 'home.waitUpdate'));
    return;
  }
  startClient([arg]);
}

function showInstallDialog() {
  var g = S.game || {};
  openModal('<div class="panel accent dialog">' +
    '<div class="kicker">Veldmoor</div>' +
    '<h3>' + t('install.title') + '</h3>' +
    '<p>' + t('install.text') + '</p>' +
    '<div class="path">' + esc(S.settings.installDir) + '</div>' +
    '<p>' + t('install.size', { size: fmtBytes(g.download && g.download.bytes) }) + '</p>' +
    '<div class="actions">' +
      '<button class="btn" data-act="install-dir">' + icon('folder') + '<span>' + t('install.change') + '</span></button>' +
      '<div class="btns">' +
        '<button class="btn ghost" data-act="modal-close">' + t('common.cancel') + '</button>' +
        '<button class="btn primary" data-act="install-go">' + icon('download') + '<span>' + t('install.go') + '</span></button>' +
      '</div>' +
    '</div></div>');
}

/* ---------- news and update notes ---------- */

function bgStyle(image) { return ' style="background-image:' + esc(cssUrl(image)) + '"'; }

function renderNews() {
  var news = list(feed().news), open = null;
  if (S.newsOpen != null) {
    open = news.filter(function (n) { return n.id === S.newsOpen; })[0] || null;
  }
  var html;
  if (open) {
    var body = open.body;
    var hasBody = Array.isArray(body) ? body.length > 0 : L(body) !== '';
    html = '<button class="btn ghost back" data-act="news-back">' + icon('left') + '<span>' + t('common.back') + '</span></button>' +
      '<article class="panel accent article">' +
      (nonEmpty(open.image) ? '<div class="img"' + bgStyle(open.image) + '></div>' : '') +
      '<div class="body">' +
        (nonEmpty(L(open.tag)) ? '<span class="tag">' + esc(L(open.tag)) + '</span>' : '') +
        '<h2>' + esc(L(open.title)) + '</h2>' +
        '<div class="date">' + fmtDate(open.date) + '</div>' +
        '<div class="text">' + paragraphs(hasBody ? body : open.summary) + '</div>' +
        (nonEmpty(open.link) ? '<button class="btn" data-url="' + esc(open.link) + '">' + icon('external') + '<span>' + t('common.openSite') + '</span></button>' : '') +
      '</div></article>';
  } else {
    html = '<h1 class="page-title">' + t('news.title') + '</h1>';
    if (!news.length) html += '<div class="empty">' + t('news.empty') + '</div>';
    else {
      html += '<div class="news-grid">' + news.map(function (n) {
        var img = nonEmpty(n.image);
        return '<button class="panel news-card" data-news="' + esc(n.id) + '">' +
          '<div class="img' + (img ? ' custom"' + bgStyle(n.image) : '"') + '></div>' +
          '<div class="body">' +
            (nonEmpty(L(n.tag)) ? '<span class="tag">' + esc(L(n.tag)) + '</span>' : '') +
            '<h3>' + esc(L(n.title)) + '</h3>' +
            '<div class="date">' + fmtDate(n.date) + '</div>' +
            '<p>' + rich(n.summary) + '</p>' +
          '</div></button>';
      }).join('') + '</div>';
    }
  }
  $('page').innerHTML = html;
}

function renderUpdates() {
  var notes = list(feed().updates), page = $('page');
  if (!notes.length) {
    page.innerHTML = '<h1 class="page-title">' + t('updates.title') + '</h1><div class="empty">' + t('updates.empty') + '</div>';
    return;
  }
  var sel = notes.filter(function (n) { return n.id === S.updSel; })[0] || notes[0];
  S.updSel = sel.id === undefined ? null : sel.id;
  var pages = Math.ceil(notes.length / UPD_PER_PAGE);
  S.updPage = Math.max(0, Math.min(pages - 1, Math.floor(Number(S.updPage) || 0)));
  var shown = notes.slice(S.updPage * UPD_PER_PAGE, (S.updPage + 1) * UPD_PER_PAGE);

  var client = Array.isArray(sel.client) ? sel.client : [];
  var server = Array.isArray(sel.server) ? sel.server : [];
  var tab = S.updTab === 'server' ? 'server' : 'client';
  if (tab === 'client' && !client.length && server.length) tab = 'server';
  else if (tab === 'server' && !server.length && client.length) tab = 'client';
  var items = tab === 'client' ? client : server;

  var left = '<div class="upd-list">' + shown.map(function (n) {
    return '<button class="panel upd-item' + (n === sel ? ' active accent' : '') + '" data-upd="' + esc(n.id) + '">' +
      '<b>' + esc(L(n.title)) + '</b><div class="date">' + fmtDate(n.date) + '</div></button>';
  }).join('') + '</div>';
  if (pages > 1) {
    left += '<div class="pager">' +
      '<button data-act="upd-prev"' + (S.updPage === 0 ? ' disabled' : '') + '>' + icon('left') + '</button>' +
      '<span>' + (S.updPage + 1) + ' / ' + pages + '</span>' +
      '<button data-act="upd-next"' + (S.updPage === pages - 1 ? ' disabled' : '') + '>' + icon('right') + '</button></div>';
  }

  var tabBtn = function (id, n) {
    return '<button class="' + (tab === id ? 'active' : '') + '" data-tab="' + id + '">' + t('updates.' + id) + '<em>' + n + '</em></button>';
  };
  var right = '<div class="panel accent upd-detail"><div class="upd-head"><div>' +
      '<div class="kicker plain">' + t('updates.kicker') + '</div>' +
      '<h2>' + esc(L(sel.title)) + '</h2><div class="date">' + fmtDate(sel.date) + '</div></div>' +
      '<div class="tabs">' + tabBtn('client', client.length) + tabBtn('server', server.length) + '</div></div>' +
    (nonEmpty(L(sel.summary)) ? '<p class="summary">' + rich(sel.summary) + '</p>' : '') +
    (items.length ? '<ul class="notes">' + items.map(function (it) { return '<li>' + rich(it) + '</li>'; }).join('') + '</ul>'
      : '<div class="empty">' + t('updates.empty') + '</div>') +
    (nonEmpty(sel.link) ? '<button class="btn" data-url="' + esc(sel.link) + '">' + icon('external') + '<span>' + t('common.openSite') + '</span></button>' : '') +
    '</div>';

  page.innerHTML = '<h1 class="page-title">' + t('updates.title') + '</h1><div class="updates"><div class="upd-col">' + left + '</div>' + right + '</div>';
}

/* ---------- calendar ---------- */

function sameDay(a, b) {
  return !!a && !!b && a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function isRecurring(e) { return e.daily === true || Array.isArray(e.weekly); }

function occurs(e, day) {
  var rec = isRecurring(e);
  var from = e.from != null ? e.from : rec ? null : e.start;
  var until = e.until != null ? e.until : rec ? null : e.end != null ? e.end : e.start;
  from = parseDate(from);
  until = parseDate(until);
  if (from && day < from) return false;
  if (until && day > until) return false;
  if (e.daily === true) return true;
  if (Array.isArray(e.weekly)) {
    var wd = day.getDay();
    return e.weekly.some(function (x) { return x === wd; });
  }
  return !!from;
}

function evMarked(e, day) {
  if (e.serverSave == null || e.serverSave === false || isRecurring(e)) return false;
  var s = parseDate(e.start);
  var en = e.end != null ? parseDate(e.end) : s;
  return (e.serverSave !== 'end' && sameDay(day, s)) || (e.serverSave !== 'start' && sameDay(day, en));
}

// Feed colours end up in a style attribute: anything that could add a
// declaration or pull in a resource falls back to the default.
function evColor(e) {
  var c = e.color;
  if (!nonEmpty(c)) return EV_COLORS.gold;
  if (has(EV_COLORS, c)) return EV_COLORS[c];
  if (/[;{}<>"'\\]|url\s*\(|image|expression|@/i.test(c)) return EV_COLORS.gold;
  return c;
}

function weekdayNames(style) {
  var names = [];
  for (var i = 0; i < 7; i++) {
    // 4 January 2015 was a Sunday.
    names.push(clean(new Date(2015, 0, 4 + i).toLocaleDateString(locale(), { weekday: style === 'long' ? 'long' : 'short' })));
  }
  return names;
}

function whenText(e) {
  var w;
  if (e.daily === true) w = t('cal.daily');
  else if (Array.isArray(e.weekly)) {
    var names = weekdayNames(e.weekly.length > 2 ? 'short' : 'long');
    w = t('cal.weekly') + ' · ' + e.weekly.filter(function (x) { return typeof x === 'number' && names[x]; })
      .map(function (x) { return names[x]; }).join(', ');
  } else {
    var s = parseDate(e.start), en = parseDate(e.end);
    w = !en || sameDay(s, en) ? fmtDay(s) : fmtDay(s) + ' - ' + fmtDay(en);
  }
  if (e.time != null && e.time !== '') w += ' · ' + esc(e.time);
  return w;
}

function renderCalendar() {
  var now = new Date(), today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  if (!(S.calMonth instanceof Date)) S.calMonth = new Date(today.getFullYear(), today.getMonth(), 1);
  var first = new Date(S.calMonth.getFullYear(), S.calMonth.getMonth(), 1);
  var last = new Date(first.getFullYear(), first.getMonth() + 1, 0);
  var start = new Date(first.getFullYear(), first.getMonth(), 1 - first.getDay());
  var events = list(feed().events);

  var wds = weekdayNames('short');
  var grid = wds.map(function (n, i) {
    return '<div class="cal-wd' + (i === 0 || i === 6 ? ' we' : '') + '">' + esc(n) + '</div>';
  }).join('');
  for (var i = 0; i < 42; i++) {
    var day = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
    var cls = 'panel cal-day' + (day.getMonth() !== first.getMonth() ? ' other' : '') +
      (sameDay(day, today) ? ' today' : '') + (day.getDay() === 0 || day.getDay() === 6 ? ' we' : '');
    var evs = events.filter(function (e) { return e.daily !== true && !e.hideInGrid && occurs(e, day); });
    var lines = evs.slice(0, 3).map(function (e) {
      var title = L(e.title), tip = title + (e.time != null && e.time !== '' ? ' · ' + e.time : '');
      return '<div class="ev" style="--c:' + esc(evColor(e)) + '" title="' + esc(tip) + '"><i></i><span>' +
        (evMarked(e, day) ? '*' : '') + esc(title) + '</span></div>';
    }).join('');
    if (evs.length > 3) lines += '<div class="ev weak">+' + (evs.length - 3) + '</div>';
    grid += '<div class="' + cls + '"><div class="n">' + day.getDate() + '</div>' + lines + '</div>';
  }

  var monthEvents = events.map(function (e, idx) { return { e: e, idx: idx }; }).filter(function (x) {
    for (var d = 1; d <= last.getDate(); d++) {
      if (occurs(x.e, new Date(first.getFullYear(), first.getMonth(), d))) return true;
    }
    return false;
  }).sort(function (a, b) {
    var ra = isRecurring(a.e) ? 1 : 0, rb = isRecurring(b.e) ? 1 : 0;
    if (ra !== rb) return ra - rb;
    var sa = typeof a.e.start === 'string' ? a.e.start : '', sb = typeof b.e.start === 'string' ? b.e.start : '';
    if (sa !== sb) return sa < sb ? -1 : 1;
    return a.idx - b.idx;
  }).map(function (x) { return x.e; });

  var side = monthEvents.length ? monthEvents.map(function (e) {
    return '<div class="cal-ev" style="--c:' + esc(evColor(e)) + '"><i></i><div>' +
      '<b>' + esc(L(e.title)) + '</b><small>' + whenText(e) + '</small>' +
      (nonEmpty(L(e.description)) ? '<p>' + rich(e.description) + '</p>' : '') + '</div></div>';
  }).join('') : '<div class="empty">' + t('cal.none') + '</div>';

  var anySave = events.some(function (e) { return e.serverSave != null && e.serverSave !== false; });
  var label = clean(first.toLocaleDateString(locale(), { month: 'long', year: 'numeric' }));

  $('page').innerHTML =
    '<div class="cal-head"><h1 class="page-title">' + t('cal.title') + '</h1><div class="cal-nav">' +
      '<button class="navb" data-act="cal-prev">' + icon('left') + '</button>' +
      '<div class="month">' + esc(label) + '</div>' +
      '<button class="navb" data-act="cal-next">' + icon('right') + '</button>' +
      '<button class="btn small" data-act="cal-today">' + t('cal.today') + '</button>' +
    '</div></div>' +
    '<div class="cal"><div class="cal-main"><div class="cal-grid">' + grid + '</div>' +
      (anySave ? '<div class="footnote">' + t('cal.footnote') + '</div>' : '') + '</div>' +
      '<div class="panel accent cal-side"><h3>' + t('cal.monthEvents') + '</h3>' + side + '</div></div>';
}

function shiftMonth(n) {
  var m = S.calMonth instanceof Date ? S.calMonth : new Date();
  S.calMonth = new Date(m.getFullYear(), m.getMonth() + n, 1);
  renderCalendar();
}

/* ---------- settings ---------- */

function saveSetting(patch) {
  return vdm.settings.set(patch).then(function (saved) {
    setSettings(saved);
    if (has(patch, 'language')) renderChrome();
    renderPage();
  }, function () {});
}

function switchCtl(key) {
  return '<button class="switch' + (S.settings[key] === true ? ' on' : '') + '" data-toggle="' + key + '"></button>';
}

function selectCtl(key, options, isSel) {
  return '<select data-set="' + key + '">' + options.map(function (o) {
    return '<option value="' + esc(o[0]) + '"' + (isSel(o[0]) ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
  }).join('') + '</select>';
}

function selfLine() {
  var s = S.self || {};
  switch (s.status) {
    case 'latest': return t('self.latest');
    case 'checking': return t('self.checking');
    case 'ready': return t('self.ready', { v: esc(s.next == null ? '' : s.next) });
    case 'downloading': return t('top.downloadingLauncher', { p: percentOf(s.percent) });
    case 'error': return t('self.error');
    default: return '';
  }
}

function renderSettings() {
  var st = S.settings || {}, g = S.game || {};
  var busy = ['checking', 'verifying', 'updating'].indexOf(g.status) >= 0;
  var dis = function (d) { return d ? ' disabled' : ''; };
  var row = function (label, control, extra) {
    return '<div class="row' + (extra ? ' ' + extra : '') + '"><div class="lbl">' + label + '</div>' + control + '</div>';
  };

  var gamePanel = '<div class="panel accent"><h3>' + t('set.game') + '</h3>' +
    '<div class="row stack"><div class="lbl">' + t('set.folder') + '</div>' +
      '<div class="path">' + esc(st.installDir) + '</div>' +
      '<div class="btns">' +
        '<button class="btn small" data-act="dir-change"' + dis(busy) + '>' + icon('folder') + '<span>' + t('set.change') + '</span></button>' +
        '<button class="btn small" data-act="dir-reset"' + dis(busy) + '>' + t('set.default') + '</button>' +
        '<button class="btn small" data-act="dir-open">' + icon('external') + '<span>' + t('set.open') + '</span></button>' +
      '</div></div>' +
    row(t('set.version'), '<div class="val">' + (nonEmpty(g.localVersion) ? esc(g.localVersion) : t('set.notInstalled')) + '</div>') +
    row(t('set.repair') + '<small>' + t('set.repairHint') + '</small>',
      '<button class="btn small" data-act="repair"' + dis(busy || S.running) + '>' + icon('wrench') + '<span>' + t('set.repair').split(' ')[0] + '</span></button>') +
    row(t('set.autoUpdate'), switchCtl('autoUpdate')) +
    row(t('set.concurrency'), selectCtl('concurrency', [1, 2, 3, 4, 6, 8].map(function (n) { return [String(n), String(n)]; }),
      function (v) { return Number(v) === Number(st.concurrency); })) +
    '</div>';

  var ready = (S.self || {}).status === 'ready';
  var launcherPanel = '<div class="panel accent gold"><h3>' + t('set.launcher') + '</h3>' +
    row(t('set.onPlay'), selectCtl('onPlay', ['minimize', 'tray', 'keep', 'close'].map(function (k) { return [k, t('set.onPlay.' + k)]; }),
      function (v) { return v === st.onPlay; })) +
    row(t('set.closeToTray'), switchCtl('closeToTray')) +
    row(t('set.startWithWindows'), switchCtl('startWithWindows')) +
    row(t('set.language'), selectCtl('language', LANG_NAMES, function (v) { return v === lang(); })) +
    row(t('set.launcherVersion') + ' <b>' + esc(S.version) + '</b><small>' + selfLine() + '</small>',
      ready ? '<button class="btn small primary" data-act="self-install">' + icon('download') + '<span>' + t('top.updateLauncher') + '</span></button>'
        : '<button class="btn small" data-act="self-check">' + icon('refresh') + '<span>' + t('set.checkLauncher') + '</span></button>') +
    '</div>';

  $('page').innerHTML = '<h1 class="page-title">' + t('set.title') + '</h1><div class="settings">' + gamePanel + launcherPanel + '</div>';
}

function afterDirReply(r) {
  if (r && r.ok === true && r.settings) setSettings(r.settings);
  renderPage();
}

/* ---------- events of the document ---------- */

var ACTIONS = {
  'play': onPlayClick,
  'pause': function () { vdm.game.pause(); },
  'watch-cast': function () { quickStart('--vdm-viewer'); },
  'watch-clips': function () { quickStart('--vdm-clips=1'); },
  'install-dir': function () {
    vdm.settings.chooseDir().then(function (r) {
      if (r && r.ok === true && r.settings) { setSettings(r.settings); closeModal(); }
    }, function () {});
  },
  'install-go': function () { closeModal(); vdm.game.update(); },
  'modal-close': closeModal,
  'news-back': function () { S.newsOpen = null; renderNews(); },
  'upd-prev': function () { S.updPage = S.updPage - 1; renderUpdates(); },
  'upd-next': function () { S.updPage = S.updPage + 1; renderUpdates(); },
  'cal-prev': function () { shiftMonth(-1); },
  'cal-next': function () { shiftMonth(1); },
  'cal-today': function () { S.calMonth = null; renderCalendar(); },
  'dir-change': function () { vdm.settings.chooseDir().then(afterDirReply, function () { renderPage(); }); },
  'dir-reset': function () { vdm.settings.resetDir().then(afterDirReply, function () { renderPage(); }); },
  'dir-open': function () { vdm.game.openDir(); },
  'repair': function () { vdm.game.repair(); go('home'); },
  'self-check': function () { vdm.self.check(); },
  'self-install': function () { vdm.self.install(); }
};

var ROUTED = ['data-page', 'data-url', 'data-news', 'data-act', 'data-slide', 'data-banner', 'data-upd', 'data-tab', 'data-toggle', 'data-lang'];
var ROUTED_SEL = ROUTED.map(function (a) { return '[' + a + ']'; }).join(',');

function elementOf(target) {
  return target instanceof Element ? target : target && target.parentElement;
}

function onDocumentClick(e) {
  var target = elementOf(e.target);
  if (!target) return;
  if (!target.closest('.lang')) $('langMenu').classList.add('hidden');
  var el = target.closest(ROUTED_SEL);
  if (!el || el.disabled) return;
  var a = function (n) { return el.getAttribute(n); };

  if (el.hasAttribute('data-url')) vdm.open(a('data-url'));
  else if (el.hasAttribute('data-lang')) { $('langMenu').classList.add('hidden'); saveSetting({ language: a('data-lang') }); }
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

function onContextMenu(e) {
  var target = elementOf(e.target);
  if (target && target.closest('input, textarea, .path, .text, .notes')) return;
  e.preventDefault();
}

/* ---------- boot ---------- */

function subscribe() {
  vdm.game.onState(function (rec) {
    var prev = S.game && S.game.status;
    S.game = rec && typeof rec === 'object' ? rec : { status: 'idle' };
    if (S.game.justUpdated === true && S.game.status === 'ready' && prev === 'updating') toast('ok', t('play.justUpdated'));
    renderPlay();
    if (S.page === 'settings' && S.game.status !== prev) renderSettings();
  });
  vdm.game.onRunning(function (flag) {
    S.running = flag === true;
    renderPlay();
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
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') closeModal(); });
  $('langBtn').addEventListener('click', function () { $('langMenu').classList.toggle('hidden'); });
  $('btnMin').addEventListener('click', function () { vdm.win.minimize().catch(function () {}); });
  $('btnClose').addEventListener('click', function () { vdm.win.close().catch(function () {}); });

  return vdm.init().catch(function () { return null; }).then(function (r) {
    r = r && typeof r === 'object' ? r : {};
    setSettings(r.settings);
    S.version = r.version == null ? '' : String(r.version);
    S.game = r.game && typeof r.game === 'object' ? r.game : { status: 'idle' };
    S.self = r.self && typeof r.self === 'object' ? r.self : { status: 'idle' };
    S.running = r.running === true;
    renderChrome();
    renderPage();
    subscribe();
    return vdm.content();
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
