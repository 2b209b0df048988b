'use strict';
// Events calendar: the six-week grid, occurrence rules, marks and the list.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown, feed } = require('./harness');

const EVENTS = [
  { title: 'Xmas', start: '2026-12-24', end: '2026-12-25', color: 'green' },
  { title: 'Long', start: '2026-11-20', end: '2026-12-03', description: 'From **November**' },
  { title: 'SaveEnd', start: '2026-12-07', end: '2026-12-20', serverSave: 'end' },
  { title: 'SaveBoth', start: '2026-12-07', end: '2026-12-20', serverSave: true },
  { title: 'Weekly2', weekly: [1, 3], serverSave: true, time: '20:00' },
  { title: 'Weekly3', weekly: [1, 3, 5], until: '2026-12-31' },
  { title: 'Daily', daily: true, from: '2026-12-15', time: '21:00' },
  { title: 'Hidden', start: '2026-12-28', hideInGrid: true },
  { title: 'A', start: '2026-12-10' },
  { title: 'B', start: '2026-12-10' },
  { title: 'C', start: '2026-12-10' },
  { title: 'D', start: '2026-12-10', time: '18h' },
  { title: 'NoDate' },
  { title: 'BadDate', start: '10/12/2026' },
];

after(teardown);

let p;
before(async () => {
  p = await openPage({ content: feed({ events: EVENTS }), settings: { language: 'pt' }, clock: new Date('2026-12-16T10:00:00') });
  await p.page.click('[data-page="calendar"]');
});
after(() => p.close());

// Cell of a day of the month shown: titles of its lines.
const cell = (day) => p.page.evaluate((d) => {
  const c = [...document.querySelectorAll('.cal-day:not(.other)')].find((x) => x.querySelector('.n').textContent === String(d));
  return { cls: c.className, lines: [...c.querySelectorAll('.ev')].map((e) => e.textContent) };
}, day);

const listed = () => p.page.$$eval('.cal-ev', (es) => es.map((e) => [e.querySelector('b').textContent, e.querySelector('small').textContent]));

const show = (y, m) => p.page.evaluate(([yy, mm]) => { State.calMonth = new Date(yy, mm, 1); Calendar.render(); }, [y, m]);

