/*
 * Keeps the session in one heap-allocated record behind one mutex, which readers copy out of and
 * writers move new values into. Lists are shared pointers to constant vectors, so a copy taken
 * under the lock stays valid after a later write or logout. The catalog key takes a longer path:
 * it is decoded and sealed before the lock is taken, stored sealed, opened into a fresh buffer for
 * each loan and zeroed afterwards. A second mutex guards the test observer, which is told of each
 * wipe.
 */
#include "shell/core/session_state.h"

#include <mutex>

#include "platform/crypto.h"
#include "platform/memory_protection.h"

namespace vexil::shell {
namespace {

struct State {
  std::optional<std::string> orderId;
  std::optional<std::string> sessionToken;
  std::vector<std::uint8_t> sealedKey;  // empty: no key
  std::shared_ptr<const backend::AccountInfo> account;
  SessionState::TweakList tweaks;
  SessionState::BiosCatalogList biosCatalog;
  SessionState::ProgramList programs;
  SessionState::ServiceSectionList sections;
  SessionState::ToolList tools;
  SessionState::NotificationList notifications;
  bool isAnonymous = false;
};

// Allocated once and never freed, like the state it guards, so a thread still running during
// process exit can lock it. It is not recursive: code that holds it must not call a public reader
// or writer.
std::mutex& Mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Never destroyed: pool threads may read the session while the process ends.
State& Data() {
  static auto* s = new State;
  return *s;
}

// Separate from the state's mutex because a sealed key is dropped, and observed, while that one is
// held. The order is state first, then observer, so an observer must not call back into the
// session.
std::mutex& ObserverMutex() {
  static auto* m = new std::mutex;
  return *m;
}
SessionState::WipeObserver& Observer() {
  static auto* o = new SessionState::WipeObserver;
  return *o;
}

// Swallows whatever the observer throws: the callers are noexcept wipe paths, where an escaping
// exception would end the process.
void Observe(std::string_view kind, std::span<const std::uint8_t> bytes) noexcept {
  try {
    std::lock_guard lock(ObserverMutex());
    if (Observer()) Observer()(kind, bytes);
  } catch (...) {
  }
}

// Zeros the sealed key in place and drops it. Caller holds the lock.
void DropSealedKey(State& s) noexcept {
  if (s.sealedKey.empty()) return;
  // Zeroing comes before the clear, since clearing first would leave the observer an empty span
  // and the old bytes in the freed block.
  SecureWipe(s.sealedKey.data(), s.sealedKey.size());
  Observe("sealed", s.sealedKey);
  s.sealedKey.clear();
  s.sealedKey.shrink_to_fit();
}

}  // namespace

SessionState::Snapshot SessionState::Current() {
  std::lock_guard lock(Mutex());
  const State& s = Data();
  // Positional, so the order must match the fields of Snapshot. The key appears only as a yes or
  // no; its sealed bytes do not leave this file.
  return Snapshot{s.orderId, s.sessionToken, !s.sealedKey.empty(), s.account, s.tweaks, s.biosCatalog,
                  s.programs, s.sections, s.tools, s.notifications, s.isAnonymous};
}

// The returned copy is made before the guard unlocks, so no reader sees a half-written member. Two
// separate reads may straddle a write; Current() gives values that belong together.
#define VEXIL_SESSION_READ(Type, Name, member) \
  Type SessionState::Name() {                  \
    std::lock_guard lock(Mutex());             \
    return Data().member;                      \
  }
VEXIL_SESSION_READ(std::optional<std::string>, OrderId, orderId)
VEXIL_SESSION_READ(std::optional<std::string>, SessionToken, sessionToken)
VEXIL_SESSION_READ(std::shared_ptr<const backend::AccountInfo>, Account, account)
VEXIL_SESSION_READ(SessionState::TweakList, Tweaks, tweaks)
VEXIL_SESSION_READ(SessionState::BiosCatalogList, BiosTweakCatalog, biosCatalog)
VEXIL_SESSION_READ(SessionState::ProgramList, Programs, programs)
VEXIL_SESSION_READ(SessionState::ServiceSectionList, ServicesSections, sections)
VEXIL_SESSION_READ(SessionState::ToolList, Tools, tools)
VEXIL_SESSION_READ(SessionState::NotificationList, Notifications, notifications)
VEXIL_SESSION_READ(bool, IsAnonymous, isAnonymous)
#undef VEXIL_SESSION_READ

bool SessionState::HasCatalogKey() {
  std::lock_guard lock(Mutex());
  return !Data().sealedKey.empty();
}

void SessionState::SetLogin(std::optional<std::string> orderId, std::shared_ptr<const backend::AccountInfo> account) {
  std::lock_guard lock(Mutex());
  State& s = Data();
  s.orderId = std::move(orderId);
  s.account = std::move(account);
  s.isAnonymous = false;
}

void SessionState::SetSession(std::optional<std::string> sessionToken, std::optional<std::string_view> catalogKeyBase64) {
  // Decode and seal outside the lock; the open bytes live in a wiping buffer throughout.
  std::vector<std::uint8_t> sealed;
  bool formatError = false;
  bool sealError = false;
  // A missing or empty text is no error: the new sealed key stays empty, and storing it below
  // removes the old one.
  if (catalogKeyBase64 && !catalogKeyBase64->empty()) {
    if (auto plain = platform::crypto::Base64Decode(*catalogKeyBase64)) {
      if (auto protectedKey = platform::ProtectMemory(plain->span())) sealed = std::move(*protectedKey);
      else sealError = true;
      // Reached whether sealing worked or not, so the decoded bytes are zeroed on both paths.
      WipeLent(*plain);
    } else {
      formatError = true;
    }
  }
  {
    std::lock_guard lock(Mutex());
    State& s = Data();
    s.sessionToken = std::move(sessionToken);
    // Must come before the assignment, which would otherwise release the old sealed bytes without
    // zeroing them.
    DropSealedKey(s);
    s.sealedKey = std::move(sealed);
  }
  // Reported only after the store: throwing earlier would leave the previous session's token and
  // key in place.
  if (formatError) throw FormatError("The catalog key is not a valid Base-64 string.");
  if (sealError) throw InvalidOperationError("Protecting the catalog key in memory failed.");
}

void SessionState::SetTweakCatalogs(TweakList tweaks, BiosCatalogList biosCatalog) {
  std::lock_guard lock(Mutex());
  Data().tweaks = std::move(tweaks);
  Data().biosCatalog = std::move(biosCatalog);
}

void SessionState::SetProgramList(ProgramList programs) {
  std::lock_guard lock(Mutex());
  Data().programs = std::move(programs);
}

void SessionState::SetServicesSectionList(ServiceSectionList sections) {
  std::lock_guard lock(Mutex());
  Data().sections = std::move(sections);
}

void SessionState::SetToolList(ToolList tools) {
  std::lock_guard lock(Mutex());
  Data().tools = std::move(tools);
}

void SessionState::SetNotificationList(NotificationList notifications) {
  std::lock_guard lock(Mutex());
  Data().notifications = std::move(notifications);
}

void SessionState::UpdateNotifications(const std::function<NotificationList(const NotificationList&)>& derive) {
  std::lock_guard lock(Mutex());
  // Runs the callback under the lock, so it must work only on the list it is given; calling a
  // reader such as Notifications() from it would deadlock. If it throws, the old list stays.
  Data().notifications = derive(Data().notifications);
}

void SessionState::SetAnonymousLists(TweakList tweaks, BiosCatalogList biosCatalog, ProgramList programs,
                                     ServiceSectionList sections) {
  std::lock_guard lock(Mutex());
  State& s = Data();
  s.orderId.reset();
  s.sessionToken.reset();
  DropSealedKey(s);
  s.account.reset();
  s.isAnonymous = true;
  s.tweaks = std::move(tweaks);
  s.biosCatalog = std::move(biosCatalog);
  s.programs = std::move(programs);
  s.sections = std::move(sections);
}

void SessionState::Logout() {
  std::lock_guard lock(Mutex());
  State& s = Data();
  s.orderId.reset();
  s.sessionToken.reset();
  DropSealedKey(s);
  s.account.reset();
  s.isAnonymous = false;
  // Only this store's reference is let go; a reader still holding the list keeps it alive.
  s.tweaks = {};
  s.biosCatalog = {};
  s.programs = {};
  s.sections = {};
  s.tools = {};
  s.notifications = {};
}

std::optional<SecureBuffer> SessionState::OpenCatalogKey() {
  std::lock_guard lock(Mutex());
  const State& s = Data();
  if (s.sealedKey.empty()) return std::nullopt;
  auto plain = platform::UnprotectMemory(s.sealedKey);
  // Kept apart from the empty result above, which means that there is no key at all.
  if (!plain) throw InvalidOperationError("Opening the protected catalog key failed.");
  return plain;
}

// Called from the destructor of the guard in WithCatalogKey, possibly during unwinding, so nothing
// may escape from here.
void SessionState::WipeLent(SecureBuffer& buffer) noexcept {
  // Zero while the bytes are still allocated, so the observer sees the very same memory.
  if (!buffer.empty()) SecureWipe(buffer.data(), buffer.size());
  Observe("open", buffer.span());
  buffer.Wipe();
}

void SessionState::SetWipeObserverForTests(WipeObserver observer) {
  std::lock_guard lock(ObserverMutex());
  Observer() = std::move(observer);
}

}  // namespace vexil::shell
