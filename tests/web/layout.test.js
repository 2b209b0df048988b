'use strict';
// Layout at the smallest window: the home fits without scrolling, a long slide
// keeps its button clear of the play block, and long unbroken words wrap
// inside their boxes instead of running over their neighbours. The default
// artwork is loaded at the size the window draws it.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown, feed } = require('./harness');

after(teardown);

const SMALL = { width: 1100, height: 640 };
const WORD = 'Supercalifragilisticexpialidocious'.repeat(3);

// A 63-character title and about 200 characters of text.
const LONG_SLIDE = {
  kicker: 'Evento',
  title: 'Festival da Colheita de Ember: recompensas novas todos os dias!',
  text: 'Entre no jogo durante o festival e ganhe **recompensas exclusivas** em cada reino. ' +
    'Complete as missões diárias, enfrente os chefes sazonais e troque suas fichas por montarias antes do fim.',
  page: 'calendar',
};

// Where the element's box lies and what a click at its centre reaches.
function hitOf(page, sel) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const play = document.getElementById('playBlock').getBoundingClientRect();
    const hero = document.getElementById('hero').getBoundingClientRect();
    return { reached: !!hit && el.contains(hit), aboveBlock: r.bottom <= play.top, insideHero: r.top >= hero.top && r.bottom <= hero.bottom };
  }, sel);
}

describe('home at 1100x640', () => {
  for (const language of ['pt', 'es', 'en']) {
    test(`${language}: no scroll bar, and a long slide keeps its button clickable`, async () => {
      assert.equal(LONG_SLIDE.title.length, 63);
      const p = await openPage({ viewport: SMALL, settings: { language },
        content: feed({ banners: [LONG_SLIDE], updates: [{ id: 'u', title: 'U', date: '2026-12-01' }], news: [{ id: 'n', title: 'N', date: '2026-12-02' }] }) });
      try {
        const over = await p.page.evaluate(() => { const pg = document.getElementById('page'); return pg.scrollHeight - pg.clientHeight; });
        assert.equal(over, 0, 'the home scrolls');
        // There the section clips: a scrolling one is redrawn whole each time the
        // slide progress moves. Every other view scrolls.
        const overflow = () => p.page.evaluate(() => getComputedStyle(document.getElementById('page')).overflowY);
        assert.equal(await overflow(), 'hidden');
        await p.page.click('[data-page="news"]');
        assert.equal(await overflow(), 'auto');
        await p.page.click('[data-page="home"]');
        assert.deepEqual(await hitOf(p.page, '#hero [data-banner]'), { reached: true, aboveBlock: true, insideHero: true });
        // The play button still takes its own clicks.
        assert.equal((await hitOf(p.page, '#playBlock .play-btn')).reached, true);
      } finally { await p.close(); }
    });
  }
});

// How far each matched element's content runs past its own right edge or its
// container's.
function overrun(page, sel, containerSel) {
  return page.$$eval(sel, (els, c) => els.map((el) => {
    const box = el.closest(c).getBoundingClientRect();
    return Math.max(0, Math.round(el.scrollWidth - el.clientWidth), Math.round(el.getBoundingClientRect().right - box.right));
  }), containerSel);
}

describe('long words', () => {
  test('wrap in update titles, the calendar list, slides, news and article titles', async () => {
    const p = await openPage({ viewport: SMALL, clock: new Date('2026-12-16T10:00:00'),
      content: feed({
        banners: [{ title: WORD, text: WORD, page: 'updates' }],
        updates: [{ id: 'u', title: WORD, summary: WORD, client: [WORD] }, { id: 'v', title: 'Short' }],
        news: [{ id: 'n', title: WORD, summary: WORD }],
        events: [{ title: WORD, start: '2026-12-16', description: WORD }],
      }) });
    try {
      assert.deepEqual(await overrun(p.page, '.hero-slide h1, .hero-slide p', '#hero'), [0, 0]);
      await p.page.click('[data-page="updates"]');
      // The list's title stays in the list's column, off the detail panel.
      const list = await p.page.evaluate(() => ({
        item: document.querySelector('.upd-item b').getBoundingClientRect().right,
        detail: document.querySelector('.upd-detail').getBoundingClientRect().left,
      }));
      assert.ok(list.item <= list.detail, `the list title runs to ${list.item}, the detail starts at ${list.detail}`);
      assert.deepEqual(await overrun(p.page, '.upd-item b', '.upd-item'), [0, 0]);
      assert.deepEqual(await overrun(p.page, '.upd-head h2, .upd-detail .summary, .notes li', '.upd-detail'), [0, 0, 0]);
      await p.page.click('[data-page="calendar"]');
      assert.deepEqual(await overrun(p.page, '.cal-ev b, .cal-ev p', '.cal-side'), [0, 0]);
      await p.page.click('[data-page="news"]');
      assert.deepEqual(await overrun(p.page, '.news-card h3, .news-card p', '.news-card'), [0, 0]);
      await p.page.click('.news-card');
      assert.deepEqual(await overrun(p.page, '.article h2, .article .text p', '.article'), [0, 0]);
      const pageOver = await p.page.evaluate(() => { const pg = document.getElementById('page'); return pg.scrollWidth - pg.clientWidth; });
      assert.equal(pageOver, 0);
    } finally { await p.close(); }
  });
});

