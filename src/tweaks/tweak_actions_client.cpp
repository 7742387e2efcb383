/*
 * Gets the action sets of tweaks from the backend and can keep a prefetched batch sealed in memory
 * until it is needed. Prefetch replaces the cache with sets encrypted under the session's catalog
 * key; Fetch takes the wanted entries out, opens them and asks the backend for the rest. The cache
 * belongs to one account and is guarded by one mutex. Requests, encryption and wiping happen
 * outside that lock, and a generation counter keeps a slow prefetch from installing sets after
 * something newer touched the cache.
 */
#include "tweaks/tweak_actions_client.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "core/session_state.h"
#include "platform/crypto.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "json/vexil_json_context.h"
#include "util/thread_pool.h"

namespace vexil::tweaks {
namespace {

namespace crypto = platform::crypto;
using shell::SessionState;

// The sealed sets of one prefetch, and the account that fetched them.
struct Cache {
  std::string OrderId;
  // Sealed bytes by tweak id, in the layout that EncryptSet writes.
  std::map<std::string, SecureBuffer> Entries;
};

// Every member is read and written under the mutex. The cache is a pointer so that it can be moved
// out under the lock and wiped after it.
struct State {
  std::mutex mutex;
  std::unique_ptr<Cache> cache;
  // Bumped by every drain and prefetch: a prefetch installs its sets only while it is the
  // latest thing that touched the cache.
  std::uint64_t generation = 0;
  TweakActionsClient::Poster poster;
};

State& Data() {
  static auto* s = new State;  // pool threads may still use it while the process ends
  return *s;
}

// Wipes every entry of a cache that is no longer reachable. Called without the lock.
void Wipe(std::unique_ptr<Cache> cache) noexcept {
  if (!cache) return;
  for (auto& [id, sealed] : cache->Entries) sealed.Wipe();
}

// An empty order id counts as none, so no request is sent and no cache is filled for it.
std::optional<std::string> CurrentOrderId() {
  auto orderId = SessionState::OrderId();
  if (!orderId || orderId->empty()) return std::nullopt;
  return orderId;
}

backend::ApiResponse Post(const TweakActionsRequest& request) {
  TweakActionsClient::Poster poster;
  {
    std::lock_guard lock(Data().mutex);
    // Copied so that the call runs without the lock; a poster that itself uses this client would
    // otherwise block on the mutex.
    poster = Data().poster;
  }
  if (poster) return poster(request);
  return backend::ApiHelper::Post(backend::ApiEndpoints::Get().TweakActions, request);
}

}  // namespace

// None means the request failed; an empty map means the backend answered without any sets. Callers
// rely on the difference.
std::optional<TweakActionSetMap> TweakActionsClient::FetchInternal(const std::vector<std::string>& ids,
                                                                 const std::string& orderId) {
  const backend::ApiResponse reply = Post(TweakActionsRequest{orderId, ids});
  if (reply.Error || !reply.Message) return std::nullopt;
  auto response = json::VexilJsonContext::Default().Deserialize<TweakActionsResponse>(*reply.Message);
  if (!response.Actions) return TweakActionSetMap{};
  return std::move(*response.Actions);
}

// Gives all or nothing as far as requests go: if the backend call for missing ids fails, the
// result is none, even when other sets were opened from the cache. No ids give an empty map
// without needing an account.
std::optional<TweakActionSetMap> TweakActionsClient::Fetch(const std::vector<std::string>& ids) {
  if (ids.empty()) return TweakActionSetMap{};
  const auto orderId = CurrentOrderId();
  if (!orderId) return std::nullopt;

  // Take this account's entries out under the lock; open them after it.
  std::vector<std::pair<std::string, std::optional<SecureBuffer>>> taken;
  std::unique_ptr<Cache> dropped;
  bool hadCache = false;
  {
    auto& s = Data();
    std::lock_guard lock(s.mutex);
    if (s.cache && s.cache->OrderId != *orderId) {
      // Prefetched for another account: none of it may be handed out.
      ++s.generation;
      dropped = std::move(s.cache);
    }
    if (s.cache) {
      hadCache = true;
      for (const auto& id : ids) {
        // Extracting removes the entry, so a prefetched set is handed out once. With a and c
        // cached, asking for a and b takes a, marks b as missing and leaves c. An id listed twice
        // finds nothing the second time and is asked for again.
        auto node = s.cache->Entries.extract(id);
        if (node) {
          taken.emplace_back(id, std::move(node.mapped()));
        } else {
          taken.emplace_back(id, std::nullopt);
        }
      }
      if (s.cache->Entries.empty()) {
        ++s.generation;
        dropped = std::move(s.cache);
      }
    }
  }
  Wipe(std::move(dropped));
  if (!hadCache) return FetchInternal(ids, *orderId);

  TweakActionSetMap result;
  std::vector<std::string> missing;
  for (auto& [id, sealed] : taken) {
    std::optional<TweakActionSet> set;
    if (sealed) {
      // An entry that does not open is treated like one that was never cached and is fetched
      // below.
      set = DecryptSet(sealed->span());
      sealed->Wipe();
    }
    if (set) {
      result[id] = std::move(*set);
    } else {
      missing.push_back(id);
    }
  }
  if (missing.empty()) return result;
  auto fetched = FetchInternal(missing, *orderId);
  if (!fetched) return std::nullopt;
  // An id that the reply leaves out stays absent from the result; this is not reported as a
  // failure.
  for (auto& [id, set] : *fetched) result[id] = std::move(set);
  return result;
}

// The task owns the ids, so the caller's list may go away before a pool thread runs it.
std::future<std::optional<TweakActionSetMap>> TweakActionsClient::FetchAsync(std::vector<std::string> ids) {
  return ThreadPool::Shared().Run([ids = std::move(ids)] { return Fetch(ids); });
}

// The old cache goes first, so even an empty list or a failed request leaves no earlier sets
// behind. True means that the request worked or was not needed, not that anything was cached.
bool TweakActionsClient::Prefetch(const std::vector<std::string>& ids) {
  std::uint64_t generation = 0;
  std::unique_ptr<Cache> dropped;
  {
    auto& s = Data();
    std::lock_guard lock(s.mutex);
    dropped = std::move(s.cache);
    generation = ++s.generation;
  }
  Wipe(std::move(dropped));
  if (ids.empty()) return true;
  const auto orderId = CurrentOrderId();
  if (!orderId) return false;
  auto sets = FetchInternal(ids, *orderId);
  if (!sets) return false;
  if (!SessionState::HasCatalogKey()) return true;  // nothing is kept; later runs ask again

  auto cache = std::make_unique<Cache>();
  cache->OrderId = *orderId;
  for (const auto& [id, set] : *sets) {
    // A set that cannot be sealed is left out, and a later Fetch finds it missing and asks for it.
    if (auto sealed = EncryptSet(set)) cache->Entries.emplace(id, std::move(*sealed));
  }
  if (!cache->Entries.empty()) {
    auto& s = Data();
    std::lock_guard lock(s.mutex);
    // A drain or a later prefetch since this one started (a logout, a new login, the next
    // batch) wins: these sets are dropped. So is a cache for an account no longer signed in.
    const auto now = CurrentOrderId();
    // If this prefetch got generation 5 and a drain has since made it 6, the numbers differ and
    // nothing is installed.
    if (s.generation == generation && now && *now == cache->OrderId) {
      s.cache = std::move(cache);
    }
  }
  // After an install the pointer is null and this does nothing; otherwise it wipes the sets that
  // were not kept.
  Wipe(std::move(cache));
  return true;
}

std::future<bool> TweakActionsClient::PrefetchAsync(std::vector<std::string> ids) {
  return ThreadPool::Shared().Run([ids = std::move(ids)] { return Prefetch(ids); });
}

// Returns the nonce followed by the AES-GCM output, or none on any failure, including a missing
// key. The serialized text is wiped as soon as its copy is in the secure buffer.
std::optional<SecureBuffer> TweakActionsClient::EncryptSet(const TweakActionSet& set) noexcept {
  try {
    std::string text = json::JsonHelper::SerializeSecret(set);
    SecureBuffer plain(text);
    SecureWipe(text.data(), text.size());
    return SessionState::WithCatalogKey([&](std::span<const std::uint8_t> key) -> std::optional<SecureBuffer> {
      // A new nonce is drawn for each seal, because repeating one under the same key breaks
      // AES-GCM.
      std::uint8_t nonce[kNonceSize];
      if (!crypto::RandomBytes(nonce)) return std::nullopt;
      auto sealed = crypto::AesGcmSeal(key, nonce, plain.span());
      if (!sealed) return std::nullopt;
      SecureBuffer out(kNonceSize + sealed->size());
      std::copy(std::begin(nonce), std::end(nonce), out.data());
      std::copy(sealed->begin(), sealed->end(), out.data() + kNonceSize);
      return out;
    });
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<TweakActionSet> TweakActionsClient::DecryptSet(std::span<const std::uint8_t> sealed) noexcept {
  // Has to come before first and subspan, which must not reach past the end of the span.
  if (sealed.size() < kMinSealedSize) return std::nullopt;
  try {
    return SessionState::WithCatalogKey([&](std::span<const std::uint8_t> key) -> std::optional<TweakActionSet> {
      // Fails when the key is not the one used for sealing or when the bytes were changed; Fetch
      // then turns to the backend.
      auto plain = crypto::AesGcmOpen(key, sealed.first(kNonceSize), sealed.subspan(kNonceSize));
      if (!plain) return std::nullopt;
      return json::JsonHelper::Deserialize<TweakActionSet>(plain->view());
    });
  } catch (...) {
    return std::nullopt;
  }
}

void TweakActionsClient::DrainCache() noexcept {
  std::unique_ptr<Cache> dropped;
  {
    auto& s = Data();
    std::lock_guard lock(s.mutex);
    // Bumped even when there is no cache, so that a prefetch still waiting for its reply is turned
    // away as well.
    ++s.generation;
    dropped = std::move(s.cache);
  }
  Wipe(std::move(dropped));
}

std::size_t TweakActionsClient::CachedCountForTests() {
  std::lock_guard lock(Data().mutex);
  return Data().cache ? Data().cache->Entries.size() : 0;
}

// An empty poster sends requests to the backend again.
void TweakActionsClient::SetPosterForTests(Poster poster) {
  std::lock_guard lock(Data().mutex);
  Data().poster = std::move(poster);
}

// Stores the bytes unchecked, so a test can plant an entry that does not open. A cache of another
// account is replaced, not added to.
void TweakActionsClient::PutSealedForTests(const std::string& orderId, const std::string& id, SecureBuffer sealed) {
  std::lock_guard lock(Data().mutex);
  auto& s = Data();
  if (!s.cache || s.cache->OrderId != orderId) {
    s.cache = std::make_unique<Cache>();
    s.cache->OrderId = orderId;
  }
  s.cache->Entries.insert_or_assign(id, std::move(sealed));
}

}  // namespace vexil::tweaks
