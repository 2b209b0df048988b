'use strict';
// Text lookup, content texts, markup helpers and formats of the page core,
// and the names the page's scripts leave in the global scope.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, teardown, WEB_ROOT } = require('./harness');

let p;
before(async () => { p = await openPage(); });
after(async () => { await p.close(); await teardown(); });

// Evaluates fn(arg) in the page with the page language set to lang.
function inLang(lang, fn, arg) {
  return p.page.evaluate(([l, src, a]) => {
    State.settings.language = l;
    return (0, eval)('(' + src + ')')(a);
  }, [lang, fn.toString(), arg]);
}

describe('t', () => {
  test('a key no table holds shows as the key itself', async () => {
    assert.equal(await inLang('en', () => I18n.t('nav.none')), 'nav.none');
  });

  test('placeholders are replaced wherever they occur, values as they are', async () => {
    assert.equal(await inLang('en', () => I18n.t('play.ready', { v: 1.2 })), 'All set. Version 1.2.');
    assert.equal(await inLang('pt', () => I18n.t('time.h', { h: 2, m: 5 })), '2h 5min');
    assert.equal(await inLang('en', () => I18n.t('play.progress', { done: '<b>', total: 'x' })), '<b> of x');
  });

  test('a key only the Portuguese table holds falls back to it', async () => {
    const got = await inLang('es', () => {
      const saved = I18n.TEXTS.es['home.ms'];
      delete I18n.TEXTS.es['home.ms'];
      I18n.TEXTS.pt['home.ms'] = 'ms-pt';
      const r = I18n.t('home.ms');
      I18n.TEXTS.es['home.ms'] = saved;
      I18n.TEXTS.pt['home.ms'] = 'ms';
      return r;
    });
    assert.equal(got, 'ms-pt');
  });

  test('an unknown language reads Portuguese', async () => {
    assert.equal(await inLang('fr', () => I18n.t('nav.home')), 'Início');
  });
});

