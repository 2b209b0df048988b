/* Page state and the helpers every view shares: texts, formats, escaping.
   The page's scripts are plain scripts sharing one global scope, loaded by
   index.html in this order: state, chrome, home, news, calendar, settings,
   and app last (document events and the boot sequence). Views are drawn
   whole from S; records pushed by the core redraw only the play block, the
   two chips and the settings view while it is shown. */
'use strict';

var S = {
  settings: {},
  version: '',
  game: { status: 'idle' },
  self: { status: 'idle' },
  running: false,
  content: {},
  status: null,
  page: 'home',
  slide: 0,
  updPage: 0,
  updSel: null,
  updTab: 'client',
  newsOpen: null,
  calMonth: null
};

function $(id) { return document.getElementById(id); }
function has(o, k) { return o != null && Object.prototype.hasOwnProperty.call(o, k); }
function nonEmpty(x) { return typeof x === 'string' && x !== ''; }
function list(x) { return Array.isArray(x) ? x.filter(function (e) { return e && typeof e === 'object'; }) : []; }
function feed() { return S.content && typeof S.content === 'object' ? S.content : {}; }

/* ---------- texts and formats ---------- */

function lang() {
  var l = S.settings && S.settings.language;
  return typeof l === 'string' && has(I18N, l) ? l : 'pt';
}

function locale() { return I18N[lang()].locale; }

function t(key, vars) {
  var tb = I18N[lang()], s;
  if (key !== 'locale' && has(tb, key)) s = tb[key];
  else if (key !== 'locale' && has(I18N.pt, key)) s = I18N.pt[key];
  else s = String(key);
  if (vars) {
    Object.keys(vars).forEach(function (name) {
      s = s.split('{' + name + '}').join(String(vars[name]));
    });
  }
  return s;
}

function L(x) {
  if (x == null) return '';
  if (typeof x === 'string') return x;
  if (typeof x !== 'object') return String(x);
  var order = [lang(), 'pt', 'en'];
  for (var i = 0; i < order.length; i++) {
    if (nonEmpty(x[order[i]])) return x[order[i]];
  }
  var keys = Object.keys(x);
  return keys.length && typeof x[keys[0]] === 'string' ? x[keys[0]] : '';
}

