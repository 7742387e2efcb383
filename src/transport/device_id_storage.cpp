/*
 * Supplies one GUID that stays the same between runs as long as the credential store keeps it. The
 * first Get reads the stored text through ParseAnyForm, or makes and saves a new id when there is
 * no usable one; later calls return the copy in memory. One mutex guards that copy.
 */
#include "transport/device_id_storage.h"

#include <mutex>
#include <string>

#include "transport/credential_storage.h"
#include "util/ascii_text.h"

namespace vexil::backend {
namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

// Touch this only with Lock() held, as Get and ResetForTesting do.
std::optional<json::Guid>& Known() {
  static std::optional<json::Guid> id;
  return id;
}

}  // namespace

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One "0x" field of the hexadecimal form, 1 to `digits` digits, appended left-padded.
bool TakeHexField(std::string_view& s, std::size_t digits, std::string& out) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  s.remove_prefix(2);
  std::size_t n = 0;
  while (n < s.size() && n <= digits && util::IsHexDigit(s[n])) ++n;
  // The loop may count one digit past the limit, which exposes a field that is too long: with
  // digits 2, 0x1ff gives n = 3 and is refused.
  if (n == 0 || n > digits) return false;
  out.append(digits - n, '0');
  out.append(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// {0xdddddddd,0xdddd,0xdddd,{0xdd,0xdd,0xdd,0xdd,0xdd,0xdd,0xdd,0xdd}}, white space allowed
// anywhere, as the hyphenated text.
std::optional<std::string> HexForm(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (!IsSpace(c)) compact += c;
  }
  std::string_view s = compact;
  std::string d;
  if (!TakeChar(s, '{') || !TakeHexField(s, 8, d) || !TakeChar(s, ',')) return std::nullopt;
  d += '-';
  if (!TakeHexField(s, 4, d) || !TakeChar(s, ',')) return std::nullopt;
  d += '-';
  if (!TakeHexField(s, 4, d) || !TakeChar(s, ',') || !TakeChar(s, '{')) return std::nullopt;
  d += '-';
  for (int i = 0; i < 8; ++i) {
    // The dash after two bytes completes the 8-4-4-4-12 grouping:
    // {0x1,0x2,0x3,{0x4,0x5,0x6,0x7,0x8,0x9,0xa,0xb}} becomes
    // 00000001-0002-0003-0405-060708090a0b.
    if (i == 2) d += '-';
    if (!TakeHexField(s, 2, d) || !TakeChar(s, i == 7 ? '}' : ',')) return std::nullopt;
  }
  if (!TakeChar(s, '}') || !s.empty()) return std::nullopt;
  return d;
}

}  // namespace

std::optional<json::Guid> DeviceIdStorage::ParseAnyForm(std::string_view text) {
  text = Trim(text);
  if (text.size() == 32) {
    for (char c : text) {
      if (!util::IsHexDigit(c)) return std::nullopt;
    }
    std::string d(text);
    // Inserted from the back, so that each dash leaves the earlier offsets valid.
    d.insert(20, 1, '-');
    d.insert(16, 1, '-');
    d.insert(12, 1, '-');
    d.insert(8, 1, '-');
    return json::Guid::Parse(d);
  }
  if (text.size() == 38 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')'))) {
    return json::Guid::Parse(text.substr(1, 36));
  }
  // The shortest hexadecimal form has 47 characters, so the length test turns none away.
  if (!text.empty() && text.front() == '{' && text.size() > 38) {
    auto d = HexForm(text);
    return d ? json::Guid::Parse(*d) : std::nullopt;
  }
  return json::Guid::Parse(text);
}

json::Guid DeviceIdStorage::Get() {
  // Held across the store access too, so two first callers cannot each create an id.
  std::lock_guard lock(Lock());
  if (Known()) return *Known();
  if (auto stored = CredentialStorage::Get(kEntry)) {
    if (auto id = ParseAnyForm(*stored); id && *id != json::Guid{}) {
      Known() = *id;
      return *id;
    }
  }
  // Also reached when the stored text does not parse or is the empty GUID; the save then replaces
  // it. A failed save is ignored, and the id then lasts only as long as the copy in memory.
  const json::Guid id = json::Guid::NewGuid();
  (void)CredentialStorage::Save(kEntry, id.ToString());
  Known() = id;
  return id;
}

// Forgets only the copy in memory; the stored entry stays, and the next Get reads it again.
void DeviceIdStorage::ResetForTesting() {
  std::lock_guard lock(Lock());
  Known().reset();
}

}  // namespace vexil::backend
