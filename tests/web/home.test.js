'use strict';
// Home page: play block and its actions, install dialog, quick starts, world
// panel, slides with their timer, and the two cards.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown, feed } = require('./harness');

after(teardown);

const MB = 1024 * 1024;

async function playBlock(p) {
  return p.page.evaluate(() => {
    const b = document.querySelector('#playBlock .play-btn');
    const fill = b.querySelector('.fill');
    const bar = document.querySelector('#playBlock .bar i');
    const meta = document.querySelector('#playBlock .play-meta');
    return {
      label: b.querySelector('.label').textContent,
      cls: b.className,
      icon: !!b.querySelector('.label .ic svg'),
      spinner: !!b.querySelector('.label .spinner'),
      fill: fill && fill.style.width,
      status: document.querySelector('#playBlock .play-status').textContent,
      statusCls: document.querySelector('#playBlock .play-status').className,
      meta: meta && (meta.querySelector(':scope > span') ? meta.querySelector(':scope > span').textContent : ''),
      pause: !!(meta && meta.querySelector('[data-act="pause"]')),
      // The Pause button's distance from the start of its line.
      pauseAt: meta && meta.querySelector('[data-act="pause"]') && Math.round(meta.querySelector('[data-act="pause"]').getBoundingClientRect().left - meta.getBoundingClientRect().left),
      // Glow and hand pointer: only where a click does something.
      acts: getComputedStyle(b).cursor === 'pointer' && getComputedStyle(b.parentElement).filter !== 'none',
      bar: bar && bar.style.width,
      act: b.getAttribute('data-act'),
      detail: (document.querySelector('#playBlock .play-detail') || {}).textContent || null,
      retry: !!document.querySelector('#playBlock [data-act="retry"]'),
    };
  });
}

