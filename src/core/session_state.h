#pragma once
// The process-wide store of what the current login or anonymous session delivered: order
// id, session token, catalog key, account, catalogs, tools, notifications, anonymous flag.
// Everything lives in memory only and starts empty.
//
// One lock guards every member. Members are replaced whole: readers get a snapshot (a
// shared, immutable list or a copy) and keep working on it while writers move on, and a
// group written by one operation (a login's catalogs, a logout) is published at once, so no
// reader sees part of a logout. Mark-read operations derive the new list under the same lock
// and lose no concurrent replacement.
//
// The catalog key is held only sealed in memory (platform/memory_protection.h). It is lent,
// open, to one call of `WithCatalogKey` and wiped as soon as the call returns or throws.
//
// The catalog records belong to the subsystems above this library, so this library holds
// them without knowing them: each list is kept with its element type's identity, and the
// typed members are templates compiled where the records are complete. Their default types
// are the program's records (declared below); reading a list as another type than it was
// stored as throws InvalidOperationError.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/secure_buffer.h"

namespace vexil::tweaks {
struct TweakDefinition;
struct BiosTweakGroupDef;
}  // namespace vexil::tweaks
namespace vexil::features {
struct ProgramDefinition;
struct ServiceSection;
struct ClientToolDefinition;
}  // namespace vexil::features
namespace vexil::backend {
struct AccountInfo;
struct NotificationItem;
}  // namespace vexil::backend

namespace vexil::shell {

// A base64 text that does not decode.
VEXIL_DECLARE_ERROR(FormatError, Error);

// An immutable list shared by every reader that took it; never null (empty instead).
template <class T>
class SharedList {
public:
  SharedList() = default;
  explicit SharedList(std::shared_ptr<const std::vector<T>> items) : items_(std::move(items)) {}

  [[nodiscard]] const std::vector<T>& get() const {
    static const std::vector<T> empty;
    return items_ ? *items_ : empty;
  }
  const std::vector<T>& operator*() const { return get(); }
  const std::vector<T>* operator->() const { return &get(); }
  [[nodiscard]] auto begin() const { return get().begin(); }
  [[nodiscard]] auto end() const { return get().end(); }
  [[nodiscard]] std::size_t size() const { return items_ ? items_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The same list object (not merely equal contents).
  [[nodiscard]] bool SameAs(const SharedList& other) const noexcept { return items_ == other.items_; }
  [[nodiscard]] const std::shared_ptr<const std::vector<T>>& shared() const noexcept { return items_; }

  // From a vector, an optional vector (none: empty) or an already shared vector.
  static SharedList From(std::vector<T> items) {
    return SharedList(std::make_shared<const std::vector<T>>(std::move(items)));
  }
  static SharedList From(const std::optional<std::vector<T>>& items) { return items ? From(*items) : SharedList(); }
  static SharedList From(std::shared_ptr<const std::vector<T>> items) { return SharedList(std::move(items)); }

private:
  std::shared_ptr<const std::vector<T>> items_;
};

class SessionState {
public:
  // The members held as lists.
  enum class List { Tweaks, BiosTweakCatalog, Programs, ServicesSections, Tools, Notifications };

  // A stored value with the identity of its type; null holds nothing (an empty list).
  struct Erased {
    std::shared_ptr<const void> Value;
    std::type_index Type = typeid(void);

    template <class T>
    static Erased Of(std::shared_ptr<const T> value) {
      if (!value) return {};
      return {std::static_pointer_cast<const void>(std::move(value)), std::type_index(typeid(T))};
    }
    template <class T>
    static Erased OfList(const SharedList<T>& list) {
      return Of<std::vector<T>>(list.shared());
    }
    template <class T>
    [[nodiscard]] std::shared_ptr<const T> As() const& {
      Check<T>();
      return std::static_pointer_cast<const T>(Value);
    }
    template <class T>
    [[nodiscard]] std::shared_ptr<const T> As() && {
      Check<T>();
      return std::static_pointer_cast<const T>(std::move(Value));
    }
    template <class T>
    void Check() const {
      if (Value && Type != std::type_index(typeid(T)))
        throw InvalidOperationError(std::string("The session holds this member as another type: ") + Type.name());
    }
  };

