/*
 * Keeps the session in one process-wide struct behind a recursive lock, and the header's typed
 * templates reach it through the type-erased functions here. A catalog key is decoded and sealed
 * by SealCatalogKey, stored by SetSession, and opened by OpenCatalogKey for a single use, after
 * which WipeLent zeros the open copy. Wiped key buffers are shown to an optional observer, which
 * has a mutex of its own.
 */
#include "core/session_state.h"

#include <array>
#include <exception>
#include <mutex>

#include "core/dpapi_memory.h"
#include "platform/crypto.h"

namespace vexil::shell {
namespace {

// Must equal the number of SessionState::List enumerators, because Slot uses the enumerator as the
// index: Tweaks is 0 and Notifications is 5. With a seventh enumerator and this still at 6, at()
// would throw std::out_of_range.
constexpr std::size_t kListCount = 6;

struct State {
  std::optional<std::string> orderId;
  std::optional<std::string> sessionToken;
  std::vector<std::uint8_t> sealedKey;  // empty: no key
  SessionState::Erased account;
  std::array<SessionState::Erased, kListCount> lists;
  bool isAnonymous = false;
};

// Recursive: a failure nobody catches reaches the fatal path with the lock still held, and
// the crash log's redaction then reads the token on the same thread.
std::recursive_mutex& Mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
// Never destroyed: pool threads may read the session while the process ends.
State& Data() {
  static auto* s = new State;
  return *s;
}

SessionState::Erased& Slot(State& s, SessionState::List list) { return s.lists.at(static_cast<std::size_t>(list)); }

// Taken after the session lock when DropSealedKey reports, so an observer must not call back into
// SessionState: from WipeLent, which can run without the session lock, that would take the two
// locks in reverse order.
std::mutex& ObserverMutex() {
  static auto* m = new std::mutex;
  return *m;
}
SessionState::WipeObserver& Observer() {
  static auto* o = new SessionState::WipeObserver;
  return *o;
}

// Swallows whatever the observer throws, since the callers are noexcept wipe paths, one of them
// run from a destructor.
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
  // Wiping comes before clear(), which only resets the size and would leave the key bytes in
  // memory. The observer also needs the vector still filled, as its span points into it.
  SecureWipe(s.sealedKey.data(), s.sealedKey.size());
  Observe("sealed", s.sealedKey);
  s.sealedKey.clear();
  s.sealedKey.shrink_to_fit();
}

// Caller holds the lock. The lists and the anonymous flag are left to the callers, which differ
// there: SetAnonymousErased sets the flag, Logout clears it.
void ClearAccountAndSession(State& s) noexcept {
  s.orderId.reset();
  s.sessionToken.reset();
  DropSealedKey(s);
  s.account = {};
}

}  // namespace

std::optional<std::string> SessionState::OrderId() {
  std::lock_guard lock(Mutex());
  return Data().orderId;
}

std::optional<std::string> SessionState::SessionToken() {
  std::lock_guard lock(Mutex());
  return Data().sessionToken;
}

bool SessionState::HasCatalogKey() {
  std::lock_guard lock(Mutex());
  return !Data().sealedKey.empty();
}

bool SessionState::IsAnonymous() {
  std::lock_guard lock(Mutex());
  return Data().isAnonymous;
}

SessionState::Erased SessionState::AccountErased() {
  std::lock_guard lock(Mutex());
  return Data().account;
}

SessionState::Erased SessionState::ReadList(List list) {
  std::lock_guard lock(Mutex());
  return Slot(Data(), list);
}

SessionState::RawSummary SessionState::CurrentRaw() {
  std::lock_guard lock(Mutex());
  State& s = Data();
  // An empty token counts as no token here, although SessionToken() would still return it as a
  // present, empty string.
  return RawSummary{s.orderId, s.account, s.isAnonymous, s.sessionToken && !s.sessionToken->empty(),
                    Slot(s, List::Notifications)};
}

void SessionState::WriteLists(std::initializer_list<std::pair<List, Erased>> lists) {
  std::lock_guard lock(Mutex());
  for (const auto& [list, value] : lists) Slot(Data(), list) = value;
}

void SessionState::UpdateList(List list, const std::function<Erased(const Erased&)>& derive) {
  std::lock_guard lock(Mutex());
  Erased& slot = Slot(Data(), list);
  // `derive` runs with the lock held, so no other thread's write can fall between its read and
  // this assignment; keep it short. If it throws, for example on a type mismatch in As, the slot
  // keeps its old value.
  slot = derive(slot);
}

