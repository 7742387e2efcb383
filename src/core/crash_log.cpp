/*
 * Turns an exception into one text entry and appends it to the log file, with known secrets taken
 * out first. Write builds the entry, which comes from DiagnosticText, which in turn formats the
 * links that WalkExceptionChain collects by rethrowing each nested exception. The walk looks up a
 * trace attached earlier to the same exception object and redacts messages and traces before a
 * link leaves it. Traces, secrets, the secret source and the log file each have their own mutex,
 * so a trace has to be attached before the walk that should show it.
 */
#include "core/crash_log.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/session_state.h"
#include "platform/crypto.h"
#include "util/secure_buffer.h"
#include "platform/files.h"
#include "core/system_directories.h"
#include "util/error.h"

namespace vexil::shell {
namespace {

std::string FullName(const std::type_info* type) {
  // The demangler hands out memory from malloc, hence std::free as the deleter. When it fails, the
  // raw mangled name is used.
  if (!type) return "UnknownException";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                             std::free);
  std::string name = (status == 0 && out) ? std::string(out.get()) : std::string(type->name());
  // std::throw_with_nested wraps the thrown type; the wrapper is an implementation detail.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  // "std::_Nested_exception<vexil::ArgumentError>" becomes "vexil::ArgumentError": the 23
  // characters of the prefix and the closing bracket go.
  if (name.rfind(wrapper, 0) == 0 && name.back() == '>') name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  return name;
}

std::string ShortName(const std::exception& e, const std::string& fullName) {
  if (dynamic_cast<const Error*>(&e)) return ExceptionTypeName(e);
  std::string name = fullName;
  // Template arguments go first, because they may hold "::" themselves: "a::B<c::D>" becomes
  // "a::B", then "B". The other order would leave "D>".
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::mutex& TraceMutex() {
  // Allocated once and never destroyed, like the other shared objects here, so a failure logged
  // while static destructors run still finds it alive.
  static auto* m = new std::mutex;
  return *m;
}
struct AttachedTrace {
  std::exception_ptr error;
  std::string trace;
};
std::vector<AttachedTrace>& Traces() {
  static auto* traces = new std::vector<AttachedTrace>;
  return *traces;
}

std::optional<std::string> TraceFor(const std::exception_ptr& error) {
  std::lock_guard lock(TraceMutex());
  // Two exception_ptr are equal only when they refer to the same exception object, so equal types
  // or messages do not match. The first trace attached wins.
  for (const auto& t : Traces())
    if (t.error == error) return t.trace;
  return std::nullopt;
}

// Matches the marker in any letter case. "authorization: Bearer abc" becomes "authorization:
// [redacted]", and the lines after it stay as they are.
void RedactAfter(std::string& text, std::string_view marker) {
  // Header lines "Name: value" and "Name=value": the value up to the end of the line goes.
  std::size_t pos = 0;
  for (;;) {
    auto it = std::search(text.begin() + pos, text.end(), marker.begin(), marker.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); });
    if (it == text.end()) return;
    std::size_t start = static_cast<std::size_t>(it - text.begin()) + marker.size();
    pos = start;
    if (start >= text.size() || (text[start] != ':' && text[start] != '=')) continue;  // prose, not a header
    ++start;
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // An empty value gets no mark. The search then resumes at the value's start, so later headers
    // in the same text are found too.
    if (end > start) text.replace(start, end - start, "[redacted]");
    pos = start;
    if (pos >= text.size()) return;
  }
}

std::mutex& LogMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::mutex& SourceMutex() {
  static auto* m = new std::mutex;
  return *m;
}
SecretSource& Source() {
  static auto* source = new SecretSource;
  return *source;
}

// The texts of the live ScopedSecret guards, wiped when their guard ends.
struct HeldSecret {
  std::uint64_t id;
  std::string text;
};
std::mutex& SecretsMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<HeldSecret>& Secrets() {
  static auto* s = new std::vector<HeldSecret>;
  return *s;
}

// The search goes on behind the mark, so a secret that occurs in the mark itself cannot loop.
void ReplaceSecret(std::string& text, std::string_view secret) {
  // This also stops an empty secret, which find would match at each position, so the loop would
  // insert marks without end.
  if (secret.size() < 8) return;
  constexpr std::string_view kMark = "[redacted]";
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMark.size()))
    text.replace(pos, secret.size(), kMark);
}

}  // namespace

void SetSecretSource(SecretSource source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

ScopedSecret::ScopedSecret(std::string_view secret) noexcept {
  // A text that is too short leaves id_ at 0, which tells the destructor that there is nothing to
  // remove. Real ids start at 1.
  if (secret.size() < 8) return;
  try {
    static std::atomic<std::uint64_t> next{1};
    const auto id = next.fetch_add(1);
    std::lock_guard lock(SecretsMutex());
    Secrets().push_back({id, std::string(secret)});
    // Set only after the text is stored: if storing throws, id_ stays 0 and the destructor does
    // nothing.
    id_ = id;
  } catch (...) {
  }
}

ScopedSecret::~ScopedSecret() {
  if (id_ == 0) return;
  std::lock_guard lock(SecretsMutex());
  auto& all = Secrets();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->id != id_) continue;
    // Wiped before the erase, since erasing frees or overwrites the string without clearing its
    // old contents.
    SecureWipe(it->text.data(), it->text.size());
    all.erase(it);
    return;
  }
}

