#pragma once
// The files behind the registry: one file per hive under <machine root>/registry/.
//
// Each hive is read whole into memory and kept there; it is read again only when the file on
// disk is no longer the one the copy came from (another process replaced it). Every change is
// made under an advisory lock on the hive's lock file, on a fresh copy, and is written whole to
// a temporary file that is flushed and then renamed over the hive, after which the folder is
// flushed: a reader always finds either the old or the new hive, never a mix, and a change
// that was reported done survives a crash.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace vexil::platform::registry::detail {

// ASCII case folding: key and value names compare without regard to letter case.
[[nodiscard]] std::string Fold(std::string_view name);

struct StoredValue {
  std::string Name;
  std::string Folded;
  RegistryValue Data;
};

struct Node {
  std::string Name;
  std::uint64_t Id = 0;
  KeyAccessList Access;
  std::vector<StoredValue> Values;                                // in order of first write
  std::map<std::string, std::unique_ptr<Node>, std::less<>> Children;  // by folded name

  [[nodiscard]] Node* Child(std::string_view folded) const;
  [[nodiscard]] const StoredValue* FindValue(std::string_view folded) const;
};

struct Tree {
  Node Root;
  std::uint64_t NextId = 2;  // the root is key 1

  Tree() { Root.Id = 1; }
  [[nodiscard]] std::uint64_t NewId() { return NextId++; }
};

// The hive file's bytes (exposed for the tests of the format).
[[nodiscard]] std::string SerializeTree(const Tree& tree);
// False when the bytes are not a whole, intact hive.
[[nodiscard]] bool ParseTree(std::string_view bytes, Tree& out);

class HiveStore {
public:
  // The store of a hive under the current machine root (one per file and process).
  [[nodiscard]] static std::shared_ptr<HiveStore> For(Hive hive);

  explicit HiveStore(std::filesystem::path file);
  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;

  // Runs `f` on the current hive. StoreError when the hive cannot be read.
  RegistryStatus Read(const std::function<RegistryStatus(const Tree&)>& f);

  // Runs `f` on the current hive under the hive's lock. When `f` sets `changed`, the hive is
  // written durably before the lock is released; a failed write gives StoreError. `f` must
  // leave the tree untouched unless it sets `changed`.
  RegistryStatus Mutate(const std::function<RegistryStatus(Tree&, bool& changed)>& f);

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

private:
  struct Identity {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;
    bool operator==(const Identity&) const = default;
  };

  static Identity IdentityOf(const struct stat& st);
  RegistryStatus RefreshLocked();
  RegistryStatus PersistLocked();
  void RemoveStaleTemporariesLocked();

  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::filesystem::path dir_;
  std::mutex mutex_;
  bool loaded_ = false;
  bool cleaned_ = false;
  Identity identity_;
  Tree tree_;
  std::uint64_t tempCounter_ = 0;
};

}  // namespace vexil::platform::registry::detail
