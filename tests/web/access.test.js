'use strict';
// The page by keyboard and assistive tech: the install dialog holds the focus,
// redraws keep it on the control that changed, every control shows a focus
// ring, the language menu closes on Escape, and every control has a name and
// its state in the browser's accessibility tree, in the page's language.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown, feed } = require('./harness');

after(teardown);

const CONTENT = feed({
  links: { site: 'https://veldmoor.test', store: 'https://veldmoor.test/loja' },
  banners: [{ title: 'One', page: 'news' }, { title: 'Two' }, { title: 'Three' }],
  updates: [{ id: 'u1', title: 'Note', date: '2026-12-01', client: ['a'], server: ['b'] }],
  news: [{ id: 'n1', title: 'Solstice', date: '2026-12-02', summary: 's' }],
  events: [{ title: 'Ev', start: '2026-12-10' }],
});

async function tabs(p, n, shift) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await p.page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    seen.push(await p.focused());
  }
  return seen;
}

describe('install dialog', () => {
  test('is a named modal dialog that holds the focus and gives it back', async () => {
    const p = await openPage({ content: CONTENT, init: { game: { status: 'needs-install', download: { bytes: 10 } } } });
    try {
      await p.page.focus('#playBlock .play-btn');
      await p.page.keyboard.press('Enter');
      const dlg = await p.page.evaluate(() => {
        const d = document.querySelector('#modal > *');
        return { role: d.getAttribute('role'), modal: d.getAttribute('aria-modal'), label: document.getElementById(d.getAttribute('aria-labelledby')).textContent };
      });
      assert.deepEqual(dlg, { role: 'dialog', modal: 'true', label: 'Install Veldmoor' });
      assert.equal(await p.focused(), 'act:install-dir');
      // Tab and Shift+Tab cycle through the dialog's three buttons only.
      assert.deepEqual(await tabs(p, 4), ['act:modal-close', 'act:install-go', 'act:install-dir', 'act:modal-close']);
      assert.deepEqual(await tabs(p, 4, true), ['act:install-dir', 'act:install-go', 'act:modal-close', 'act:install-dir']);
      // WebKitGTK sends Shift+Tab as the key "Unidentified" with the code Tab.
      await p.page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown',
        { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true, bubbles: true, cancelable: true })));
      assert.equal(await p.focused(), 'act:install-go');
      await tabs(p, 1);
      // Behind it nothing is exposed, and nothing acts on a key.
      const exposed = (await p.ax()).filter((n) => ['button', 'switch', 'combobox', 'link'].includes(n.role)).map((n) => n.name);
      assert.deepEqual(exposed, ['CHANGE FOLDER', 'CANCEL', 'INSTALL NOW']);
      await p.page.evaluate(() => document.querySelector('[data-news]').focus());
      assert.equal(await p.focused(), 'act:install-dir');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.equal(await p.page.evaluate(() => State.page), 'home');
      // Escape closes it and the focus is back on the play button.
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.locator('#modal').isHidden(), true);
      assert.equal(await p.focused(), 'act:play');
      // So does Cancel.
      await p.page.keyboard.press('Enter');
      await tabs(p, 1);
      await p.page.keyboard.press('Enter');
      assert.equal(await p.page.locator('#modal').isHidden(), true);
      assert.equal(await p.focused(), 'act:play');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('focus across redraws', () => {
  test('stays on the control that changed a setting, a month or a tab', async () => {
    const p = await openPage({ content: CONTENT, clock: new Date('2026-12-16T10:00:00') });
    try {
      await p.page.click('#navSettings');
      const cases = [
        ['[data-toggle="closeToTray"]', 'Space', 'toggle:closeToTray'],
        ['[data-toggle="autoUpdate"]', 'Enter', 'toggle:autoUpdate'],
        ['select[data-set="concurrency"]', 'ArrowDown', 'set:concurrency'],
        ['select[data-set="onPlay"]', 'ArrowDown', 'set:onPlay'],
        ['select[data-set="language"]', 'ArrowDown', 'set:language'],
      ];
      for (const [sel, key, want] of cases) {
        await p.page.focus(sel);
        const before = (await p.calls('settings_set')).length;
        await p.page.keyboard.press(key);
        await p.settle();
        assert.equal((await p.calls('settings_set')).length, before + 1, sel);
        assert.equal(await p.focused(), want, sel);
      }
      assert.equal(await p.text('.page-title'), 'Ajustes');
      await p.page.click('.nav-item[data-page="calendar"]');
      await p.page.focus('[data-act="cal-next"]');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.focused(), 'act:cal-next');
      await p.page.click('.nav-item[data-page="updates"]');
      await p.page.focus('[data-tab="server"]');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.focused(), 'tab:server');
      // Navigating from the sidebar keeps the focus on its button.
      await p.page.focus('.nav-item[data-page="news"]');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.focused(), 'page:news');
      // A play block redrawn by a record keeps its button focused.
      await p.page.click('.nav-item[data-page="home"]');
      await p.page.focus('#playBlock .play-btn');
      await p.emit('game:state', { status: 'updating', progress: { done: 1, total: 4 } });
      await p.emit('game:state', { status: 'updating', progress: { done: 2, total: 4 } });
      assert.equal(await p.focused(), 'act:play');
      await p.page.focus('.dots [data-slide="1"]');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.focused(), 'slide:1');
    } finally { await p.close(); }
  });
});

