'use strict';
// Shared test harness: a static server for web/, a headless Chromium, and a
// stand-in for the native bridge the shell injects into the page.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const WEB_ROOT = path.resolve(__dirname, '..', '..', 'web');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// The page policy of the real shell, as its own code prints it (run.sh).
// The tests serve the page over http, where 'self' is the test server, as it
// is the page's own origin in the shell.
const CSP = process.env.VDM_PAGE_CSP;
if (!CSP) throw new Error('VDM_PAGE_CSP is not set: run the page tests through tests/web/run.sh');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
};

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.normalize(path.join(WEB_ROOT, rel));
    if (!file.startsWith(WEB_ROOT + path.sep)) { res.writeHead(403); res.end(); return; }
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404); res.end('not found'); return; }
      const headers = { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
      if (file.endsWith('.html')) headers['Content-Security-Policy'] = CSP;
      res.writeHead(200, headers);
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

const BROWSER_OPTIONS = {
  executablePath: CHROMIUM,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--no-proxy-server', '--disable-dev-shm-usage'],
};

// run.sh starts one browser for every file (browser-server.js); a file run on
// its own starts its own. Either way each page gets a fresh context.
function launchBrowser() {
  const ws = process.env.VDM_BROWSER_WS;
  return ws ? chromium.connect(ws) : chromium.launch(BROWSER_OPTIONS);
}

const SETTINGS = {
  installDir: 'C:\\Users\\ana\\AppData\\Local\\VeldmoorGame',
  language: 'en',
  onPlay: 'minimize',
  closeToTray: true,
  autoUpdate: true,
  concurrency: 4,
  startWithWindows: false,
  lastSeenUpdate: null,
};

const STATUS = {
  players: 1234,
  worlds: [
    { id: 'emberfall', name: 'Emberfall', tag: 'PVP', online: true, ping: 31, players: 1000 },
    { id: 'ashgrove', name: 'Ashgrove', tag: 'PVE', online: true, ping: 35, players: 234 },
  ],
};

function defaultReplies() {
  return {
    init: {
      game: { status: 'ready', localVersion: '2.4.1', offline: false },
      running: false,
      self: { status: 'idle', version: '1.0.2' },
      settings: { ...SETTINGS },
      version: '1.0.2',
    },
    content_get: null,
    content_set: null,
    status_get: STATUS,
    game_check: null,
    game_update: null,
    game_pause: null,
    game_repair: null,
    game_play: { ok: true },
    game_open_dir: null,
    settings_choose_dir: { ok: true, settings: { ...SETTINGS, installDir: 'D:\\Games\\Veldmoor' } },
    settings_reset_dir: { ok: true, settings: { ...SETTINGS } },
    self_check: null,
    self_install: null,
    win_minimize: null,
    win_close: null,
    open_external: null,
  };
}

// Runs inside the page before any of its scripts. Replies are data (they
// cross into the page as JSON); settings_set behaves like the core: it
// merges the patch, clamps concurrency and answers the saved record.
function nativeStandIn(cfg) {
  const calls = [];
  const listeners = {};
  const replies = cfg.replies;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  let saved = clone(replies.init && replies.init.settings) || {};
  const held = {};

  window.__calls = calls;
  window.__listeners = listeners;
  window.__setReply = (cmd, reply) => { replies[cmd] = reply; };
  // Hold the replies of a command until __release(cmd) is called.
  window.__hold = (cmd) => { held[cmd] = held[cmd] || []; };
  window.__release = (cmd) => { const q = held[cmd] || []; delete held[cmd]; q.forEach((fn) => fn()); };
  window.__emit = (name, payload) => { (listeners[name] || []).forEach((h) => h(clone(payload))); };
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  function answer(cmd, args) {
    if (cmd === 'settings_set' && !('settings_set' in replies)) {
      const patch = args && args.patch;
      if (patch && typeof patch === 'object' && !Array.isArray(patch)) {
        for (const k of ['language', 'onPlay', 'closeToTray', 'autoUpdate', 'concurrency', 'startWithWindows', 'lastSeenUpdate']) {
          if (k in patch) saved[k] = patch[k];
        }
      }
      saved.concurrency = Math.min(8, Math.max(1, saved.concurrency | 0));
      return Promise.resolve(clone(saved));
    }
    if (!(cmd in replies)) return Promise.reject(new Error('unknown command ' + cmd));
    const r = replies[cmd];
    if (r && typeof r === 'object' && r.__reject) return Promise.reject(new Error(r.__reject));
    return Promise.resolve(clone(r));
  }

  window.__VDM_NATIVE__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: clone(args) === undefined ? null : clone(args) });
      if (held[cmd]) return new Promise((resolve, reject) => held[cmd].push(() => answer(cmd, args).then(resolve, reject)));
      return answer(cmd, args);
    },
    listen(name, handler) {
      (listeners[name] = listeners[name] || []).push(handler);
      return Promise.resolve(() => {
        listeners[name] = (listeners[name] || []).filter((h) => h !== handler);
      });
    },
  };
}

