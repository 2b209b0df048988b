'use strict';
// Settings page: selects, switches, folder commands, busy and running rules,
// the launcher-update line, and the language switch.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown } = require('./harness');

after(teardown);

async function openSettings(opts) {
  const p = await openPage(opts);
  await p.page.click('#navSettings');
  return p;
}

const disabled = (p) => p.page.$$eval('.settings [data-act]', (bs) => Object.fromEntries(bs.map((b) => [b.getAttribute('data-act'), b.disabled])));

describe('controls', () => {
  test('a concurrency with no choice shows the first one and saves nothing; 8 is sent as a number', async () => {
    const p = await openSettings({ settings: { concurrency: 5 } });
    try {
      const sel = p.page.locator('select[data-set="concurrency"]');
      assert.equal(await sel.inputValue(), '1');
      assert.deepEqual(await sel.locator('option').allTextContents(), ['1', '2', '3', '4', '6', '8']);
      assert.equal((await p.calls('settings_set')).length, 0);
      await p.setReply('settings_set', { ...(await p.page.evaluate(() => State.settings)), concurrency: 8 });
      await sel.selectOption('8');
      await p.settle();
      assert.deepEqual((await p.calls('settings_set')).map((c) => c.args), [{ patch: { concurrency: 8 } }]);
      assert.equal(await p.page.locator('select[data-set="concurrency"]').inputValue(), '8');
    } finally { await p.close(); }
  });

  test('onPlay and language selects send their texts', async () => {
    const p = await openSettings();
    try {
      assert.equal(await p.page.locator('select[data-set="onPlay"]').inputValue(), 'minimize');
      assert.deepEqual(await p.page.locator('select[data-set="onPlay"] option').allTextContents(),
        ['Minimize the launcher', 'Hide in the tray', 'Keep open', 'Close the launcher']);
      await p.page.locator('select[data-set="onPlay"]').selectOption('tray');
      await p.settle();
      assert.deepEqual((await p.calls('settings_set')).map((c) => c.args.patch), [{ onPlay: 'tray' }]);
      assert.equal(await p.page.locator('select[data-set="onPlay"]').inputValue(), 'tray');
    } finally { await p.close(); }
  });

  test('a switch sends the opposite of the saved value, twice in a row', async () => {
    const p = await openSettings();
    try {
      const sw = p.page.locator('[data-toggle="closeToTray"]');
      assert.equal(await sw.getAttribute('class'), 'switch on');
      assert.equal(await sw.textContent(), '');
      await sw.click();
      await p.settle();
      assert.equal(await p.page.locator('[data-toggle="closeToTray"]').getAttribute('class'), 'switch');
      await p.page.locator('[data-toggle="closeToTray"]').click();
      await p.settle();
      assert.deepEqual((await p.calls('settings_set')).map((c) => c.args.patch), [{ closeToTray: false }, { closeToTray: true }]);
      assert.equal(await p.page.locator('[data-toggle="closeToTray"]').getAttribute('class'), 'switch on');
    } finally { await p.close(); }
  });

  test('choosing English from Portuguese redraws sidebar, top bar and page at once', async () => {
    const p = await openSettings({ settings: { language: 'pt' } });
    try {
      assert.equal(await p.text('.page-title'), 'Ajustes');
      await p.page.locator('select[data-set="language"]').selectOption('en');
      await p.settle();
      assert.deepEqual((await p.calls('settings_set')).map((c) => c.args.patch), [{ language: 'en' }]);
      assert.equal(await p.text('.page-title'), 'Settings');
      assert.equal(await p.text('.nav-item[data-page="news"] span'), 'News');
      assert.equal(await p.text('#launcherVersion'), 'LAUNCHER 1.0.2');
      assert.equal(await p.page.locator('select[data-set="language"]').inputValue(), 'en');
      assert.equal(await p.page.locator('#navSettings.active').count(), 1);
    } finally { await p.close(); }
  });
});

