#pragma once
// WMI: the machine's management classes, read with WQL queries of the one form the program
// uses, "SELECT <property>[, <property>...] FROM <class>".
//
// A connection opens one namespace (only root\cimv2 exists here) and belongs to the thread
// that made it. A query gives every instance of the class in order; a property of an
// instance reads as its text (numbers as decimal digits, booleans as "True" or "False"), or
// as none when it has no value. Class and property names match without regard to ASCII
// letter case.
//
// On this machine the classes are answered from the machine itself: /proc, /sys and the DMI
// tables where they are readable; whatever cannot be read has no value. The machine root
// overrides a class with the file "wmi/<class>": one block of "Property=value" lines per
// instance (the value is everything after the first "=", spaces kept), blocks separated by
// an empty line; a property missing from a block has no value, and an empty file is a class
// with no instances. The file "wmi/unavailable" stands for a WMI service that does not
// answer: every connection fails, with the file's first line as the failure's message.
// Text that is not valid UTF-8 reads as no value.
//
// No operation throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::platform::wmi {

inline constexpr std::string_view kCimV2Namespace = "\\\\.\\root\\cimv2";

// A value, or the message of the failure that kept it from being made.
template <class T>
struct WmiResult {
  std::optional<T> Value;
  std::string Error;

  [[nodiscard]] bool ok() const noexcept { return Value.has_value(); }
};

// One instance of a class, holding the properties its query selected.
class WmiObject {
public:
  WmiObject() = default;
  explicit WmiObject(std::vector<std::pair<std::string, std::optional<std::string>>> properties)
      : properties_(std::move(properties)) {}

  // The property's value; none when it has no value or was not selected.
  [[nodiscard]] std::optional<std::string> Get(std::string_view property) const;

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> properties_;
};

class WmiConnection {
public:
  // Opens a namespace; fails when WMI does not answer or the namespace is unknown.
  [[nodiscard]] static WmiResult<WmiConnection> Connect(std::string_view ns) noexcept;

  // Runs a query; fails on a malformed query, an unknown class or an unknown property.
  [[nodiscard]] WmiResult<std::vector<WmiObject>> Query(std::string_view wql) const noexcept;

private:
  WmiConnection() = default;
};

// The override file of a class in the machine root (tests and local runs write it).
[[nodiscard]] std::filesystem::path OverrideFile(std::string_view className);

// Reads /proc, /sys and /etc below another folder instead of "/" (tests build odd trees);
// an empty path restores "/".
void SetSystemRootForTesting(const std::filesystem::path& root);

}  // namespace vexil::platform::wmi
