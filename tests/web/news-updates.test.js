'use strict';
// News grid and article; update notes with pager, selection and tabs.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown, feed } = require('./harness');

after(teardown);

const NEWS = [
  { id: 'a', title: 'Alpha', date: '2026-12-12', tag: { en: 'Event' }, summary: 'Sum **a**\n\nsecond', image: 'https://img.test/a.jpg', link: 'https://site.test/a' },
  { id: 'b', title: 'Beta', summary: 's', body: [{ pt: 'um', en: 'one' }, 'two', { es: 'tres' }] },
  { id: 'c', title: 'Gamma', summary: 's', body: 'p1 **x**\nline\n\np2' },
  { id: 'd', title: 'Delta', summary: 's' },
];

describe('news', () => {
  test('grid in document order, cards with and without images', async () => {
    const p = await openPage({ content: feed({ news: NEWS }) });
    try {
      await p.page.click('[data-page="news"]');
      const cards = await p.page.$$eval('.news-grid .news-card', (cs) => cs.map((c) => [
        c.getAttribute('data-news'), c.querySelector('h3').textContent, c.querySelector('.img').className,
        getComputedStyle(c.querySelector('.img')).backgroundPosition]));
      assert.deepEqual(cards.map((c) => c.slice(0, 3)), [
        ['a', 'Alpha', 'img custom'], ['b', 'Beta', 'img'], ['c', 'Gamma', 'img'], ['d', 'Delta', 'img'],
      ]);
      // Default-artwork crops cycle over three positions; the 4th card takes the 1st's.
      assert.deepEqual(cards.slice(1).map((c) => c[3]), ['85% 25%', '55% 70%', '20% 30%']);
      assert.equal(await p.page.innerHTML('.news-card[data-news="a"] p'), 'Sum <b>a</b>\n\nsecond');
      assert.equal(await p.text('.news-card[data-news="a"] .tag'), 'EVENT');
    } finally { await p.close(); }
  });

  test('article opens, shows its text and link, and goes back to the grid', async () => {
    const p = await openPage({ content: feed({ news: NEWS }) });
    try {
      await p.page.click('[data-page="news"]');
      await p.page.click('.news-card[data-news="a"]');
      assert.equal(await p.page.innerHTML('.article .text'), '<p>Sum <b>a</b></p><p>second</p>');
      assert.match(await p.page.getAttribute('.article .img', 'style'), /https:\/\/img\.test\/a\.jpg/);
      await p.clearCalls();
      await p.page.click('.article [data-url]');
      assert.deepEqual(await p.calls(), [{ cmd: 'open_external', args: { url: 'https://site.test/a' } }]);
      // The sidebar's news entry keeps the article open.
      await p.page.click('[data-page="news"]');
      assert.equal(await p.text('.article h2'), 'Alpha');
      await p.page.click('[data-act="news-back"]');
      assert.equal(await p.page.locator('.news-grid').count(), 1);

      await p.page.click('.news-card[data-news="b"]');
      assert.equal(await p.page.innerHTML('.article .text'), '<p>one</p><p>two</p><p>tres</p>');
      assert.equal(await p.page.locator('.article .img, .article [data-url]').count(), 0);
      await p.page.click('[data-act="news-back"]');
      await p.page.click('.news-card[data-news="c"]');
      assert.equal(await p.page.innerHTML('.article .text'), '<p>p1 <b>x</b><br>line</p><p>p2</p>');

      // Another page in between clears the article.
      await p.page.click('[data-page="calendar"]');
      await p.page.click('[data-page="news"]');
      assert.equal(await p.page.locator('.news-grid').count(), 1);
    } finally { await p.close(); }
  });

  test('no news shows the empty line; a stale id shows the grid', async () => {
    const p = await openPage({ content: feed() });
    try {
      await p.page.click('[data-page="news"]');
      assert.equal(await p.text('.empty'), 'No news yet.');
      await p.page.evaluate((news) => { State.content.news = news; State.newsOpen = 'gone'; News.render(); }, NEWS);
      assert.equal(await p.page.locator('.news-grid .news-card').count(), 4);
    } finally { await p.close(); }
  });
});

function notes(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: 'u' + (i + 1), title: 'Note ' + (i + 1), date: '2026-11-' + String(i + 1).padStart(2, '0'),
    client: ['c1 of ' + (i + 1), 'c2'], server: ['s1'],
  }));
}

