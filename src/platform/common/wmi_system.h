#pragma once
// The system's own half of WMI: answering a parsed query when the machine root does not
// override its class. Parsing, the overrides and selecting the properties are common/wmi.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wmi.h"

namespace vexil::platform::wmi {

using Properties = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ParsedQuery {
  std::vector<std::string> Properties;  // empty for "*"
  std::string ClassName;
};

[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
[[nodiscard]] std::string_view Trim(std::string_view text);

// Every instance of the query's class with its properties; an unknown class fails with
// "Invalid class", an unknown property with "Invalid query". May throw.
[[nodiscard]] WmiResult<std::vector<Properties>> QuerySystem(const ParsedQuery& query, std::string_view wql);
// A text as WMI would hand it over; none when the system could not.
[[nodiscard]] std::optional<std::string> ValueText(std::string_view text);
// A file's name as UTF-8.
[[nodiscard]] std::string FileNameText(const std::filesystem::path& file);

}  // namespace vexil::platform::wmi
