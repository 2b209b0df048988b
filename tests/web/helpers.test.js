'use strict';
// Text lookup, content texts, markup helpers and formats of the page core.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, teardown } = require('./harness');

let p;
before(async () => { p = await openPage(); });
after(async () => { await p.close(); await teardown(); });

// Evaluates fn(arg) in the page with the page language set to lang.
function inLang(lang, fn, arg) {
  return p.page.evaluate(([l, src, a]) => {
    S.settings.language = l;
    return (0, eval)('(' + src + ')')(a);
  }, [lang, fn.toString(), arg]);
}

describe('t', () => {
  test('a key no table holds shows as the key itself', async () => {
    assert.equal(await inLang('en', () => t('nav.none')), 'nav.none');
  });

  test('placeholders are replaced wherever they occur, values as they are', async () => {
    assert.equal(await inLang('en', () => t('play.ready', { v: 1.2 })), 'All set. Version 1.2.');
    assert.equal(await inLang('pt', () => t('time.h', { h: 2, m: 5 })), '2h 5min');
    assert.equal(await inLang('en', () => t('play.progress', { done: '<b>', total: 'x' })), '<b> of x');
  });

  test('a key only the Portuguese table holds falls back to it', async () => {
    const got = await inLang('es', () => {
      const saved = I18N.es['home.ms'];
      delete I18N.es['home.ms'];
      I18N.pt['home.ms'] = 'ms-pt';
      const r = t('home.ms');
      I18N.es['home.ms'] = saved;
      I18N.pt['home.ms'] = 'ms';
      return r;
    });
    assert.equal(got, 'ms-pt');
  });

  test('an unknown language reads Portuguese', async () => {
    assert.equal(await inLang('fr', () => t('nav.home')), 'Início');
  });
});

describe('text tables', () => {
  // t() falls back to Portuguese, so a missing translation would pass every
  // other test unseen: each table must hold every key and placeholder of the
  // Portuguese one (and nothing it lacks), and every number and date format.
  test('every language holds every key, placeholder and format of the Portuguese table', async () => {
    const faults = await p.page.evaluate(() => {
      const out = [];
      const holes = (s) => (String(s).match(/\{[a-z]+\}/gi) || []).sort().join(' ');
      const pt = I18N.pt, ptKeys = Object.keys(pt);
      for (const l of Object.keys(I18N)) {
        const tb = I18N[l];
        for (const k of ptKeys) {
          if (!Object.prototype.hasOwnProperty.call(tb, k)) out.push(`${l} lacks ${k}`);
          else if (typeof tb[k] !== 'string' || tb[k] === '') out.push(`${l} ${k} is empty`);
          else if (holes(tb[k]) !== holes(pt[k])) out.push(`${l} ${k} has {${holes(tb[k])}}, pt {${holes(pt[k])}}`);
        }
        for (const k of Object.keys(tb)) if (!Object.prototype.hasOwnProperty.call(pt, k)) out.push(`${l} has ${k}, pt does not`);
        const f = FORMATS[l], fp = FORMATS.pt;
        if (!f) { out.push(`${l} has no formats`); continue; }
        for (const k of Object.keys(fp)) {
          if (!Object.prototype.hasOwnProperty.call(f, k)) out.push(`${l} lacks the format ${k}`);
          else if (Array.isArray(fp[k]) && (!Array.isArray(f[k]) || f[k].length !== fp[k].length || f[k].some((x) => typeof x !== 'string' || x === ''))) out.push(`${l} format ${k} is not ${fp[k].length} names`);
          else if (typeof fp[k] === 'string' && holes(f[k]) !== holes(fp[k])) out.push(`${l} format ${k} has {${holes(f[k])}}`);
        }
      }
      if (Object.keys(FORMATS).sort().join() !== Object.keys(I18N).sort().join()) out.push('formats and texts name different languages');
      return out;
    });
    assert.deepEqual(faults, []);
  });
});

describe('L', () => {
  const cases = [
    ['pt', null, ''],
    ['pt', undefined, ''],
    ['pt', 'plain', 'plain'],
    ['pt', { en: 'only en' }, 'only en'],
    ['en', { es: 'solo es' }, 'solo es'],
    ['pt', { pt: '' }, ''],
    ['es', { pt: 'pt text', en: 'en text' }, 'pt text'],
    ['en', { pt: 'pt text', en: '' }, 'pt text'],
    ['es', { xx: 'first', yy: 'second' }, 'first'],
    ['en', { pt: 'p', en: 'e', es: 's' }, 'e'],
  ];
  for (const [lang, value, want] of cases) {
    test(`${lang} ${JSON.stringify(value)} -> ${JSON.stringify(want)}`, async () => {
      assert.equal(await inLang(lang, (v) => L(v), value), want);
    });
  }
});

