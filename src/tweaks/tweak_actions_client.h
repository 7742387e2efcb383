#pragma once
// The client that asks the server for the action sets the catalog holds back ("hasEnable",
// "hasDisable"), through the sealed "/tweak-actions" call, and the take-once cache that a
// prefetch fills before a batch of changes.
//
// The cache holds each set sealed with AES-GCM under the session's catalog key (nonce,
// ciphertext, tag), so no set is readable while it waits. It belongs to the account whose
// order identifier fetched it: a fetch under another account finds nothing in it, and the
// login and logout flows drain it. One lock guards it: entries are taken out (moved) under
// the lock and opened after it is released, and a drain wipes every entry it drops at once.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json_entry.h"
#include "transport/api_records.h"
#include "tweaks/tweak_model.h"
#include "util/secure_buffer.h"

namespace vexil::tweaks {

// The body of "/tweak-actions".
struct TweakActionsRequest {
  std::string OrderId;
  std::vector<std::string> TweakIds;

  bool operator==(const TweakActionsRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply's message: the sets the server grants, keyed by the ids exactly as sent.
struct TweakActionsResponse {
  std::optional<std::map<std::string, TweakActionSet>> Actions;

  bool operator==(const TweakActionsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

using TweakActionSetMap = std::map<std::string, TweakActionSet>;

class TweakActionsClient {
public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kMinSealedSize = kNonceSize + kTagSize;

  // The sets of the ids: prefetched ones taken out of the cache (each used once), the rest
  // asked of the server in one request. An empty map for no ids; none without an order
  // identifier, or when the server request fails or is refused (the sets already taken out
  // are dropped then). A reply message that cannot be read throws JsonError. Blocks: call it
  // from a pool thread.
  [[nodiscard]] static std::optional<TweakActionSetMap> Fetch(const std::vector<std::string>& ids);
  [[nodiscard]] static std::future<std::optional<TweakActionSetMap>> FetchAsync(std::vector<std::string> ids);

  // Drops the current cache first; then fetches the sets of all ids in one request and,
  // when the session holds a catalog key, keeps each one sealed for the next fetch of its
  // id. True for no ids and after a fetch (also when nothing could be kept); false without
  // an order identifier or when the request fails. Blocks like Fetch.
  [[nodiscard]] static bool Prefetch(const std::vector<std::string>& ids);
  [[nodiscard]] static std::future<bool> PrefetchAsync(std::vector<std::string> ids);

  // One server request; none when the reply carries an error or no message. Throws
  // JsonError for a message that cannot be read.
  [[nodiscard]] static std::optional<TweakActionSetMap> FetchInternal(const std::vector<std::string>& ids,
                                                                    const std::string& orderId);

  // The set sealed under the catalog key (nonce, ciphertext, tag), or none without a key or
  // when sealing fails. The plaintext is wiped in every case.
  [[nodiscard]] static std::optional<SecureBuffer> EncryptSet(const TweakActionSet& set) noexcept;
  // The set a sealed entry holds, or none (shorter than 28 bytes, no key, a tag that does
  // not verify, text that does not read). The opened bytes are wiped in every case.
  [[nodiscard]] static std::optional<TweakActionSet> DecryptSet(std::span<const std::uint8_t> sealed) noexcept;

  // Drops the cache and wipes every entry at once. The login and logout flows call it, so
  // nothing prefetched for one account is handed to the next; a prefetch still running then
  // keeps nothing.
  static void DrainCache() noexcept;

  // Tests: the entries waiting in the cache (0 when there is none), and the transport.
  [[nodiscard]] static std::size_t CachedCountForTests();
  using Poster = std::function<backend::ApiResponse(const TweakActionsRequest&)>;
  static void SetPosterForTests(Poster poster);
  // Tests: puts raw sealed bytes under an id, as a prefetch of `orderId` would.
  static void PutSealedForTests(const std::string& orderId, const std::string& id, SecureBuffer sealed);
};

}  // namespace vexil::tweaks

VEXIL_JSON_RECORD(vexil::tweaks::TweakActionsRequest, VEXIL_FIELD(OrderId), VEXIL_FIELD(TweakIds))
VEXIL_JSON_RECORD(vexil::tweaks::TweakActionsResponse, VEXIL_FIELD(Actions))