describe('text tables', () => {
  // I18n.t() falls back to Portuguese, so a missing translation would pass every
  // other test unseen: each table must hold every key and placeholder of the
  // Portuguese one (and nothing it lacks), and every number and date format.
  test('every language holds every key, placeholder and format of the Portuguese table', async () => {
    const faults = await p.page.evaluate(() => {
      const out = [];
      const holes = (s) => (String(s).match(/\{[a-z]+\}/gi) || []).sort().join(' ');
      const pt = I18n.TEXTS.pt, ptKeys = Object.keys(pt);
      for (const l of Object.keys(I18n.TEXTS)) {
        const tb = I18n.TEXTS[l];
        for (const k of ptKeys) {
          if (!Object.prototype.hasOwnProperty.call(tb, k)) out.push(`${l} lacks ${k}`);
          else if (typeof tb[k] !== 'string' || tb[k] === '') out.push(`${l} ${k} is empty`);
          else if (holes(tb[k]) !== holes(pt[k])) out.push(`${l} ${k} has {${holes(tb[k])}}, pt {${holes(pt[k])}}`);
        }
        for (const k of Object.keys(tb)) if (!Object.prototype.hasOwnProperty.call(pt, k)) out.push(`${l} has ${k}, pt does not`);
        const f = I18n.FORMATS[l], fp = I18n.FORMATS.pt;
        if (!f) { out.push(`${l} has no formats`); continue; }
        for (const k of Object.keys(fp)) {
          if (!Object.prototype.hasOwnProperty.call(f, k)) out.push(`${l} lacks the format ${k}`);
          else if (Array.isArray(fp[k]) && (!Array.isArray(f[k]) || f[k].length !== fp[k].length || f[k].some((x) => typeof x !== 'string' || x === ''))) out.push(`${l} format ${k} is not ${fp[k].length} names`);
          else if (typeof fp[k] === 'string' && holes(f[k]) !== holes(fp[k])) out.push(`${l} format ${k} has {${holes(f[k])}}`);
        }
      }
      if (Object.keys(I18n.FORMATS).sort().join() !== Object.keys(I18n.TEXTS).sort().join()) out.push('formats and texts name different languages');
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
      assert.equal(await inLang(lang, (v) => I18n.L(v), value), want);
    });
  }
});

describe('esc, rich and paragraphs', () => {
  test('esc replaces the five markup characters and tolerates null', async () => {
    assert.equal(await inLang('en', () => Util.esc('<a href="x">Tom & Jerry\'s</a>')),
      '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
    assert.equal(await inLang('en', () => Util.esc(null) + Util.esc(undefined) + Util.esc(0)), '0');
  });

  test('rich bolds every run on one line, escapes everything else', async () => {
    assert.equal(await inLang('en', () => String(Util.rich('**a** and **b<i>**'))), '<b>a</b> and <b>b&lt;i&gt;</b>');
    assert.equal(await inLang('en', () => String(Util.rich('**open\nclosed**'))), '**open\nclosed**');
  });

  test('paragraphs split at blank lines and keep single breaks', async () => {
    assert.equal(await inLang('en', () => String(Util.paragraphs('one\ntwo\n\n\nthree'))), '<p>one<br>two</p><p>three</p>');
  });

  test('a list gives one paragraph per element, each resolved on its own', async () => {
    const html = await inLang('es', () => String(Util.paragraphs([{ pt: 'um', es: 'uno' }, 'dos', { en: 'three **3**' }])));
    assert.equal(html, '<p>uno</p><p>dos</p><p>three <b>3</b></p>');
  });
});

describe('the html tag', () => {
  // [what, builder run in the page, markup it must give]
  const cases = [
    ['the five markup characters of a value are escaped',
      () => Util.html`<b>${'<a> & "b" \'c\''}</b>`, '<b>&lt;a&gt; &amp; &quot;b&quot; &#39;c&#39;</b>'],
    ['a nested fragment stays markup, its own values escaped',
      () => Util.html`<p>${Util.html`<i>${'<x>'}</i>`}</p>`, '<p><i>&lt;x&gt;</i></p>'],
    ['constant markup made safe stays markup',
      () => Util.html`<i>${Util.safe('<svg></svg>')}</i>`, '<i><svg></svg></i>'],
    ['a list joins with nothing between, each element by its kind',
      () => Util.html`<ul>${['a<', Util.html`<li>b</li>`, 3, [null, '&']]}</ul>`, '<ul>a&lt;<li>b</li>3&amp;</ul>'],
    ['null and undefined render empty; zero and false are written',
      () => Util.html`<i>${null}${undefined}</i><i>${0}${false}</i>`, '<i></i><i>0false</i>'],
    ['fragments joined with + are a plain string again, so text',
      () => Util.html`${Util.html`<b>` + 'x'}`, '&lt;b&gt;x'],
    ['rich and paragraphs give fragments the tag keeps',
      () => Util.html`<div>${Util.rich('**<b>**')}${Util.paragraphs('a\n\nb')}</div>`, '<div><b>&lt;b&gt;</b><p>a</p><p>b</p></div>'],
  ];
  for (const [what, build, want] of cases) {
    test(what, async () => {
      assert.equal(await p.page.evaluate((src) => String((0, eval)('(' + src + ')')()), build.toString()), want);
    });
  }

  test('a value cannot close its attribute, in double or single quotes', async () => {
    const got = await p.page.evaluate(() => {
      const box = document.createElement('div');
      Util.setHtml(box, Util.html`<a title="${'x" onclick="bad()'}"></a><a title='${"y' onclick='bad()"}'></a>`);
      return [...box.children].map((a) => [a.getAttributeNames(), a.title]);
    });
    assert.deepEqual(got, [[['title'], 'x" onclick="bad()'], [['title'], "y' onclick='bad()"]]);
  });

  test('setHtml puts a plain string in as text', async () => {
    const got = await p.page.evaluate(() => {
      const box = document.createElement('div');
      Util.setHtml(box, '<b>x</b>');
      return [box.children.length, box.textContent];
    });
    assert.deepEqual(got, [0, '<b>x</b>']);
  });

  // The views' markup goes through setHtml only: a script that wrote
  // innerHTML itself could put a feed's text in unescaped.
  test('no script but util.js writes markup into the document itself', () => {
    const writers = [];
    for (const f of fs.readdirSync(WEB_ROOT).filter((n) => n.endsWith('.js') && n !== 'util.js')) {
      fs.readFileSync(path.join(WEB_ROOT, f), 'utf8').split('\n').forEach((line, i) => {
        if (/\.(innerHTML|outerHTML)\s*\+?=(?!=)|insertAdjacentHTML|document\.write/.test(line)) writers.push(`${f}:${i + 1}`);
      });
    }
    assert.deepEqual(writers, []);
  });
});

describe('global scope', () => {
  // What the page's scripts add to the global scope beside the browser's own
  // names and the test's bridge stand-in: one namespace a script (app.js none).
  const NAMESPACES = ['Calendar', 'Chrome', 'Home', 'I18n', 'Icons', 'News', 'Settings', 'State', 'Util', 'vdm'];
  const STAND_IN = ['__VDM_NATIVE__', '__calls', '__emit', '__hold', '__listeners', '__release', '__setReply', '__violations'];

  test('holds only the namespaces, as properties and as lexical names', async () => {
    const own = await p.page.evaluate(() => {
      // A blank frame of the same browser has the browser's own names.
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const browser = new Set(Object.keys(frame.contentWindow));
      frame.remove();
      return Object.keys(window).filter((k) => !browser.has(k));
    });
    const cdp = await p.context.newCDPSession(p.page);
    const { names } = await cdp.send('Runtime.globalLexicalScopeNames');
    await cdp.detach();
    const added = [...own, ...names].filter((k) => !STAND_IN.includes(k)).sort();
    assert.deepEqual(added, NAMESPACES);
  });

  test('every namespace but the state is frozen', async () => {
    const open = await p.page.evaluate((ns) => ns.filter((n) => n !== 'vdm' && n !== 'State' && !Object.isFrozen(window[n])), NAMESPACES);
    assert.deepEqual(open, []);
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
      assert.equal(await inLang(lang, (v) => I18n.fmtBytes(v), n), want);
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
      assert.equal(await inLang(lang, (v) => I18n.num(v), n), want);
    });
  }

  test('writes what Intl writes for its locale, separators and rounding alike', async () => {
    const bad = await p.page.evaluate(() => {
      const out = [];
      const values = [0, 0.5, 1.15, 2.675, 1.005, 9.95, 99.95, 1023.5, 0.00049, 1e20, -1234.5678];
      for (let i = 1; i < 400; i++) values.push(i * 1.0037 ** (i * 7) / 977);
      for (const l of Object.keys(I18n.FORMATS)) {
        State.settings.language = l;
        for (const v of values) {
          for (const d of [0, 1, 3]) {
            const want = v.toLocaleString(I18n.TEXTS[l].locale, { minimumFractionDigits: 0, maximumFractionDigits: d });
            if (I18n.fmtNumber(v, d) !== want) out.push([l, v, d, I18n.fmtNumber(v, d), want]);
          }
        }
      }
      State.settings.language = 'pt';
      return out;
    });
    assert.deepEqual(bad, []);
  });
});

describe('fmtTime', () => {
  const cases = [[0, '1s'], [59, '59s'], [60, '1 min'], [3590, '1h 0min'], [5400, '1h 30min'], [null, ''], [undefined, ''], [Infinity, ''], [NaN, '']];
  for (const [sec, want] of cases) {
    test(`${sec} -> ${JSON.stringify(want)}`, async () => {
      assert.equal(await inLang('en', (s) => I18n.fmtTime(s), sec), want);
    });
  }
});

describe('dates', () => {
  test('parseDate reads the day at the start of the text at local midnight', async () => {
    const r = await inLang('en', () => {
      const d = I18n.parseDate('2025-03-05T18:30:00Z');
      return [d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes()];
    });
    assert.deepEqual(r, [2025, 2, 5, 0, 0]);
  });

  test('parseDate gives null for other forms', async () => {
    assert.deepEqual(await inLang('en', () => ['05/03/2025', '', undefined, 'x2025-03-05', '2025-3-5'].map((s) => I18n.parseDate(s))),
      [null, null, null, null, null]);
  });

  test('fmtDay writes the two-digit day and the clean month abbreviation', async () => {
    assert.equal(await inLang('pt', () => I18n.fmtDate('2026-12-04')), '04 DEZ');
    assert.equal(await inLang('en', () => I18n.fmtDate('2026-12-24')), '24 DEC');
    assert.equal(await inLang('es', () => I18n.fmtDate('2026-12-24')), '24 DIC');
    assert.equal(await inLang('en', () => I18n.fmtDate('24/12/2026') + I18n.fmtDay(null)), '');
  });
});

describe('icons and the hidden class', () => {
  test('an unknown icon gives an empty element as large as any other', async () => {
    const r = await p.page.evaluate(() => {
      const box = document.createElement('div');
      box.style.fontSize = '20px';
      box.innerHTML = Icons.icon('nope') + Icons.icon('home', 'x');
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

describe('morph', () => {
  // The element a redraw keeps must end as the new markup says, attributes
  // that went away included: a `disabled` left behind would block the button.
  test('a kept element takes the new markup, losing what it no longer says', async () => {
    const got = await p.page.evaluate(() => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      Util.morph(box, Util.safe('<button class="a" disabled data-x="1">Go</button><span>x</span>'));
      const button = box.firstChild;
      Util.morph(box, Util.safe('<button class="b" title="t">Stop</button>'));
      const r = {
        kept: box.firstChild === button,
        markup: box.innerHTML,
        disabled: button.disabled,
      };
      box.remove();
      return r;
    });
    assert.deepEqual(got, { kept: true, markup: '<button class="b" title="t">Stop</button>', disabled: false });
  });
});
