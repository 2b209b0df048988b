/* The calendar view: the month grid and the month's events beside it. */
'use strict';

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
  from = parseDate(from);
  until = parseDate(until);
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
  var s = parseDate(e.start);
  var en = e.end != null ? parseDate(e.end) : s;
  return (e.serverSave !== 'end' && sameDay(day, s)) || (e.serverSave !== 'start' && sameDay(day, en));
}

// Feed colours end up in a style attribute: anything that could add a
// declaration or pull in a resource falls back to the default.
function evColor(e) {
  var c = e.color;
  if (!nonEmpty(c)) return EV_COLORS.gold;
  if (has(EV_COLORS, c)) return EV_COLORS[c];
  if (/[;{}<>"'\\]|url\s*\(|image|expression|@/i.test(c)) return EV_COLORS.gold;
  return c;
}

function weekdayNames(style) {
  var f = formats();
  return (style === 'long' ? f.daysLong : f.days).map(clean);
}

function whenText(e) {
  var w;
  if (e.daily === true) w = t('cal.daily');
  else if (Array.isArray(e.weekly)) {
    var names = weekdayNames(e.weekly.length > 2 ? 'short' : 'long');
    w = t('cal.weekly') + ' · ' + e.weekly.filter(function (x) { return typeof x === 'number' && names[x]; })
      .map(function (x) { return names[x]; }).join(', ');
  } else {
    var s = parseDate(e.start), en = parseDate(e.end);
    w = !en || sameDay(s, en) ? fmtDay(s) : fmtDay(s) + ' - ' + fmtDay(en);
  }
  if (e.time != null && e.time !== '') w += ' · ' + esc(e.time);
  return w;
}

function renderCalendar() {
  var now = new Date(), today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  if (!(S.calMonth instanceof Date)) S.calMonth = new Date(today.getFullYear(), today.getMonth(), 1);
  var first = new Date(S.calMonth.getFullYear(), S.calMonth.getMonth(), 1);
  var last = new Date(first.getFullYear(), first.getMonth() + 1, 0);
  var start = new Date(first.getFullYear(), first.getMonth(), 1 - first.getDay());
  var events = list(feed().events);

  var wds = weekdayNames('short');
  var grid = wds.map(function (n, i) {
    return '<div class="cal-wd' + (i === 0 || i === 6 ? ' we' : '') + '">' + esc(n) + '</div>';
  }).join('');
  for (var i = 0; i < 42; i++) {
    var day = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
    var cls = 'panel cal-day' + (day.getMonth() !== first.getMonth() ? ' other' : '') +
      (sameDay(day, today) ? ' today' : '') + (day.getDay() === 0 || day.getDay() === 6 ? ' we' : '');
    var evs = events.filter(function (e) { return e.daily !== true && !e.hideInGrid && occurs(e, day); });
    var lines = evs.slice(0, 3).map(function (e) {
      var title = L(e.title), tip = title + (e.time != null && e.time !== '' ? ' · ' + e.time : '');
      return '<div class="ev" style="--c:' + esc(evColor(e)) + '" title="' + esc(tip) + '"><i></i><span>' +
        (evMarked(e, day) ? '*' : '') + esc(title) + '</span></div>';
    }).join('');
    if (evs.length > 3) lines += '<div class="ev weak">+' + (evs.length - 3) + '</div>';
    grid += '<div class="' + cls + '"><div class="n">' + day.getDate() + '</div>' + lines + '</div>';
  }

  var monthEvents = events.map(function (e, idx) { return { e: e, idx: idx }; }).filter(function (x) {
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

  var side = monthEvents.length ? monthEvents.map(function (e) {
    return '<div class="cal-ev" style="--c:' + esc(evColor(e)) + '"><i></i><div>' +
      '<b>' + esc(L(e.title)) + '</b><small>' + whenText(e) + '</small>' +
      (nonEmpty(L(e.description)) ? '<p>' + rich(e.description) + '</p>' : '') + '</div></div>';
  }).join('') : '<div class="empty">' + t('cal.none') + '</div>';

  var anySave = events.some(function (e) { return e.serverSave != null && e.serverSave !== false; });
  var f = formats();
  var label = clean(f.monthYear.replace('{m}', f.monthsLong[first.getMonth()]).replace('{y}', first.getFullYear()));

  var html =
    '<div class="cal-head"><h1 class="page-title">' + t('cal.title') + '</h1><div class="cal-nav">' +
      '<button class="navb" data-act="cal-prev" aria-label="' + t('cal.prevMonth') + '">' + icon('left') + '</button>' +
      '<div class="month">' + esc(label) + '</div>' +
      '<button class="navb" data-act="cal-next" aria-label="' + t('cal.nextMonth') + '">' + icon('right') + '</button>' +
      '<button class="btn small" data-act="cal-today">' + t('cal.today') + '</button>' +
    '</div></div>' +
    '<div class="cal"><div class="cal-main"><div class="cal-grid">' + grid + '</div>' +
      (anySave ? '<div class="footnote">' + t('cal.footnote') + '</div>' : '') + '</div>' +
      '<div class="panel accent cal-side"><h3>' + t('cal.monthEvents') + '</h3>' + side + '</div></div>';
  keepFocus(function () { $('page').innerHTML = html; });
}

function shiftMonth(n) {
  var m = S.calMonth instanceof Date ? S.calMonth : new Date();
  S.calMonth = new Date(m.getFullYear(), m.getMonth() + n, 1);
  renderCalendar();
}
