/*
 * Polls the server once per run, turns what comes back into desktop toasts and remembers how far
 * it got. Run reads the stored cursor, posts it, parses the reply and passes each item through the
 * text helpers to the toast service. Two records guard against repeats: the registry cursor, which
 * narrows the next poll, and a list of shown ids, which filters items that arrive again. The ids
 * are saved before the cursor moves, so a run cut short between the two repeats no recorded toast.
 * Text is handled as 32-bit characters, so cutting never splits one.
 */
#include "backend/notification_agent.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "backend/notification_records.h"
#include "backend/text_chars.h"
#include "backend/toast_service.h"
#include "core/external_url.h"
#include "json/json_reader.h"
#include "json/vexil_json_context.h"
#include "platform/registry.h"
#include "platform/toasts.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "transport/credential_storage.h"
#include "transport/refresh_token_storage.h"

namespace vexil::backend {
namespace {

namespace reg = platform::registry;
using text_chars::IsWhiteSpace;

constexpr std::size_t kBodyLimit = 140;

bool IsMarkdownChar(char32_t c) { return c == U'*' || c == U'_' || c == U'|' || c == U'~' || c == U'`'; }

std::u32string_view TrimView(std::u32string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A link written as [text](address) becomes its text, leftmost match first, as the pattern
// \[([^\]]+)\]\([^)]*\) replaces. The scan is linear: the next "]" and ")" only move forward,
// so a text full of "[" costs no more than any other (a backtracking matcher would recurse
// over a long body and could exhaust the stack).
std::u32string ReplaceLinks(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // Cached positions of the next "]" and ")". Each is searched again only once the scan has passed
  // it; npos exceeds every index, so a failed search is never repeated.
  std::size_t nextClose = 0, nextParen = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == U'[') {
      if (nextClose <= i) nextClose = s.find(U']', i + 1);
      const std::size_t close = nextClose;
      // The text must not be empty and "(" must follow "]" directly. In "[a](b)" close is 2 and
      // the ")" is at 5, so "a" is appended and the scan resumes at 6; "[](b)" is copied
      // unchanged.
      if (close != std::u32string_view::npos && close > i + 1 && close + 1 < s.size() && s[close + 1] == U'(') {
        if (nextParen <= close + 1) nextParen = s.find(U')', close + 2);
        if (nextParen != std::u32string_view::npos) {
          out.append(s.substr(i + 1, close - i - 1));
          i = nextParen + 1;
          continue;
        }
      }
    }
    // A "[" that opens no link is copied like any other character, and the scan moves on by one.
    out += s[i++];
  }
  return out;
}

std::u32string Plain(std::u32string_view text) {
  std::u32string linked = ReplaceLinks(text);
  std::erase_if(linked, IsMarkdownChar);
  // Trimming comes last because removing the markers can expose blanks: "** hi **" becomes " hi "
  // and then "hi".
  return std::u32string(TrimView(linked));
}

bool IsBlank(std::u32string_view s) { return std::all_of(s.begin(), s.end(), IsWhiteSpace); }

// Gives a pointer into the object, valid only while that object lives unchanged; null when no name
// matches. With names that differ only in case, the first in iteration order wins.
const json::JsonValue* Member(const json::JsonValue& object, std::string_view name) {
  // Member names are matched without regard to case, as every reply is read.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return &it.value();
  }
  return nullptr;
}

// Keeps the stored order, oldest first, which SaveShownIds relies on when trimming. A failure
// midway returns the ids read so far.
std::vector<std::int64_t> ShownIds() noexcept {
  std::vector<std::int64_t> ids;
  try {
    const auto text = CredentialStorage::Get(NotificationAgent::kShownEntry);
    if (!text) return ids;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto part = rest.substr(0, comma);
      std::int64_t id = 0;
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
      // The whole part must be a number: "12,x,40" gives 12 and 40, and "12x" is dropped rather
      // than read as 12.
      if (ec == std::errc() && end == part.data() + part.size()) ids.push_back(id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } catch (...) {
  }
  return ids;
}

void SaveShownIds(std::vector<std::int64_t> ids) noexcept {
  try {
    // New ids are appended at the end, so the surplus is cut from the front: of 103 ids the first
    // 3 go.
    if (ids.size() > NotificationAgent::kShownKept) ids.erase(ids.begin(), ids.end() - NotificationAgent::kShownKept);
    std::string text;
    for (const auto id : ids) {
      if (!text.empty()) text += ',';
      text += std::to_string(id);
    }
    (void)CredentialStorage::Save(NotificationAgent::kShownEntry, text);
  } catch (...) {
  }
}

}  // namespace

std::int64_t NotificationCursorStorage::Get() noexcept {
  try {
    auto key = reg::OpenKey(reg::Hive::CurrentUser, kKey, reg::KeyAccess::Read);
    if (!key.ok()) return 0;
    auto value = key.value().GetValue(kValue);
    // Any failure or other value kind counts as 0, so the poll then asks from the beginning.
    if (!value.ok() || value.value().Kind != reg::ValueKind::QWord) return 0;
    return static_cast<std::int64_t>(value.value().Number);
  } catch (...) {
    return 0;
  }
}

void NotificationCursorStorage::Set(std::int64_t cursor) noexcept {
  try {
    auto key = reg::CreateKey(reg::Hive::CurrentUser, kKey, reg::KeyAccess::ReadWrite);
    if (!key.ok()) return;
    (void)key.value().SetValue(kValue, reg::RegistryValue::QWord(static_cast<std::uint64_t>(cursor)));
  } catch (...) {
  }
}