function esc(s) {
  if (s == null) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function rich(s) {
  return esc(L(s)).replace(/\*\*([^\n]+?)\*\*/g, '<b>$1</b>');
}

function paragraphs(s) {
  var parts = Array.isArray(s) ? s.map(L) : L(s).replace(/\r\n?/g, '\n').split(/\n{2,}/);
  return parts.filter(function (p) { return p !== ''; }).map(function (p) {
    return '<p>' + rich(p.replace(/\r\n?/g, '\n')).replace(/\n/g, '<br>') + '</p>';
  }).join('');
}

function formats() { return FORMATS[lang()]; }

// v in the page language with at most `digits` decimals, rounded half away
// from zero from its shortest decimal form, as Intl rounds. A value whose
// shortest form has an exponent (beyond 1e21 or below 1e-6) goes to Intl.
function fmtNumber(v, digits) {
  var s = String(Math.abs(v));
  if (s.indexOf('e') >= 0) return v.toLocaleString(locale(), { minimumFractionDigits: 0, maximumFractionDigits: digits });
  var dot = s.indexOf('.');
  var whole = dot < 0 ? s : s.slice(0, dot), frac = dot < 0 ? '' : s.slice(dot + 1);
  if (frac.length > digits) {
    var up = frac.charAt(digits) >= '5', d = (whole + frac.slice(0, digits)).split('');
    for (var i = d.length - 1; up && i >= 0; i--) {
      if (d[i] === '9') d[i] = '0';
      else { d[i] = String(+d[i] + 1); up = false; }
    }
    if (up) d.unshift('1');
    whole = d.slice(0, d.length - digits).join('');
    frac = d.slice(d.length - digits).join('');
  }
  frac = frac.replace(/0+$/, '');
  var f = formats();
  if (whole.length >= f.minGroup) whole = whole.replace(/\B(?=(\d{3})+$)/g, f.group);
  return (v < 0 || Object.is(v, -0) ? '-' : '') + whole + (frac ? f.decimal + frac : '');
}

function num(n) {
  var v = Number(n);
  return isFinite(v) ? fmtNumber(v, 3) : String(n);
}

function fmtBytes(n) {
  var v = Number(n);
  if (n == null || !isFinite(v) || v <= 0) v = 0;
  var units = ['B', 'KB', 'MB', 'GB'], i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  var digits = i >= 2 ? 1 : 0;
  return fmtNumber(v, digits) + ' ' + units[i];
}

function fmtTime(sec) {
  if (sec == null) return '';
  var v = Number(sec);
  if (!isFinite(v)) return '';
  if (v < 60) return t('time.s', { n: Math.max(1, Math.round(v)) });
  var m = Math.round(v / 60);
  if (m < 60) return t('time.m', { n: m });
  return t('time.h', { h: Math.floor(m / 60), m: m % 60 });
}

function parseDate(s) {
  if (typeof s !== 'string' || s === '') return null;
  var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(s);
  if (!m) return null;
  var y = +m[1], mo = +m[2] - 1, d = +m[3];
  var date = new Date(2000, mo, d);
  date.setFullYear(y);
  // A day that does not exist (2025-02-30) is no date rather than a rolled-over one.
  if (date.getMonth() !== mo || date.getDate() !== d) return null;
  return date;
}

function clean(s) { return String(s).replace(/\./g, '').toUpperCase(); }

function fmtDay(d) {
  if (!d) return '';
  var day = d.getDate();
  return (day < 10 ? '0' : '') + day + ' ' + clean(formats().months[d.getMonth()]);
}

function fmtDate(s) { return fmtDay(parseDate(s)); }

// Address inside a CSS url("…") that cannot leave the string.
function cssUrl(u) {
  return 'url("' + String(u).replace(/["\\\n\r\f]/g, function (c) {
    return '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0');
  }) + '")';
}

/* ---------- focus across redraws ---------- */

// Views are drawn whole, so the control that had the focus is replaced by a
// new one. It is found again by what it does (its action attribute and value)
// within the same region of the page, and the focus is put back on it.
var FOCUS_ATTRS = ['data-set', 'data-toggle', 'data-act', 'data-page', 'data-lang', 'data-tab', 'data-slide',
  'data-upd', 'data-news', 'data-banner', 'data-url'];
var FOCUS_REGIONS = '#modal, #langMenu, #nav, #socials, #topbar, #servers, #playBlock, #hero, #page, #sidebar';

function cssValue(v) { return '"' + String(v).replace(/["\\]/g, '\\$&') + '"'; }

function focusKey(el) {
  if (!el || el === document.body || !(el instanceof Element)) return null;
  if (el.id) return '#' + el.id;
  var region = el.closest(FOCUS_REGIONS), scope = region ? '#' + region.id + ' ' : '';
  for (var i = 0; i < FOCUS_ATTRS.length; i++) {
    var a = FOCUS_ATTRS[i];
    if (el.hasAttribute(a)) return scope + '[' + a + '=' + cssValue(el.getAttribute(a)) + ']';
  }
  return null;
}

function restoreFocus(key) {
  if (!key) return;
  var now = document.activeElement;
  if (now && now !== document.body && now.isConnected) return;
  var el = document.querySelector(key);
  if (el && !el.disabled && el.closest('.hidden') === null) el.focus({ preventScroll: true });
}

// Runs a drawing and puts the focus back where it was, when the drawing
// replaced the focused control.
function keepFocus(draw) {
  var key = focusKey(document.activeElement);
  draw();
  restoreFocus(key);
}
