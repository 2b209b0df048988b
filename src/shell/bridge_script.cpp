#include "shell/bridge_script.hpp"

namespace vdm::inline shell {

const char* bridge_script() {
  // Arguments travel as JSON text: a value holding a function would make the
  // message channel wait forever. The handler table lives in this closure, and
  // the shell names the subscription ids each event goes to, so an event
  // emitted before the shell registered a subscription reaches nobody.
  return R"JS((function () {
  'use strict';
  if (window.__VDM_NATIVE__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vdm;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify;
  var handlers = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(e);
    }
    return post(text);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject(new TypeError('handler must be a function'));
    var id = nextId++;
    var name = String(event);
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: name, id: id }).then(function () {
      var done = false;
      return function unlisten() {
        if (done) return;
        done = true;
        handlers.delete(id);
        invoke('plugin:event|unlisten', { event: name, id: id }).catch(function () {});
      };
    }, function (e) {
      handlers.delete(id);
      throw e;
    });
  }

  function emit(ids, payload) {
    for (var i = 0; i < ids.length; i++) {
      var h = handlers.get(ids[i]);
      if (!h) continue;
      try { h(payload); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  Object.defineProperty(window, '__VDM_NATIVE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });

  // Drag regions: a press of the left button on the marked element itself (not
  // on a child) moves the window; the second press of a double click
  // maximises or restores it.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var v = e.target.getAttribute('data-drag-region');
    if (v === null || v === 'false') return;
    if (e.detail !== 1 && e.detail !== 2) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging', {})
      .catch(function () {});
  });
})();
)JS";
}

}  // namespace vdm::inline shell
