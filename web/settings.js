/* The settings view and the saving of a changed setting. */
'use strict';

function saveSetting(patch) {
  return vdm.settings.set(patch).then(function (saved) {
    setSettings(saved);
    if (has(patch, 'language')) renderChrome();
    renderPage();
  }, function () {});
}

// Switches and selects are named by their row's label (`lbl-<key>`).
function switchCtl(key) {
  var on = S.settings[key] === true;
  return '<button class="switch' + (on ? ' on' : '') + '" role="switch" aria-checked="' + on + '" aria-labelledby="lbl-' + key + '" data-toggle="' + key + '"></button>';
}

function selectCtl(key, options, isSel) {
  return '<select data-set="' + key + '" aria-labelledby="lbl-' + key + '">' + options.map(function (o) {
    return '<option value="' + esc(o[0]) + '"' + (isSel(o[0]) ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
  }).join('') + '</select>';
}

function selfLine() {
  var s = S.self || {};
  switch (s.status) {
    case 'latest': return t('self.latest');
    case 'checking': return t('self.checking');
    case 'ready': return t('self.ready', { v: esc(s.next == null ? '' : s.next) });
    case 'downloading': return t('top.downloadingLauncher', { p: percentOf(s.percent) });
    case 'error': return t('self.error');
    default: return '';
  }
}

function renderSettings() {
  var st = S.settings || {}, g = S.game || {};
  var busy = ['checking', 'verifying', 'updating'].indexOf(g.status) >= 0;
  var dis = function (d) { return d ? ' disabled' : ''; };
  var row = function (label, control, key) {
    return '<div class="row"><div class="lbl"' + (key ? ' id="lbl-' + key + '"' : '') + '>' + label + '</div>' + control + '</div>';
  };

  var gamePanel = '<div class="panel accent"><h3>' + t('set.game') + '</h3>' +
    '<div class="row stack"><div class="lbl">' + t('set.folder') + '</div>' +
      '<div class="path">' + esc(st.installDir) + '</div>' +
      '<div class="btns">' +
        '<button class="btn small" data-act="dir-change"' + dis(busy) + '>' + icon('folder') + '<span>' + t('set.change') + '</span></button>' +
        '<button class="btn small" data-act="dir-reset"' + dis(busy) + '>' + t('set.default') + '</button>' +
        '<button class="btn small" data-act="dir-open">' + icon('external') + '<span>' + t('set.open') + '</span></button>' +
      '</div></div>' +
    row(t('set.version'), '<div class="val">' + (nonEmpty(g.localVersion) ? esc(g.localVersion) : t('set.notInstalled')) + '</div>') +
    row(t('set.repair') + '<small>' + t('set.repairHint') + '</small>',
      '<button class="btn small" data-act="repair"' + dis(busy || S.running) + '>' + icon('wrench') + '<span>' + t('set.repair').split(' ')[0] + '</span></button>') +
    row(t('set.autoUpdate'), switchCtl('autoUpdate'), 'autoUpdate') +
    row(t('set.concurrency'), selectCtl('concurrency', [1, 2, 3, 4, 6, 8].map(function (n) { return [String(n), String(n)]; }),
      function (v) { return Number(v) === Number(st.concurrency); }), 'concurrency') +
    '</div>';

  var ready = (S.self || {}).status === 'ready';
  var launcherPanel = '<div class="panel accent gold"><h3>' + t('set.launcher') + '</h3>' +
    row(t('set.onPlay'), selectCtl('onPlay', ['minimize', 'tray', 'keep', 'close'].map(function (k) { return [k, t('set.onPlay.' + k)]; }),
      function (v) { return v === st.onPlay; }), 'onPlay') +
    row(t('set.closeToTray'), switchCtl('closeToTray'), 'closeToTray') +
    row(t('set.startWithWindows'), switchCtl('startWithWindows'), 'startWithWindows') +
    row(t('set.language'), selectCtl('language', LANG_NAMES, function (v) { return v === lang(); }), 'language') +
    row(t('set.launcherVersion') + ' <b>' + esc(S.version) + '</b><small>' + selfLine() + '</small>',
      ready ? '<button class="btn small primary" data-act="self-install">' + icon('download') + '<span>' + t('top.updateLauncher') + '</span></button>'
        : '<button class="btn small" data-act="self-check">' + icon('refresh') + '<span>' + t('set.checkLauncher') + '</span></button>') +
    '</div>';

  keepFocus(function () {
    $('page').innerHTML = '<h1 class="page-title">' + t('set.title') + '</h1><div class="settings">' + gamePanel + launcherPanel + '</div>';
  });
}
