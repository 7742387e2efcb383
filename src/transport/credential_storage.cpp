/*
 * Turns UTF-8 text into UTF-16 bytes and back around the platform's credential calls. Save encodes
 * strictly and refuses malformed input before the store is touched, while Get decodes leniently,
 * so damaged bytes still yield text. No value is cached here, so each call goes to the store. The
 * three public methods are noexcept and turn every exception into false or none, which callers
 * cannot tell from an ordinary refusal or a missing entry.
 */
#include "transport/credential_storage.h"

#include <cstdint>
#include <vector>

#include "core/crash_log.h"
#include "platform/credentials.h"
#include "util/error.h"
#include "util/secure_buffer.h"
#include "util/utf8_text.h"

namespace vexil::backend {
namespace {

// Save, Get and Delete must all build the store name here, or an entry written by one would not be
// found by the others.
std::string Target(std::string_view name) { return std::string(CredentialStorage::kPrefix) + std::string(name); }

// UTF-8 to UTF-16LE; none for malformed UTF-8 (overlong forms, surrogates, truncation).
std::optional<SecureBuffer> ToUtf16Le(std::string_view text) {
  SecureBuffer out;
  // An input byte gives at most two output bytes (ASCII does), so this room always suffices and
  // put needs no bounds check.
  out.resize(text.size() * 4);
  std::size_t o = 0;
  auto put = [&](std::uint16_t unit) {
    out.data()[o++] = static_cast<std::uint8_t>(unit & 0xff);
    out.data()[o++] = static_cast<std::uint8_t>(unit >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return std::nullopt;
    }
    // Must come before the loop below, which reads len - 1 bytes ahead without looking at the end
    // of the text.
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point allowed for each length, indexed by len. The bytes C0 80 decode to 0
    // with len 2, below 0x80, and are refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
      // DE00.
      cp -= 0x10000;
      put(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      put(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      put(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  out.resize(o);
  return out;
}

// UTF-16LE to UTF-8; unpaired surrogates and an odd byte count become U+FFFD, as a lenient
// reader of another program's entry would show them.
std::string FromUtf16Le(std::span<const std::uint8_t> bytes) {
  std::string out;
  auto append = [&](std::uint32_t cp) { util::AppendUtf8(out, cp); };

  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
      // The reverse of the split in ToUtf16Le: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step of i then skips the low half.
      append(0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append(0xfffd);
    } else {
      append(u);
    }
  }
  if (bytes.size() % 2 != 0) append(0xfffd);
  return out;
}

}  // namespace

bool CredentialStorage::Save(std::string_view name, std::string_view value) noexcept {
  try {
    auto blob = ToUtf16Le(value);
    if (!blob) return false;
    if (platform::CredentialWrite(Target(name), blob->span())) return true;
    // Checked only after a failed write, so other refusals return false without a log entry. The
    // message carries the name and the size, never the value.
    if (blob->size() > platform::kCredentialBlobLimit) {
      // Say why, once, where the user's support can read it: the store itself only refuses.
      shell::CrashLog::Write(std::make_exception_ptr(ArgumentError(
                                 "The value of " + std::string(name) + " is " + std::to_string(blob->size()) +
                                 " bytes; the system's credential store holds at most " +
                                 std::to_string(platform::kCredentialBlobLimit) + ".")),
                             "CredentialStorage.Save");
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> CredentialStorage::Get(std::string_view name) noexcept {
  try {
    auto blob = platform::CredentialRead(Target(name));
    if (!blob || blob->empty()) return std::nullopt;
    return FromUtf16Le(blob->span());
  } catch (...) {
    return std::nullopt;
  }
}

bool CredentialStorage::Delete(std::string_view name) noexcept {
  try {
    return platform::CredentialDelete(Target(name));
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::backend