describe('grid', () => {
  test('December 2026 starts on the Sunday before the 1st and spans 42 days', async () => {
    await show(2026, 11);
    const g = await p.page.evaluate(() => {
      const days = [...document.querySelectorAll('.cal-day')];
      return { count: days.length, first: days[0].className + ' ' + days[0].querySelector('.n').textContent, last: days[41].querySelector('.n').textContent,
        wd: [...document.querySelectorAll('.cal-wd')].map((w) => w.textContent + (w.classList.contains('we') ? '*' : '')), month: document.querySelector('.month').textContent };
    });
    assert.equal(g.count, 42);
    assert.equal(g.first, 'panel cal-day other we 29');
    assert.equal(g.last, '9');
    assert.deepEqual(g.wd, ['DOM*', 'SEG', 'TER', 'QUA', 'QUI', 'SEX', 'SÁB*']);
    assert.equal(g.month, 'DEZEMBRO DE 2026');
    assert.equal((await cell(16)).cls, 'panel cal-day today');
  });

  test('a month whose first day is a Sunday starts the grid on that day', async () => {
    await show(2026, 1);
    const g = await p.page.$$eval('.cal-day', (ds) => [ds[0].className, ds[0].querySelector('.n').textContent, ds[41].querySelector('.n').textContent, ds[41].className]);
    assert.deepEqual(g, ['panel cal-day we', '1', '14', 'panel cal-day other we']);
  });

  test('multi-day events fill every day; three lines at most, then +N; daily and hidden never drawn', async () => {
    await show(2026, 11);
    assert.deepEqual((await cell(24)).lines, ['Xmas']);
    assert.deepEqual((await cell(25)).lines, ['Xmas', 'Weekly3']); // a Friday
    const c10 = await cell(10);
    // The 10th is a Thursday inside SaveEnd/SaveBoth, plus A-D: 6 grid events.
    assert.deepEqual(c10.lines, ['SaveEnd', 'SaveBoth', 'A', '+3']);
    assert.equal(await p.page.evaluate(() => document.querySelector('.ev.weak').className), 'ev weak');
    assert.deepEqual((await cell(28)).lines, ['Weekly2', 'Weekly3']);
    assert.equal(await p.page.locator('.cal-day .ev', { hasText: 'Daily' }).count(), 0);
    assert.equal(await p.page.locator('.cal-day .ev', { hasText: 'Hidden' }).count(), 0);
  });

  test('server-save marks follow start, end or both; recurring events get none', async () => {
    await show(2026, 11);
    assert.deepEqual((await cell(7)).lines.slice(0, 3), ['SaveEnd', '*SaveBoth', 'Weekly2']);
    assert.deepEqual((await cell(20)).lines.slice(0, 2), ['*SaveEnd', '*SaveBoth']);
    assert.deepEqual((await cell(14)).lines.slice(0, 2), ['SaveEnd', 'SaveBoth']);
    assert.equal(await p.text('.footnote'), '* O evento começa/termina no server save deste dia.');
  });

  test('the footnote needs some server-save value in the feed', async () => {
    await p.page.evaluate(() => { window.__saved = State.content.events; State.content.events = [{ title: 'W', weekly: [2], serverSave: true }]; Calendar.render(); });
    assert.equal(await p.page.locator('.footnote').count(), 1);
    assert.equal(await p.page.locator('.ev', { hasText: '*' }).count(), 0);
    await p.page.evaluate(() => { State.content.events = [{ title: 'W', weekly: [2] }]; Calendar.render(); });
    assert.equal(await p.page.locator('.footnote').count(), 0);
    await p.page.evaluate(() => { State.content.events = window.__saved; Calendar.render(); });
  });

  test('a line tooltip carries the time', async () => {
    await p.page.evaluate(() => { window.__saved = State.content.events; State.content.events = [{ title: 'D', start: '2026-12-10', time: '18h' }, { title: 'E', start: '2026-12-10' }]; Calendar.render(); });
    assert.deepEqual(await p.page.$$eval('.cal-day .ev', (es) => es.map((e) => e.title)), ['D · 18h', 'E']);
    await p.page.evaluate(() => { State.content.events = window.__saved; Calendar.render(); });
  });
});

describe('month list', () => {
  test('one-off events by start, then recurring ones, with their when-texts', async () => {
    await show(2026, 11);
    assert.deepEqual(await listed(), [
      ['Long', '20 NOV - 03 DEZ'],
      ['SaveEnd', '07 DEZ - 20 DEZ'],
      ['SaveBoth', '07 DEZ - 20 DEZ'],
      ['A', '10 DEZ'],
      ['B', '10 DEZ'],
      ['C', '10 DEZ'],
      ['D', '10 DEZ · 18h'],
      ['Xmas', '24 DEZ - 25 DEZ'],
      ['Hidden', '28 DEZ'],
      ['Weekly2', 'Toda semana · SEGUNDA-FEIRA, QUARTA-FEIRA · 20:00'],
      ['Weekly3', 'Toda semana · SEG, QUA, SEX'],
      ['Daily', 'Todo dia · 21:00'],
    ]);
    assert.equal(await p.page.innerHTML('.cal-ev p'), 'From <b>November</b>');
  });

  test('the daily event from mid-December is not listed for November', async () => {
    await show(2026, 10);
    const names = (await listed()).map((x) => x[0]);
    assert.deepEqual(names, ['Long', 'Weekly2', 'Weekly3']);
  });

  test('an empty month says so', async () => {
    await show(2027, 5);
    assert.deepEqual((await listed()).map((x) => x[0]), ['Weekly2', 'Daily']);
    await p.page.evaluate(() => { window.__saved = State.content.events; State.content.events = []; Calendar.render(); });
    assert.equal(await p.text('.cal-side .empty'), 'Nenhum evento neste mês.');
    await p.page.evaluate(() => { State.content.events = window.__saved; });
  });
});

