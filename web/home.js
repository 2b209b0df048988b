/* The home view: the banner carousel, the servers panel, the play block and
   the first-install dialog. */
var Home = (function () {
  'use strict';

  var html = Util.html, $ = Util.$, t = I18n.t;

  var SLIDE_MS = 8000;

  var carouselTimer = null;

  function banners() {
    var c = State.feed(), b = Util.list(c.banners).slice();
    if (b.length) return b;
    var u = Util.list(c.updates);
    if (u.length) {
      return [{ kicker: t('updates.kicker'), title: I18n.L(u[0].title), text: I18n.L(u[0].summary), page: 'updates', id: u[0].id }];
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

  // The card of the feed's latest update or news item; `target` is the
  // attributes that say where a click leads.
  function infoCard(cls, target, kicker, item) {
    return html`<button class="${cls}" ${target}><div class="kicker">${kicker}</div><hr>${[
      html`<div class="t"><span>${I18n.L(item.title)}</span>${Icons.icon('right')}</div>`,
      html`<div class="d">${I18n.fmtDate(item.date)}</div></button>`
    ]}`;
  }

  function render() {
    var c = State.feed(), ups = Util.list(c.updates), news = Util.list(c.news), cards = [];
    if (ups.length) {
      cards.push(infoCard('panel accent info-card', html`data-page="updates" data-id="${ups[0].id}"`, t('home.updates'), ups[0]));
    }
    if (news.length) {
      cards.push(infoCard('panel accent gold info-card', html`data-news="${news[0].id}"`, t('home.news'), news[0]));
    }
    Util.setHtml($('page'), html`<div class="home">${[
      html`<div class="home-top"><div id="hero" class="hero"></div>${serversPanel()}</div>`,
      html`<div class="home-bottom"><div id="playBlock" class="play-block"></div><div class="cards">${cards}</div></div>`
    ]}</div>`);
    State.slide = Math.max(0, Math.min(State.slide, banners().length - 1));
    renderSlide();
    renderPlay();
  }

  function renderSlide() {
    var slides = banners(), count = slides.length;
    if (State.slide >= count || State.slide < 0) State.slide = 0;
    var b = slides[State.slide], idx = State.slide;
    setHero(Util.nonEmpty(b.image) ? b.image : null);
    var hero = $('hero');
    stopCarousel();
    if (!hero) return;

    var slide = html`<div class="hero-slide">${[
      Util.nonEmpty(I18n.L(b.kicker)) ? html`<div class="kicker">${I18n.L(b.kicker)}</div>` : '',
      html`<h1>${I18n.L(b.title)}</h1>`,
      Util.nonEmpty(I18n.L(b.text)) ? html`<p>${Util.rich(b.text)}</p>` : '',
      Util.nonEmpty(b.url) || Util.nonEmpty(b.page) || Util.nonEmpty(b.news)
        ? html`<button class="btn" data-banner="${idx}"><span>${I18n.L(b.button) || t('home.readMore')}</span>${Icons.icon('right')}</button>` : ''
    ]}</div>`;
    var dots = count > 1 ? html`<div class="dots" style="--dur:${SLIDE_MS}ms">${slides.map(function (_, i) {
      var cls = i === idx ? html` class="active"` : i < idx ? html` class="done"` : '';
      return html`<button data-slide="${i}"${cls} aria-label="${t('home.slide', { n: i + 1, total: count })}"${
        i === idx ? html` aria-current="true"` : ''}><i></i></button>`;
    })}</div>` : '';
    Util.keepFocus(function () { Util.setHtml(hero, html`${slide}${dots}`); });

    if (count > 1) {
      carouselTimer = setTimeout(function () {
        carouselTimer = null;
        State.slide = (State.slide + 1) % count;
        renderSlide();
      }, SLIDE_MS);
    }
  }

  function bannerAct(idx) {
    var b = banners()[idx];
    if (!b) return;
    if (Util.nonEmpty(b.url)) { vdm.open(b.url); return; }
    if (Util.nonEmpty(b.news)) { State.newsOpen = b.news; State.page = 'news'; Chrome.go('news'); return; }
    if (Util.nonEmpty(b.page)) {
      if (b.id != null) State.updSel = b.id;
      Chrome.go(b.page);
    }
  }

  function serverRow(w) {
    var on = w.online === true, meta;
    if (on) meta = w.players != null ? t('home.playersOnline', { n: I18n.num(w.players) }) : 'Online';
    else meta = t('home.offline');
    var ping = on && w.ping != null ? html`<em>${w.ping} ${t('home.ms')}</em>` : '';
    return html`<div class="server-row" role="listitem"><span class="dot ${on ? 'on' : 'off'}"></span>${[
      html`<span class="name"><b>${w.name}</b>${w.tag != null && w.tag !== '' ? html` <small>${w.tag}</small>` : ''}</span>`,
      html`<span class="meta">${meta}${ping}</span></div>`
    ]}`;
  }

  function serversPanel() {
    var worlds = Chrome.statusWorlds(), rows;
    if (!worlds.length && !State.status) {
      rows = html`<div class="server-row wait"><span class="spinner"></span><span></span><span></span></div>`;
    } else if (!worlds.length) {
      // The reply came and lists nothing: a spinner would wait for ever.
      rows = html`<div class="server-row wait"><span class="none">${t('home.noWorlds')}</span></div>`;
    } else {
      rows = html`<div class="server-list" role="list" tabindex="0" aria-label="${t('home.servers')}">${worlds.map(serverRow)}</div>`;
    }
    return html`<div id="servers" class="panel accent servers"><div class="kicker plain">${t('home.servers')}</div>${rows}<div class="quick-links">${[
      html`<button class="btn" data-act="watch-cast">${Icons.icon('eye')}<span>${t('home.watchCast')}</span></button>`,
      html`<button class="btn" data-act="watch-clips">${Icons.icon('play')}<span>${t('home.clips')}</span></button>`
    ]}</div></div>`;
  }

  function pctOf(p) {
    if (!p || typeof p.total !== 'number' || p.total === 0) return 0;
    var v = Math.floor((Number(p.done) || 0) / p.total * 100);
    return Math.max(0, Math.min(100, isFinite(v) ? v : 0));
  }

  // Failures the player mends by giving the game another folder.
  var FOLDER_CODES = ['folder-foreign', 'folder-writable', 'read-only', 'folder-missing', 'bad-folder-name', 'disk-space'];

  function knownCode(code) { return typeof code === 'string' && code !== 'generic' && Util.has(I18n.TEXTS.pt, 'err.' + code); }

  // The play block's error line and its detail line beneath.
  function errorText(err) {
    err = err || {};
    var msg = err.message == null ? '' : String(err.message).trim();
    if (knownCode(err.code)) return { text: t('err.' + err.code), detail: detailOf(err.code, msg, installDir()) };
    // Without a message the generic line ends at its own words, not at a colon.
    if (msg === '') return { text: t('err.generic', { msg: '' }).replace(/[\s:]+$/, ''), detail: '' };
    return { text: t('err.generic', { msg: msg }), detail: '' };
  }

  function installDir() {
    return State.settings && Util.nonEmpty(State.settings.installDir) ? State.settings.installDir : '';
  }

  // The first absolute path in a text of the core ("<reason>: <path>",
  // "<path>: <system's reason>").
  function pathIn(msg) {
    var m = /(?:^|\s)((?:[A-Za-z]:\\|\/)[^:]*)/.exec(msg);
    return m ? m[1].trim() : '';
  }

  // What the core's text adds to the page's own words for a code, in the
  // page's language: the folder it names (else `folder`), and for a full
  // disk the sizes. Its words themselves are Portuguese or the system's, and
  // the page has said the same already.
  function detailOf(code, msg, folder) {
    var where = FOLDER_CODES.indexOf(code) >= 0 || code === 'io' ? pathIn(msg) || folder || '' : '';
    if (code !== 'disk-space') return where;
    var room = /\((\d+) < (\d+)( \S+)?\)/.exec(msg), sizes = '';
    if (room && room[3]) sizes = t('detail.files', { free: I18n.num(Number(room[1])), need: I18n.num(Number(room[2])) });
    else if (room) sizes = t('detail.space', { free: I18n.fmtBytes(Number(room[1])), need: I18n.fmtBytes(Number(room[2])) });
    return [where, sizes].filter(Util.nonEmpty).join(' — ');
  }

  function renderPlay() {
    var el = $('playBlock');
    if (!el) return;
    var g = State.game || {}, st = g.status, key = State.running ? 'running' : st;
    var p = g.progress && typeof g.progress === 'object' ? g.progress : {};
    var pct = pctOf(p), size = I18n.fmtBytes(g.download && g.download.bytes);
    var ic = '', text = '', cls = '', status = '', statusCls = '', meta = null, bar = false, act = 'play', more = [];

    switch (key) {
      case 'running':
        if (st === 'ready') { ic = Icons.icon('play'); text = t('play.another'); status = t('play.runningMc'); statusCls = 'ok'; }
        else { text = t('play.running'); cls = 'running'; status = t('play.runningDetail'); }
        break;
      case 'ready':
        ic = Icons.icon('play'); text = t('play.play');
        if (g.offline === true) status = t('play.readyOffline');
        else { status = t('play.ready', { v: g.localVersion == null ? '' : g.localVersion }); statusCls = 'ok'; }
        break;
      case 'needs-install':
        ic = Icons.icon('download'); text = t('play.install'); status = t('play.needInstall', { size: size });
        break;
      case 'needs-update':
        ic = Icons.icon('download'); text = t('play.update'); status = t('play.needUpdate', { size: size });
        break;
      case 'updating':
        text = pct + '%'; cls = 'progressing';
        status = t('play.updating') + ' · ' + t('play.progress', { done: I18n.fmtBytes(p.done), total: I18n.fmtBytes(p.total) });
        meta = [];
        if (typeof p.speed === 'number' && p.speed !== 0) meta.push(t('play.speed', { speed: I18n.fmtBytes(p.speed) }));
        if (p.eta != null) meta.push(t('play.eta', { eta: I18n.fmtTime(p.eta) }));
        if (p.files) meta.push(t('play.files', { a: p.filesDone == null ? 0 : p.filesDone, b: p.files }));
        break;
      case 'paused':
        ic = Icons.icon('play'); text = t('play.resume'); cls = 'progressing'; status = t('play.pausedDetail', { p: pct });
        break;
      case 'verifying':
        ic = html`<span class="spinner"></span>`; text = pct + '%'; cls = 'busy';
        status = t('play.verifyingDetail', { done: I18n.fmtBytes(p.done), total: I18n.fmtBytes(p.total) });
        bar = true;
        break;
      case 'error':
        var e = errorText(g.error), folder = FOLDER_CODES.indexOf((g.error || {}).code) >= 0;
        ic = Icons.icon('refresh'); text = t('play.retry'); status = html`${Icons.icon('alert')}<span>${e.text}</span>`; statusCls = 'error';
        if (e.detail) more.push(html`<div class="play-detail">${e.detail}</div>`);
        // Trying the same folder again fails the same way: the way forward is
        // another folder, with a retry beside it for a folder the player mends.
        if (folder) {
          ic = Icons.icon('folder'); text = t('play.chooseFolder'); act = 'choose-dir';
          more.push(html`<div class="play-meta"><button class="btn small" data-act="retry">${Icons.icon('refresh')}<span>${t('play.retry')}</span></button></div>`);
        }
        break;
      default:
        ic = html`<span class="spinner"></span>`; text = t('play.checking'); cls = 'busy'; status = t('play.checkingDetail');
    }

    var classes = 'play-btn' + (cls ? ' ' + cls : '') + (text.length > 10 ? ' long' : '');
    // A button a click does nothing on has no glow and no hand pointer.
    var button = html`<div class="play-wrap${playActs(g.status) ? '' : ' inert'}"><button class="${classes}" data-act="${act}" aria-label="${text}"><span class="inner">${[
      cls === 'progressing' ? html`<span class="fill" style="width:${pct}%"></span>` : '',
      html`<span class="label">${ic}<span>${text}</span></span></span></button></div>`
    ]}`;
    if (meta) {
      more.push(html`<div class="play-meta">${meta.length ? html`<span>${meta.join(' · ')}</span>` : ''}${
        html`<button class="btn small" data-act="pause">${Icons.icon('pause')}<span>${t('play.pause')}</span></button></div>`}`);
    }
    if (bar) more.push(html`<div class="bar"><i style="width:${pct}%"></i></div>`);
    var live = key === 'error' ? 'error:' + (g.error || {}).code : key;
    // Whatever control of the block goes (Pause at a pause, Try again at the
    // check it starts), the play button takes its place.
    Util.keepFocus(function () { drawPlay(el, live, button, html`${status}`, statusCls, html`${more}`); }, '#playBlock .play-btn');
  }

  // WebKitGTK tells assistive tech of children added, not of text or names
  // changed in place. So at each change of state the button is a new element
  // (its name read afresh; the focus moves onto it) and the status line's text
  // comes as a new child of that lasting live region (Util.say). Within a
  // state, at each progress record, both change only where their markup
  // differs (Util.morph): the button under a pressed pointer stays the same
  // element, and nothing is announced.
  function drawPlay(el, key, button, status, statusCls, more) {
    var line = el.querySelector('.play-status');
    if (!line) {
      Util.setHtml(el, html`<div class="play-slot"></div><div class="play-info"><div class="play-status" role="status" aria-relevant="additions"></div><div class="play-more"></div></div>`);
      line = el.querySelector('.play-status');
    }
    var changed = el.getAttribute('data-key') !== key || !line.firstElementChild;
    (changed ? Util.setHtml : Util.morph)(el.querySelector('.play-slot'), button);
    line.setAttribute('aria-live', changed ? 'polite' : 'off');
    el.setAttribute('data-key', key);
    line.className = 'play-status' + (statusCls ? ' ' + statusCls : '');
    if (changed) Util.say(line, html`<p class="say">${status}</p>`);
    else Util.morph(line.firstElementChild, status);
    Util.morph(el.querySelector('.play-more'), more);
  }

  // The one notice of a refused start, with what the core said as its detail.
  function launchFailed(reply) {
    var why = Chrome.refusalText(reply);
    Chrome.toast('error', t('toast.launchFailed'), why.known ? why.text : why.detail);
  }

  function startClient(args) {
    return vdm.game.play(args).then(function (r) {
      if (r && r.ok === false) launchFailed(r);
    }, function (e) { launchFailed({ error: e && e.message }); });
  }

  // Whether a click on the play button does something (onPlayClick's order).
  function playActs(st) {
    if (st === 'ready') return true;
    if (State.running) return false;
    return ['needs-install', 'needs-update', 'paused', 'error', 'idle'].indexOf(st) >= 0;
  }

  function onPlayClick() {
    var st = (State.game || {}).status;
    if (st === 'ready') { startClient([]); return; }
    if (State.running) return;
    if (st === 'needs-install') showInstallDialog();
    else if (st === 'needs-update' || st === 'paused') vdm.game.update();
    else if (st === 'error' || st === 'idle') vdm.game.check();
  }

  function quickStart(arg) {
    var g = State.game || {};
    if (g.status !== 'ready') {
      var needGame = (g.status === 'needs-install' || g.status === 'error') && !g.localVersion;
      Chrome.toast('error', t(needGame ? 'home.needGame' : 'home.waitUpdate'));
      return;
    }
    startClient([arg]);
  }

  // The install dialog, on the folder of the settings. `free` is the free
  // room there when a folder choice has just told it; `focus` the action of
  // the button that takes the focus (else the first one).
  function showInstallDialog(free, focus) {
    var g = State.game || {};
    Chrome.openModal(html`<div class="panel accent dialog">${[
      html`<div class="kicker">Veldmoor</div><h3 class="modal-title">${t('install.title')}</h3><p>${t('install.text')}</p>`,
      html`<div class="path">${State.settings.installDir}</div>`,
      typeof free === 'number' ? html`<p class="free">${t('install.free', { size: I18n.fmtBytes(free) })}</p>` : '',
      html`<p class="size">${t('install.size', { size: I18n.fmtBytes(g.download && g.download.bytes) })}</p>`,
      html`<div class="actions"><button class="btn" data-act="install-dir">${Icons.icon('folder')}<span>${t('install.change')}</span></button>`,
      html`<div class="btns"><button class="btn ghost" data-act="modal-close">${t('common.cancel')}</button>`,
      html`<button class="btn primary" data-act="install-go">${Icons.icon('download')}<span>${t('install.go')}</span></button></div>`,
      html`</div></div>`
    ]}`, focus ? '[data-act="' + focus + '"]' : null);
  }

  // A folder chosen in the dialog: it stays open on the new folder and its
  // free room, ready to install there.
  function installDirChosen(reply) {
    showInstallDialog(reply && reply.free, 'install-go');
  }

  // The check that follows a folder choice holds the engine, which drops an
  // update asked for meanwhile: "Install now" then waits for its end.
  var installWanted = false;

  function installNow() {
    Chrome.closeModal();
    var st = (State.game || {}).status;
    if (st === 'checking' || st === 'idle') installWanted = true;
    else vdm.game.update();
  }

  // Each game record: a wanted install starts once the check has found what
  // to fetch; the open dialog's download size follows the check.
  function onGameState() {
    var g = State.game || {}, st = g.status;
    var size = document.querySelector('#modal .dialog .size');
    if (size) size.textContent = t('install.size', { size: I18n.fmtBytes(g.download && g.download.bytes) });
    if (!installWanted || st === 'checking' || st === 'idle') return;
    installWanted = false;
    if (st === 'needs-install' || st === 'needs-update') vdm.game.update();
  }

  return Object.freeze({
    render: render, renderSlide: renderSlide, renderPlay: renderPlay, serversPanel: serversPanel,
    setHero: setHero, stopCarousel: stopCarousel, bannerAct: bannerAct, knownCode: knownCode, detailOf: detailOf,
    onPlayClick: onPlayClick, quickStart: quickStart, showInstallDialog: showInstallDialog,
    installDirChosen: installDirChosen, installNow: installNow, onGameState: onGameState,
    // The pending slide change, null while the carousel stands still.
    get carouselTimer() { return carouselTimer; }
  });
})();
