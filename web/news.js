/* The news view (list and article) and the update notes view. */
'use strict';

var UPD_PER_PAGE = 6;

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
  keepFocus(function () { $('page').innerHTML = html; });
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
      '<button data-act="upd-prev" aria-label="' + t('updates.prevPage') + '"' + (S.updPage === 0 ? ' disabled' : '') + '>' + icon('left') + '</button>' +
      '<span>' + (S.updPage + 1) + ' / ' + pages + '</span>' +
      '<button data-act="upd-next" aria-label="' + t('updates.nextPage') + '"' + (S.updPage === pages - 1 ? ' disabled' : '') + '>' + icon('right') + '</button></div>';
  }

  // A tab the choice above would never show (empty beside a full one) is
  // disabled rather than a button that does nothing.
  var tabBtn = function (id, n) {
    var other = id === 'client' ? server : client;
    var off = n === 0 && other.length > 0;
    return '<button class="' + (tab === id ? 'active' : '') + '" id="tab-' + id + '" role="tab" aria-selected="' + (tab === id) + '" aria-controls="updPanel"' +
      ' data-tab="' + id + '"' + (off ? ' disabled' : '') + '>' + t('updates.' + id) + '<em>' + n + '</em></button>';
  };
  var right = '<div class="panel accent upd-detail"><div class="upd-head"><div>' +
      '<div class="kicker plain">' + t('updates.kicker') + '</div>' +
      '<h2>' + esc(L(sel.title)) + '</h2><div class="date">' + fmtDate(sel.date) + '</div></div>' +
      '<div class="tabs" role="tablist">' + tabBtn('client', client.length) + tabBtn('server', server.length) + '</div></div>' +
    (nonEmpty(L(sel.summary)) ? '<p class="summary">' + rich(sel.summary) + '</p>' : '') +
    '<div id="updPanel" role="tabpanel" aria-labelledby="tab-' + tab + '">' +
    (items.length ? '<ul class="notes">' + items.map(function (it) { return '<li>' + rich(it) + '</li>'; }).join('') + '</ul>'
      : '<div class="empty">' + t('updates.empty') + '</div>') + '</div>' +
    (nonEmpty(sel.link) ? '<button class="btn" data-url="' + esc(sel.link) + '">' + icon('external') + '<span>' + t('common.openSite') + '</span></button>' : '') +
    '</div>';

  keepFocus(function () {
    page.innerHTML = '<h1 class="page-title">' + t('updates.title') + '</h1><div class="updates"><div class="upd-col">' + left + '</div>' + right + '</div>';
  });
}