// Lets pending promise callbacks of the page run; a message-channel turn is
// not driven by the fake clock, so this works with the clock installed.
async function settle(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r();
      ch.port2.postMessage(0);
    }));
  }
}

let shared = null;

// One server and one browser connection per test file; one context per page
// so that fake clocks, locales and storage never leak between cases.
async function setup() {
  if (!shared) {
    const [server, browser] = await Promise.all([startServer(), launchBrowser()]);
    shared = { server, browser };
  }
  return shared;
}

async function teardown() {
  if (!shared) return;
  const { server, browser } = shared;
  shared = null;
  await browser.close();
  await server.close();
}

/**
 * Opens the page with the bridge stand-in.
 * opts.replies: overrides of the canned replies (merged over the defaults);
 * opts.init: shallow overrides of the init reply; opts.settings: of its settings;
 * opts.content: a feed for content_get (wrapped as a cdn reply);
 * opts.clock: a Date to install a fake clock at; opts.locale, opts.viewport,
 * opts.deviceScaleFactor.
 */
async function openPage(opts = {}) {
  const { server, browser } = await setup();
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 720 },
    deviceScaleFactor: opts.deviceScaleFactor || 1,
    locale: opts.locale || 'en-US',
    timezoneId: opts.timezoneId || 'America/Sao_Paulo',
  });
  // Waits end on their condition, not on a time: a loaded machine may take
  // long to load the page, and ctest's limit ends a run that truly hangs.
  context.setDefaultTimeout(0);
  context.setDefaultNavigationTimeout(0);
  // Tests stay on localhost: feed images on other hosts are refused at once.
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  const replies = { ...defaultReplies(), ...(opts.replies || {}) };
  replies.init = { ...replies.init, ...(opts.init || {}) };
  replies.init.settings = { ...replies.init.settings, ...(opts.settings || {}) };
  if (opts.content !== undefined) {
    replies.content_get = { content: opts.content, source: 'cdn', base: 'https://cdn.veldmoor.test/launcher' };
  }
  if (opts.clock) {
    // A paused clock: time moves only when a test runs it, however slow the
    // machine. The installed clock runs until it is paused, so it starts a
    // day early: pausing fast-forwards (no page, so no timer, yet) and can
    // never find the target already past.
    await page.clock.install({ time: new Date(opts.clock.getTime() - 24 * 3600 * 1000) });
    await page.clock.pauseAt(opts.clock);
  }
  await page.addInitScript(nativeStandIn, { replies });
  await page.goto(server.url + 'index.html');
  if (opts.waitBoot !== false) {
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'status_get'), null, { polling: 20 });
    await settle(page);
  }

  const api = {
    page,
    context,
    errors,
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd),
    clearCalls: () => page.evaluate(() => { window.__calls.length = 0; }),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]),
    setReply: (cmd, reply) => page.evaluate(([c, r]) => window.__setReply(c, r), [cmd, reply]),
    // Lets pending promise callbacks of the page run.
    settle: () => settle(page),
    close: () => context.close(),
    text: (sel) => page.locator(sel).innerText(),
    // The browser's own accessibility tree (not Playwright's reading of the
    // DOM): each exposed node's role, name and properties.
    ax: async () => {
      const cdp = await context.newCDPSession(page);
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      await cdp.detach();
      return nodes.filter((n) => !n.ignored && n.role).map((n) => ({
        role: n.role.value,
        name: n.name ? n.name.value : '',
        ...Object.fromEntries((n.properties || []).map((q) => [q.name, q.value.value])),
      }));
    },
    // What holds the keyboard focus, by its action attribute, id or tag.
    focused: () => page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return 'BODY';
      for (const a of ['data-act', 'data-toggle', 'data-set', 'data-lang', 'data-page', 'data-tab', 'data-slide', 'data-url']) {
        if (el.hasAttribute(a)) return a.slice(5) + ':' + el.getAttribute(a);
      }
      return el.id ? '#' + el.id : el.tagName;
    }),
  };
  return api;
}

// Builds a feed for the page; every list defaults to empty.
function feed(parts = {}) {
  return { format: 1, links: {}, banners: [], news: [], updates: [], events: [], ...parts };
}

module.exports = { setup, teardown, openPage, feed, SETTINGS, STATUS, WEB_ROOT, BROWSER_OPTIONS };
