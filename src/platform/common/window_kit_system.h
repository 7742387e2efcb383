#pragma once
// What the window kits of both systems share: the per-window secret that the page's own
// channel prefixes to each message, and the guard around host code run from the toolkit's C
// callbacks.
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <utility>

namespace vexil::platform::window_kit {

// 32 hexadecimal digits from the system's random source.
inline std::string RandomSecret() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 15];
  return out;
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
