#include "shell/bridge_script.hpp"

#include "base/text.hpp"
#include "shell/app_config.hpp"

namespace vdm {
inline namespace shell {
namespace {

// The script's text, with @CALL_URL@ and @TOKEN@ for the values.
constexpr std::string_view kScript =
    // Arguments travel as JSON text, as do replies: a value holding a
    // function could not be sent. What a call needs is kept in the closure
    // before the page's own scripts run. The handler table lives here too,
    // and the shell names the subscription ids each event goes to, so an
    // event emitted before the shell registered a subscription reaches nobody.
    R"JS((function () {
  'use strict';
  if (window.__VDM_NATIVE__) return;
  var send = window.fetch.bind(window);
  var encode = encodeURIComponent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var callUrl = '@CALL_URL@?';
  var callHeaders = { '@CALL_HEADER@': '@TOKEN@' };
  var handlers = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(e);
    }
    return send(callUrl + encode(text), { headers: callHeaders, cache: 'no-store' }).then(function (r) {
      return r.text().then(function (body) {
        if (r.status === 200) return parse(body);
        throw new Error(body);
      });
    });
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

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s(kScript);
  replace_all(s, "@CALL_URL@", page_origin() + std::string(kCallPath));
  replace_all(s, "@CALL_HEADER@", kCallHeader);
  replace_all(s, "@TOKEN@", token);
  return s;
}

std::optional<std::string> call_text_of(std::string_view url) {
  const std::string prefix = page_origin() + std::string(kCallPath) + "?";
  if (!url.starts_with(prefix)) return std::nullopt;
  return percent_decode(url.substr(prefix.size()));
}

}  // namespace shell
}  // namespace vdm