describe('update notes', () => {
  const state = (p) => p.page.evaluate(() => ({
    items: [...document.querySelectorAll('.upd-item')].map((b) => b.getAttribute('data-upd')),
    active: document.querySelector('.upd-item.active') && document.querySelector('.upd-item.active').getAttribute('data-upd'),
    pager: document.querySelector('.pager') && document.querySelector('.pager span').textContent,
    prev: document.querySelector('[data-act="upd-prev"]') && document.querySelector('[data-act="upd-prev"]').disabled,
    next: document.querySelector('[data-act="upd-next"]') && document.querySelector('[data-act="upd-next"]').disabled,
    title: document.querySelector('.upd-detail h2').textContent,
  }));

  test('thirteen notes page 6, 6, 1; paging keeps the selection', async () => {
    const p = await openPage({ content: feed({ updates: notes(13) }) });
    try {
      await p.page.click('[data-page="updates"]');
      let s = await state(p);
      assert.deepEqual(s, { items: ['u1', 'u2', 'u3', 'u4', 'u5', 'u6'], active: 'u1', pager: '1 / 3', prev: true, next: false, title: 'Note 1' });
      await p.page.click('[data-upd="u4"]');
      await p.page.click('[data-act="upd-next"]');
      await p.page.click('[data-act="upd-next"]');
      s = await state(p);
      assert.deepEqual(s, { items: ['u13'], active: null, pager: '3 / 3', prev: false, next: true, title: 'Note 4' });
      await p.page.click('[data-act="upd-prev"]');
      assert.deepEqual((await state(p)).items, ['u7', 'u8', 'u9', 'u10', 'u11', 'u12']);
      // Page and selection survive leaving the page.
      await p.page.click('[data-page="home"]');
      await p.page.click('[data-page="updates"]');
      s = await state(p);
      assert.equal(s.pager, '2 / 3');
      assert.equal(s.title, 'Note 4');
    } finally { await p.close(); }
  });

  test('a feed that shrinks brings the page back into range and drops the pager', async () => {
    const p = await openPage({ content: feed({ updates: notes(13) }), clock: new Date('2026-12-16T10:00:00') });
    try {
      await p.page.click('[data-page="updates"]');
      await p.page.click('[data-upd="u2"]');
      await p.page.click('[data-act="upd-next"]');
      await p.page.click('[data-act="upd-next"]');
      const four = notes(4).map((n) => ({ ...n, id: 'v' + n.id }));
      await p.setReply('content_get', { content: feed({ updates: four }), source: 'cdn', base: 'b' });
      await p.page.clock.runFor(600000);
      await p.settle();
      const s = await state(p);
      assert.deepEqual(s, { items: ['vu1', 'vu2', 'vu3', 'vu4'], active: 'vu1', pager: null, prev: null, next: null, title: 'Note 1' });
    } finally { await p.close(); }
  });

  test('the tabs are one Tab stop; the arrows, Home and End move and show', async () => {
    const updates = [{ id: 'u', title: 'U', client: ['c'], server: ['s'] }];
    const p = await openPage({ content: feed({ updates }) });
    try {
      await p.page.click('[data-page="updates"]');
      const stops = () => p.page.$$eval('[role="tab"]', (bs) => bs.map((b) => b.tabIndex));
      assert.deepEqual(await stops(), [0, -1]);
      await p.page.focus('#tab-client');
      for (const [key, want] of [['ArrowRight', 'server'], ['ArrowRight', 'client'], ['ArrowLeft', 'server'], ['Home', 'client'], ['End', 'server']]) {
        await p.page.keyboard.press(key);
        assert.deepEqual([await p.focused(), await p.page.evaluate(() => State.updTab)], ['tab:' + want, want], key);
        assert.equal(await p.text('#updPanel'), want === 'client' ? 'c' : 's');
      }
      assert.deepEqual(await stops(), [-1, 0]);
      // Tab leaves the tab list at once.
      await p.page.keyboard.press('Shift+Tab');
      assert.notEqual((await p.focused()).slice(0, 4), 'tab:');
    } finally { await p.close(); }
  });

  test('tabs follow the choice, but fall over to the list that has items', async () => {
    const updates = [
      { id: 'both', title: 'Both', client: ['**bold** one', 'two'], server: ['s'], summary: 'Intro', link: 'https://site.test/n' },
      { id: 'serverOnly', title: 'Server only', client: [], server: ['a', 'b', 'c'] },
      { id: 'none', title: 'None' },
    ];
    const p = await openPage({ content: feed({ updates }) });
    try {
      const tabs = () => p.page.$$eval('.tabs button', (bs) => bs.map((b) => [b.getAttribute('data-tab'), b.classList.contains('active'), b.querySelector('em').textContent].concat(b.disabled ? ['disabled'] : [])));
      await p.page.click('[data-page="updates"]');
      assert.deepEqual(await tabs(), [['client', true, '2'], ['server', false, '1']]);
      assert.equal(await p.page.innerHTML('.notes li'), '<b>bold</b> one');
      assert.equal(await p.text('.upd-detail .summary'), 'Intro');
      await p.page.click('[data-upd="serverOnly"]');
      // The empty client tab could never show: it is disabled, not a button that does nothing.
      assert.deepEqual(await tabs(), [['client', false, '0', 'disabled'], ['server', true, '3']]);
      assert.equal(await p.page.evaluate(() => State.updTab), 'client');
      await p.page.click('[data-upd="none"]');
      assert.deepEqual(await tabs(), [['client', true, '0'], ['server', false, '0']]);
      assert.equal(await p.text('.upd-detail .empty'), 'No notes in this category.');
      await p.page.click('[data-tab="server"]');
      assert.deepEqual(await tabs(), [['client', false, '0'], ['server', true, '0']]);
      await p.page.click('[data-upd="both"]');
      assert.deepEqual(await tabs(), [['client', false, '2'], ['server', true, '1']]);
      await p.clearCalls();
      await p.page.click('.upd-detail [data-url]');
      assert.deepEqual(await p.calls(), [{ cmd: 'open_external', args: { url: 'https://site.test/n' } }]);
    } finally { await p.close(); }
  });

  test('an unknown selection picks the first note; no notes shows the empty line', async () => {
    const p = await openPage({ content: feed({ updates: notes(2) }) });
    try {
      await p.page.evaluate(() => { State.updSel = 'gone'; Chrome.go('updates'); });
      assert.equal((await state(p)).active, 'u1');
      await p.page.evaluate(() => { State.content = {}; State.updSel = 'keep'; News.renderUpdates(); });
      assert.equal(await p.text('.page .empty'), 'No notes in this category.');
      assert.equal(await p.page.evaluate(() => State.updSel), 'keep');
    } finally { await p.close(); }
  });
});
