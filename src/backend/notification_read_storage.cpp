/*
 * Keeps the ids of read notifications as one comma-joined credential entry and marks matching
 * items as read. Every change loads the whole set, alters it in memory and writes it back only if
 * it differs. Apply also prunes the set to the items it is given, so it needs the full list, not a
 * part of it.
 */
#include "backend/notification_read_storage.h"

#include <charconv>
#include <string>

#include "transport/credential_storage.h"

namespace vexil::backend {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal 64-bit integer with optional surrounding white space and sign.
std::optional<std::int64_t> ParseId(std::string_view part) {
  while (!part.empty() && IsSpace(part.front())) part.remove_prefix(1);
  while (!part.empty() && IsSpace(part.back())) part.remove_suffix(1);
  // from_chars accepts a leading "-" but no "+", so the plus is removed first.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Refuses trailing characters and values beyond 64 bits, so "7x" is skipped rather than read as
  // 7.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::set<std::int64_t> NotificationReadStorage::Get() {
  std::set<std::int64_t> ids;
  const auto text = CredentialStorage::Get(kEntry);
  if (!text) return ids;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    // An empty part, as in "3,,7", yields no id and the loop goes on.
    if (auto id = ParseId(rest.substr(0, comma))) ids.insert(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

void NotificationReadStorage::Add(std::int64_t id) {
  auto ids = Get();
  if (ids.insert(id).second) Save(ids);
}

void NotificationReadStorage::AddRange(std::span<const std::int64_t> ids) {
  auto stored = Get();
  const auto before = stored.size();
  stored.insert(ids.begin(), ids.end());
  // Inserting never shrinks a set, so an equal size means every id was already stored.
  if (stored.size() != before) Save(stored);
}

void NotificationReadStorage::Save(const std::set<std::int64_t>& ids) {
  if (ids.empty()) {
    CredentialStorage::Delete(kEntry);
    return;
  }
  std::string text;
  for (const auto id : ids) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  [[maybe_unused]] const bool saved = CredentialStorage::Save(kEntry, text);
}

std::vector<NotificationItem> NotificationReadStorage::Apply(const std::vector<NotificationItem>& items) {
  const auto stored = Get();
  if (stored.empty()) return items;
  std::set<std::int64_t> kept;
  for (const auto& item : items)
    if (stored.count(item.Id)) kept.insert(item.Id);
  // kept is a subset of stored, so comparing sizes is enough. With 3, 7 and 9 stored and items 7,
  // 9 and 12, the set becomes 7 and 9. An empty item list clears every mark.
  if (kept.size() != stored.size()) Save(kept);
  std::vector<NotificationItem> out = items;
  // Marks are only ever set here; an item without one keeps the Read value it came with.
  for (auto& item : out)
    if (kept.count(item.Id)) item.Read = true;
  return out;
}

}  // namespace vexil::backend
