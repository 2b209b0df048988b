'use strict';
// Renders every view at the window's default and minimum sizes, writes the
// screenshots to out/ for review, and checks that nothing overflows sideways,
// that no policy violation or script error happened on the way.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, teardown } = require('./harness');

const OUT = path.join(__dirname, 'out');
fs.mkdirSync(OUT, { recursive: true });

after(teardown);

const SIZES = [[1280, 720], [1100, 640]];
const VIEWS = ['home', 'news', 'updates', 'calendar', 'settings'];

for (const [w, h] of SIZES) {
  describe(`${w}x${h}`, () => {
    test('every view renders inside the window', async () => {
      const p = await openPage({ viewport: { width: w, height: h }, clock: new Date('2026-12-16T10:00:00'),
        init: { game: { status: 'updating', progress: { done: 734003200, total: 1468006400, speed: 5452595, eta: 134, files: 212, filesDone: 87 } }, self: { status: 'ready', next: '1.0.3', percent: 100 } } });
      try {
        for (const view of VIEWS) {
          await p.page.click(view === 'settings' ? '#navSettings' : `.nav-item[data-page="${view}"]`);
          await p.settle();
          const m = await p.page.evaluate(() => {
            const pg = document.getElementById('page');
            const top = document.getElementById('topbar');
            return { pageOver: pg.scrollWidth - pg.clientWidth, topOver: top.scrollWidth - top.clientWidth, bodyOver: document.body.scrollWidth - window.innerWidth };
          });
          assert.deepEqual(m, { pageOver: 0, topOver: 0, bodyOver: 0 }, view);
          await p.page.screenshot({ path: path.join(OUT, `${view}-${w}x${h}.png`), animations: 'disabled' });
        }
        await p.page.click('.nav-item[data-page="news"]');
        await p.page.click('.news-card');
        await p.page.screenshot({ path: path.join(OUT, `article-${w}x${h}.png`), animations: 'disabled' });
        await p.page.click('.nav-item[data-page="home"]');
        await p.emit('game:state', { status: 'needs-install', download: { bytes: 1610612736 } });
        await p.page.click('#playBlock .play-btn');
        await p.page.evaluate(() => Chrome.toast('error', I18n.t('toast.launchFailed')));
        await p.page.screenshot({ path: path.join(OUT, `dialog-${w}x${h}.png`), animations: 'disabled' });
        assert.deepEqual(await p.page.evaluate(() => window.__violations), []);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  });
}