describe('play block', () => {
  let p;
  before(async () => { p = await openPage(); });
  after(() => p.close());

  const progress = { done: 500 * MB, total: 1000 * MB, speed: 2 * MB, eta: 95, files: 10, filesDone: 3 };
  const cases = [
    ['ready', { status: 'ready', localVersion: '2.4.1' }, false,
      { label: 'Play', cls: 'play-btn', icon: true, status: 'All set. Version 2.4.1.', statusCls: 'play-status ok', acts: true }],
    ['ready offline', { status: 'ready', offline: true, localVersion: '2.4.1' }, false,
      { label: 'Play', status: 'Could not reach the update server. Playing the installed version.', statusCls: 'play-status' }],
    ['needs-install', { status: 'needs-install', download: { bytes: 1.5 * MB } }, false,
      { label: 'Install', icon: true, status: '1.5 MB download to install the game.' }],
    ['needs-install without size', { status: 'needs-install' }, false,
      { label: 'Install', status: '0 B download to install the game.' }],
    ['needs-update', { status: 'needs-update', download: { bytes: 1.5 * MB } }, false,
      { label: 'Update', status: 'New update available: 1.5 MB.' }],
    ['updating', { status: 'updating', progress }, false,
      { label: '50%', cls: 'play-btn progressing', icon: false, fill: '50%', status: 'Updating · 500 MB of 1,000 MB',
        meta: '2 MB/s · 2 min left · 3/10 files', pause: true, acts: false }],
    ['updating with nothing known', { status: 'updating', progress: { done: 0, total: 0, speed: 0, eta: null, files: 0 } }, false,
      { label: '0%', fill: '0%', meta: '', pause: true, pauseAt: 0 }],
    ['updating past the total', { status: 'updating', progress: { done: 30, total: 20 } }, false,
      { label: '100%', fill: '100%' }],
    ['paused', { status: 'paused', progress: { done: 1, total: 4 } }, false,
      { label: 'Resume', cls: 'play-btn progressing', icon: true, fill: '25%', status: 'Download paused at 25%. Nothing downloaded so far is lost.', meta: null, acts: true }],
    ['verifying', { status: 'verifying', progress: { done: 3 * MB, total: 4 * MB, files: 9 } }, false,
      { label: '75%', cls: 'play-btn busy', spinner: true, status: 'Verifying 3 MB of 4 MB', bar: '75%', fill: null, acts: false }],
    ['error with a known code', { status: 'error', error: { code: 'offline', message: 'sem rede' } }, false,
      { label: 'Try again', cls: 'play-btn', icon: true, status: 'Could not reach the update server. Check your internet connection.',
        statusCls: 'play-status error', act: 'play', detail: null, retry: false }],
    ['error of a size', { status: 'error', error: { code: 'size', message: 'tamanho errado' } }, false,
      { status: 'A file arrived with the wrong size. Please try again.', detail: null, act: 'play', acts: true }],
    ['error the page does not know', { status: 'error', error: { code: 'strange', message: 'algo estranho' } }, false,
      { status: 'Update failed: algo estranho', detail: null, act: 'play', acts: true }],
    ['error without a message', { status: 'error', error: { code: 'strange' } }, false,
      { status: 'Update failed', statusCls: 'play-status error', detail: null }],
    ['error with an empty message', { status: 'error', error: { code: 'strange', message: ' ' } }, false,
      { status: 'Update failed', detail: null }],
    // A folder failure offers another folder first (the same one fails the
    // same way), names the folder, and keeps a retry beside.
    ['error of a read-only folder', { status: 'error', error: { code: 'read-only', message: 'Sistema de ficheros de sólo lectura' } }, false,
      { label: 'Choose folder', cls: 'play-btn long', icon: true, act: 'choose-dir', retry: true, acts: true,
        status: 'The game folder cannot be written to. Choose another folder.',
        detail: 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame' }],
    ['error of a folder of another user', { status: 'error', error: { code: 'folder-foreign', message: 'pasta insegura, de outro usuario: C:\\Users\\ana\\Games' } }, false,
      { label: 'Choose folder', act: 'choose-dir', retry: true, status: 'The game folder belongs to another user. Choose another folder.',
        detail: 'C:\\Users\\ana\\Games' }],
    ['error of a full disk', { status: 'error', error: { code: 'disk-space', message: '' } }, false,
      { act: 'choose-dir', retry: true, status: 'Not enough disk space in the game folder.', detail: 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame' }],
    // The core's Portuguese words give way to the page's: the sizes in
    // units a player reads, the folder of a system's text.
    ['error of a full disk, with the sizes', { status: 'error', error: { code: 'disk-space', message: 'espaco livre insuficiente (1048576 < 6193670)' } }, false,
      { detail: 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame — 1 MB free, 5.9 MB needed' }],
    ['error of a full inode table', { status: 'error', error: { code: 'disk-space', message: 'espaco livre insuficiente (12 < 1500 arquivos)' } }, false,
      { detail: 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame — room for 12 files, 1,500 needed' }],
    ['error of a file that cannot be written', { status: 'error', error: { code: 'io', message: '/srv/g/data/a.dat: Permiso denegado' } }, false,
      { status: 'The game files could not be written. Please try again.', detail: '/srv/g/data/a.dat' }],
    ['error of a running game', { status: 'error', error: { code: 'game-running', message: 'em uso' } }, false,
      { label: 'Try again', act: 'play', retry: false, status: 'Close the game to update.', detail: null }],
    ['checking', { status: 'checking' }, false,
      { label: 'Checking', cls: 'play-btn busy', spinner: true, status: 'Looking for updates...', acts: false }],
    ['idle', { status: 'idle' }, false, { label: 'Checking', cls: 'play-btn busy', acts: true }],
    ['running and ready', { status: 'ready', localVersion: '2.4.1' }, true,
      { label: 'Open another', cls: 'play-btn long', icon: true, status: 'Game open. Multi-client is allowed: open another one.', statusCls: 'play-status ok', acts: true }],
    ['running and needs-update', { status: 'needs-update' }, true,
      { label: 'Playing', cls: 'play-btn running', icon: false, status: 'The game is open.', acts: false }],
  ];
  for (const [name, state, running, want] of cases) {
    test(name, async () => {
      await p.emit('game:running', running);
      await p.emit('game:state', state);
      const got = await playBlock(p);
      for (const k of Object.keys(want)) assert.deepEqual(got[k], want[k], `${name}: ${k}`);
    });
  }

  test('a folder failure\'s buttons choose another folder and retry', async () => {
    await p.emit('game:running', false);
    await p.emit('game:state', { status: 'error', error: { code: 'folder-writable', message: 'x' } });
    await p.clearCalls();
    await p.page.click('#playBlock .play-btn');
    await p.settle();
    await p.page.click('#playBlock [data-act="retry"]');
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['settings_choose_dir', 'game_check']);
    // The chosen folder is the one the next failure names.
    assert.equal(await p.page.evaluate(() => State.settings.installDir), 'D:\\Games\\Veldmoor');
  });

  test('every code the core sends has its own text in every language', async () => {
    const CODES = ['error', 'io', 'hash', 'http', 'download', 'size', 'aborted', 'bad-manifest', 'game-running', 'disk-space',
      'offline', 'folder-foreign', 'folder-writable', 'read-only', 'folder-missing', 'bad-folder-name'];
    const seen = await p.page.evaluate((codes) => ['pt', 'en', 'es'].map((l) => {
      State.settings.language = l;
      return codes.map((c) => { State.game = { status: 'error', error: { code: c, message: 'núcleo' } }; Home.renderPlay(); return document.querySelector('#playBlock .play-status').textContent; });
    }), CODES);
    await p.page.evaluate(() => { State.settings.language = 'en'; });
    for (let l = 0; l < 3; l++) {
      // Sixteen texts, none the generic line, none another language's.
      assert.equal(new Set(seen[l]).size, CODES.length, ['pt', 'en', 'es'][l]);
      for (const text of seen[l]) assert.ok(!/núcleo/.test(text), text);
      if (l > 0) seen[l].forEach((x, i) => assert.notEqual(x, seen[0][i], `${CODES[i]} reads Portuguese`));
    }
  });

  test('labels over 10 characters get the long class', async () => {
    await p.emit('game:running', false);
    await p.page.evaluate(() => { State.settings.language = 'pt'; });
    await p.emit('game:state', { status: 'error', error: { code: 'hash' } });
    assert.equal((await playBlock(p)).cls, 'play-btn long');
    await p.emit('game:state', { status: 'ready' });
    assert.equal((await playBlock(p)).cls, 'play-btn');
    await p.page.evaluate(() => { State.settings.language = 'en'; });
  });
});

describe('play button actions', () => {
  let p;
  before(async () => { p = await openPage(); });
  after(() => p.close());

  const cases = [
    ['ready', false, [['game_play', { args: [] }]]],
    ['ready', true, [['game_play', { args: [] }]]],
    ['needs-update', true, []],
    ['needs-update', false, [['game_update', {}]]],
    ['paused', false, [['game_update', {}]]],
    ['error', false, [['game_check', {}]]],
    ['idle', false, [['game_check', {}]]],
    ['checking', false, []],
    ['verifying', false, []],
    ['updating', false, []],
  ];
  for (const [status, running, want] of cases) {
    test(`${status}${running ? ' while a client runs' : ''}`, async () => {
      await p.emit('game:running', running);
      await p.emit('game:state', { status, progress: { done: 1, total: 2 } });
      await p.clearCalls();
      await p.page.click('#playBlock .play-btn');
      await p.settle();
      assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), want);
    });
  }

  test('needs-install opens the dialog instead of a command', async () => {
    await p.emit('game:running', false);
    await p.emit('game:state', { status: 'needs-install' });
    await p.clearCalls();
    await p.page.click('#playBlock .play-btn');
    assert.equal(await p.page.locator('#modal .dialog').isVisible(), true);
    assert.deepEqual(await p.calls(), []);
    await p.page.keyboard.press('Escape');
  });

  // Progress records redraw the play block several times a second; a press
  // and its release with a record between them are still one click on Pause.
  test('a click on pause that spans a progress record still pauses', async () => {
    await p.emit('game:state', { status: 'updating', progress: { done: 1, total: 4, speed: 100, eta: 30, files: 2 } });
    await p.clearCalls();
    const box = await p.page.locator('#playBlock [data-act="pause"]').boundingBox();
    await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.page.mouse.down();
    await p.emit('game:state', { status: 'updating', progress: { done: 2, total: 4, speed: 200, eta: 10, files: 2, filesDone: 1 } });
    assert.match(await p.text('#playBlock .play-btn'), /50%/);
    await p.page.mouse.up();
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_pause']);
  });

  test('pause button pauses; a refused start shows one notice', async () => {
    await p.emit('game:state', { status: 'updating', progress: { done: 1, total: 2, files: 1 } });
    await p.clearCalls();
    await p.page.click('#playBlock [data-act="pause"]');
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_pause']);
    await p.setReply('game_play', { ok: false, error: 'missing-exe' });
    await p.emit('game:state', { status: 'ready' });
    await p.page.click('#playBlock .play-btn');
    await p.settle();
    // The one notice, with the reason beneath it: a code in the page's words,
    // a system's text as it came.
    assert.equal(await p.text('.toast.error'), "Could not open the game.\nThe game's program is missing. Use Verify in Settings.");
    await p.setReply('game_play', { ok: false, error: 'Permission denied' });
    await p.page.click('#playBlock .play-btn');
    await p.settle();
    assert.equal(await p.page.locator('.toast.error').last().innerText(), 'Could not open the game.\nPermission denied');
  });
});

describe('install dialog', () => {
  test('shows folder and size, changes the folder, cancels and installs', async () => {
    const p = await openPage({ init: { game: { status: 'needs-install', download: { bytes: 3 * 1024 * MB } } } });
    try {
      const modal = p.page.locator('#modal');
      await p.page.click('#playBlock .play-btn');
      assert.equal(await p.text('#modal .path'), 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame');
      assert.match(await p.text('#modal .dialog'), /Install Veldmoor[\s\S]*Download: 3 GB/);

      await p.setReply('settings_choose_dir', { ok: false, error: 'busy' });
      await p.page.click('[data-act="install-dir"]');
      await p.settle();
      assert.equal(await modal.isVisible(), true);

      // A chosen folder keeps the dialog open on it and its free room, with
      // Install now focused; the check the choice starts updates the size.
      await p.setReply('settings_choose_dir', { ok: true, free: 5 * 1024 * MB, settings: { installDir: 'D:\\Games\\Veldmoor', language: 'en' } });
      await p.page.click('[data-act="install-dir"]');
      await p.settle();
      assert.equal(await modal.isVisible(), true);
      assert.equal(await p.page.evaluate(() => State.settings.installDir), 'D:\\Games\\Veldmoor');
      assert.equal(await p.text('#modal .path'), 'D:\\Games\\Veldmoor');
      assert.equal(await p.text('#modal .free'), 'Free space: 5 GB');
      assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-act')), 'install-go');
      await p.emit('game:state', { status: 'checking' });
      await p.emit('game:state', { status: 'needs-install', download: { bytes: 2 * 1024 * MB } });
      assert.equal(await p.text('#modal .size'), 'Download: 2 GB');
      await p.page.click('[data-act="modal-close"]');
      assert.equal(await modal.isHidden(), true);

      // Install now while that check runs (the engine would drop an update
      // asked for now) installs once the check has found what to fetch.
      await p.page.click('#playBlock .play-btn');
      assert.equal(await p.text('#modal .path'), 'D:\\Games\\Veldmoor');
      await p.emit('game:state', { status: 'checking' });
      await p.clearCalls();
      await p.page.click('[data-act="install-go"]');
      assert.deepEqual(await p.calls(), []);
      await p.emit('game:state', { status: 'needs-install', download: { bytes: 2 * 1024 * MB } });
      assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_update']);
      await p.emit('game:state', { status: 'updating', progress: { done: 1, total: 2 } });
      await p.emit('game:state', { status: 'needs-install', download: { bytes: 2 * 1024 * MB } });
      assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_update']);
      assert.equal(await modal.isHidden(), true);

      await p.clearCalls();
      await p.page.click('#playBlock .play-btn');
      await p.page.click('[data-act="install-go"]');
      assert.equal(await modal.isHidden(), true);
      assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_update']);
    } finally { await p.close(); }
  });
});

describe('quick starts and world panel', () => {
  test('quick buttons need a ready game', async () => {
    const p = await openPage();
    try {
      const cases = [
        [{ status: 'needs-install' }, 'watch-cast', 'Install the game to watch casts and clips.'],
        [{ status: 'error', error: { code: 'io' } }, 'watch-clips', 'Install the game to watch casts and clips.'],
        [{ status: 'error', localVersion: '2.4.1' }, 'watch-clips', 'Wait for the update to finish.'],
        [{ status: 'updating', progress: {} }, 'watch-cast', 'Wait for the update to finish.'],
      ];
      for (const [state, act, msg] of cases) {
        await p.emit('game:state', state);
        await p.clearCalls();
        await p.page.click(`[data-act="${act}"]`);
        assert.equal(await p.page.locator('.toast').last().innerText(), msg);
        assert.deepEqual(await p.calls(), []);
      }
      await p.emit('game:state', { status: 'ready' });
      await p.emit('game:running', true);
      await p.clearCalls();
      await p.page.click('[data-act="watch-cast"]');
      await p.page.click('[data-act="watch-clips"]');
      assert.deepEqual(await p.calls(), [
        { cmd: 'game_play', args: { args: ['--vdm-viewer'] } },
        { cmd: 'game_play', args: { args: ['--vdm-clips=1'] } },
      ]);
    } finally { await p.close(); }
  });

  test('world rows: online without a count, offline, waiting row', async () => {
    const p = await openPage({ replies: { status_get: { players: null, worlds: [
      { id: 'a', name: 'Emberfall', tag: 'PVP', online: true, ping: 31, players: null },
      { id: 'b', name: 'Ashgrove', tag: null, online: false, ping: null, players: 12 },
    ] } } });
    try {
      // Name and kind read as two words (assistive tech reads the text, not the gap).
      const rows = await p.page.$$eval('#servers .server-row', (rs) => rs.map((r) => [r.querySelector('.dot').className, r.querySelector('.name').textContent, r.querySelector('.meta').innerText]));
      assert.deepEqual(rows, [
        ['dot on', 'Emberfall PVP', 'Online\n31 ms'],
        ['dot off', 'Ashgrove', 'Offline'],
      ]);
      // A reply that lists no worlds says so instead of waiting for ever;
      // only before the first reply does the row wait.
      await p.setReply('status_get', { players: 3456, worlds: [] });
      await p.page.evaluate(() => Chrome.refreshStatus());
      assert.equal(await p.page.locator('#servers .server-row .spinner').count(), 0);
      assert.equal(await p.page.locator('#servers .server-row').innerText(), 'No servers available.');
      assert.equal(await p.page.evaluate(() => { State.status = null; return /spinner/.test(Home.serversPanel()); }), true);
      await p.setReply('status_get', { players: 3456, worlds: [{ name: 'X', online: true, ping: 5, players: 3456 }] });
      await p.page.evaluate(() => Chrome.refreshStatus());
      assert.equal(await p.page.locator('#servers .meta').innerText(), '3,456 online\n5 ms');
      assert.equal(await p.page.locator('#servers').count(), 1);
    } finally { await p.close(); }
  });
});

describe('slides', () => {
  const three = feed({ banners: [
    { kicker: 'K1', title: 'First', text: 'with **bold**', url: 'https://x.test/1', page: 'calendar' },
    { title: 'Second', news: 'n1', button: { en: 'Open it' } },
    { title: 'Third', page: 'updates', id: 'u2' },
  ], news: [{ id: 'n1', title: 'News one', summary: 's' }], updates: [{ id: 'u1', title: 'U1' }, { id: 'u2', title: 'U2' }] });

  const shown = (p) => p.page.evaluate(() => ({
    title: document.querySelector('.hero-slide h1').textContent,
    dots: [...document.querySelectorAll('.dots button')].map((b) => b.className),
  }));

  test('one slide: no dots and no timer', async () => {
    const p = await openPage({ content: feed({ banners: [{ title: 'Only' }] }), clock: new Date('2026-12-16T10:00:00') });
    try {
      assert.deepEqual(await shown(p), { title: 'Only', dots: [] });
      assert.equal(await p.page.locator('.hero-slide .btn').count(), 0);
      assert.equal(await p.page.evaluate(() => Home.carouselTimer), null);
    } finally { await p.close(); }
  });

  test('three slides cycle every 8 s, and a dot restarts the timer', async () => {
    const p = await openPage({ content: three, clock: new Date('2026-12-16T10:00:00') });
    try {
      assert.deepEqual(await shown(p), { title: 'First', dots: ['active', '', ''] });
      assert.equal(await p.page.getAttribute('.dots', 'style'), '--dur:8000ms');
      // The fill steps a pixel at a time: each step is a repaint of the window.
      const fill = await p.page.evaluate(() => {
        const bar = document.querySelector('.dots button.active i');
        return { width: bar.getBoundingClientRect().width, timing: getComputedStyle(bar, '::after').animationTimingFunction };
      });
      assert.deepEqual(fill, { width: 56, timing: 'steps(56)' });
      await p.page.clock.runFor(7999);
      assert.equal((await shown(p)).title, 'First');
      await p.page.clock.runFor(1);
      assert.deepEqual(await shown(p), { title: 'Second', dots: ['done', 'active', ''] });
      await p.page.clock.runFor(8000);
      assert.deepEqual(await shown(p), { title: 'Third', dots: ['done', 'done', 'active'] });
      await p.page.clock.runFor(8000);
      assert.equal((await shown(p)).title, 'First');
      await p.page.clock.runFor(5000);
      await p.page.click('.dots button[data-slide="2"]');
      await p.page.clock.runFor(7000);
      assert.equal((await shown(p)).title, 'Third');
      await p.page.clock.runFor(1000);
      assert.equal((await shown(p)).title, 'First');
      // Leaving the home page stops the carousel.
      await p.page.click('[data-page="news"]');
      assert.equal(await p.page.evaluate(() => Home.carouselTimer), null);
    } finally { await p.close(); }
  });

  const actions = [
    [0, 'url wins over page', [{ cmd: 'open_external', args: { url: 'https://x.test/1' } }], 'home', null],
    [1, 'news opens that article', [], 'news', 'News one'],
    [2, 'page with id selects the note', [], 'updates', 'U2'],
  ];
  for (const [idx, name, calls, page, heading] of actions) {
    test(`slide button: ${name}`, async () => {
      const p = await openPage({ content: three });
      try {
        await p.page.click(`.dots button[data-slide="${idx}"]`);
        if (idx === 1) assert.equal(await p.text('.hero-slide .btn'), 'OPEN IT');
        await p.clearCalls();
        await p.page.click('.hero-slide .btn');
        assert.deepEqual(await p.calls(), calls);
        assert.equal(await p.page.evaluate(() => State.page), page);
        if (heading) assert.equal(await p.text(page === 'news' ? '.article h2' : '.upd-detail h2'), heading);
      } finally { await p.close(); }
    });
  }

  test('no banners: a slide from the first note, else the product name', async () => {
    const p = await openPage({ content: feed({ updates: [{ id: 'u9', title: { en: 'Nine' }, summary: 'Sum **b**' }, { id: 'u8', title: 'Eight' }] }) });
    try {
      assert.equal(await p.text('.hero-slide .kicker'), 'PATCH NOTES');
      assert.equal(await p.text('.hero-slide h1'), 'Nine');
      await p.page.click('.hero-slide .btn');
      assert.equal(await p.text('.upd-detail h2'), 'Nine');
      await p.page.evaluate(() => { State.content = {}; Chrome.go('home'); });
      assert.equal(await p.text('.hero-slide .kicker'), 'VELDMOOR');
      assert.equal(await p.text('.hero-slide h1'), 'Veldmoor');
      assert.equal(await p.page.locator('.hero-slide .btn, .hero-slide p, .cards > *').count(), 0);
    } finally { await p.close(); }
  });

  test('a refresh with fewer slides shows the first one next', async () => {
    const p = await openPage({ content: three, clock: new Date('2026-12-16T10:00:00') });
    try {
      await p.page.click('.dots button[data-slide="2"]');
      await p.setReply('content_get', { content: feed({ banners: [{ title: 'A', page: 'calendar' }, { title: 'B' }] }), source: 'cdn', base: 'b' });
      await p.page.clock.runFor(600000);
      await p.settle();
      assert.equal((await shown(p)).title, 'A');
      await p.page.click('.hero-slide .btn');
      assert.equal(await p.page.evaluate(() => State.page), 'calendar');
    } finally { await p.close(); }
  });
});

describe('cards', () => {
  test('latest note and news open their pages', async () => {
    const content = feed({
      updates: [{ id: 'u1', title: 'Latest note', date: '2026-12-10' }, { id: 'u2', title: 'Older' }],
      news: [{ id: 'n1', title: 'Latest news', date: '2026-12-12', summary: 's' }],
    });
    const p = await openPage({ content });
    try {
      const cards = await p.page.$$eval('.cards .info-card', (cs) => cs.map((c) => [c.className, c.querySelector('.t').textContent, c.querySelector('.d').textContent]));
      assert.deepEqual(cards, [
        ['panel accent info-card', 'Latest note', '10 DEC'],
        ['panel accent gold info-card', 'Latest news', '12 DEC'],
      ]);
      await p.page.evaluate(() => { State.updSel = 'u2'; });
      await p.page.click('.info-card[data-page="updates"]');
      assert.equal(await p.text('.upd-detail h2'), 'Latest note');
      await p.page.click('[data-page="home"]');
      await p.page.click('.info-card[data-news]');
      assert.equal(await p.text('.article h2'), 'Latest news');
    } finally { await p.close(); }
  });
});
