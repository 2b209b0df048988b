'use strict';
// Boot sequence, timers, the facade's content fallback, the chrome (chips,
// language menu, window buttons, links), notices, dialogs and the page policy.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown, feed, STATUS } = require('./harness');

after(teardown);

const cmds = async (p) => (await p.calls()).map((c) => c.cmd);

describe('boot', () => {
  test('calls init, then content_get, then status_get, and subscribes after the first drawing', async () => {
    const p = await openPage({ clock: new Date('2026-12-16T10:00:00') });
    try {
      const calls = await p.calls();
      assert.deepEqual(calls.map((c) => c.cmd), ['init', 'content_get', 'content_set', 'status_get']);
      assert.deepEqual(calls[0].args, {});
      const st = await p.page.evaluate(() => ({
        listeners: Object.keys(window.__listeners).sort(),
        version: document.getElementById('launcherVersion').textContent,
        lang: document.documentElement.lang,
        game: State.game.status,
      }));
      assert.deepEqual(st.listeners, ['game:running', 'game:state', 'self:state']);
      assert.equal(st.version, 'Launcher 1.0.2');
      assert.equal(st.lang, 'en-US');
      assert.equal(st.game, 'ready');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('status is refreshed every 60 s and content every 10 min', async () => {
    const p = await openPage({ clock: new Date('2026-12-16T10:00:00'), content: feed() });
    try {
      await p.clearCalls();
      await p.page.clock.runFor(60000);
      await p.settle();
      assert.deepEqual(await cmds(p), ['status_get']);
      await p.clearCalls();
      await p.page.clock.runFor(540000);
      await p.settle();
      const c = await cmds(p);
      assert.equal(c.filter((x) => x === 'status_get').length, 9);
      assert.equal(c.filter((x) => x === 'content_get').length, 1);
    } finally { await p.close(); }
  });

  test('the content refresh redraws other views with the new feed and keeps the home page running', async () => {
    const two = feed({ banners: [{ title: 'One' }, { title: 'Two' }] });
    const p = await openPage({ clock: new Date('2026-12-16T10:00:00'), content: two });
    try {
      await p.setReply('content_get', { content: feed({ banners: [{ title: 'New' }], links: { store: 'https://shop.test' } }), source: 'cdn', base: 'https://b' });
      await p.page.clock.runFor(600000);
      await p.settle();
      // Home: chrome redrawn (store link), the slide shown is left alone.
      assert.equal(await p.page.locator('.nav-item.store').count(), 1);
      await p.page.click('[data-page="calendar"]');
      await p.setReply('content_get', { content: feed({ events: [{ title: 'Fresh event', start: '2026-12-20' }] }), source: 'cdn', base: 'https://b' });
      await p.page.clock.runFor(600000);
      await p.settle();
      assert.match(await p.text('.cal-side'), /Fresh event/);
    } finally { await p.close(); }
  });

  const langCases = [
    ['es-MX', 'Inicio'],
    ['fr-FR', 'Home'],
    ['pt-BR', 'Início'],
  ];
  for (const [locale, home] of langCases) {
    test(`without a saved language a ${locale} browser reads "${home}" and nothing is saved`, async () => {
      const p = await openPage({ locale, settings: { language: null } });
      try {
        assert.equal(await p.text('.nav-item[data-page="home"] span'), home);
        assert.equal((await p.calls('settings_set')).length, 0);
      } finally { await p.close(); }
    });
  }

  test('a failing init still draws the page from the built-in feed', async () => {
    const p = await openPage({ replies: { init: { __reject: 'boom' } } });
    try {
      assert.equal(await p.page.locator('.hero-slide h1').count(), 1);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('command facade', () => {
  test('every member sends its command with its arguments', async () => {
    const p = await openPage();
    try {
      await p.clearCalls();
      await p.page.evaluate(async () => {
        await vdm.init(); await vdm.status();
        await vdm.game.check(); await vdm.game.update(); await vdm.game.pause(); await vdm.game.repair();
        await vdm.game.play(); await vdm.game.play(['--vdm-viewer']); await vdm.game.openDir();
        await vdm.settings.set({ autoUpdate: false }); await vdm.settings.chooseDir(); await vdm.settings.resetDir();
        await vdm.self.check(); await vdm.self.install(); await vdm.win.minimize(); await vdm.win.close();
        await vdm.open('https://x.test');
      });
      assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
        ['init', {}], ['status_get', {}],
        ['game_check', {}], ['game_update', {}], ['game_pause', {}], ['game_repair', {}],
        ['game_play', { args: [] }], ['game_play', { args: ['--vdm-viewer'] }], ['game_open_dir', {}],
        ['settings_set', { patch: { autoUpdate: false } }], ['settings_choose_dir', {}], ['settings_reset_dir', {}],
        ['self_check', {}], ['self_install', {}], ['win_minimize', {}], ['win_close', {}],
        ['open_external', { url: 'https://x.test' }],
      ]);
      const rejected = await p.page.evaluate(() => { window.__setReply('self_check', { __reject: 'nope' }); return vdm.self.check().then(() => 'resolved', (e) => e.message); });
      assert.equal(rejected, 'nope');
    } finally { await p.close(); }
  });

  test('events reach the callback; unsubscribing works only once confirmed', async () => {
    const p = await openPage();
    try {
      const n = await p.page.evaluate(async () => {
        const got = [];
        const off = vdm.on('game:state')((x) => got.push(x));
        off(); // not confirmed yet: no effect
        window.__emit('game:state', { status: 'idle' });
        await new Promise((r) => setTimeout(r, 0));
        off();
        window.__emit('game:state', { status: 'ready' });
        return got;
      });
      assert.deepEqual(n, [{ status: 'idle' }]);
    } finally { await p.close(); }
  });
});

describe('content facade', () => {
  const fallbackCases = [
    ['a null reply', null],
    ['a reply without content', { content: null, source: 'cdn', base: 'https://b' }],
    ['a rejected call', { __reject: 'offline' }],
  ];
  for (const [name, reply] of fallbackCases) {
    test(`${name} falls back to the page's own copy and hands it to the core`, async () => {
      const p = await openPage({ replies: { content_get: reply } });
      try {
        const [set] = await p.calls('content_set');
        assert.ok(set, 'content_set sent');
        assert.equal(set.args.content.servers.worlds.length, 2);
        const src = await p.page.evaluate(() => vdm.content().then((r) => [r.source, r.base, State.content.news.length]));
        assert.deepEqual(src, ['bundled', 'content', 3]);
      } finally { await p.close(); }
    });
  }

  test('images are resolved against the reply base; absolute and data ones stay', async () => {
    const content = feed({
      banners: [{ title: 'a', image: 'img/a.jpg' }, { title: 'b', image: './img/b.jpg' }, { title: 'c', image: 'https://x.test/c.jpg' }],
      news: [{ id: 'n', title: 'n', image: '/img/n.jpg' }, { id: 'm', title: 'm', image: 'data:image/png;base64,AA' }, { id: 'o', title: 'o' }, { id: 'q', title: 'q', image: '' }],
    });
    const p = await openPage({ content });
    try {
      assert.equal((await p.calls('content_set')).length, 0);
      const imgs = await p.page.evaluate(() => [...State.content.banners, ...State.content.news].map((x) => x.image));
      const b = 'https://cdn.veldmoor.test/launcher/';
      assert.deepEqual(imgs, [b + 'img/a.jpg', b + 'img/b.jpg', 'https://x.test/c.jpg', b + 'img/n.jpg', 'data:image/png;base64,AA', undefined, '']);
    } finally { await p.close(); }
  });

  test('a relative image of the built-in copy loads from content/', async () => {
    const p = await openPage({ waitBoot: false });
    try {
      const r = await p.page.evaluate(() => vdm.resolveImages({ banners: [{ image: 'img/a.jpg' }], news: [{ image: 'https://h/x.jpg' }] }, 'content'));
      assert.deepEqual(r, { banners: [{ image: 'content/img/a.jpg' }], news: [{ image: 'https://h/x.jpg' }] });
    } finally { await p.close(); }
  });
});

describe('top bar chips', () => {
  test('online chip follows the status reply', async () => {
    const p = await openPage();
    try {
      const chip = p.page.locator('#onlineChip');
      const cases = [
        [{ players: null, worlds: [] }, null],
        [null, null],
        [{ players: null, worlds: [{ name: 'A', online: false, ping: null, players: null }] }, ['off', 'Server offline', 'A: Offline']],
        [{ players: null, worlds: [{ name: 'A', online: true, ping: 20, players: null }] }, ['on', 'Online', 'A: online']],
        [STATUS, ['on', '1,234 online', 'Emberfall: 1000 online\nAshgrove: 234 online']],
      ];
      for (const [reply, want] of cases) {
        await p.setReply('status_get', reply);
        await p.page.evaluate(() => Chrome.refreshStatus());
        if (!want) { assert.equal(await chip.isHidden(), true, JSON.stringify(reply)); continue; }
        assert.equal(await chip.isVisible(), true);
        assert.equal(await chip.locator('.dot').getAttribute('class'), 'dot ' + want[0]);
        assert.equal(await chip.innerText(), want[1]);
        assert.equal(await chip.getAttribute('title'), want[2]);
      }
      // A failing refresh keeps the last status.
      await p.setReply('status_get', { __reject: 'x' });
      await p.page.evaluate(() => Chrome.refreshStatus());
      assert.equal(await chip.innerText(), '1,234 online');
    } finally { await p.close(); }
  });

  test('launcher-update chip is hidden, shows the download or becomes a button', async () => {
    const p = await openPage();
    try {
      for (const status of ['idle', 'checking', 'latest', 'error']) {
        await p.emit('self:state', { status, version: '1.0.2' });
        assert.equal(await p.page.locator('#selfUpdate').isHidden(), true, status);
      }
      await p.emit('self:state', { status: 'downloading', next: '1.0.3' });
      assert.equal(await p.text('#selfUpdate'), 'DOWNLOADING LAUNCHER 0%');
      await p.emit('self:state', { status: 'downloading', next: '1.0.3', percent: 40 });
      assert.equal(await p.page.locator('#selfUpdate').textContent(), 'Downloading launcher 40%');
      await p.emit('self:state', { status: 'ready', next: '1.0.3', percent: 100 });
      const btn = p.page.locator('button#selfUpdate.self-update');
      assert.equal(await btn.count(), 1);
      await p.clearCalls();
      await btn.click();
      assert.deepEqual(await cmds(p), ['self_install']);
    } finally { await p.close(); }
  });
});

describe('chrome', () => {
  test('sidebar links, socials in order, drag regions and window buttons', async () => {
    const p = await openPage();
    try {
      const socials = await p.page.$$eval('#socials button', (bs) => bs.map((b) => [b.title, b.getAttribute('data-url')]));
      assert.deepEqual(socials, [
        ['Discord', 'https://discord.gg/veldmoor'],
        ['Instagram', 'https://www.instagram.com/veldmoor'],
        ['Tiktok', 'https://www.tiktok.com/@veldmoor'],
        // Only the site's tooltip is a word of the page's language.
        ['Website', 'https://veldmoor.com'],
      ]);
      const drag = await p.page.$$eval('[data-drag-region]', (els) => els.map((e) => e.id || e.className));
      assert.deepEqual(drag, ['logo', 'topbar', 'drag', 'launcherVersion']);
      await p.clearCalls();
      await p.page.click('.nav-item.store');
      await p.page.click('#socials button[title="Website"]');
      await p.page.click('#btnMin');
      await p.page.click('#btnClose');
      const calls = await p.calls();
      assert.deepEqual(calls, [
        { cmd: 'open_external', args: { url: 'https://veldmoor.com/store' } },
        { cmd: 'open_external', args: { url: 'https://veldmoor.com' } },
        { cmd: 'win_minimize', args: {} },
        { cmd: 'win_close', args: {} },
      ]);
      // The window buttons speak the page's language, to the pointer and to assistive tech.
      assert.deepEqual(await p.page.$$eval('.winctl button', (bs) => bs.map((b) => [b.title, b.getAttribute('aria-label')])),
        [['Minimize', 'Minimize'], ['Close', 'Close']]);
      await p.page.evaluate(() => { State.settings.language = 'es'; Chrome.renderChrome(); });
      assert.deepEqual(await p.page.$$eval('.winctl button', (bs) => bs.map((b) => b.title)), ['Minimizar', 'Cerrar']);
    } finally { await p.close(); }
  });

  test('language menu opens, closes outside, and a choice is saved and applied', async () => {
    const p = await openPage();
    try {
      const menu = p.page.locator('#langMenu');
      await p.page.click('#langBtn');
      assert.equal(await menu.isVisible(), true);
      await p.page.click('#langBtn');
      assert.equal(await menu.isHidden(), true);
      await p.page.click('#langBtn');
      await p.page.click('.page', { position: { x: 5, y: 5 } });
      assert.equal(await menu.isHidden(), true);
      await p.page.click('#langBtn');
      await p.clearCalls();
      await p.page.click('#langMenu [data-lang="es"]');
      await p.settle();
      assert.deepEqual(await p.calls(), [{ cmd: 'settings_set', args: { patch: { language: 'es' } } }]);
      assert.equal(await menu.isHidden(), true);
      assert.equal(await p.text('.nav-item[data-page="home"] span'), 'Inicio');
      assert.equal(await p.page.getAttribute('html', 'lang'), 'es-ES');
      assert.equal(await p.page.locator('#langMenu [data-lang="es"].active').count(), 1);
    } finally { await p.close(); }
  });

  test('context menu is kept only where copying helps', async () => {
    const p = await openPage();
    try {
      const prevented = await p.page.evaluate(() => {
        const fire = (el) => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); el.dispatchEvent(e); return e.defaultPrevented; };
        const path = document.createElement('div'); path.className = 'path'; path.innerHTML = '<span>x</span>';
        document.body.appendChild(path);
        const input = document.createElement('input'); document.body.appendChild(input);
        return [fire(document.querySelector('.hero h1')), fire(path.firstChild), fire(input)];
      });
      assert.deepEqual(prevented, [true, false, false]);
    } finally { await p.close(); }
  });
});

describe('notices and dialogs', () => {
  test('an update that ends shows one notice that goes after 5 s; a plain ready shows none', async () => {
    const p = await openPage({ clock: new Date('2026-12-16T10:00:00') });
    try {
      await p.emit('game:state', { status: 'ready', justUpdated: true });
      assert.equal(await p.page.locator('.toast').count(), 0);
      await p.emit('game:state', { status: 'updating', progress: { done: 1, total: 2 } });
      await p.emit('game:state', { status: 'ready', justUpdated: true });
      await p.emit('game:state', { status: 'ready', justUpdated: true });
      assert.equal(await p.page.locator('.toast.ok').count(), 1);
      assert.equal(await p.text('.toast'), 'Update complete!');
      await p.page.clock.runFor(5000);
      assert.equal(await p.page.locator('.toast').count(), 0);
    } finally { await p.close(); }
  });

  test('an error notice stays until its close button or Escape dismisses it; the focus moves on', async () => {
    const p = await openPage({ clock: new Date('2026-12-16T10:00:00') });
    try {
      await p.page.evaluate(() => { Chrome.toast('error', 'First', 'why'); Chrome.toast('error', 'Second'); Chrome.toast('ok', 'Done'); });
      await p.page.clock.runFor(60000);
      assert.deepEqual(await p.page.locator('.toast').allInnerTexts(), ['First\nwhy', 'Second']);
      const named = (await p.ax()).filter((n) => n.role === 'button' && n.name === 'Dismiss notice');
      assert.equal(named.length, 2);
      await p.page.focus('#playBlock .play-btn');
      await p.page.focus('.toast-close');
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await p.page.locator('.toast').allInnerTexts(), ['Second']);
      assert.equal(await p.page.evaluate(() => document.activeElement.closest('.toast').innerText), 'Second');
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.locator('.toast').count(), 0);
      assert.equal(await p.focused(), 'act:play');
      // Above an open dialog a notice can still be dismissed.
      await p.emit('game:state', { status: 'needs-install' });
      await p.page.click('#playBlock .play-btn');
      await p.page.evaluate(() => Chrome.toast('error', 'Third'));
      await p.page.click('.toast-close');
      assert.equal(await p.page.locator('.toast').count(), 0);
      assert.equal(await p.page.locator('#modal').isVisible(), true);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('Escape closes the dialog and does nothing without one', async () => {
    const p = await openPage();
    try {
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.locator('#modal').isHidden(), true);
      await p.emit('game:state', { status: 'needs-install', download: { bytes: 10 } });
      await p.page.click('.play-btn');
      assert.equal(await p.page.locator('#modal').isVisible(), true);
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.locator('#modal').isHidden(), true);
    } finally { await p.close(); }
  });
});

describe('escaping', () => {
  const evil = '<img src=x onerror="window.__pwned=1">"\'&';
  test('feed, settings and core texts show as text everywhere', async () => {
    const content = feed({
      links: { store: 'https://s.test/"><img src=x onerror="window.__pwned=1">' },
      banners: [{ kicker: evil, title: evil, text: evil, button: evil, page: 'news' }, { title: 'second' }],
      news: [{ id: evil, title: evil, summary: evil, tag: evil, body: evil, date: '2026-12-01', image: 'https://i.test/a.jpg");background:url(https://evil.test/x.png' }],
      updates: [{ id: evil, title: evil, summary: evil, client: [evil], server: [evil] }],
      events: [{ title: evil, start: '2026-12-10', time: evil, color: 'red;background:url(https://evil.test/y.png)', description: evil }],
    });
    const p = await openPage({ content, settings: { installDir: evil }, clock: new Date('2026-12-16T10:00:00') });
    try {
      await p.setReply('status_get', { players: null, worlds: [{ name: evil, tag: evil, online: true, ping: 3, players: null }] });
      await p.page.evaluate(() => Chrome.refreshStatus());
      await p.emit('game:state', { status: 'error', error: { code: 'io', message: evil }, localVersion: evil });
      const seen = [];
      seen.push(await p.text('.hero-slide h1'));
      seen.push(await p.text('.server-row .name b'));
      seen.push(await p.text('.play-detail'));
      for (const view of ['news', 'updates', 'calendar', 'settings']) {
        await p.page.click(`[data-page="${view}"]`);
        if (view === 'news') { seen.push(await p.text('.news-card h3')); await p.page.click('.news-card'); seen.push(await p.text('.article h2')); }
        if (view === 'updates') seen.push(await p.text('.notes li'));
        if (view === 'calendar') {
          seen.push(await p.text('.cal-ev b'));
          const ev = await p.page.evaluate(() => [document.querySelector('.cal-ev').style.getPropertyValue('--c'), document.querySelector('.cal-ev').style.background]);
          assert.deepEqual(ev, ['#c9a043', '']);
        }
        if (view === 'settings') seen.push(await p.text('.settings .path'));
      }
      for (const s of seen) assert.ok(s.includes('<img src=x onerror="window.__pwned=1">'), s);
      const r = await p.page.evaluate(() => ({
        pwned: window.__pwned,
        imgs: document.querySelectorAll('#page img, #sidebar nav img').length,
      }));
      assert.equal(r.pwned, undefined);
      assert.equal(r.imgs, 0);
      await p.page.click('[data-page="news"]');
      const style = await p.page.getAttribute('.news-card .img', 'style');
      assert.equal(style, 'background-image:url("https://i.test/a.jpg%22);background:url(https://evil.test/x.png")');
      const store = await p.page.getAttribute('.nav-item.store', 'data-url');
      assert.equal(store, 'https://s.test/"><img src=x onerror="window.__pwned=1">');
    } finally { await p.close(); }
  });
});
