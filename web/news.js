/* The news view (list and article) and the update notes view. */
var News = (function () {
  'use strict';

  var html = Util.html, $ = Util.$, t = I18n.t, L = I18n.L;

  var UPD_PER_PAGE = 6;

  // The article last opened: its card takes the focus back from Back.
  var lastOpened = null;

  function bgStyle(image) { return html` style="background-image:${Util.cssUrl(image)}"`; }

  function tag(item) { return Util.nonEmpty(L(item.tag)) ? html`<span class="tag">${L(item.tag)}</span>` : ''; }

  function siteButton(link) {
    return Util.nonEmpty(link) ? html`<button class="btn" data-url="${link}">${Icons.icon('external')}<span>${t('common.openSite')}</span></button>` : '';
  }

  function article(open) {
    var body = open.body;
    var hasBody = Array.isArray(body) ? body.length > 0 : L(body) !== '';
    return html`<button class="btn ghost back" data-act="news-back">${Icons.icon('left')}<span>${t('common.back')}</span></button>${[
      html`<article class="panel accent article">`,
      Util.nonEmpty(open.image) ? html`<div class="img"${bgStyle(open.image)}></div>` : '',
      html`<div class="body">${tag(open)}<h2>${L(open.title)}</h2><div class="date">${I18n.fmtDate(open.date)}</div>`,
      html`<div class="text">${Util.paragraphs(hasBody ? body : open.summary)}</div>${siteButton(open.link)}</div></article>`
    ]}`;
  }

  function newsCard(n) {
    var img = Util.nonEmpty(n.image);
    return html`<button class="panel news-card" data-news="${n.id}">${[
      img ? html`<div class="img custom"${bgStyle(n.image)}></div>` : html`<div class="img"></div>`,
      html`<div class="body">${tag(n)}<h3>${L(n.title)}</h3><div class="date">${I18n.fmtDate(n.date)}</div>`,
      html`<p>${Util.rich(n.summary)}</p></div></button>`
    ]}`;
  }

  function render() {
    var news = Util.list(State.feed().news), open = null;
    if (State.newsOpen != null) {
      open = news.filter(function (n) { return n.id === State.newsOpen; })[0] || null;
    }
    var view, successor;
    if (open) {
      view = article(open);
      lastOpened = open.id;
      successor = '#page [data-act="news-back"]';
    } else {
      if (lastOpened != null) successor = '#page [data-news=' + JSON.stringify(String(lastOpened)) + ']';
      view = html`<h1 class="page-title">${t('news.title')}</h1>${
        news.length ? html`<div class="news-grid">${news.map(newsCard)}</div>` : html`<div class="empty">${t('news.empty')}</div>`}`;
    }
    Util.keepFocus(function () { Util.setHtml($('page'), view); }, successor);
  }

  function renderUpdates() {
    var notes = Util.list(State.feed().updates), page = $('page');
    if (!notes.length) {
      Util.setHtml(page, html`<h1 class="page-title">${t('updates.title')}</h1><div class="empty">${t('updates.empty')}</div>`);
      return;
    }
    var sel = notes.filter(function (n) { return n.id === State.updSel; })[0] || notes[0];
    State.updSel = sel.id === undefined ? null : sel.id;
    var pages = Math.ceil(notes.length / UPD_PER_PAGE);
    State.updPage = Math.max(0, Math.min(pages - 1, Math.floor(Number(State.updPage) || 0)));
    var shown = notes.slice(State.updPage * UPD_PER_PAGE, (State.updPage + 1) * UPD_PER_PAGE);

    var client = Array.isArray(sel.client) ? sel.client : [];
    var server = Array.isArray(sel.server) ? sel.server : [];
    var tab = State.updTab === 'server' ? 'server' : 'client';
    if (tab === 'client' && !client.length && server.length) tab = 'server';
    else if (tab === 'server' && !server.length && client.length) tab = 'client';
    var items = tab === 'client' ? client : server;

    var left = html`<div class="upd-list">${shown.map(function (n) {
      return html`<button class="panel upd-item${n === sel ? ' active accent' : ''}" data-upd="${n.id}"><b>${L(n.title)}</b><div class="date">${I18n.fmtDate(n.date)}</div></button>`;
    })}</div>`;
    var pager = pages > 1 ? html`<div class="pager">${[
      html`<button data-act="upd-prev" aria-label="${t('updates.prevPage')}"${State.updPage === 0 ? html` disabled` : ''}>${Icons.icon('left')}</button>`,
      html`<span>${State.updPage + 1} / ${pages}</span>`,
      html`<button data-act="upd-next" aria-label="${t('updates.nextPage')}"${State.updPage === pages - 1 ? html` disabled` : ''}>${Icons.icon('right')}</button></div>`
    ]}` : '';

    // A tab the choice above would never show (empty beside a full one) is
    // disabled rather than a button that does nothing.
    var tabBtn = function (id, n) {
      var other = id === 'client' ? server : client;
      var off = n === 0 && other.length > 0;
      var current = tab === id, disabled = off ? html` disabled` : '';
      // One Tab stop for the tab list, on the shown tab; the arrows move.
      return html`<button class="${current ? 'active' : ''}" id="tab-${id}" role="tab" aria-selected="${current}" aria-controls="updPanel" data-tab="${id}" tabindex="${current ? 0 : -1}"${disabled}>${
        t('updates.' + id)}<em>${n}</em></button>`;
    };
    var notesList = items.length ? html`<ul class="notes">${items.map(function (it) { return html`<li>${Util.rich(it)}</li>`; })}</ul>`
      : html`<div class="empty">${t('updates.empty')}</div>`;
    var right = html`<div class="panel accent upd-detail">${[
      html`<div class="upd-head"><div><div class="kicker plain">${t('updates.kicker')}</div>`,
      html`<h2>${L(sel.title)}</h2><div class="date">${I18n.fmtDate(sel.date)}</div></div>`,
      html`<div class="tabs" role="tablist">${tabBtn('client', client.length)}${tabBtn('server', server.length)}</div></div>`,
      Util.nonEmpty(L(sel.summary)) ? html`<p class="summary">${Util.rich(sel.summary)}</p>` : '',
      html`<div id="updPanel" role="tabpanel" aria-labelledby="tab-${tab}">${notesList}</div>`,
      siteButton(sel.link),
      html`</div>`
    ]}`;

    Util.keepFocus(function () {
      Util.setHtml(page, html`<h1 class="page-title">${t('updates.title')}</h1><div class="updates"><div class="upd-col">${left}${pager}</div>${right}</div>`);
    });
  }

  // The arrows, Home and End move between the update note's tabs and show
  // the one they reach (a disabled tab is passed over).
  function onTabKey(e) {
    var tabs = Array.prototype.slice.call(document.querySelectorAll('#page [role="tab"]')).filter(function (b) { return !b.disabled; });
    var at = tabs.indexOf(document.activeElement), next = -1;
    if (at < 0) return;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    State.updTab = tabs[next].getAttribute('data-tab');
    renderUpdates();
    var el = $('tab-' + State.updTab);
    if (el) el.focus();
  }

  return Object.freeze({ render: render, renderUpdates: renderUpdates, onTabKey: onTabKey });
})();