  // --- readers (any thread) ---
  [[nodiscard]] static std::optional<std::string> OrderId();
  // Held in plain form: the transport sends it with every request.
  [[nodiscard]] static std::optional<std::string> SessionToken();
  [[nodiscard]] static bool HasCatalogKey();
  [[nodiscard]] static bool IsAnonymous();

  template <class Account = backend::AccountInfo>
  [[nodiscard]] static std::shared_ptr<const Account> AccountInfo() {
    return AccountErased().template As<Account>();
  }
  template <class T = tweaks::TweakDefinition>
  [[nodiscard]] static SharedList<T> Tweaks() { return Read<T>(List::Tweaks); }
  template <class T = tweaks::BiosTweakGroupDef>
  [[nodiscard]] static SharedList<T> BiosTweakCatalog() { return Read<T>(List::BiosTweakCatalog); }
  template <class T = features::ProgramDefinition>
  [[nodiscard]] static SharedList<T> Programs() { return Read<T>(List::Programs); }
  template <class T = features::ServiceSection>
  [[nodiscard]] static SharedList<T> ServicesSections() { return Read<T>(List::ServicesSections); }
  template <class T = features::ClientToolDefinition>
  [[nodiscard]] static SharedList<T> Tools() { return Read<T>(List::Tools); }
  template <class T = backend::NotificationItem>
  [[nodiscard]] static SharedList<T> Notifications() { return Read<T>(List::Notifications); }

  // What the session view shows, read at one instant.
  template <class Account = backend::AccountInfo, class Notification = backend::NotificationItem>
  struct Summary {
    std::optional<std::string> OrderId;
    std::shared_ptr<const Account> AccountInfo;
    bool IsAnonymous = false;
    bool HasSessionToken = false;
    SharedList<Notification> Notifications;
  };
  template <class Account = backend::AccountInfo, class Notification = backend::NotificationItem>
  [[nodiscard]] static Summary<Account, Notification> Current() {
    auto raw = CurrentRaw();
    Summary<Account, Notification> summary;
    summary.OrderId = std::move(raw.OrderId);
    summary.AccountInfo = raw.Account.template As<Account>();
    summary.IsAnonymous = raw.IsAnonymous;
    summary.HasSessionToken = raw.HasSessionToken;
    summary.Notifications = SharedList<Notification>(raw.Notifications.template As<std::vector<Notification>>());
    return summary;
  }

  // --- writers ---
  // Order id and account (null for none); clears the anonymous flag. Token, key and
  // catalogs stay.
  template <class Account>
  static void SetLogin(std::optional<std::string> orderId, std::shared_ptr<const Account> account) {
    SetLoginErased(std::move(orderId), Erased::Of<Account>(std::move(account)));
  }
  template <class Account>
    requires std::is_class_v<Account> && (!requires { typename Account::element_type; })
  static void SetLogin(std::optional<std::string> orderId, const Account& account) {
    SetLogin<Account>(std::move(orderId), std::make_shared<const Account>(account));
  }

  // A catalog key decoded and sealed, ready to be stored; empty for no key. Its bytes are
  // wiped when it is dropped unused.
  class SealedCatalogKey {
  public:
    SealedCatalogKey() = default;
    SealedCatalogKey(SealedCatalogKey&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SealedCatalogKey& operator=(SealedCatalogKey&& other) noexcept;
    SealedCatalogKey(const SealedCatalogKey&) = delete;
    SealedCatalogKey& operator=(const SealedCatalogKey&) = delete;
    ~SealedCatalogKey();
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

  private:
    friend class SessionState;
    std::vector<std::uint8_t> bytes_;
  };

  // Decodes a base64 key and seals it, without touching the store; none or an empty text
  // gives no key. The open bytes are wiped in every case. Throws FormatError for a text that
  // is not base64, CryptographicError when sealing fails. A login prepares its key this
  // way first, so that a key that cannot be stored leaves the store as it was.
  [[nodiscard]] static SealedCatalogKey SealCatalogKey(std::optional<std::string_view> catalogKeyBase64);

