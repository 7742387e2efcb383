/*
 * Answers simple WQL SELECT queries, taking a class's instances from an override file under the
 * machine root or, when there is none, from QuerySystem. A query passes through the availability
 * check, the parser, the choice of source and then the selection of properties. Nothing is cached,
 * so a changed file shows in the next query. Failures inside the helpers travel as empty
 * optionals, and the public calls turn them, and any exception, into an error text in the result.
 */
#include "platform/wmi.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/common/wmi_system.h"
#include "platform/files.h"
#include "platform/machine_root.h"

namespace vexil::platform::wmi {
namespace fs = std::filesystem;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  // The casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

namespace {

bool IsName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Accepts only a property list or "*" and one class name. A WHERE clause is refused, since its
// spaces make the text after FROM fail IsName.
std::optional<ParsedQuery> ParseQuery(std::string_view wql) {
  wql = Trim(wql);
  if (wql.size() < 7 || !EqualsNoCase(wql.substr(0, 7), "SELECT ")) return std::nullopt;
  std::string lower(wql);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto from = lower.find(" from ");
  // In "SELECT FROM X" the match is at 6, the space that also ends SELECT; without this test, from
  // - 7 would wrap around.
  if (from == std::string::npos || from < 7) return std::nullopt;
  ParsedQuery q;
  q.ClassName = std::string(Trim(wql.substr(from + 6)));
  if (!IsName(q.ClassName)) return std::nullopt;
  const std::string_view list = Trim(wql.substr(7, from - 7));
  // An empty property list tells Query to hand over whole instances.
  if (list == "*") return q;
  std::size_t start = 0;
  // Using <= lets an empty last piece be seen, so "Name," is refused: after the comma start is 5,
  // equal to the size, and IsName rejects the empty text.
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto piece = Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!IsName(piece)) return std::nullopt;
    q.Properties.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return q;
}

// The override of a class: its instances, or none when the machine root has no file for it.
std::optional<std::vector<Properties>> ReadOverride(std::string_view className) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(MachineRoot() / "wmi", ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice stable when names differ only in
  // case, and the last match wins.
  std::sort(files.begin(), files.end());
  std::optional<fs::path> file;
  for (const auto& entry : files) {
    if (EqualsNoCase(FileNameText(entry.filename()), className)) file = entry;
  }
  // No file means the system is asked, whereas an empty file gives an empty list, a successful
  // answer without instances.
  if (!file) return std::nullopt;
  auto text = ReadWholeFile(*file);
  if (!text) return std::nullopt;
  std::vector<Properties> instances;
  Properties current;
  std::istringstream lines(*text);
  // A blank line ends an instance, so "Name=A", a blank line and "Name=B" give two. A line holding
  // only spaces has no "=" and is skipped without ending one.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!current.empty()) instances.push_back(std::move(current));
      current.clear();
      continue;
    }
    // Only the first "=" splits, so "Path=a=b" gives the value "a=b".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view text(line);
    current.emplace_back(std::string(Trim(text.substr(0, eq))), ValueText(text.substr(eq + 1)));
  }
  if (!current.empty()) instances.push_back(std::move(current));
  return instances;
}

// The mere presence of the file makes WMI fail; its first line, if it has text, is the error
// reported.
std::optional<std::string> Unavailable() {
  const auto file = MachineRoot() / "wmi" / "unavailable";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string message(Trim(ReadWholeFile(file).value_or("")));
  if (const auto nl = message.find('\n'); nl != std::string::npos) message = std::string(Trim(message.substr(0, nl)));
  return message.empty() ? std::string("The RPC server is unavailable.") : message;
}

}  // namespace

// None stands both for a missing property and for one whose value is null.
std::optional<std::string> WmiObject::Get(std::string_view property) const {
  for (const auto& [name, value] : properties_) {
    if (EqualsNoCase(name, property)) return value;
  }
  return std::nullopt;
}

WmiResult<WmiConnection> WmiConnection::Connect(std::string_view ns) noexcept {
  try {
    if (auto failure = Unavailable()) return {std::nullopt, *failure};
    if (!EqualsNoCase(ns, kCimV2Namespace) && !EqualsNoCase(ns, "root\\cimv2"))
      return {std::nullopt, "Invalid namespace"};
    return {WmiConnection(), {}};
  } catch (...) {
    return {std::nullopt, "Generic failure"};
  }
}

WmiResult<std::vector<WmiObject>> WmiConnection::Query(std::string_view wql) const noexcept {
  try {
    // Checked again here, so a connection made earlier also fails once the file appears.
    if (auto failure = Unavailable()) return {std::nullopt, *failure};
    auto query = ParseQuery(wql);
    if (!query) return {std::nullopt, "Invalid query"};
    std::vector<Properties> instances;
    if (auto overridden = ReadOverride(query->ClassName)) {
      instances = std::move(*overridden);
    } else {
      auto answered = QuerySystem(*query, wql);
      if (!answered.ok()) return {std::nullopt, answered.Error};
      instances = std::move(*answered.Value);
    }
    std::vector<WmiObject> out;
    for (auto& instance : instances) {
      if (query->Properties.empty()) {
        out.emplace_back(std::move(instance));
        continue;
      }
      Properties selected;
      for (const auto& p : query->Properties) {
        // A property the instance lacks stays in the result with a null value, under the query's
        // spelling and in its order.
        std::optional<std::string> value;
        for (const auto& [name, v] : instance) {
          if (EqualsNoCase(name, p)) value = v;
        }
        selected.emplace_back(p, std::move(value));
      }
      out.emplace_back(std::move(selected));
    }
    return {std::move(out), {}};
  } catch (...) {
    return {std::nullopt, "Generic failure"};
  }
}

}  // namespace vexil::platform::wmi
