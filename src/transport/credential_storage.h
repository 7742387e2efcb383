#pragma once
// Small per-user values kept between runs, as generic credentials of the current user named
// "TarvoVexil:" followed by the entry name. A value is stored as UTF-16 little-endian text.

#include <optional>
#include <string>
#include <string_view>

namespace vexil::backend {

class CredentialStorage {
public:
  static constexpr std::string_view kPrefix = "TarvoVexil:";

  // Creates or replaces the entry. False when the store did not take it, or when the value
  // is not valid UTF-8.
  [[nodiscard]] static bool Save(std::string_view name, std::string_view value) noexcept;

  // The entry's value; none when it is absent, cannot be read, or is empty.
  [[nodiscard]] static std::optional<std::string> Get(std::string_view name) noexcept;

  // Deletes the entry; false when it was absent or could not be deleted.
  static bool Delete(std::string_view name) noexcept;
};

}  // namespace vexil::backend