describe('navigation and rules', () => {
  test('prev, next and today move the month; the month survives other pages', async () => {
    await p.page.click('[data-act="cal-today"]');
    assert.equal(await p.text('.month'), 'DEZEMBRO DE 2026');
    await p.page.click('[data-act="cal-next"]');
    assert.equal(await p.text('.month'), 'JANEIRO DE 2027');
    // The month is a heading, and a move is told to assistive tech as a new
    // child of the page's lasting live region.
    assert.ok((await p.ax()).some((n) => n.role === 'heading' && n.name.toUpperCase() === 'JANEIRO DE 2027'));
    const said = () => p.page.evaluate(() => [...document.querySelectorAll('#say > *')].map((e) => e.textContent.toUpperCase()));
    assert.deepEqual(await said(), ['JANEIRO DE 2027']);
    const first = await p.page.evaluate(() => { window.__told = document.querySelector('#say > *'); return !!window.__told; });
    assert.equal(first, true);
    await p.page.click('[data-act="cal-next"]');
    assert.deepEqual(await said(), ['FEVEREIRO DE 2027']);
    assert.equal(await p.page.evaluate(() => window.__told.isConnected), false);
    await p.page.click('[data-act="cal-prev"]');
    await p.page.click('[data-act="cal-prev"]');
    await p.page.click('[data-act="cal-prev"]');
    assert.equal(await p.text('.month'), 'NOVEMBRO DE 2026');
    await p.page.click('[data-page="home"]');
    await p.page.click('[data-page="calendar"]');
    assert.equal(await p.text('.month'), 'NOVEMBRO DE 2026');
    await p.page.click('[data-act="cal-today"]');
    assert.equal(await p.text('.month'), 'DEZEMBRO DE 2026');
  });

  test('occurs', async () => {
    const cases = [
      [{ start: '2026-12-05' }, ['2026-12-05'], ['2026-12-04', '2026-12-06']],
      [{ start: '2026-12-05', end: '2026-12-07' }, ['2026-12-05', '2026-12-07'], ['2026-12-08']],
      [{ from: '2026-12-05' }, ['2026-12-05', '2030-01-01'], ['2026-12-04']],
      [{ end: '2026-12-07' }, [], ['2026-12-07']],
      [{ daily: true }, ['1999-01-01'], []],
      [{ daily: true, from: '2026-12-05', until: '2026-12-06', start: '2020-01-01' }, ['2026-12-06'], ['2026-12-07', '2020-01-01']],
      [{ weekly: [], start: '2026-12-05' }, [], ['2026-12-05']],
      [{ weekly: ['3'] }, [], ['2026-12-16']],
      [{ weekly: [3] }, ['2026-12-16'], ['2026-12-17']],
    ];
    for (const [ev, yes, no] of cases) {
      const got = await p.page.evaluate(([e, ys, ns]) => [ys.map((d) => Calendar.occurs(e, I18n.parseDate(d))), ns.map((d) => Calendar.occurs(e, I18n.parseDate(d)))], [ev, yes, no]);
      assert.deepEqual(got, [yes.map(() => true), no.map(() => false)], JSON.stringify(ev));
    }
  });

  test('evColor', async () => {
    const cases = [
      [{ color: 'purple' }, '#b27cf6'], [{ color: 'pink' }, '#f472b6'], [{}, '#c9a043'], [{ color: '' }, '#c9a043'],
      [{ color: '#123456' }, '#123456'], [{ color: 'rgb(1, 2, 3)' }, 'rgb(1, 2, 3)'],
      [{ color: 'red;background:url(https://x)' }, '#c9a043'], [{ color: 'x"><b>' }, '#c9a043'],
    ];
    for (const [ev, want] of cases) assert.equal(await p.page.evaluate((e) => Calendar.evColor(e), ev), want, JSON.stringify(ev));
    await show(2026, 11);
    assert.equal(await p.page.getAttribute('.cal-ev:has(b:text-is("Xmas"))', 'style'), '--c:#34c66b');
  });

  test('weekday names in English and Spanish', async () => {
    const r = await p.page.evaluate(() => {
      const out = [];
      for (const l of ['en', 'es']) { State.settings.language = l; out.push(Calendar.weekdayNames('short').join(','), Calendar.weekdayNames('long')[1]); }
      State.settings.language = 'pt';
      return out;
    });
    assert.deepEqual(r, ['SUN,MON,TUE,WED,THU,FRI,SAT', 'MONDAY', 'DOM,LUN,MAR,MIÉ,JUE,VIE,SÁB', 'LUNES']);
  });
});
