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
// The catalog records belong to the subsystems above this library, so they are named here
// by declaration only; the members that read into them (setters taking reply blocks,
// notification ordering, tool lookup) are templates compiled where the records are complete.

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
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/secure_buffer.h"

namespace vexil::tweaks {
struct TweakDefinition;
struct BiosTweakGroupDef;
struct TweaksResponse;
}  // namespace vexil::tweaks
namespace vexil::features {
struct ProgramDefinition;
struct ServiceSection;
struct ClientToolDefinition;
struct ProgramsResponse;
struct ServicesResponse;
struct ClientToolsResponse;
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

  // From a vector, an optional vector (none: empty) or an already shared vector.
  static SharedList From(std::vector<T> items) {
    return SharedList(std::make_shared<const std::vector<T>>(std::move(items)));
  }
  static SharedList From(const std::optional<std::vector<T>>& items) {
    return items ? From(*items) : SharedList();
  }
  static SharedList From(std::shared_ptr<const std::vector<T>> items) { return SharedList(std::move(items)); }

private:
  std::shared_ptr<const std::vector<T>> items_;
};

class SessionState {
public:
  using TweakList = SharedList<tweaks::TweakDefinition>;
  using BiosCatalogList = SharedList<tweaks::BiosTweakGroupDef>;
  using ProgramList = SharedList<features::ProgramDefinition>;
  using ServiceSectionList = SharedList<features::ServiceSection>;
  using ToolList = SharedList<features::ClientToolDefinition>;
  using NotificationList = SharedList<backend::NotificationItem>;

  // Every member at one instant.
  struct Snapshot {
    std::optional<std::string> OrderId;
    std::optional<std::string> SessionToken;
    bool HasCatalogKey = false;
    std::shared_ptr<const backend::AccountInfo> Account;
    TweakList Tweaks;
    BiosCatalogList BiosTweakCatalog;
    ProgramList Programs;
    ServiceSectionList ServicesSections;
    ToolList Tools;
    NotificationList Notifications;
    bool IsAnonymous = false;
  };

  // --- readers (any thread) ---
  [[nodiscard]] static Snapshot Current();
  [[nodiscard]] static std::optional<std::string> OrderId();
  // Held in plain form: the transport sends it with every request.
  [[nodiscard]] static std::optional<std::string> SessionToken();
  [[nodiscard]] static bool HasCatalogKey();
  [[nodiscard]] static std::shared_ptr<const backend::AccountInfo> Account();
  [[nodiscard]] static TweakList Tweaks();
  [[nodiscard]] static BiosCatalogList BiosTweakCatalog();
  [[nodiscard]] static ProgramList Programs();
  [[nodiscard]] static ServiceSectionList ServicesSections();
  [[nodiscard]] static ToolList Tools();
  [[nodiscard]] static NotificationList Notifications();
  [[nodiscard]] static bool IsAnonymous();

  // --- writers ---
  // Order id and account; clears the anonymous flag. Token, key and catalogs stay.
  static void SetLogin(std::optional<std::string> orderId, std::shared_ptr<const backend::AccountInfo> account);
  template <class Account>
    requires std::is_class_v<Account> && (!requires { typename Account::element_type; })
  static void SetLogin(std::optional<std::string> orderId, const Account& account) {
    SetLogin(std::move(orderId), std::shared_ptr<const backend::AccountInfo>(std::make_shared<const Account>(account)));
  }

  // Stores the token and replaces the catalog key: the old sealed key is wiped first; a
  // non-empty base64 text is decoded, sealed and kept, the open bytes wiped in every case.
  // Throws FormatError for a text that is not base64 (the token is stored and no key is
  // held then), InvalidOperationError when sealing fails.
  static void SetSession(std::optional<std::string> sessionToken, std::optional<std::string_view> catalogKeyBase64);

  static void SetTweakCatalogs(TweakList tweaks, BiosCatalogList biosCatalog);
  // From the login reply's tweaks block (`Tweaks`, `BiosTweakCatalog`).
  template <class Block>
  static void SetTweaks(const Block& block) {
    SetTweakCatalogs(TweakList::From(block.Tweaks), BiosCatalogList::From(block.BiosTweakCatalog));
  }

  static void SetProgramList(ProgramList programs);
  static void SetServicesSectionList(ServiceSectionList sections);
  static void SetToolList(ToolList tools);
  // From a reply block or null (pointer or optional): a missing block is an empty list.
  template <class Block>
  static void SetPrograms(const Block* block) { SetProgramList(block ? ProgramList::From(block->Programs) : ProgramList()); }
  template <class Block>
  static void SetPrograms(const std::optional<Block>& block) { SetPrograms(block ? &*block : nullptr); }
  template <class Block>
  static void SetServicesSections(const Block* block) {
    SetServicesSectionList(block ? ServiceSectionList::From(block->Sections) : ServiceSectionList());
  }
  template <class Block>
  static void SetServicesSections(const std::optional<Block>& block) { SetServicesSections(block ? &*block : nullptr); }
  template <class Block>
  static void SetTools(const Block* block) { SetToolList(block ? ToolList::From(block->Tools) : ToolList()); }
  template <class Block>
  static void SetTools(const std::optional<Block>& block) { SetTools(block ? &*block : nullptr); }

  // Replaces the notification list as given (the anonymous bootstrap's own order).
  static void SetNotificationList(NotificationList notifications);

  // Unread then read items (a missing array counts as empty), stably sorted by creation
  // instant, newest first: an unread item precedes a read one of the same instant.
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
    UpdateNotifications([id](const SharedList<Item>& current) {
      std::vector<Item> next(current.begin(), current.end());
      for (auto& item : next)
        if (item.Id == id) item.Read = true;
      return SharedList<Item>::From(std::move(next));
    });
  }
  template <class Item = backend::NotificationItem>
  static void MarkAllNotificationsRead() {
    UpdateNotifications([](const SharedList<Item>& current) {
      std::vector<Item> next(current.begin(), current.end());
      for (auto& item : next) item.Read = true;
      return SharedList<Item>::From(std::move(next));
    });
  }

  // Anonymous session: no order id, token, key or account; flag set; catalogs from the
  // blocks (a missing block is an empty list). Tools and notifications stay as they are.
  static void SetAnonymousLists(TweakList tweaks, BiosCatalogList biosCatalog, ProgramList programs,
                                ServiceSectionList sections);
  template <class TweaksBlock, class ProgramsBlock, class ServicesBlock>
  static void SetAnonymous(const TweaksBlock& tweaks, const ProgramsBlock* programs, const ServicesBlock* services) {
    SetAnonymousLists(TweakList::From(tweaks.Tweaks), BiosCatalogList::From(tweaks.BiosTweakCatalog),
                      programs ? ProgramList::From(programs->Programs) : ProgramList(),
                      services ? ServiceSectionList::From(services->Sections) : ServiceSectionList());
  }

  // Clears every member at once: no order id, token, key or account, flag false, every
  // list empty.
  static void Logout();

  // The first tool whose id equals `id` ignoring ASCII case, or none.
  template <class Tool = features::ClientToolDefinition>
  [[nodiscard]] static std::optional<Tool> GetTool(std::string_view id) {
    SharedList<Tool> tools = Tools();  // dependent, so it is read where Tool is complete
    for (const Tool& tool : tools) {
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
  // Throws InvalidOperationError when the sealed key cannot be opened.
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

private:
  static void UpdateNotifications(const std::function<NotificationList(const NotificationList&)>& derive);
  static std::optional<SecureBuffer> OpenCatalogKey();
  static void WipeLent(SecureBuffer& buffer) noexcept;
};

}  // namespace vexil::shell
