#pragma once
// The installation's device id (entry "DeviceId"), created on first use and never replaced.

#include <optional>
#include <string_view>

#include "json/guid.h"

namespace vexil::backend {

class DeviceIdStorage {
public:
  static constexpr std::string_view kEntry = "DeviceId";

  // The device id: the one known in this run, else the stored one when it reads as a GUID
  // other than all zeros, else a new random id, stored in the hyphenated lower-case form
  // (used for this run even when it could not be stored). Concurrent first calls agree.
  [[nodiscard]] static json::Guid Get();

  // Reads the usual GUID text forms, in either letter case and with white space around:
  // 32 digits, hyphenated 8-4-4-4-12, that in braces or parentheses, and the hexadecimal
  // form {0x00000000,0x0000,0x0000,{0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00}}.
  [[nodiscard]] static std::optional<json::Guid> ParseAnyForm(std::string_view text);

  // Forgets the id known in this run (tests).
  static void ResetForTesting();
};

}  // namespace vexil::backend
