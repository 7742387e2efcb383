// Names, statuses and typed values of the registry: the same on every platform.
#include "platform/registry.h"

namespace vexil::platform::registry {

std::string_view HiveName(Hive hive) noexcept {
  switch (hive) {
    case Hive::LocalMachine:
      return "HKLM";
    case Hive::CurrentUser:
      return "HKCU";
    case Hive::ClassesRoot:
      return "HKCR";
  }
  // Reached only by a number cast to Hive that matches no enumerator. The switch has no default
  // label, so a compiler can warn when a new enumerator is left out.
  return "?";
}

// The reverse of HiveName, by exact match: "HKLM" is found, while "hklm" or the "?" of an unknown
// hive gives none.
std::optional<Hive> ParseHive(std::string_view name) noexcept {
  if (name == "HKLM") return Hive::LocalMachine;
  if (name == "HKCU") return Hive::CurrentUser;
  if (name == "HKCR") return Hive::ClassesRoot;
  return std::nullopt;
}

std::string_view StatusName(RegistryStatus status) noexcept {
  switch (status) {
    case RegistryStatus::Ok:
      return "Ok";
    case RegistryStatus::NotFound:
      return "NotFound";
    case RegistryStatus::AccessDenied:
      return "AccessDenied";
    case RegistryStatus::InvalidArgument:
      return "InvalidArgument";
    case RegistryStatus::StoreError:
      return "StoreError";
  }
  return "?";
}

std::string_view ValueKindName(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::String:
      return "String";
    case ValueKind::ExpandString:
      return "ExpandString";
    case ValueKind::Binary:
      return "Binary";
    case ValueKind::DWord:
      return "DWord";
    case ValueKind::MultiString:
      return "MultiString";
    case ValueKind::QWord:
      return "QWord";
  }
  return "?";
}

// Kind tells readers which field carries the data. Each of these makers sets Kind and that one
// field together and leaves the others at their defaults.
RegistryValue RegistryValue::String(std::string text) {
  RegistryValue v;
  v.Kind = ValueKind::String;
  v.Text = std::move(text);
  return v;
}
RegistryValue RegistryValue::ExpandString(std::string text) {
  RegistryValue v;
  v.Kind = ValueKind::ExpandString;
  v.Text = std::move(text);
  return v;
}
RegistryValue RegistryValue::Binary(std::vector<std::uint8_t> bytes) {
  RegistryValue v;
  v.Kind = ValueKind::Binary;
  v.Bytes = std::move(bytes);
  return v;
}
// Both number kinds use the Number field, so Kind alone tells a DWord 5 from a QWord 5.
RegistryValue RegistryValue::DWord(std::uint32_t number) {
  RegistryValue v;
  v.Kind = ValueKind::DWord;
  v.Number = number;
  return v;
}
RegistryValue RegistryValue::QWord(std::uint64_t number) {
  RegistryValue v;
  v.Kind = ValueKind::QWord;
  v.Number = number;
  return v;
}
RegistryValue RegistryValue::MultiString(std::vector<std::string> items) {
  RegistryValue v;
  v.Kind = ValueKind::MultiString;
  v.Items = std::move(items);
  return v;
}

// Builds a text for people to read: DWord 5 becomes 5 (DWord), and the items a and b become [a, b]
// (MultiString). Quotes and commas inside the data are not escaped, so the text cannot be reliably
// parsed back.
std::string RegistryValue::ToString() const {
  std::string out;
  switch (Kind) {
    case ValueKind::String:
    case ValueKind::ExpandString:
      out = "\"" + Text + "\"";
      break;
    case ValueKind::MultiString:
      out = "[";
      for (std::size_t i = 0; i < Items.size(); ++i) out += (i ? ", " : "") + Items[i];
      out += "]";
      break;
    case ValueKind::Binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < Bytes.size(); ++i) {
        if (i) out += ' ';
        // The high four bits come first and each byte takes two digits: the bytes 10 and 255 print
        // as 0a ff.
        out += kHex[Bytes[i] >> 4];
        out += kHex[Bytes[i] & 15];
      }
      break;
    }
    case ValueKind::DWord:
    case ValueKind::QWord:
      out = std::to_string(Number);
      break;
  }
  return out + " (" + std::string(ValueKindName(Kind)) + ")";
}

}  // namespace vexil::platform::registry
