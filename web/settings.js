/* The settings view and the saving of a changed setting. */
var Settings = (function () {
  'use strict';

  var html = Util.html, t = I18n.t;

  function save(patch) {
    return vdm.settings.set(patch).then(function (saved) {
      Chrome.setSettings(saved);
      if (Util.has(patch, 'language')) Chrome.renderChrome();
      Chrome.renderPage();
    }, function () {});
  }

  // Switches and selects are named by their row's label (`lbl-<key>`).
  function switchCtl(key) {
    var on = State.settings[key] === true;
    return html`<button class="switch${on ? ' on' : ''}" role="switch" aria-checked="${on}" aria-labelledby="lbl-${key}" data-toggle="${key}"></button>`;
  }

  function selectCtl(key, options, isSel) {
    return html`<select data-set="${key}" aria-labelledby="lbl-${key}">${options.map(function (o) {
      return html`<option value="${o[0]}"${isSel(o[0]) ? html` selected` : ''}>${o[1]}</option>`;
    })}</select>`;
  }

  function selfLine() {
    var s = State.self || {};
    switch (s.status) {
      case 'latest': return t('self.latest');
      case 'checking': return t('self.checking');
      case 'ready': return t('self.ready', { v: s.next == null ? '' : s.next });
      case 'downloading': return t('top.downloadingLauncher', { p: Chrome.percentOf(s.percent) });
      case 'error': return t('self.error');
      default: return '';
    }
  }

  function row(label, control, key) {
    return html`<div class="row"><div class="lbl"${key ? html` id="lbl-${key}"` : ''}>${label}</div>${control}</div>`;
  }

  function smallButton(act, disabled, ic, label) {
    return html`<button class="btn small" data-act="${act}"${disabled ? html` disabled` : ''}>${ic ? Icons.icon(ic) : ''}${ic ? html`<span>${label}</span>` : label}</button>`;
  }

  function gamePanel(st, g) {
    var busy = ['checking', 'verifying', 'updating'].indexOf(g.status) >= 0;
    return html`<div class="panel accent"><h3>${t('set.game')}</h3>${[
      html`<div class="row stack"><div class="lbl">${t('set.folder')}</div><div class="path">${st.installDir}</div><div class="btns">`,
      smallButton('dir-change', busy, 'folder', t('set.change')),
      smallButton('dir-reset', busy, '', t('set.default')),
      smallButton('dir-open', false, 'external', t('set.open')),
      html`</div></div>`,
      row(t('set.version'), html`<div class="val">${Util.nonEmpty(g.localVersion) ? g.localVersion : t('set.notInstalled')}</div>`),
      row(html`${t('set.repair')}<small>${t('set.repairHint')}</small>`, smallButton('repair', busy || State.running, 'wrench', t('set.repair').split(' ')[0])),
      row(t('set.autoUpdate'), switchCtl('autoUpdate'), 'autoUpdate'),
      row(t('set.concurrency'), selectCtl('concurrency', [1, 2, 3, 4, 6, 8].map(function (n) { return [String(n), String(n)]; }),
        function (v) { return Number(v) === Number(st.concurrency); }), 'concurrency')
    ]}</div>`;
  }

  function launcherPanel(st) {
    var ready = (State.self || {}).status === 'ready';
    return html`<div class="panel accent gold"><h3>${t('set.launcher')}</h3>${[
      row(t('set.onPlay'), selectCtl('onPlay', ['minimize', 'tray', 'keep', 'close'].map(function (k) { return [k, t('set.onPlay.' + k)]; }),
        function (v) { return v === st.onPlay; }), 'onPlay'),
      row(t('set.closeToTray'), switchCtl('closeToTray'), 'closeToTray'),
      row(t('set.startWithWindows'), switchCtl('startWithWindows'), 'startWithWindows'),
      row(t('set.language'), selectCtl('language', Chrome.LANG_NAMES, function (v) { return v === I18n.lang(); }), 'language'),
      row(html`${t('set.launcherVersion')} <b>${State.version}</b><small>${selfLine()}</small>`,
        ready ? html`<button class="btn small primary" data-act="self-install">${Icons.icon('download')}<span>${t('top.updateLauncher')}</span></button>`
          : smallButton('self-check', false, 'refresh', t('set.checkLauncher')))
    ]}</div>`;
  }

  function render() {
    var st = State.settings || {}, g = State.game || {};
    Util.keepFocus(function () {
      Util.setHtml(Util.$('page'), html`<h1 class="page-title">${t('set.title')}</h1><div class="settings">${gamePanel(st, g)}${launcherPanel(st)}</div>`);
    });
  }

  return Object.freeze({ render: render, save: save });
})();