void RedactSecrets(std::string& text) noexcept {
  try {
    if (auto token = SessionState::SessionToken()) ReplaceSecret(text, *token);
    if (SessionState::HasCatalogKey()) {
      // The key is searched for in its Base64 form, the way it would appear in text. This copy
      // exists only for the search and is wiped right after it.
      std::string key = SessionState::WithCatalogKey(
          [](std::span<const std::uint8_t> bytes) { return platform::crypto::Base64Encode(bytes); });
      ReplaceSecret(text, key);
      SecureWipe(key.data(), key.size());
    }
    SecretSource source;
    {
      // Only the copy is made under the lock. The source runs outside it, so a source that takes
      // long or calls SetSecretSource does not block on this mutex.
      std::lock_guard lock(SourceMutex());
      source = Source();
    }
    if (source) {
      auto secrets = source();
      for (auto& secret : secrets) {
        ReplaceSecret(text, secret);
        SecureWipe(secret.data(), secret.size());
      }
    }
    {
      // The lock stays held during the replacements because they read the stored strings, which a
      // guard ending on another thread would wipe.
      std::lock_guard lock(SecretsMutex());
      for (const auto& secret : Secrets()) ReplaceSecret(text, secret.text);
    }
    RedactAfter(text, "X-Session-Token");
    RedactAfter(text, "Authorization");
  } catch (...) {
  }
}

void AttachStackTrace(const std::exception_ptr& error, std::string trace) noexcept {
  try {
    std::lock_guard lock(TraceMutex());
    // The stored exception_ptr keeps the exception alive, so a later exception cannot get the same
    // address and be given this trace.
    Traces().push_back({error, std::move(trace)});
  } catch (...) {
  }
}

std::vector<ExceptionLink> WalkExceptionChain(const std::exception_ptr& error, std::size_t limit) noexcept {
  std::vector<ExceptionLink> chain;
  try {
    std::exception_ptr current = error;
    // The outer exception is not counted in the limit: 0 gives one link, 64 gives up to 65. A null
    // error gives an empty chain.
    while (current && chain.size() <= limit) {
      ExceptionLink link;
      std::exception_ptr next;
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        link.FullType = FullName(&typeid(e));
        link.ShortType = ShortName(e, link.FullType);
        link.Message = e.what();
        // An exception without a nested one leaves `next` null, which ends the loop.
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
      } catch (...) {
        // For a thrown object that is no std::exception the runtime still knows the type, so
        // "throw 42" is named "int". It has no message, and the chain ends with it.
        link.FullType = FullName(abi::__cxa_current_exception_type());
        link.ShortType = DescribeException(std::current_exception()).TypeName;
        link.Message = "";
      }
      // The link gets a copy of the trace. The stored one stays unredacted, and each walk redacts
      // its copy with the secrets known at that time.
      link.StackTrace = TraceFor(current);
      RedactSecrets(link.Message);
      if (link.StackTrace) RedactSecrets(*link.StackTrace);
      chain.push_back(std::move(link));
      current = next;
    }
  } catch (...) {
  }
  return chain;
}

// For A: x caused by B: y, the first line is "A: x ---> B: y". B's trace follows, then the
// end-of-inner line, then A's trace. A null error gives an empty text.
std::string CrashLog::DiagnosticText(const std::exception_ptr& error) {
  auto chain = WalkExceptionChain(error);
  if (chain.empty()) return {};
  auto title = [](const ExceptionLink& link) {
    return link.Message.empty() ? link.FullType : link.FullType + ": " + link.Message;
  };
  std::string text = title(chain.front());
  for (std::size_t i = 1; i < chain.size(); ++i) text += " ---> " + title(chain[i]);
  // Innermost stack first, closing each nesting level the way it was opened.
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (chain[i].StackTrace && !chain[i].StackTrace->empty()) text += "\r\n" + *chain[i].StackTrace;
    if (i > 0) text += "\r\n   --- End of inner exception stack trace ---";
  }
  return text;
}

std::string CrashLog::BuildEntry(const std::exception_ptr& error, std::string_view context,
                                 std::chrono::system_clock::time_point now) {
  // UTC from the clock itself: the C library's broken-down time is not the same call everywhere.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // The rest after whole days is the time of day: 90061 seconds are day 1 and 3661 seconds, so
  // 1970-01-02 01:01:01Z. Rounding down keeps that rest from being negative before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string entry = "===== ";
  entry.append(stamp).append(" | ").append(kAppVersion).append(" | ").append(context).append(" =====\r\n");
  entry += DiagnosticText(error);
  entry += "\r\n\r\n";
  return entry;
}

std::optional<std::filesystem::path> CrashLog::ResolvePath() noexcept {
  try {
    return SystemDirectories::ProtectedData() / "crash-log.txt";
  } catch (...) {
  }
  // Reached only when the first folder lookup threw. Each lookup has its own try block so that the
  // first failure does not skip the second.
  try {
    return SystemDirectories::Temp() / "crash-log.txt";
  } catch (...) {
  }
  return std::nullopt;
}

void CrashLog::Write(const std::exception_ptr& error, std::string_view context) noexcept {
  try {
    // Built before the lock is taken, so other threads do not wait for the chain walk and the
    // redaction.
    std::string entry = BuildEntry(error, context, std::chrono::system_clock::now());
    std::lock_guard lock(LogMutex());
    auto path = ResolvePath();
    if (!path) return;
    auto file = platform::LockedAppendFile::Open(*path, kMaxSize);
    if (!file) return;
    if (file->Fresh()) {
      // The byte-order mark is put into the entry itself, so mark and text go out in a single
      // append.
      entry.insert(0, "\xEF\xBB\xBF");
    } else if (!file->EndsLine()) {
      entry.insert(0, "\r\n");  // after an entry cut short, as a full disk leaves one
    }
    (void)file->Append(entry);
  } catch (...) {
  }
}

}  // namespace vexil::shell
