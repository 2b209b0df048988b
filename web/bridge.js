/* Command and event facade: the only way the page reaches the native core.
   The shell injects window.__VDM_NATIVE__ before any page script runs:
     invoke(cmd, args) -> Promise<reply>
     listen(event, handler) -> Promise<unlisten>   (handler gets the payload)
   Everything else in the page talks to window.vdm only (the one name this
   file adds), so the shell's own object can change shape without touching
   the views. */
(function () {
  'use strict';

  var native = window.__VDM_NATIVE__ || null;

  function call(cmd, args) {
    if (!native || typeof native.invoke !== 'function') {
      return Promise.reject(new Error('native bridge unavailable'));
    }
    try {
      return Promise.resolve(native.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // The returned function only ends the subscription once the shell has
  // confirmed it; calling it earlier is a no-op by design.
  function on(channel) {
    return function (callback) {
      var unlisten = null;
      if (native && typeof native.listen === 'function') {
        try {
          Promise.resolve(native.listen(channel, function (payload) { callback(payload); }))
            .then(function (fn) { if (typeof fn === 'function') unlisten = fn; }, function () {});
        } catch (e) { /* no events without a shell */ }
      }
      return function () {
        if (unlisten) { var fn = unlisten; unlisten = null; fn(); }
      };
    };
  }

  function isAbsoluteImage(v) {
    return v.indexOf('http:') === 0 || v.indexOf('https:') === 0 || v.indexOf('data:') === 0;
  }

  // Relative images of a feed are relative to where the feed came from.
  function resolveImages(content, base) {
    if (!content || typeof content !== 'object') return content;
    ['banners', 'news'].forEach(function (key) {
      var items = content[key];
      if (!Array.isArray(items)) return;
      items.forEach(function (it) {
        if (!it || typeof it !== 'object' || typeof it.image !== 'string') return;
        var v = it.image;
        if (v === '' || isAbsoluteImage(v)) return;
        if (v.indexOf('./') === 0) v = v.slice(2);
        else if (v.indexOf('/') === 0) v = v.slice(1);
        it.image = base + '/' + v;
      });
    });
    return content;
  }

  function bundled() {
    return fetch('content/content.json', { cache: 'no-store' })
      .then(function (r) { if (!r.ok) throw new Error('bundled feed ' + r.status); return r.json(); })
      .then(function (feed) {
        // Hand the copy to the core so that world status has worlds to ping.
        call('content_set', { content: feed }).catch(function () {});
        return { content: feed, source: 'bundled', base: 'content' };
      });
  }

  function content() {
    return call('content_get')
      .catch(function () { return null; })
      .then(function (reply) {
        if (reply && typeof reply === 'object' && reply.content != null) return reply;
        return bundled().catch(function () { return null; });
      })
      .then(function (reply) {
        if (reply) resolveImages(reply.content, reply.base);
        return reply;
      });
  }

  window.vdm = {
    init: function () { return call('init'); },
    content: content,
    status: function () { return call('status_get'); },
    game: {
      check: function () { return call('game_check'); },
      update: function () { return call('game_update'); },
      pause: function () { return call('game_pause'); },
      repair: function () { return call('game_repair'); },
      play: function (args) { return call('game_play', { args: Array.isArray(args) ? args : [] }); },
      openDir: function () { return call('game_open_dir'); },
      onState: on('game:state'),
      onRunning: on('game:running')
    },
    settings: {
      set: function (patch) { return call('settings_set', { patch: patch }); },
      chooseDir: function (title) { return call('settings_choose_dir', { title: title }); },
      resetDir: function () { return call('settings_reset_dir'); }
    },
    self: {
      check: function () { return call('self_check'); },
      install: function () { return call('self_install'); },
      onState: on('self:state')
    },
    win: {
      minimize: function () { return call('win_minimize'); },
      close: function () { return call('win_close'); }
    },
    open: function (url) { return call('open_external', { url: url }); },
    on: on,
    resolveImages: resolveImages
  };
})();