describe('esc, rich and paragraphs', () => {
  test('esc replaces the five markup characters and tolerates null', async () => {
    assert.equal(await inLang('en', () => esc('<a href="x">Tom & Jerry\'s</a>')),
      '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
    assert.equal(await inLang('en', () => esc(null) + esc(undefined) + esc(0)), '0');
  });

  test('rich bolds every run on one line, escapes everything else', async () => {
    assert.equal(await inLang('en', () => rich('**a** and **b<i>**')), '<b>a</b> and <b>b&lt;i&gt;</b>');
    assert.equal(await inLang('en', () => rich('**open\nclosed**')), '**open\nclosed**');
  });

  test('paragraphs split at blank lines and keep single breaks', async () => {
    assert.equal(await inLang('en', () => paragraphs('one\ntwo\n\n\nthree')), '<p>one<br>two</p><p>three</p>');
  });

  test('a list gives one paragraph per element, each resolved on its own', async () => {
    const html = await inLang('es', () => paragraphs([{ pt: 'um', es: 'uno' }, 'dos', { en: 'three **3**' }]));
    assert.equal(html, '<p>uno</p><p>dos</p><p>three <b>3</b></p>');
  });
});

describe('fmtBytes', () => {
  const cases = [
    ['en', 0, '0 B'], ['en', -5, '0 B'], ['en', undefined, '0 B'], ['en', null, '0 B'],
    ['en', 1023, '1,023 B'], ['pt', 1023, '1.023 B'],
    ['en', 1024, '1 KB'], ['en', 1536, '2 KB'],
    ['en', 1572864, '1.5 MB'], ['pt', 1572864, '1,5 MB'], ['es', 1572864, '1,5 MB'],
    ['en', 5 * 1024 ** 3, '5 GB'], ['en', 3 * 1024 ** 4, '3,072 GB'],
  ];
  for (const [lang, n, want] of cases) {
    test(`${lang} ${n} -> ${want}`, async () => {
      assert.equal(await inLang(lang, (v) => fmtBytes(v), n), want);
    });
  }
});

describe('num', () => {
  const cases = [
    ['en', 1234567, '1,234,567'], ['pt', 1234567, '1.234.567'], ['es', 1234, '1234'], ['es', 12345, '12.345'],
    ['en', 999.9996, '1,000'], ['pt', 1.0005, '1,001'], ['en', -0.0001, '-0'], ['en', 'x', 'x'],
  ];
  for (const [lang, n, want] of cases) {
    test(`${lang} ${n} -> ${want}`, async () => {
      assert.equal(await inLang(lang, (v) => num(v), n), want);
    });
  }

  test('writes what Intl writes for its locale, separators and rounding alike', async () => {
    const bad = await p.page.evaluate(() => {
      const out = [];
      const values = [0, 0.5, 1.15, 2.675, 1.005, 9.95, 99.95, 1023.5, 0.00049, 1e20, -1234.5678];
      for (let i = 1; i < 400; i++) values.push(i * 1.0037 ** (i * 7) / 977);
      for (const l of Object.keys(FORMATS)) {
        S.settings.language = l;
        for (const v of values) {
          for (const d of [0, 1, 3]) {
            const want = v.toLocaleString(I18N[l].locale, { minimumFractionDigits: 0, maximumFractionDigits: d });
            if (fmtNumber(v, d) !== want) out.push([l, v, d, fmtNumber(v, d), want]);
          }
        }
      }
      S.settings.language = 'pt';
      return out;
    });
    assert.deepEqual(bad, []);
  });
});

describe('fmtTime', () => {
  const cases = [[0, '1s'], [59, '59s'], [60, '1 min'], [3590, '1h 0min'], [5400, '1h 30min'], [null, ''], [undefined, ''], [Infinity, ''], [NaN, '']];
  for (const [sec, want] of cases) {
    test(`${sec} -> ${JSON.stringify(want)}`, async () => {
      assert.equal(await inLang('en', (s) => fmtTime(s), sec), want);
    });
  }
});

describe('dates', () => {
  test('parseDate reads the day at the start of the text at local midnight', async () => {
    const r = await inLang('en', () => {
      const d = parseDate('2025-03-05T18:30:00Z');
      return [d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes()];
    });
    assert.deepEqual(r, [2025, 2, 5, 0, 0]);
  });

  test('parseDate gives null for other forms', async () => {
    assert.deepEqual(await inLang('en', () => ['05/03/2025', '', undefined, 'x2025-03-05', '2025-3-5'].map((s) => parseDate(s))),
      [null, null, null, null, null]);
  });

  test('fmtDay writes the two-digit day and the clean month abbreviation', async () => {
    assert.equal(await inLang('pt', () => fmtDate('2026-12-04')), '04 DEZ');
    assert.equal(await inLang('en', () => fmtDate('2026-12-24')), '24 DEC');
    assert.equal(await inLang('es', () => fmtDate('2026-12-24')), '24 DIC');
    assert.equal(await inLang('en', () => fmtDate('24/12/2026') + fmtDay(null)), '');
  });
});

describe('icons and the hidden class', () => {
  test('an unknown icon gives an empty element as large as any other', async () => {
    const r = await p.page.evaluate(() => {
      const box = document.createElement('div');
      box.style.fontSize = '20px';
      box.innerHTML = icon('nope') + icon('home', 'x');
      document.body.appendChild(box);
      const [a, b] = box.querySelectorAll('i');
      const out = { html: a.outerHTML, cls: b.className, wa: a.getBoundingClientRect().width, wb: b.getBoundingClientRect().width, ha: a.getBoundingClientRect().height };
      box.remove();
      return out;
    });
    assert.equal(r.html, '<i class="ic"></i>');
    assert.equal(r.cls, 'ic x');
    assert.equal(r.wa, 20);
    assert.equal(r.wa, r.wb);
    assert.equal(r.ha, 20);
  });

  test('hidden wins over any display rule', async () => {
    const d = await p.page.evaluate(() => {
      const b = document.createElement('button');
      b.className = 'btn play-btn hidden';
      document.body.appendChild(b);
      const v = getComputedStyle(b).display;
      b.remove();
      return v;
    });
    assert.equal(d, 'none');
  });
});