describe('game folder and repair', () => {
  const cases = [
    ['ready', false, { 'dir-change': false, 'dir-reset': false, 'dir-open': false, repair: false }],
    ['updating', false, { 'dir-change': true, 'dir-reset': true, 'dir-open': false, repair: true }],
    ['checking', false, { 'dir-change': true, 'dir-reset': true, 'dir-open': false, repair: true }],
    ['verifying', false, { 'dir-change': true, 'dir-reset': true, 'dir-open': false, repair: true }],
    ['ready', true, { 'dir-change': false, 'dir-reset': false, 'dir-open': false, repair: true }],
  ];
  test('busy and running rules follow the events while the page is shown', async () => {
    const p = await openSettings();
    try {
      for (const [status, running, want] of cases) {
        await p.emit('game:running', running);
        // A running flag alone redraws only the play block; a status change redraws the page.
        await p.emit('game:state', { status: 'idle' });
        await p.emit('game:state', { status, localVersion: '2.4.1', progress: {} });
        const got = await disabled(p);
        for (const k of Object.keys(want)) assert.equal(got[k], want[k], `${status} running=${running}: ${k}`);
      }
      // The game closes while the status stays "ready": the running flag alone frees the repair.
      await p.emit('game:running', false);
      assert.equal((await disabled(p)).repair, false);
    } finally { await p.close(); }
  });

  test('installed version, folder change, reset and open', async () => {
    const p = await openSettings({ init: { game: { status: 'needs-install' } } });
    try {
      const row = p.page.locator('.settings .row', { hasText: 'Installed version' });
      assert.equal(await row.locator('.val').textContent(), 'not installed');
      assert.equal(await p.text('.settings .path'), 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame');

      await p.page.click('[data-act="dir-change"]');
      await p.settle();
      assert.equal(await p.text('.settings .path'), 'D:\\Games\\Veldmoor');

      await p.setReply('settings_choose_dir', { ok: false, error: 'busy' });
      await p.page.click('[data-act="dir-change"]');
      await p.settle();
      assert.equal(await p.text('.settings .path'), 'D:\\Games\\Veldmoor');

      await p.setReply('settings_reset_dir', { ok: false });
      await p.page.click('[data-act="dir-reset"]');
      await p.settle();
      assert.equal(await p.text('.settings .path'), 'D:\\Games\\Veldmoor');
      await p.setReply('settings_reset_dir', { ok: true, settings: { installDir: 'C:\\Default', language: null } });
      await p.page.click('[data-act="dir-reset"]');
      await p.settle();
      assert.equal(await p.text('.settings .path'), 'C:\\Default');
      // A reply with language null keeps the page language the boot chose.
      assert.equal(await p.text('.page-title'), 'Settings');

      await p.clearCalls();
      await p.page.click('[data-act="dir-open"]');
      assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_open_dir']);
      await p.emit('game:state', { status: 'ready', localVersion: '2.4.1' });
      assert.equal(await row.locator('.val').textContent(), '2.4.1');
    } finally { await p.close(); }
  });

  // Every refusal of a choice the player made is shown, in the page's words
  // with the folder the core's text names beneath (its Portuguese words and
  // the system's are not shown); a cancelled picker says nothing.
  const REFUSALS = [
    [{ ok: false }, null],
    [{ ok: false, error: 'busy' }, 'Wait for the check or the update to finish.'],
    [{ ok: false, error: 'folder-foreign', message: 'pasta insegura, de outro usuario: /srv/x' },
      'The game folder belongs to another user. Choose another folder.\n/srv/x'],
    [{ ok: false, error: 'folder-writable', message: 'outros podem escrever: /srv/x' },
      'Other users can change the game folder. Choose another folder.\n/srv/x'],
    [{ ok: false, error: 'read-only', message: 'Sistema de arquivos somente leitura' },
      'The game folder cannot be written to. Choose another folder.'],
    [{ ok: false, error: 'folder-missing', message: 'sumiu' }, 'The game folder is missing; its disk may have been removed. Choose another folder or try again.'],
    [{ ok: false, error: 'bad-folder-name', message: 'nome' }, "The game folder's name has characters that cannot be read. Choose another folder."],
    // An older core's reason, its raw text only.
    [{ ok: false, error: 'pasta insegura, de outro usuario: /srv/x' }, 'The request was refused.\npasta insegura, de outro usuario: /srv/x'],
    [{ __reject: 'the command gave no answer' }, 'The request was refused.\nthe command gave no answer'],
  ];
  for (const from of ['settings', 'install dialog']) {
    test(`a refused folder choice from the ${from} says why; a cancel says nothing`, async () => {
      const p = await openPage({ init: { game: { status: 'needs-install' } } });
      try {
        if (from === 'settings') await p.page.click('#navSettings');
        for (const [reply, want] of REFUSALS) {
          await p.page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; });
          if (from !== 'settings' && await p.page.locator('#modal').isHidden()) await p.page.click('#playBlock .play-btn');
          await p.setReply('settings_choose_dir', reply);
          await p.page.click(from === 'settings' ? '[data-act="dir-change"]' : '[data-act="install-dir"]');
          await p.settle();
          const notes = await p.page.locator('.toast.error').allInnerTexts();
          assert.deepEqual(notes, want ? [want] : [], JSON.stringify(reply));
          // Nothing changed: the old folder stays, the dialog stays open.
          if (from === 'settings') assert.equal(await p.text('.settings .path'), 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame');
          else assert.equal(await p.page.locator('#modal').isVisible(), true);
        }
        // A busy engine's reset, {ok: false} alone, says so too.
        if (from === 'settings') {
          await p.setReply('settings_reset_dir', { ok: false });
          await p.page.click('[data-act="dir-reset"]');
          await p.settle();
          assert.equal(await p.page.locator('.toast.error').last().innerText(), 'Wait for the check or the update to finish.');
        }
      } finally { await p.close(); }
    });
  }

  test('the folder picker is titled in the page language', async () => {
    for (const [language, title] of [['pt', 'Pasta do jogo'], ['en', 'Game folder'], ['es', 'Carpeta del juego']]) {
      const p = await openSettings({ settings: { language } });
      try {
        await p.clearCalls();
        await p.page.click('[data-act="dir-change"]');
        await p.settle();
        assert.deepEqual((await p.calls('settings_choose_dir')).map((c) => c.args), [{ title }], language);
      } finally { await p.close(); }
    }
  });

  test('a change the core could not write to settings.json says so and still shows', async () => {
    const p = await openSettings();
    try {
      await p.setReply('settings_set', { ...(await p.page.evaluate(() => State.settings)), onPlay: 'tray',
        saveError: 'settings.json somente leitura, mantido como esta' });
      await p.page.locator('select[data-set="onPlay"]').selectOption('tray');
      await p.settle();
      assert.deepEqual(await p.page.locator('.toast.error').allInnerTexts(),
        ['The settings could not be saved; the change lasts until the launcher closes.'],
        "the page's own words, not the core's Portuguese");
      assert.equal(await p.page.locator('select[data-set="onPlay"]').inputValue(), 'tray');
      assert.equal(await p.page.evaluate(() => 'saveError' in State.settings), false);
    } finally { await p.close(); }
  });

  test('opening a folder the core refuses says why; an opened one says nothing', async () => {
    const p = await openSettings();
    try {
      for (const [reply, want] of [
        [null, []],
        [{ ok: false, error: 'folder-writable', message: 'outros podem escrever: /srv/x' },
          ['Other users can change the game folder. Choose another folder.\n/srv/x']],
      ]) {
        await p.page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; });
        await p.setReply('game_open_dir', reply);
        await p.page.click('[data-act="dir-open"]');
        await p.settle();
        assert.deepEqual(await p.page.locator('.toast.error').allInnerTexts(), want, JSON.stringify(reply));
      }
    } finally { await p.close(); }
  });

  test('repair starts the repair and shows the home page', async () => {
    const p = await openSettings();
    try {
      assert.equal(await p.text('[data-act="repair"]'), 'VERIFY');
      await p.clearCalls();
      await p.page.click('[data-act="repair"]');
      assert.deepEqual((await p.calls()).map((c) => c.cmd), ['game_repair']);
      assert.equal(await p.page.evaluate(() => State.page), 'home');
      assert.equal(await p.page.locator('#playBlock').count(), 1);
    } finally { await p.close(); }
  });
});