describe('focus when the focused control goes', () => {
  // Each press removes the control it was made on; the one that takes its
  // place gets the focus, with a focus event, not the document.
  const UPDATING = { status: 'updating', progress: { done: 1, total: 4 } };
  const READ_ONLY = { status: 'error', error: { code: 'read-only', message: 'x' } };
  const cases = [
    ['Pause gives it to Resume', { game: UPDATING }, 'home', '[data-act="pause"]',
      (p) => p.emit('game:state', { status: 'paused', progress: { done: 1, total: 4 } }), 'act:play', 'Resume'],
    ['Try again gives it to the play button', { game: READ_ONLY }, 'home', '#playBlock [data-act="retry"]',
      (p) => p.emit('game:state', { status: 'checking' }), 'act:play', 'Checking'],
    ['a news card gives it to the article\'s Back', {}, 'news', '[data-news="n1"]', null, 'act:news-back', 'Back'],
    ['Back gives it to the card that was opened', {}, 'article', '[data-act="news-back"]', null, 'news:n1', 'Solstice'],
  ];
  for (const [name, init, view, sel, then, want, label] of cases) {
    test(name, async () => {
      const p = await openPage({ content: CONTENT, init });
      try {
        if (view !== 'home') await p.page.click('.nav-item[data-page="news"]');
        if (view === 'article') await p.page.click('[data-news="n1"]');
        await p.page.focus(sel);
        await p.page.evaluate(() => {
          window.__focusins = [];
          document.addEventListener('focusin', (e) => window.__focusins.push(e.target.textContent.trim()));
        });
        await p.page.keyboard.press('Enter');
        await p.settle();
        if (then) await then(p);
        const got = await p.page.evaluate(() => {
          const el = document.activeElement;
          return el.hasAttribute('data-news') ? 'news:' + el.getAttribute('data-news') : null;
        }) || await p.focused();
        assert.equal(got, want);
        const events = await p.page.evaluate(() => window.__focusins);
        assert.ok(events.length >= 1 && events[events.length - 1].startsWith(label), JSON.stringify(events));
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }
});

describe('the play block as assistive tech hears it', () => {
  // WebKitGTK tells only of children added to a live region: each change of
  // state is a new child of the status line, a progress record within a state
  // none. The button's name is its label at every record.
  test('a new child of the status line per state, and the button named as it reads', async () => {
    const p = await openPage({ init: { game: { status: 'needs-update', download: { bytes: 1024 } } } });
    try {
      await p.page.evaluate(() => {
        window.__said = [];
        new MutationObserver((list) => list.forEach((m) => m.addedNodes.forEach((n) => {
          if (n.nodeType === 1) window.__said.push(n.textContent);
        }))).observe(document.querySelector('#playBlock .play-status'), { childList: true });
      });
      const steps = [
        { status: 'updating', progress: { done: 1, total: 10 } },
        { status: 'updating', progress: { done: 2, total: 10 } },
        { status: 'updating', progress: { done: 3, total: 10 } },
        { status: 'paused', progress: { done: 3, total: 10 } },
        { status: 'updating', progress: { done: 4, total: 10 } },
        { status: 'error', error: { code: 'folder-missing', message: 'x' } },
        { status: 'checking' },
        { status: 'ready', localVersion: '2.0' },
      ];
      const names = [];
      for (const st of steps) {
        await p.emit('game:state', st);
        names.push(await p.page.evaluate(() => {
          const b = document.querySelector('#playBlock .play-btn');
          // A new element per state: its name is read afresh.
          const fresh = !b.__seen;
          b.__seen = true;
          return [b.getAttribute('aria-label'), b.querySelector('.label').textContent, fresh];
        }));
      }
      for (const [name, shown] of names) assert.equal(name, shown);
      assert.deepEqual(names.map((n) => n[0]), ['10%', '20%', '30%', 'Resume', '40%', 'Choose folder', 'Checking', 'Play']);
      assert.deepEqual(names.map((n) => n[2]), [true, false, false, true, true, true, true, true]);
      const said = await p.page.evaluate(() => window.__said);
      assert.deepEqual(said.map((x) => x.split(/[ ·.]/)[0]), ['Updating', 'Download', 'Updating', 'The', 'Looking', 'All']);
    } finally { await p.close(); }
  });
});

describe('focus ring', () => {
  // Every control reached by Tab shows the ring: a 2 px outline in the focus
  // colour, or, on the hexagon play button whose clip cuts any outline, its
  // frame in that colour.
  test('on every control of every view', async () => {
    const p = await openPage({ content: CONTENT, clock: new Date('2026-12-16T10:00:00') });
    try {
      const missing = [];
      for (const view of ['home', 'news', 'updates', 'calendar', 'settings']) {
        await p.page.click(view === 'settings' ? '#navSettings' : `.nav-item[data-page="${view}"]`);
        await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
        const seen = new Set();
        for (let i = 0; i < 60; i++) {
          await p.page.keyboard.press('Tab');
          const r = await p.page.evaluate(() => {
            const el = document.activeElement;
            if (!el || el === document.body) return null;
            const cs = getComputedStyle(el);
            const id = el.outerHTML.slice(0, 80);
            if (el.classList.contains('play-btn')) return { id, ok: cs.backgroundColor === 'rgb(255, 241, 220)' && getComputedStyle(el.querySelector('.inner')).top === '4px' };
            return { id, ok: el.matches(':focus-visible') && cs.outlineStyle === 'solid' && cs.outlineWidth === '2px' && cs.outlineColor === 'rgb(255, 241, 220)' };
          });
          if (!r || seen.has(r.id)) break;
          seen.add(r.id);
          if (!r.ok) missing.push(view + ': ' + r.id);
        }
        assert.ok(seen.size > 8, `${view}: only ${seen.size} controls reached`);
      }
      assert.deepEqual(missing, []);
    } finally { await p.close(); }
  });
});

describe('language menu', () => {
  test('is a menu button: Enter or Down opens into the current language, Up onto the last, Escape back to the button', async () => {
    const p = await openPage();
    try {
      const state = () => p.page.evaluate(() => ({
        open: !document.getElementById('langMenu').classList.contains('hidden'),
        expanded: document.getElementById('langBtn').getAttribute('aria-expanded'),
        // WebKitGTK makes a button with aria-haspopup a combo box.
        popup: document.getElementById('langBtn').getAttribute('aria-haspopup'),
      }));
      assert.deepEqual(await state(), { open: false, expanded: 'false', popup: null });
      const role = async () => (await p.ax()).find((n) => n.name === 'Language: English').role;
      assert.equal(await role(), 'button');
      await p.page.focus('#langBtn');
      await p.page.keyboard.press('Enter');
      assert.deepEqual(await state(), { open: true, expanded: 'true', popup: null });
      assert.equal(await p.focused(), 'lang:en');
      await p.page.keyboard.press('ArrowDown');
      assert.equal(await p.focused(), 'lang:es');
      await p.page.keyboard.press('ArrowDown');
      assert.equal(await p.focused(), 'lang:pt');
      await p.page.keyboard.press('Escape');
      assert.deepEqual(await state(), { open: false, expanded: 'false', popup: null });
      assert.equal(await p.focused(), '#langBtn');
      for (const [key, item] of [['ArrowDown', 'lang:en'], ['ArrowUp', 'lang:es']]) {
        await p.page.keyboard.press(key);
        assert.deepEqual([(await state()).open, await p.focused()], [true, item], key);
        await p.page.keyboard.press('Escape');
      }
      // Escape with the menu open from a click, the focus on its button.
      await p.page.click('#langBtn');
      await p.page.keyboard.press('Escape');
      assert.equal((await state()).open, false);
      // A choice by keyboard saves it and leaves the focus on the button.
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.press('ArrowUp');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.deepEqual((await p.calls('settings_set')).map((c) => c.args.patch), [{ language: 'pt' }]);
      assert.equal(await p.focused(), '#langBtn');
      assert.equal((await state()).open, false);
    } finally { await p.close(); }
  });
});

describe('names and states', () => {
  const ROLES = ['button', 'switch', 'combobox', 'tab', 'menuitemradio', 'link'];
  // Every control the tree exposes has a name; the named ones read as given.
  async function unnamed(p) {
    return (await p.ax()).filter((n) => ROLES.includes(n.role) && n.name.trim() === '').map((n) => n.role);
  }
  for (const [language, want] of [
    ['en', { lang: 'Language: English', dot: 'Slide 2 of 3', min: 'Minimize', close: 'Close', prev: 'Previous month', next: 'Next month', notices: 'Notices' }],
    ['es', { lang: 'Idioma: Español', dot: 'Destacado 2 de 3', min: 'Minimizar', close: 'Cerrar', prev: 'Mes anterior', next: 'Mes siguiente', notices: 'Avisos' }],
    ['pt', { lang: 'Idioma: Português', dot: 'Destaque 2 de 3', min: 'Minimizar', close: 'Fechar', prev: 'Mês anterior', next: 'Próximo mês', notices: 'Avisos' }],
  ]) {
    test(`${language}: every control named in the page's language, with its state`, async () => {
      const p = await openPage({ content: CONTENT, settings: { language }, clock: new Date('2026-12-16T10:00:00') });
      try {
        const faults = [];
        let tree = await p.ax();
        const has = (role, name, props = {}) => {
          const n = tree.find((x) => x.role === role && x.name === name);
          if (!n) { faults.push(`no ${role} "${name}"`); return; }
          for (const [k, v] of Object.entries(props)) if (n[k] !== v) faults.push(`${role} "${name}": ${k} is ${JSON.stringify(n[k])}, not ${JSON.stringify(v)}`);
        };
        has('button', want.lang, { hasPopup: undefined, expanded: false });
        has('button', want.dot);
        has('button', want.min);
        has('button', want.close);
        // The play status line and the notices are live regions.
        if (!tree.some((n) => n.role === 'status' && n.live === 'polite')) faults.push('the play status is in no live region');
        has('region', want.notices, { live: 'polite' });
        faults.push(...(await unnamed(p)).map((r) => 'home: an unnamed ' + r));

        await p.page.click('.nav-item[data-page="calendar"]');
        tree = await p.ax();
        has('button', want.prev);
        has('button', want.next);
        faults.push(...(await unnamed(p)).map((r) => 'calendar: an unnamed ' + r));

        await p.page.click('.nav-item[data-page="updates"]');
        tree = await p.ax();
        const tabs = tree.filter((n) => n.role === 'tab').map((n) => [n.name, n.selected]);
        assert.equal(tabs.length, 2);
        assert.deepEqual(tabs.map((x) => x[1]), [true, false]);
        if (!tree.some((n) => n.role === 'tablist')) faults.push('no tablist');
        if (!tree.some((n) => n.role === 'tabpanel')) faults.push('no tabpanel');

        await p.page.click('#navSettings');
        tree = await p.ax();
        const I = await p.page.evaluate(() => I18n.TEXTS[I18n.lang()]);
        has('switch', I['set.autoUpdate'], { checked: 'true' });
        has('switch', I['set.closeToTray'], { checked: 'true' });
        has('switch', I['set.startWithWindows'], { checked: 'false' });
        for (const k of ['set.concurrency', 'set.onPlay', 'set.language']) has('combobox', I[k]);
        faults.push(...(await unnamed(p)).map((r) => 'settings: an unnamed ' + r));
        await p.page.click('[data-toggle="startWithWindows"]');
        await p.settle();
        tree = await p.ax();
        has('switch', I['set.startWithWindows'], { checked: 'true' });

        // A notice is read out: errors at once.
        await p.page.evaluate(() => Chrome.toast('error', 'x', 'y'));
        tree = await p.ax();
        if (!tree.some((n) => n.role === 'alert')) faults.push('an error notice is no alert');
        assert.deepEqual(faults, []);
      } finally { await p.close(); }
    });
  }

  test('the play status is read out when the state changes, not at every progress record', async () => {
    const p = await openPage();
    try {
      const live = () => p.page.evaluate(() => {
        const s = document.querySelector('#playBlock .play-status');
        return [s.getAttribute('role'), s.getAttribute('aria-live')];
      });
      await p.emit('game:state', { status: 'updating', progress: { done: 1, total: 4 } });
      assert.deepEqual(await live(), ['status', 'polite']);
      const el = await p.page.evaluate(() => { window.__line = document.querySelector('#playBlock .play-status'); return true; });
      assert.equal(el, true);
      await p.emit('game:state', { status: 'updating', progress: { done: 2, total: 4 } });
      assert.deepEqual(await live(), ['status', 'off']);
      await p.emit('game:state', { status: 'error', error: { code: 'offline' } });
      assert.deepEqual(await live(), ['status', 'polite']);
      // The one element all along: a replaced live region is read by no one.
      assert.equal(await p.page.evaluate(() => window.__line === document.querySelector('#playBlock .play-status')), true);
    } finally { await p.close(); }
  });
});