std::string NotificationAgent::KindLabel(std::string_view kind) {
  if (kind == "youtube") return "New video";
  if (kind == "update") return "Update available";
  return "Tarvo Vexil";
}

std::string NotificationAgent::PlainText(std::string_view text) {
  return text_chars::Encode(Plain(text_chars::Decode(text)));
}

std::string NotificationAgent::ToastBody(const NotificationItem& item) {
  const std::u32string title = Plain(text_chars::Decode(item.Title));
  const std::u32string body = text_chars::Decode(item.Body);
  // An empty body counts as blank too; the toast is then the title alone, without the dash.
  if (IsBlank(body)) return text_chars::Encode(title);
  const std::u32string plain = Plain(body);
  // Every run of white space becomes one blank.
  std::u32string collapsed;
  collapsed.reserve(plain.size());
  // Only the first white space of a run adds a blank, so a line break followed by spaces becomes a
  // single one.
  bool inRun = false;
  for (const char32_t c : plain) {
    if (IsWhiteSpace(c)) {
      if (!inRun) collapsed += U' ';
      inRun = true;
    } else {
      collapsed += c;
      inRun = false;
    }
  }
  // Counted and cut in whole characters.
  if (collapsed.size() > kBodyLimit) {
    // Leaves room for the ellipsis: a body of 200 characters is cut to 139, loses any blank at the
    // cut and ends at 140 at most.
    collapsed.resize(kBodyLimit - 1);
    while (!collapsed.empty() && IsWhiteSpace(collapsed.back())) collapsed.pop_back();
    collapsed += U'\u2026';
  }
  return text_chars::Encode(title) + " \u2014 " + text_chars::Encode(collapsed);
}

std::optional<std::string> NotificationAgent::ToastLaunchUri(const NotificationItem& item) {
  // An update ignores the item's own address.
  if (item.Kind == "update") return std::string("tarvovx:update");
  // Activation hands the address to the browser: only what "openExternal" would open.
  if (item.Url && shell::IsAllowedExternalUrl(*item.Url)) return item.Url;
  return std::nullopt;
}

std::optional<PollReply> NotificationAgent::ReadPollReply(std::string_view message) noexcept {
  try {
    const json::JsonValue root = json::ParseJson(message);
    if (!root.is_object()) return std::nullopt;
    const auto& context = json::VexilJsonContext::Default();
    PollReply reply;
    // The cursor has its own try, so an unreadable one leaves it unset and the items are still
    // read.
    if (const auto* cursor = Member(root, "cursor"); cursor && !cursor->is_null()) {
      try {
        reply.Cursor = context.FromNode<std::int64_t>(*cursor);
      } catch (...) {
      }
    }
    if (const auto* items = Member(root, "items"); items && items->is_array()) {
      for (const auto& entry : *items) {
        try {
          // Thrown only to reach the catch below, which counts a non-object entry like one that
          // fails to convert.
          if (!entry.is_object()) throw json::JsonError("not an object");
          reply.Items.push_back(context.FromNode<NotificationItem>(entry));
        } catch (...) {
          ++reply.Skipped;
        }
      }
    }
    return reply;
  } catch (...) {
    return std::nullopt;
  }
}

void NotificationAgent::Run() noexcept {
  try {
    const auto refreshToken = RefreshTokenStorage::Get();
    const std::int64_t since = NotificationCursorStorage::Get();
    const ApiResponse response =
        ApiHelper::Post(ApiEndpoints::Get().NotificationsPoll, NotificationPollRequest{refreshToken, since});
    // Leaving here keeps the cursor, so the next run asks for the same notifications again.
    if (response.Error || !response.Message) return;
    const auto reply = ReadPollReply(*response.Message);
    if (!reply) return;
    std::vector<std::int64_t> shown = ShownIds();
    const std::size_t before = shown.size();
    // Ids are only ever added to the list during a run, so an unchanged size means there is
    // nothing to write.
    const auto keep = [&] {
      if (shown.size() != before) SaveShownIds(shown);
    };
    for (const auto& item : reply->Items) {
      // Also catches an id that occurs twice in one reply, since the list grows as toasts are
      // shown.
      if (std::find(shown.begin(), shown.end(), item.Id) != shown.end()) continue;
      try {
        ToastService::Show(KindLabel(item.Kind), ToastBody(item), ToastLaunchUri(item));
        // Recorded only after Show returns, so a toast that failed is not taken for shown.
        shown.push_back(item.Id);
      } catch (const platform::toasts::ToastPlatformError&) {
        // Nothing can be shown now: the cursor stays, and the next run shows the rest again.
        keep();
        return;
      } catch (...) {
        // This item cannot be shown however often it is tried; the others go on.
      }
    }
    keep();
    // The cursor only moves forward: with 40 stored, a reply of 38 changes nothing. It also passes
    // items that failed individually, so those are not asked for again.
    if (reply->Cursor && *reply->Cursor > since) NotificationCursorStorage::Set(*reply->Cursor);
  } catch (...) {
  }
}

// Nothing runs until get() or wait() is called on the future; wait_for only reports it as
// deferred.
std::future<void> NotificationAgent::RunAsync() { return std::async(std::launch::deferred, [] { Run(); }); }

}  // namespace vexil::backend
