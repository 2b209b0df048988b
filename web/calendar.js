/* The calendar view: the month grid and the month's events beside it. */
var Calendar = (function () {
  'use strict';

  var html = Util.html, t = I18n.t, L = I18n.L;

  var EV_COLORS = {
    purple: '#b27cf6', green: '#34c66b', gold: '#c9a043', orange: '#ff7a2e',
    blue: '#3fb6f0', red: '#ef5350', pink: '#f472b6'
  };

  function sameDay(a, b) {
    return !!a && !!b && a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function isRecurring(e) { return e.daily === true || Array.isArray(e.weekly); }

  function occurs(e, day) {
    var rec = isRecurring(e);
    var from = e.from != null ? e.from : rec ? null : e.start;
    var until = e.until != null ? e.until : rec ? null : e.end != null ? e.end : e.start;
    from = I18n.parseDate(from);
    until = I18n.parseDate(until);
    if (from && day < from) return false;
    if (until && day > until) return false;
    if (e.daily === true) return true;
    if (Array.isArray(e.weekly)) {
      var wd = day.getDay();
      return e.weekly.some(function (x) { return x === wd; });
    }
    return !!from;
  }

  function evMarked(e, day) {
    if (e.serverSave == null || e.serverSave === false || isRecurring(e)) return false;
    var s = I18n.parseDate(e.start);
    var en = e.end != null ? I18n.parseDate(e.end) : s;
    return (e.serverSave !== 'end' && sameDay(day, s)) || (e.serverSave !== 'start' && sameDay(day, en));
  }

  // Feed colours end up in a style attribute: anything that could add a
  // declaration or pull in a resource falls back to the default.
  function evColor(e) {
    var c = e.color;
    if (!Util.nonEmpty(c)) return EV_COLORS.gold;
    if (Util.has(EV_COLORS, c)) return EV_COLORS[c];
    if (/[;{}<>"'\\]|url\s*\(|image|expression|@/i.test(c)) return EV_COLORS.gold;
    return c;
  }

  function weekdayNames(style) {
    var f = I18n.formats();
    return (style === 'long' ? f.daysLong : f.days).map(I18n.clean);
  }

  function whenText(e) {
    var w;
    if (e.daily === true) w = t('cal.daily');
    else if (Array.isArray(e.weekly)) {
      var names = weekdayNames(e.weekly.length > 2 ? 'short' : 'long');
      w = t('cal.weekly') + ' · ' + e.weekly.filter(function (x) { return typeof x === 'number' && names[x]; })
        .map(function (x) { return names[x]; }).join(', ');
    } else {
      var s = I18n.parseDate(e.start), en = I18n.parseDate(e.end);
      w = !en || sameDay(s, en) ? I18n.fmtDay(s) : I18n.fmtDay(s) + ' - ' + I18n.fmtDay(en);
    }
    if (e.time != null && e.time !== '') w += ' · ' + e.time;
    return w;
  }

  function dayCell(day, first, today, events) {
    var cls = 'panel cal-day' + (day.getMonth() !== first.getMonth() ? ' other' : '') +
      (sameDay(day, today) ? ' today' : '') + (day.getDay() === 0 || day.getDay() === 6 ? ' we' : '');
    var evs = events.filter(function (e) { return e.daily !== true && !e.hideInGrid && occurs(e, day); });
    var lines = evs.slice(0, 3).map(function (e) {
      var title = L(e.title), tip = title + (e.time != null && e.time !== '' ? ' · ' + e.time : '');
      return html`<div class="ev" style="--c:${evColor(e)}" title="${tip}"><i></i><span>${evMarked(e, day) ? '*' : ''}${title}</span></div>`;
    });
    if (evs.length > 3) lines.push(html`<div class="ev weak">+${evs.length - 3}</div>`);
    return html`<div class="${cls}"><div class="n">${day.getDate()}</div>${lines}</div>`;
  }

  // The month's events in the order of the side list: one-off events by
  // their start, then the recurring ones, each group in the feed's order.
  function eventsOfMonth(events, first, last) {
    return events.map(function (e, idx) { return { e: e, idx: idx }; }).filter(function (x) {
      for (var d = 1; d <= last.getDate(); d++) {
        if (occurs(x.e, new Date(first.getFullYear(), first.getMonth(), d))) return true;
      }
      return false;
    }).sort(function (a, b) {
      var ra = isRecurring(a.e) ? 1 : 0, rb = isRecurring(b.e) ? 1 : 0;
      if (ra !== rb) return ra - rb;
      var sa = typeof a.e.start === 'string' ? a.e.start : '', sb = typeof b.e.start === 'string' ? b.e.start : '';
      if (sa !== sb) return sa < sb ? -1 : 1;
      return a.idx - b.idx;
    }).map(function (x) { return x.e; });
  }

  function sideEvent(e) {
    return html`<div class="cal-ev" style="--c:${evColor(e)}"><i></i><div><b>${L(e.title)}</b><small>${whenText(e)}</small>${
      Util.nonEmpty(L(e.description)) ? html`<p>${Util.rich(e.description)}</p>` : ''}</div></div>`;
  }

  function render() {
    var now = new Date(), today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    if (!(State.calMonth instanceof Date)) State.calMonth = new Date(today.getFullYear(), today.getMonth(), 1);
    var first = new Date(State.calMonth.getFullYear(), State.calMonth.getMonth(), 1);
    var last = new Date(first.getFullYear(), first.getMonth() + 1, 0);
    var start = new Date(first.getFullYear(), first.getMonth(), 1 - first.getDay());
    var events = Util.list(State.feed().events);

    var grid = weekdayNames('short').map(function (n, i) {
      return html`<div class="cal-wd${i === 0 || i === 6 ? ' we' : ''}">${n}</div>`;
    });
    for (var i = 0; i < 42; i++) {
      grid.push(dayCell(new Date(start.getFullYear(), start.getMonth(), start.getDate() + i), first, today, events));
    }

    var monthEvents = eventsOfMonth(events, first, last);
    var side = monthEvents.length ? monthEvents.map(sideEvent) : html`<div class="empty">${t('cal.none')}</div>`;

    var anySave = events.some(function (e) { return e.serverSave != null && e.serverSave !== false; });
    var f = I18n.formats();
    var label = I18n.clean(f.monthYear.replace('{m}', f.monthsLong[first.getMonth()]).replace('{y}', first.getFullYear()));

    var view = html`<div class="cal-head"><h1 class="page-title">${t('cal.title')}</h1><div class="cal-nav">${[
      html`<button class="navb" data-act="cal-prev" aria-label="${t('cal.prevMonth')}">${Icons.icon('left')}</button>`,
      html`<h2 class="month">${label}</h2>`,
      html`<button class="navb" data-act="cal-next" aria-label="${t('cal.nextMonth')}">${Icons.icon('right')}</button>`,
      html`<button class="btn small" data-act="cal-today">${t('cal.today')}</button>`,
      html`</div></div><div class="cal"><div class="cal-main"><div class="cal-grid">${grid}</div>`,
      anySave ? html`<div class="footnote">${t('cal.footnote')}</div>` : '',
      html`</div><div class="panel accent cal-side"><h3>${t('cal.monthEvents')}</h3>${side}</div></div>`
    ]}`;
    Util.keepFocus(function () { Util.setHtml(Util.$('page'), view); });
    return label;
  }

  // A month the player moves to is told to assistive tech: the grid is
  // drawn anew, and only a child added to a lasting live region is heard.
  function showMonth(month) {
    State.calMonth = month;
    Util.say(Util.$('say'), Util.html`<p>${render()}</p>`);
  }

  function shiftMonth(n) {
    var m = State.calMonth instanceof Date ? State.calMonth : new Date();
    showMonth(new Date(m.getFullYear(), m.getMonth() + n, 1));
  }

  function thisMonth() { showMonth(null); }

  return Object.freeze({
    render: render, shiftMonth: shiftMonth, thisMonth: thisMonth,
    occurs: occurs, evColor: evColor, weekdayNames: weekdayNames
  });
})();