describe('launcher update line', () => {
  test('follows the self-update state', async () => {
    const p = await openSettings();
    try {
      const line = () => p.page.locator('.settings .row', { hasText: 'Launcher version' }).locator('small').textContent();
      const cases = [
        [{ status: 'idle' }, '', 'self-check'],
        [{ status: 'checking' }, 'Checking...', 'self-check'],
        [{ status: 'latest' }, 'You are on the latest version.', 'self-check'],
        [{ status: 'error', error: 'sig' }, 'Could not check for updates.', 'self-check'],
        [{ status: 'downloading', next: '1.0.3', percent: 40 }, 'Downloading launcher 40%', 'self-check'],
        [{ status: 'ready', next: '1.0.3', percent: 100 }, 'Version 1.0.3 is ready. Restart to install.', 'self-install'],
      ];
      for (const [rec, text, act] of cases) {
        await p.emit('self:state', rec);
        assert.equal(await line(), text, rec.status);
        assert.equal(await p.page.locator(`.settings [data-act="${act}"]`).count(), 1, rec.status);
      }
      await p.clearCalls();
      await p.page.click('.settings [data-act="self-install"]');
      await p.emit('self:state', { status: 'latest' });
      await p.page.click('.settings [data-act="self-check"]');
      assert.deepEqual((await p.calls()).map((c) => c.cmd), ['self_install', 'self_check']);
      assert.equal(await p.page.locator('.settings .row b').first().textContent(), '1.0.2');
    } finally { await p.close(); }
  });
});
