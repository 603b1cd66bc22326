/*
 * Carries calls and events between a page and the native side as text. The injected script posts a
 * page call as a JSON string, and the answer, in the form reply_text builds, settles the call's
 * promise. Events travel the other way: delivery_script generates code that looks up a page
 * callback by its id and runs it. Both paths use registries held in the injected script's closure,
 * so that script must run in a page before a delivery can reach it.
 */
#include "shell/page_script.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace taloma::shell {

namespace {

// Runs at document start, before any page script. Keeps its registries private and freezes the
// objects it exposes so that page code cannot swap the transport.
constexpr const char* kInternals = R"JS((function () {
  'use strict';
  if (window.__WEVRA_INTERNALS__) { return; }
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wevra;
  var callbacks = new Map();
  var listeners = new Map();

  function newId() {
    var a = new Uint32Array(1);
    window.crypto.getRandomValues(a);
    return a[0];
  }
  function transformCallback(callback, once) {
    var id = newId();
    while (id === 0 || callbacks.has(id)) { id = newId(); }
    callbacks.set(id, { fn: callback, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (!entry) { return false; }
    if (entry.once) { callbacks.delete(id); }
    if (typeof entry.fn === 'function') { entry.fn(data); }
    return true;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!handler) { reject('the shell IPC is not available'); return; }
      var message = { cmd: String(cmd) };
      if (args instanceof ArrayBuffer) {
        message.bytes = Array.from(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      var text;
      try { text = JSON.stringify(message); } catch (e) { reject(String(e)); return; }
      handler.postMessage(text).then(function (reply) {
        var r;
        try { r = JSON.parse(reply); } catch (e) { reject('malformed reply from the shell'); return; }
        if (!r.ok) { reject(r.error); return; }
        if (message.cmd === 'plugin:event|listen' && args && typeof args === 'object') {
          listeners.set(r.value, { event: args.event, handler: args.handler });
        }
        resolve(r.value);
      }, function (e) {
        reject(String(e && e.message !== undefined ? e.message : e));
      });
    });
  }

  function unregisterListener(event, eventId) {
    var l = listeners.get(eventId);
    if (l && l.event === event) {
      listeners.delete(eventId);
      unregisterCallback(l.handler);
    }
  }
  function dispatch(handlerId, message) {
    try { runCallback(handlerId, message); } catch (e) { console.error(e); }
  }

  Object.defineProperty(window, '__WEVRA_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback
    }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__WEVRA_EVENT_PLUGIN_INTERNALS__', {
    value: Object.freeze({ unregisterListener: unregisterListener, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });

  // A press on an element marked data-wevra-drag-region moves the window; a double click toggles
  // the maximized state.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) { return; }
    var t = e.target;
    if (!t || typeof t.hasAttribute !== 'function' || !t.hasAttribute('data-wevra-drag-region')) { return; }
    if (t.getAttribute('data-wevra-drag-region') === 'false') { return; }
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    if (e.detail > 2) { return; }
    invoke(cmd, {}).catch(function (err) { console.error(err); });
  }, true);
})();
)JS";

}  // namespace

// The static is built once, on the first call, and concurrent first callers wait for it, so the
// reference stays valid until static destruction. Running the text twice in one page changes
// nothing, because it returns when the internals already exist.
const std::string& internals_script() {
  static const std::string s(kInternals);
  return s;
}

// Batches the deliveries into one script, in vector order; an empty vector gives a script that
// dispatches nothing. The page's dispatch catches what a handler throws, so later deliveries still
// run.
std::string delivery_script(const std::vector<EventDelivery>& deliveries) {
  std::string out = "(function(){var e=window.__WEVRA_EVENT_PLUGIN_INTERNALS__;if(!e){return;}";
  // Doubled braces are fmt's escape for literal ones: handler 7, event tick, id 3 and payload 42
  // give e.dispatch(7,{"event":"tick","id":3,"payload":42}); The payload goes in unquoted, so it
  // must be one complete JSON value; a syntax error would stop the whole batch.
  for (const auto& d : deliveries) {
    // The payload text is JSON produced by the back end; JSON is valid script.
    out += fmt::format("e.dispatch({},{{\"event\":{},\"id\":{},\"payload\":{}}});", d.handler,
                       nlohmann::json(d.event).dump(), d.event_id, d.payload_json);
  }
  out += "})();";
  return out;
}

// A success already holds JSON text and is inserted as it is: 42 gives {"ok":true,"value":42}. A
// command without a result therefore needs null, since empty text would make the page reject the
// reply as malformed. An error is plain text, so dump() quotes and escapes it.
std::string reply_text(const InvokeOutcome& outcome) {
  if (outcome) return "{\"ok\":true,\"value\":" + *outcome + "}";
  return "{\"ok\":false,\"error\":" + nlohmann::json(outcome.error()).dump() + "}";
}

// The name is a format argument, not part of the format string, so braces in it stay literal.
std::string command_not_found(const std::string& command) { return fmt::format("Command {} not found", command); }

}  // namespace taloma::shell