void SessionState::SetLoginErased(std::optional<std::string> orderId, Erased account) {
  std::lock_guard lock(Mutex());
  State& s = Data();
  s.orderId = std::move(orderId);
  s.account = std::move(account);
  s.isAnonymous = false;
}

SessionState::SealedCatalogKey& SessionState::SealedCatalogKey::operator=(SealedCatalogKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe it. The key held before is zeroed
  // first, because the vector's move assignment would release its memory unwiped.
  if (this != &other) {
    if (!bytes_.empty()) SecureWipe(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SessionState::SealedCatalogKey::~SealedCatalogKey() {
  if (!bytes_.empty()) SecureWipe(bytes_.data(), bytes_.size());
}

SessionState::SealedCatalogKey SessionState::SealCatalogKey(std::optional<std::string_view> catalogKeyBase64) {
  SealedCatalogKey key;
  if (!catalogKeyBase64 || catalogKeyBase64->empty()) return key;
  // "AQID", for example, decodes to the bytes 1, 2, 3, which exist in the open only until WipeLent
  // below, on the failure path as well as the normal one.
  auto plain = platform::crypto::Base64Decode(*catalogKeyBase64);
  if (!plain) throw FormatError("The catalog key is not a valid Base-64 string.");
  try {
    const SecureBuffer protectedKey = DpapiMemory::Transform(plain->span(), true);
    key.bytes_.assign(protectedKey.data(), protectedKey.data() + protectedKey.size());
  } catch (...) {
    WipeLent(*plain);
    throw;  // DpapiMemory's own failure
  }
  WipeLent(*plain);
  return key;
}

void SessionState::SetSession(std::optional<std::string> sessionToken, SealedCatalogKey key) noexcept {
  std::lock_guard lock(Mutex());
  State& s = Data();
  s.sessionToken = std::move(sessionToken);
  // Must precede the move into sealedKey, which would otherwise release the old key's bytes
  // without wiping them. An empty `key` therefore just removes the stored one.
  DropSealedKey(s);
  s.sealedKey = std::move(key.bytes_);
  key.bytes_.clear();
}

void SessionState::SetSession(std::optional<std::string> sessionToken, std::optional<std::string_view> catalogKeyBase64) {
  // Decode and seal outside the lock; the open bytes live in a wiping buffer throughout.
  SealedCatalogKey key;
  // The failure is held back so that the token is stored and the old key dropped before the caller
  // hears of it. With a malformed key text, `key` stays empty, SetSession stores the new token
  // with no key, and FormatError is then rethrown.
  std::exception_ptr failure;
  try {
    key = SealCatalogKey(catalogKeyBase64);
  } catch (...) {
    failure = std::current_exception();
  }
  SetSession(std::move(sessionToken), std::move(key));
  if (failure) std::rethrow_exception(failure);
}

void SessionState::SetAnonymousErased(std::initializer_list<std::pair<List, Erased>> lists) {
  std::lock_guard lock(Mutex());
  State& s = Data();
  ClearAccountAndSession(s);
  s.isAnonymous = true;
  for (const auto& [list, value] : lists) Slot(s, list) = value;
}

void SessionState::Logout() {
  std::lock_guard lock(Mutex());
  State& s = Data();
  ClearAccountAndSession(s);
  s.isAnonymous = false;
  // A null value passes the type check for any element type, so typed readers get an empty list
  // afterwards.
  for (auto& list : s.lists) list = {};
}

std::optional<SecureBuffer> SessionState::OpenCatalogKey() {
  std::lock_guard lock(Mutex());
  const State& s = Data();
  if (s.sealedKey.empty()) return std::nullopt;
  // Opening happens under the lock, so a concurrent logout cannot wipe the sealed bytes midway.
  // The caller gets its own buffer and uses it after the lock is released.
  return DpapiMemory::Transform(s.sealedKey, false);
}

void SessionState::WipeLent(SecureBuffer& buffer) noexcept {
  // Zero while the bytes are still allocated, so the observer sees the very same memory.
  if (!buffer.empty()) SecureWipe(buffer.data(), buffer.size());
  Observe("open", buffer.span());
  buffer.Wipe();
}

void SessionState::SetWipeObserverForTests(WipeObserver observer) {
  std::lock_guard lock(ObserverMutex());
  // Waits for an observer call in progress, because Observe holds the same mutex while calling.
  Observer() = std::move(observer);
}

}  // namespace vexil::shell