  // Stores the token and replaces the catalog key: the old sealed key is wiped first; a
  // non-empty base64 text is decoded, sealed and kept, the open bytes wiped in every case.
  // Throws FormatError for a text that is not base64 (the token is stored and no key is
  // held then), CryptographicError "DPAPI protect failed (<n>)." when sealing fails.
  static void SetSession(std::optional<std::string> sessionToken, std::optional<std::string_view> catalogKeyBase64);
  // The same with a key already sealed; cannot fail.
  static void SetSession(std::optional<std::string> sessionToken, SealedCatalogKey key) noexcept;

  // From the login reply's tweaks block (`Tweaks`, `BiosTweakCatalog`: vectors, optional
  // vectors or shared vectors).
  template <class Block>
  static void SetTweaks(const Block& block) {
    auto tweaks = ListOf(block.Tweaks);
    auto bios = ListOf(block.BiosTweakCatalog);
    WriteLists({{List::Tweaks, Erased::OfList(tweaks)}, {List::BiosTweakCatalog, Erased::OfList(bios)}});
  }
  // From a reply block or null (pointer or optional): a missing block is an empty list.
  template <class Block>
  static void SetPrograms(const Block* block) { SetFromBlock(List::Programs, block, &Block::Programs); }
  template <class Block>
  static void SetPrograms(const std::optional<Block>& block) { SetPrograms(block ? &*block : nullptr); }
  template <class Block>
  static void SetServicesSections(const Block* block) { SetFromBlock(List::ServicesSections, block, &Block::Sections); }
  template <class Block>
  static void SetServicesSections(const std::optional<Block>& block) { SetServicesSections(block ? &*block : nullptr); }
  template <class Block>
  static void SetTools(const Block* block) { SetFromBlock(List::Tools, block, &Block::Tools); }
  template <class Block>
  static void SetTools(const std::optional<Block>& block) { SetTools(block ? &*block : nullptr); }

  // Replaces the notification list as given (the anonymous bootstrap's own order).
  template <class Item>
  static void SetNotificationList(const SharedList<Item>& items) {
    WriteLists({{List::Notifications, Erased::OfList(items)}});
  }

  // Unread then read items (a missing array counts as empty), stably sorted by creation
  // instant (`CreatedAt.UtcTicks()`), newest first: an unread item precedes a read one of the
  // same instant.
  template <class Item = backend::NotificationItem>
  static void SetNotifications(const std::vector<Item>* unread, const std::vector<Item>* read) {
    std::vector<Item> all;
    if (unread) all.insert(all.end(), unread->begin(), unread->end());
    if (read) all.insert(all.end(), read->begin(), read->end());
    std::stable_sort(all.begin(), all.end(), [](const Item& a, const Item& b) {
      return a.CreatedAt.UtcTicks() > b.CreatedAt.UtcTicks();
    });
    SetNotificationList(SharedList<Item>::From(std::move(all)));
  }
  template <class Item = backend::NotificationItem>
  static void SetNotifications(const std::optional<std::vector<Item>>& unread,
                               const std::optional<std::vector<Item>>& read) {
    SetNotifications<Item>(unread ? &*unread : nullptr, read ? &*read : nullptr);
  }

  // Every item with that id becomes a copy marked read; the list is always replaced.
  template <class Item = backend::NotificationItem>
  static void MarkNotificationRead(std::int64_t id) {
    UpdateList(List::Notifications, [id](const Erased& current) {
      auto items = current.template As<std::vector<Item>>();
      std::vector<Item> next = items ? *items : std::vector<Item>{};
      for (auto& item : next)
        if (item.Id == id) item.Read = true;
      return Erased::OfList(SharedList<Item>::From(std::move(next)));
    });
  }
  template <class Item = backend::NotificationItem>
  static void MarkAllNotificationsRead() {
    UpdateList(List::Notifications, [](const Erased& current) {
      auto items = current.template As<std::vector<Item>>();
      std::vector<Item> next = items ? *items : std::vector<Item>{};
      for (auto& item : next) item.Read = true;
      return Erased::OfList(SharedList<Item>::From(std::move(next)));
    });
  }

