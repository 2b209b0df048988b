/* Helpers every view shares: feed records, markup and the focus across
   redraws. Markup is built only through the html tag below: it escapes
   every interpolated value unless the value is itself markup (a fragment an
   html tag or `safe` made), and setHtml is the one place a fragment goes
   into the document, so no view can put a feed's text in as markup. */
var Util = (function () {
  'use strict';

  function $(id) { return document.getElementById(id); }
  function has(o, k) { return o != null && Object.prototype.hasOwnProperty.call(o, k); }
  function nonEmpty(x) { return typeof x === 'string' && x !== ''; }
  function list(x) { return Array.isArray(x) ? x.filter(function (e) { return e && typeof e === 'object'; }) : []; }

  // WebKitGTK names Shift+Tab (the ISO_Left_Tab key) "Unidentified": the
  // key's code tells it.
  function isTab(e) { return e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9; }

  /* ---------- markup ---------- */

  function esc(s) {
    if (s == null) return '';
    return String(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // Markup the html tag takes as it is. Only this file makes one, so a
  // fragment is markup some html tag (or a constant through `safe`) wrote.
  function Fragment(markup) { this.markup = markup; }
  Fragment.prototype.toString = function () { return this.markup; };

  // Trusted constant markup (icons, flags) as a fragment.
  function safe(markup) {
    return markup instanceof Fragment ? markup : new Fragment(markup == null ? '' : String(markup));
  }

  // One interpolated value as markup: a fragment as it is, a list each
  // element in turn, nothing for null and undefined, anything else as text.
  function part(v) {
    if (v instanceof Fragment) return v.markup;
    if (v == null) return '';
    if (Array.isArray(v)) return v.map(part).join('');
    return esc(v);
  }

  function html(strings) {
    var out = strings[0];
    for (var i = 1; i < strings.length; i++) out += part(arguments[i]) + strings[i];
    return new Fragment(out);
  }

  // Puts markup into an element; a plain string goes in as text.
  function setHtml(el, fragment) { el.innerHTML = part(fragment); }

  // Brings el's content to `fragment` by changing only what differs: an
  // element keeps its identity while its text and attributes follow the
  // state. A region redrawn at every progress record (the play block) would
  // otherwise swap the button under a pressed pointer, and the press and the
  // release, landing on two elements, make no click.
  function morph(el, fragment) {
    var next = document.createElement('div');
    setHtml(next, fragment);
    morphChildren(el, next);
  }

  function morphChildren(have, want) {
    var a = have.childNodes, b = want.childNodes;
    for (var i = 0; i < b.length; i++) {
      var w = b[i], h = a[i];
      if (!h) have.appendChild(w.cloneNode(true));
      else if (h.nodeType !== w.nodeType || h.nodeName !== w.nodeName) have.replaceChild(w.cloneNode(true), h);
      else if (h.nodeType !== 1) { if (h.nodeValue !== w.nodeValue) h.nodeValue = w.nodeValue; }
      else { syncAttributes(h, w); morphChildren(h, w); }
    }
    while (a.length > b.length) have.removeChild(have.lastChild);
  }

  function syncAttributes(have, want) {
    for (var i = have.attributes.length - 1; i >= 0; i--) {
      var name = have.attributes[i].name;
      if (!want.hasAttribute(name)) have.removeAttribute(name);
    }
    for (var j = 0; j < want.attributes.length; j++) {
      var at = want.attributes[j];
      if (have.getAttribute(at.name) !== at.value) have.setAttribute(at.name, at.value);
    }
  }

  // Puts `fragment` into a live region as new nodes in place of what it held:
  // WebKitGTK tells assistive tech of children added to a live region, never
  // of text that changes in place.
  function say(region, fragment) {
    var box = document.createElement('div');
    setHtml(box, fragment);
    region.replaceChildren.apply(region, Array.prototype.slice.call(box.childNodes));
  }

  function rich(s) {
    return safe(esc(I18n.L(s)).replace(/\*\*([^\n]+?)\*\*/g, '<b>$1</b>'));
  }

  function paragraphs(s) {
    var parts = Array.isArray(s) ? s.map(I18n.L) : I18n.L(s).replace(/\r\n?/g, '\n').split(/\n{2,}/);
    return safe(parts.filter(function (p) { return p !== ''; }).map(function (p) {
      return '<p>' + rich(p.replace(/\r\n?/g, '\n')).markup.replace(/\n/g, '<br>') + '</p>';
    }).join(''));
  }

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

  function restoreFocus(key, successor) {
    if (!key) return;
    var now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    var el = focusable(document.querySelector(key)) || (successor ? focusable(document.querySelector(successor)) : null);
    // The control that takes the place of the one that went gets the focus
    // (and assistive tech its focus event), not the document.
    if (el) el.focus({ preventScroll: true });
  }

  function focusable(el) {
    return el && !el.disabled && el.closest('.hidden') === null ? el : null;
  }

  // Runs a drawing and puts the focus back where it was, when the drawing
  // replaced the focused control; when the control is gone for good, on
  // `successor` (a selector), the control that takes its place.
  function keepFocus(draw, successor) {
    var key = focusKey(document.activeElement);
    draw();
    restoreFocus(key, successor);
  }

  return Object.freeze({
    $: $, has: has, nonEmpty: nonEmpty, list: list, isTab: isTab,
    esc: esc, safe: safe, html: html, setHtml: setHtml, morph: morph, say: say, rich: rich, paragraphs: paragraphs, cssUrl: cssUrl,
    focusKey: focusKey, keepFocus: keepFocus
  });
})();
