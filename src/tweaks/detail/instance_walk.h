#pragma once
// The subkey walk shared by the for-each check and the for-each action.

#include <functional>
#include <optional>
#include <string>

namespace vexil::tweaks::detail {

// Calls `each` with the path of every instance subkey of the base key (class meta keys
// skipped; when both filter members are present, only keys whose text value holds the
// filter text, letter case ignored). False when the base key does not exist. Throws for an
// unknown hive, an absent base path and a key that cannot be read or listed.
bool ForEachInstance(const std::string& hive, const std::optional<std::string>& basePath,
                     const std::optional<std::string>& filterValueName,
                     const std::optional<std::string>& filterContains,
                     const std::function<void(const std::string& instancePath)>& each);

}  // namespace vexil::tweaks::detail