describe('drop-downs', () => {
  test('draw no native box: the page colours with its own arrow, dark list', async () => {
    const p = await openPage({ viewport: SMALL });
    try {
      await p.page.click('#navSettings');
      const looks = await p.page.$$eval('select', (ss) => ss.map((s) => {
        const cs = getComputedStyle(s), o = getComputedStyle(s.options[0]);
        return [cs.appearance, cs.backgroundColor, cs.color, /^url\("data:image\/svg/.test(cs.backgroundImage), o.backgroundColor, cs.colorScheme];
      }));
      const want = ['none', 'rgb(29, 23, 19)', 'rgb(242, 232, 220)', true, 'rgb(29, 23, 19)', 'dark'];
      assert.deepEqual(looks, [want, want, want]);
    } finally { await p.close(); }
  });
});

describe('default artwork at the size it is drawn', () => {
  // Up to the default window on a 1x screen the 1024 x 576 copy covers the
  // image layer; a larger window or a denser screen takes the full image.
  const CASES = [
    { viewport: { width: 1280, height: 720 }, scale: 1, file: 'bg-1024.jpg' },
    { viewport: SMALL, scale: 1, file: 'bg-1024.jpg' },
    { viewport: { width: 1600, height: 900 }, scale: 1, file: 'bg.jpg' },
    { viewport: { width: 1280, height: 800 }, scale: 1, file: 'bg.jpg' },
    { viewport: { width: 1280, height: 720 }, scale: 2, file: 'bg.jpg' },
  ];
  for (const c of CASES) {
    test(`${c.viewport.width}x${c.viewport.height} at ${c.scale}x: ${c.file}, and only it`, async () => {
      const p = await openPage({ viewport: c.viewport, deviceScaleFactor: c.scale,
        content: feed({ news: [{ id: 'n', title: 'N', date: '2026-12-02' }] }) });
      try {
        const drawn = () => p.page.evaluate(() => ({
          bg: getComputedStyle(document.querySelector('.bg-img')).backgroundImage,
          loaded: performance.getEntriesByType('resource').map((e) => e.name)
            .filter((n) => /\/assets\/bg/.test(n)).map((n) => n.replace(/^.*\//, '')),
        }));
        const home = await drawn();
        assert.match(home.bg, new RegExp(`/assets/${c.file.replace('.', '\\.')}"\\)$`));
        assert.deepEqual(home.loaded, [c.file]);
        // The news view: the blurred background and a card without its own image.
        await p.page.click('[data-page="news"]');
        await p.page.waitForSelector('.news-card .img');
        const card = await p.page.evaluate(() => getComputedStyle(document.querySelector('.news-card .img')).backgroundImage);
        assert.match(card, new RegExp(`/assets/${c.file.replace('.', '\\.')}"\\)$`));
        assert.deepEqual((await drawn()).loaded, [c.file]);
      } finally { await p.close(); }
    });
  }
});

describe('many worlds', () => {
  // From none to 30 worlds, at the smallest window and larger ones: the world
  // panel stays clear of the cards and the play block, its quick buttons in
  // sight and clickable, and the list scrolls inside the panel.
  const COUNTS = [0, 1, 8, 10, 14, 30];
  const worlds = (n) => Array.from({ length: n }, (_, i) => ({
    id: 'w' + i, name: 'World ' + (i + 1), tag: i % 2 ? 'PVE' : 'PVP', online: i % 3 !== 2, ping: 20 + i, players: 100 + i,
  }));
  for (const viewport of [SMALL, { width: 1280, height: 720 }, { width: 1920, height: 1080 }]) {
    test(`${viewport.width}x${viewport.height}`, async () => {
      const p = await openPage({ viewport, settings: { language: 'pt' },
        content: feed({ updates: [{ id: 'u', title: 'U', date: '2026-12-01' }], news: [{ id: 'n', title: 'N', date: '2026-12-02' }] }) });
      try {
        for (const n of COUNTS) {
          await p.setReply('status_get', { players: n * 100, worlds: worlds(n) });
          await p.page.evaluate(() => Chrome.refreshStatus());
          const m = await p.page.evaluate(() => {
            const box = (el) => el.getBoundingClientRect();
            const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
            const panel = box(document.getElementById('servers'));
            const others = [...document.querySelectorAll('.cards .info-card, #playBlock')].map(box);
            const quick = [...document.querySelectorAll('#servers .quick-links .btn')].map((b) => {
              const r = box(b), hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && !!hit && b.contains(hit);
            });
            const list = document.querySelector('#servers .server-list');
            let last = true;
            if (list) {
              list.scrollTop = list.scrollHeight;
              const rows = list.querySelectorAll('.server-row');
              const lr = box(rows[rows.length - 1]), lb = box(list);
              last = lr.bottom <= lb.bottom + 1 && lr.top >= lb.top - 1;
              list.scrollTop = 0;
            }
            return { clear: others.every((o) => apart(panel, o)), quick, last, inPanel: !list || box(list).bottom <= panel.bottom };
          });
          assert.deepEqual(m, { clear: true, quick: [true, true], last: true, inPanel: true }, `${n} worlds`);
        }
        // The refresh keeps the list where the player scrolled it.
        await p.page.evaluate(() => { document.querySelector('#servers .server-list').scrollTop = 120; });
        await p.page.evaluate(() => Chrome.refreshStatus());
        assert.equal(await p.page.evaluate(() => document.querySelector('#servers .server-list').scrollTop), 120);
      } finally { await p.close(); }
    });
  }
});