  // Anonymous session, published at once: no order id, token, key or account; flag set;
  // catalogs from the blocks (a missing block is an empty list). Tools and notifications
  // stay as they are.
  template <class TweaksBlock, class ProgramsBlock, class ServicesBlock>
  static void SetAnonymous(const TweaksBlock& tweaks, const ProgramsBlock* programs, const ServicesBlock* services) {
    auto tweakList = ListOf(tweaks.Tweaks);
    auto bios = ListOf(tweaks.BiosTweakCatalog);
    Erased programList = programs ? Erased::OfList(ListOf(programs->Programs)) : Erased{};
    Erased sectionList = services ? Erased::OfList(ListOf(services->Sections)) : Erased{};
    SetAnonymousErased({{List::Tweaks, Erased::OfList(tweakList)},
                        {List::BiosTweakCatalog, Erased::OfList(bios)},
                        {List::Programs, programList},
                        {List::ServicesSections, sectionList}});
  }

  // Clears every member at once: no order id, token, key or account, flag false, every
  // list empty.
  static void Logout();

  // The first tool whose `Id` equals `id` ignoring ASCII case, or none.
  template <class Tool = features::ClientToolDefinition>
  [[nodiscard]] static std::optional<Tool> GetTool(std::string_view id) {
    for (const Tool& tool : Tools<Tool>()) {
      const std::string& toolId = tool.Id;
      if (toolId.size() == id.size() &&
          std::equal(toolId.begin(), toolId.end(), id.begin(), [](unsigned char a, unsigned char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return tool;
    }
    return std::nullopt;
  }

  // Calls `use` with the open catalog key (std::span<const std::uint8_t>) and returns its
  // result; without a key returns the result type's empty value and does not call it. The
  // open bytes are wiped when `use` returns or throws; `use` must not keep them.
  // Throws CryptographicError "DPAPI unprotect failed (<n>)." when the key cannot be opened.
  template <class Use>
  static auto WithCatalogKey(Use&& use) -> std::invoke_result_t<Use, std::span<const std::uint8_t>> {
    using Result = std::invoke_result_t<Use, std::span<const std::uint8_t>>;
    auto plain = OpenCatalogKey();
    if (!plain) {
      if constexpr (std::is_void_v<Result>) return;
      else return Result{};
    }
    struct Wipe {
      SecureBuffer& buffer;
      ~Wipe() { WipeLent(buffer); }
    } wipe{*plain};
    return std::forward<Use>(use)(std::span<const std::uint8_t>(plain->data(), plain->size()));
  }

  // Tests: sees every buffer of key bytes just after it was wiped ("open" or "sealed").
  using WipeObserver = std::function<void(std::string_view kind, std::span<const std::uint8_t> wiped)>;
  static void SetWipeObserverForTests(WipeObserver observer);

  // The untyped core the templates above are built on.
  struct RawSummary {
    std::optional<std::string> OrderId;
    Erased Account;
    bool IsAnonymous = false;
    bool HasSessionToken = false;
    Erased Notifications;
  };
  [[nodiscard]] static RawSummary CurrentRaw();
  [[nodiscard]] static Erased ReadList(List list);
  [[nodiscard]] static Erased AccountErased();
  static void WriteLists(std::initializer_list<std::pair<List, Erased>> lists);
  static void UpdateList(List list, const std::function<Erased(const Erased&)>& derive);
  static void SetLoginErased(std::optional<std::string> orderId, Erased account);
  static void SetAnonymousErased(std::initializer_list<std::pair<List, Erased>> lists);

private:
  template <class T>
  static SharedList<T> Read(List list) {
    return SharedList<T>(ReadList(list).template As<std::vector<T>>());
  }
  template <class T>
  static SharedList<T> ListOf(const std::vector<T>& items) { return SharedList<T>::From(items); }
  template <class T>
  static SharedList<T> ListOf(const std::optional<std::vector<T>>& items) { return SharedList<T>::From(items); }
  template <class T>
  static SharedList<T> ListOf(const std::shared_ptr<const std::vector<T>>& items) { return SharedList<T>::From(items); }
  template <class Block, class Member>
  static void SetFromBlock(List list, const Block* block, Member member) {
    if (!block) {
      WriteLists({{list, Erased{}}});
      return;
    }
    WriteLists({{list, Erased::OfList(ListOf(block->*member))}});
  }

  static std::optional<SecureBuffer> OpenCatalogKey();
  static void WipeLent(SecureBuffer& buffer) noexcept;
};

}  // namespace vexil::shell
