/* The home view: the banner carousel, the servers panel, the play block and
   the first-install dialog. */
'use strict';

var SLIDE_MS = 8000;

var carouselTimer = null;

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
  var v = image ? 'url("' + String(image).replace(/"/g, '%22') + '")' : 'var(--art)';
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
      return '<button data-slide="' + i + '"' + cls + ' aria-label="' + t('home.slide', { n: i + 1, total: count }) + '"' +
        (i === idx ? ' aria-current="true"' : '') + '><i></i></button>';
    }).join('') + '</div>';
  }
  keepFocus(function () { hero.innerHTML = html; });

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
  if (!worlds.length && !S.status) {
    rows = '<div class="server-row wait"><span class="spinner"></span><span></span><span></span></div>';
  } else if (!worlds.length) {
    // The reply came and lists nothing: a spinner would wait for ever.
    rows = '<div class="server-row wait"><span class="none">' + t('home.noWorlds') + '</span></div>';
  } else {
    rows = '<div class="server-list" role="list" tabindex="0" aria-label="' + t('home.servers') + '">' + worlds.map(function (w) {
      var on = w.online === true, meta;
      if (on) meta = w.players != null ? t('home.playersOnline', { n: esc(num(w.players)) }) : 'Online';
      else meta = t('home.offline');
      if (on && w.ping != null) meta += '<em>' + esc(w.ping) + ' ' + t('home.ms') + '</em>';
      return '<div class="server-row" role="listitem"><span class="dot ' + (on ? 'on' : 'off') + '"></span>' +
        '<span class="name"><b>' + esc(w.name) + '</b>' + (w.tag != null && w.tag !== '' ? '<small>' + esc(w.tag) + '</small>' : '') + '</span>' +
        '<span class="meta">' + meta + '</span></div>';
    }).join('') + '</div>';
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

// Failures the player mends by giving the game another folder.
var FOLDER_CODES = ['folder-foreign', 'folder-writable', 'read-only', 'folder-missing', 'bad-folder-name', 'disk-space'];

function knownCode(code) { return typeof code === 'string' && code !== 'generic' && has(I18N.pt, 'err.' + code); }

// The play block's error line (markup) and, for a code the page words
// itself, the core's own text (Portuguese) as a detail line beneath.
function errorText(err) {
  err = err || {};
  var msg = err.message == null ? '' : String(err.message).trim();
  if (knownCode(err.code)) return { text: t('err.' + err.code), detail: msg };
  // Without a message the generic line ends at its own words, not at a colon.
  if (msg === '') return { text: t('err.generic', { msg: '' }).replace(/[\s:]+$/, ''), detail: '' };
  return { text: t('err.generic', { msg: esc(msg) }), detail: '' };
}

// A folder failure names the folder, whatever the system's text says.
function folderDetail(msg) {
  var dir = S.settings && nonEmpty(S.settings.installDir) ? S.settings.installDir : '';
  if (!dir || msg.indexOf(dir) >= 0) return msg;
  return msg ? dir + ' — ' + msg : dir;
}

function renderPlay() {
  var el = $('playBlock');
  if (!el) return;
  var g = S.game || {}, st = g.status, key = S.running ? 'running' : st;
  var p = g.progress && typeof g.progress === 'object' ? g.progress : {};
  var pct = pctOf(p), size = fmtBytes(g.download && g.download.bytes);
  var ic = '', text = '', cls = '', status = '', statusCls = '', meta = null, bar = false, act = 'play', more = '';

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
      var e = errorText(g.error), folder = FOLDER_CODES.indexOf((g.error || {}).code) >= 0;
      ic = icon('refresh'); text = t('play.retry'); status = icon('alert') + '<span>' + e.text + '</span>'; statusCls = 'error';
      var detail = folder ? folderDetail(e.detail) : e.detail;
      if (detail) more += '<div class="play-detail">' + esc(detail) + '</div>';
      // Trying the same folder again fails the same way: the way forward is
      // another folder, with a retry beside it for a folder the player mends.
      if (folder) {
        ic = icon('folder'); text = t('play.chooseFolder'); act = 'choose-dir';
        more += '<div class="play-meta"><button class="btn small" data-act="retry">' + icon('refresh') + '<span>' + t('play.retry') + '</span></button></div>';
      }
      break;
    default:
      ic = '<span class="spinner"></span>'; text = t('play.checking'); cls = 'busy'; status = t('play.checkingDetail');
  }

  var classes = 'play-btn' + (cls ? ' ' + cls : '') + (text.length > 10 ? ' long' : '');
  // A button a click does nothing on has no glow and no hand pointer.
  var button = '<div class="play-wrap' + (playActs(g.status) ? '' : ' inert') + '"><button class="' + classes + '" data-act="' + act + '"><span class="inner">' +
    (cls === 'progressing' ? '<span class="fill" style="width:' + pct + '%"></span>' : '') +
    '<span class="label">' + ic + '<span>' + text + '</span></span></span></button></div>';
  if (meta) {
    more += '<div class="play-meta">' + (meta.length ? '<span>' + meta.join(' · ') + '</span>' : '') +
      '<button class="btn small" data-act="pause">' + icon('pause') + '<span>' + t('play.pause') + '</span></button></div>';
  }
  if (bar) more += '<div class="bar"><i style="width:' + pct + '%"></i></div>';
  var live = key === 'error' ? 'error:' + (g.error || {}).code : key;
  keepFocus(function () { drawPlay(el, live, button, status, statusCls, more); });
}

// The status line is one lasting live region: assistive tech reads it out
// when the state changes, not at every progress record of the same state.
function drawPlay(el, key, button, status, statusCls, more) {
  var line = el.querySelector('.play-status');
  if (!line) {
    el.innerHTML = '<div class="play-slot"></div><div class="play-info"><div class="play-status" role="status"></div><div class="play-more"></div></div>';
    line = el.querySelector('.play-status');
  }
  el.querySelector('.play-slot').innerHTML = button;
  line.setAttribute('aria-live', el.getAttribute('data-key') === key ? 'off' : 'polite');
  el.setAttribute('data-key', key);
  line.className = 'play-status' + (statusCls ? ' ' + statusCls : '');
  if (line.innerHTML !== status) line.innerHTML = status;
  el.querySelector('.play-more').innerHTML = more;
}

// The one notice of a refused start, with what the core said as its detail.
function launchFailed(reply) {
  var why = refusalText(reply);
  toast('error', t('toast.launchFailed'), why.known ? why.text : why.detail);
}

function startClient(args) {
  return vdm.game.play(args).then(function (r) {
    if (r && r.ok === false) launchFailed(r);
  }, function (e) { launchFailed({ error: e && e.message }); });
}

// Whether a click on the play button does something (onPlayClick's order).
function playActs(st) {
  if (st === 'ready') return true;
  if (S.running) return false;
  return ['needs-install', 'needs-update', 'paused', 'error', 'idle'].indexOf(st) >= 0;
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
    '<h3 class="modal-title">' + t('install.title') + '</h3>' +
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
