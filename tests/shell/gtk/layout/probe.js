// Run in the launcher's page by the layout check (page_layout.cpp): puts the
// page into one scene, waits for the window size and for the page to settle,
// measures, and reports through the command channel as "layout_report".
// What counts as a fault: text running out of its label or button, controls
// of one row wrapping onto two, a control covered by another, anything but
// an intended cut, a scroll bar on home, a native-looking drop-down.
(function () {
  'use strict';

  function describe(el) {
    var cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    var text = (el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40);
    return el.tagName.toLowerCase() + cls + (text ? ' "' + text + '"' : '');
  }

  function visible(el) {
    var r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    return el.closest('.hidden') === null && getComputedStyle(el).visibility !== 'hidden';
  }

  // A text cut on purpose (an ellipsis, a limit of lines) is no overflow.
  function cutOnPurpose(node, upTo) {
    for (var el = node.parentElement; el; el = el.parentElement) {
      var cs = getComputedStyle(el);
      if (cs.textOverflow === 'ellipsis' || (cs.webkitLineClamp && cs.webkitLineClamp !== 'none')) return true;
      if (el === upTo) break;
    }
    return false;
  }

  // The part of the window a control can be seen in: the page section
  // scrolls, everything else is fixed.
  function viewOf(el) {
    var page = document.getElementById('page');
    if (page.contains(el)) return page.getBoundingClientRect();
    return { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  }

  function inside(r, v) { return r.left >= v.left - 1 && r.top >= v.top - 1 && r.right <= v.right + 1 && r.bottom <= v.bottom + 1; }

  var LABELS = 'button, .btn, .nav-item, .chip, .self-update, .muted-caps, .kicker, .tag, .date, .lbl, select, h1, h2, h3, .month, .cal-wd, .play-status, .server-row .meta';
  var ROWS = '.actions, .btns, .quick-links, .tabs, .cal-nav, .pager, .play-meta, .winctl, .topbar';
  var CONTROLS = 'button, select, a[href]';

  function textOverflows(faults) {
    document.querySelectorAll(LABELS).forEach(function (box) {
      if (!visible(box)) return;
      var b = box.getBoundingClientRect();
      if (!inside(b, viewOf(box))) return;  // scrolled out of sight
      var walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.nodeValue.trim() || cutOnPurpose(n, box)) continue;
        var range = document.createRange();
        range.selectNodeContents(n);
        var rects = range.getClientRects();
        // Glyph boxes stand above and below a tight line height: only a run
        // past the sides, or a whole line outside, is an overflow.
        var slack = parseFloat(getComputedStyle(n.parentElement).fontSize) * 0.4;
        for (var i = 0; i < rects.length; i++) {
          var g = rects[i];
          if (g.left < b.left - 1 || g.right > b.right + 1 || g.top < b.top - slack || g.bottom > b.bottom + slack) {
            faults.push('text overflows its box: ' + describe(box) + ' (' + Math.round(b.width) + 'x' + Math.round(b.height) + ')');
            return;
          }
        }
      }
      if (box.matches('button, .btn, select') && box.scrollWidth > box.clientWidth + 1 && !cutOnPurpose(box.firstChild || box, box)) {
        faults.push('content wider than its button: ' + describe(box));
      }
    });
  }

  function rowsWrap(faults) {
    document.querySelectorAll(ROWS).forEach(function (row) {
      if (!visible(row)) return;
      var tops = [];
      row.querySelectorAll('button, select').forEach(function (c) {
        if (!visible(c)) return;
        if (c.closest(ROWS) === row || row.matches('.actions')) tops.push([c, c.getBoundingClientRect()]);
      });
      for (var i = 1; i < tops.length; i++) {
        var a = tops[0][1], c = tops[i][1];
        if (c.top >= a.bottom - 1 || a.top >= c.bottom - 1) {
          faults.push('controls wrap onto two rows: ' + describe(tops[0][0]) + ' / ' + describe(tops[i][0]));
          return;
        }
      }
    });
  }

  function covered(faults) {
    var modal = document.getElementById('modal');
    var open = !modal.classList.contains('hidden');
    var list = [];
    document.querySelectorAll(CONTROLS).forEach(function (c) {
      if (!visible(c) || (open && !modal.contains(c))) return;
      var r = c.getBoundingClientRect(), v = viewOf(c);
      if (!inside(r, v)) {
        if (!document.getElementById('page').contains(c)) faults.push('control outside the window: ' + describe(c));
        return;
      }
      list.push([c, r]);
      var hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !c.contains(hit)) faults.push('control covered: ' + describe(c) + ' under ' + (hit ? describe(hit) : 'nothing'));
    });
    for (var i = 0; i < list.length; i++) {
      for (var j = i + 1; j < list.length; j++) {
        var a = list[i], b = list[j];
        if (a[0].contains(b[0]) || b[0].contains(a[0])) continue;
        var w = Math.min(a[1].right, b[1].right) - Math.max(a[1].left, b[1].left);
        var h = Math.min(a[1].bottom, b[1].bottom) - Math.max(a[1].top, b[1].top);
        if (w > 1 && h > 1) faults.push('controls overlap: ' + describe(a[0]) + ' and ' + describe(b[0]));
      }
    }
  }

  function scrolling(faults, view) {
    var page = document.getElementById('page');
    if (view === 'home' && page.scrollHeight > page.clientHeight) {
      faults.push('the home scrolls: ' + page.scrollHeight + ' px in ' + page.clientHeight + ' px');
    }
    if (page.scrollWidth > page.clientWidth) faults.push('the page scrolls sideways: ' + page.scrollWidth + ' px in ' + page.clientWidth + ' px');
    if (document.body.scrollWidth > innerWidth) faults.push('the window scrolls sideways');
  }

  // The home clips instead of scrolling: a control cut off by its edge cannot
  // be reached at all, and the world panel, however many worlds it lists,
  // stays clear of the cards and the play block.
  function homeFits(faults, view) {
    if (view !== 'home') return;
    var page = document.getElementById('page').getBoundingClientRect();
    document.querySelectorAll('#page button, #page select').forEach(function (c) {
      if (visible(c) && !inside(c.getBoundingClientRect(), page)) faults.push('control cut off by the home: ' + describe(c));
    });
    var panel = document.getElementById('servers');
    if (!panel) return;
    var p = panel.getBoundingClientRect();
    document.querySelectorAll('.cards .info-card, #playBlock').forEach(function (o) {
      var r = o.getBoundingClientRect();
      if (!(r.right <= p.left || p.right <= r.left || r.bottom <= p.top || p.bottom <= r.top)) faults.push('the world panel runs into ' + describe(o));
    });
  }

  function nativeLook(faults) {
    if (getComputedStyle(document.documentElement).colorScheme.indexOf('dark') < 0) faults.push('the page declares no dark colour scheme');
    var rects = [];
    document.querySelectorAll('select, input, textarea').forEach(function (s) {
      if (!visible(s)) return;
      var cs = getComputedStyle(s);
      if (cs.appearance !== 'none' && cs.webkitAppearance !== 'none') faults.push('native look: ' + describe(s));
      var r = s.getBoundingClientRect();
      if (inside(r, viewOf(s))) rects.push({ what: describe(s), x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) });
    });
    return rects;
  }

  function worlds(n) {
    var list = [];
    for (var i = 0; i < n; i++) list.push({ id: 'w' + i, name: 'Mundo ' + (i + 1), tag: i % 2 ? 'PVE' : 'PVP', online: i % 3 !== 2, ping: 20 + i, players: 100 + i });
    return { players: 100 * n, worlds: list };
  }

  function setScene(sc) {
    State.settings.language = sc.lang;
    State.running = false;
    State.game = sc.game;
    // The core's own reply stands in every scene that does not set its own.
    if (!('__coreStatus' in window)) window.__coreStatus = State.status;
    State.status = sc.worlds != null ? worlds(sc.worlds) : window.__coreStatus;
    Chrome.closeModal();
    if (sc.article) State.newsOpen = (State.feed().news || [])[0].id;
    Chrome.go(sc.view);
    if (sc.article) { State.newsOpen = (State.feed().news || [])[0].id; News.render(); }
    if (sc.dialog) Home.showInstallDialog();
  }

  function frames(n) {
    return new Promise(function (resolve) {
      (function step() { if (n-- <= 0) resolve(); else requestAnimationFrame(step); })();
    });
  }

  // The window manager applies a new size a little later than asked.
  function sized(w, h, left) {
    if (innerWidth === w && innerHeight === h) return Promise.resolve(true);
    if (left <= 0) return Promise.resolve(false);
    return frames(1).then(function () { return sized(w, h, left - 1); });
  }

  // Fade-ins move boxes while they run: each is taken to its end at once,
  // where it would have come to rest. The endless ones (spinners, stripes)
  // and the slide timer's bar are left to run.
  function settled() {
    var short = document.getAnimations().filter(function (a) {
      var end = a.effect && a.effect.getComputedTiming().endTime;
      return isFinite(end) && end < 2000;
    });
    short.forEach(function (a) { try { a.finish(); } catch (e) { /* already gone */ } });
    return Promise.all(short.map(function (a) { return a.finished.catch(function () {}); }));
  }

  // The keyboard focus as the real window shows it: what holds it, whether it
  // lies inside the open dialog, and whether its ring is drawn (a 2 px outline
  // in the focus colour; on the hexagon play button, its frame in that colour).
  function ringShown(el) {
    var cs = getComputedStyle(el), focus = getComputedStyle(document.documentElement).getPropertyValue('--focus').trim();
    var probe = document.createElement('i');
    probe.style.color = focus;
    document.body.appendChild(probe);
    var want = getComputedStyle(probe).color;
    probe.remove();
    if (el.classList.contains('play-btn')) return cs.backgroundColor === want && getComputedStyle(el.querySelector('.inner')).top === '4px';
    return el.matches(':focus-visible') && cs.outlineStyle === 'solid' && cs.outlineWidth === '2px' && cs.outlineColor === want;
  }

  window.__keyScene = function (sc) {
    setScene(sc);
    window.__lastFocus = null;
    return sized(sc.width, sc.height, 600).then(settled).then(function () {
      var b = document.querySelector('#playBlock .play-btn');
      b.focus();
      window.__lastFocus = b;
      return window.__VDM_NATIVE__.invoke('layout_report', { id: sc.id, faults: [], selects: [] });
    });
  };

  // Waits (a bounded number of frames) for the key just pressed to have moved
  // the focus to another control, then reports it. The body on the way does
  // not count: at the page's end WebKit hands the focus to the window, which
  // sends it round to the page's other end a moment later.
  window.__keyReport = function (id) {
    var before = window.__lastFocus, left = 600;
    function moved() {
      var el = document.activeElement;
      return (el !== before && el && el !== document.body) || left-- <= 0;
    }
    function wait() { return moved() ? frames(2) : frames(1).then(wait); }
    return wait().then(settled).then(function () {
      var el = document.activeElement, modal = document.getElementById('modal');
      window.__lastFocus = el;
      var r = el && el !== document.body ? el.getBoundingClientRect() : null;
      return window.__VDM_NATIVE__.invoke('layout_report', {
        id: id, faults: [], selects: [],
        focus: el && el !== document.body ? describe(el) : 'BODY',
        moved: el !== before,
        dialog: !modal.classList.contains('hidden'),
        inDialog: !!el && modal.contains(el),
        ring: !!el && el !== document.body && ringShown(el),
        rect: r ? { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) } : null
      });
    });
  };

  window.__layoutProbe = function (sc) {
    setScene(sc);
    return sized(sc.width, sc.height, 600).then(function (ok) {
      return (document.fonts ? document.fonts.ready : Promise.resolve()).then(settled).then(function () { return frames(2); }).then(function () {
        var faults = [];
        if (!ok) faults.push('the window is ' + innerWidth + 'x' + innerHeight + ', not ' + sc.width + 'x' + sc.height);
        textOverflows(faults);
        rowsWrap(faults);
        covered(faults);
        scrolling(faults, sc.view);
        homeFits(faults, sc.view);
        var selects = nativeLook(faults);
        return window.__VDM_NATIVE__.invoke('layout_report', { id: sc.id, faults: faults, selects: selects });
      });
    }).catch(function (e) {
      return window.__VDM_NATIVE__.invoke('layout_report', { id: sc.id, faults: ['the probe failed: ' + e], selects: [] });
    });
  };
})();
