#pragma once
// What the window kits of both systems share: the page's channel and the per-window secret it
// prefixes to each message, and the guard around host code run from the toolkit's C callbacks.
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "util/quoted_text.h"

namespace vexil::platform::window_kit {

// 32 hexadecimal digits from the system's random source.
inline std::string RandomSecret() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 15];
  return out;
}

// The page's channel, window.external with sendMessage(text) and receiveMessage(callback), in
// the top frame only. `host` is a script expression for the web view's message object (with a
// postMessage), `hookUp` a statement that has each text from the host handed to deliver(text).
// Each message the page sends is the secret followed by its text.
inline std::string ChannelScript(std::string_view host, const std::string& secret, std::string_view hookUp) {
  return R"JS((() => {
  'use strict';
  if (window !== window.top) return;
  const host = )JS" + std::string(host) + R"JS(;
  if (!host) return;
  const post = host.postMessage.bind(host);
  const secret = )JS" + util::Quoted(secret) + R"JS(;
  const callbacks = [];
  const channel = Object.freeze({
    sendMessage(text) { post(secret + String(text)); },
    receiveMessage(callback) { if (typeof callback === 'function') callbacks.push(callback); },
  });
  const deliver = (text) => {
    for (const callback of callbacks.slice()) {
      try { callback(text); } catch (e) { console.error(e); }
    }
  };
  )JS" + std::string(hookUp) + R"JS(
  Object.defineProperty(window, 'external', { value: channel, configurable: false, writable: false });
})();)JS";
}

// Host code runs inside the toolkit's C callbacks, which no exception may cross. The host
// catches its own failures; this is the last line, so the window goes on working.
template <class F, class... A>
void Safely(const F& fn, A&&... args) noexcept {
  if (!fn) return;
  try {
    fn(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window: a window event failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "window: a window event failed\n");
  }
}

}  // namespace vexil::platform::window_kit
