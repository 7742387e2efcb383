#pragma once
// The files behind the registry: one file per hive under <machine root>/registry/.
//
// A hive file is a snapshot of the whole tree, in checksummed pieces, followed by a log of
// changes. Each committed change is one appended, checksummed record made durable with one
// fdatasync, so a write costs the same whatever the size of the hive. When the bytes that later
// records made dead pass the live ones (plus a little slack), the hive is compacted: the tree is written whole to a temporary file that
// is flushed and renamed over the hive, after which the folder is flushed. On open, a record
// cut short by a crash at the end of the file is dropped and everything before it is kept;
// damage inside the snapshot loses only the pieces it hits, and the log behind it still
// applies to every key outside them. Reading takes time linear in the file, whatever its shape.
//
// Every process keeps the tree in memory. Writers take an advisory lock on the hive's lock
// file, which also holds a small shared mapping: the identity of the current hive file, its
// committed length and a generation that every commit moves on. A read compares that
// generation with the one it last saw (no system call) and reads only the new records.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace vexil::platform::registry::detail {

// ASCII case folding: key and value names compare without regard to letter case.
[[nodiscard]] std::string Fold(std::string_view name);
// Whether `name` folds to `folded`, without making the folded copy.
[[nodiscard]] bool FoldsTo(std::string_view name, std::string_view folded) noexcept;

struct StoredValue {
  std::string Name;
  std::string Folded;
  RegistryValue Data;
};

struct Node;

// The subkeys of a key by folded name, in order of it, in one array: a walk over many keys
// (a snapshot, a deleted subtree) reads them in sequence and can fetch the keys ahead, where a
// tree of nodes would make it wait for each next one. A subkey added after the last, as a
// snapshot being read adds them, costs no search.
class ChildMap {
public:
  using value_type = std::pair<std::string, std::unique_ptr<Node>>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  [[nodiscard]] iterator begin() noexcept { return items_.begin(); }
  [[nodiscard]] iterator end() noexcept { return items_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return items_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return items_.end(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] const value_type& operator[](std::size_t i) const noexcept { return items_[i]; }
  // Asks for the memory of the keys a walk in order reads soon after the i-th.
  void FetchAhead(std::size_t i) const noexcept;

  [[nodiscard]] iterator find(std::string_view folded) noexcept;
  [[nodiscard]] const_iterator find(std::string_view folded) const noexcept;
  [[nodiscard]] bool contains(std::string_view folded) const noexcept { return find(folded) != end(); }
  // Adds a subkey under a folded name not taken yet; when it is, `key` is left as it was and
  // `.second` is false.
  std::pair<iterator, bool> emplace(std::string folded, std::unique_ptr<Node>&& key);
  iterator erase(iterator at);

  // While a file is read (see the reader's name index): a subkey put last whatever its name,
  // the one at a place taken out with the last put in its stead, and the order of names made
  // again once the file is read. Between these, find() does not apply.
  void PushBackUnordered(std::string folded, std::unique_ptr<Node>&& key);
  std::unique_ptr<Node> TakeUnordered(std::size_t i);
  void Order();

private:
  std::vector<value_type> items_;
};

struct Node {
  std::string Name;
  std::uint64_t Id = 0;
  KeyAccessList Access;
  std::uint16_t Depth = 0;  // levels below the root
  std::vector<StoredValue> Values;  // in order of first write
  ChildMap Children;

  [[nodiscard]] Node* Child(std::string_view folded) const;
  [[nodiscard]] const StoredValue* FindValue(std::string_view folded) const;
  // The same by a name in any case.
  [[nodiscard]] const StoredValue* FindValueNamed(std::string_view name) const noexcept;
};

// zlib's crc32(crc, bytes): the CRC-32 every entry of a hive file carries (exposed for the tests).
[[nodiscard]] std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) noexcept;

// A number no other tree of the process has had (never 0).
[[nodiscard]] std::uint64_t NewTreeStamp() noexcept;

struct Tree {
  Node Root;
  std::uint64_t NextId = 2;  // the root is key 1
  // Which tree this is. Within one tree a key id is never given twice and a key never moves,
  // so a key found once by path can be found again by id; a tree read afresh from a file (or
  // assigned another) has another stamp, and its ids may name other keys.
  std::uint64_t Stamp = NewTreeStamp();
  // Moves on each time keys leave the tree. While it stands still, a key found before (by
  // path or id) is still where it was found: a pointer to it may be used without a look-up.
  std::uint64_t Removals = 0;

  Tree() { Root.Id = 1; }
  [[nodiscard]] std::uint64_t NewId() { return NextId++; }
  // The subkey of that name under `parent`, added with the next id when there is none yet:
  // for trees built whole.
  Node& AddKey(Node& parent, std::string name);
};

// The keys of a tree by id, which is how log records name them. Open addressing in one array:
// taking a subtree of many keys out of it frees nothing and touches no other memory, and a
// look-up touches one slot or a few next to it.
class KeyIndex {
public:
  struct Entry {
    std::uint64_t first = 0;  // the key's id; 0 (which no key has) for a free slot
    Node* second = nullptr;
  };

  KeyIndex() = default;
  KeyIndex(std::initializer_list<std::pair<std::uint64_t, Node*>> keys) {
    for (const auto& [id, key] : keys) (*this)[id] = key;
  }
  KeyIndex(const KeyIndex&) = default;
  KeyIndex& operator=(const KeyIndex&) = default;
  // A moved-from index is empty: its slots go, and so do the counts that would send a
  // look-up into them.
  KeyIndex(KeyIndex&& other) noexcept
      : slots_(std::exchange(other.slots_, {})),
        mask_(std::exchange(other.mask_, 0)),
        shift_(std::exchange(other.shift_, 64)),
        size_(std::exchange(other.size_, 0)) {}
  KeyIndex& operator=(KeyIndex&& other) noexcept {
    slots_ = std::exchange(other.slots_, {});
    mask_ = std::exchange(other.mask_, 0);
    shift_ = std::exchange(other.shift_, 64);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The entry of this id, or end() (null). No key has id 0, which marks the free slots: a
  // damaged record may still name it.
  [[nodiscard]] const Entry* find(std::uint64_t id) const noexcept {
    if (size_ == 0 || id == 0) return nullptr;
    for (std::size_t i = Home(id);; i = (i + 1) & mask_) {
      if (slots_[i].first == id) return &slots_[i];
      if (slots_[i].first == 0) return nullptr;
    }
  }
  [[nodiscard]] Entry* find(std::uint64_t id) noexcept {
    return const_cast<Entry*>(static_cast<const KeyIndex&>(*this).find(id));
  }
  [[nodiscard]] static constexpr const Entry* end() noexcept { return nullptr; }
  [[nodiscard]] bool contains(std::uint64_t id) const noexcept { return find(id) != nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Adds an id (never 0) that is not there yet; false in `.second` (and nothing changed) when it is.
  std::pair<Entry*, bool> emplace(std::uint64_t id, Node* key);
  Node*& operator[](std::uint64_t id);
  void erase(std::uint64_t id) noexcept;
  // The same for many ids, looking their slots up ahead: a large subtree's slots are
  // scattered, and each is a miss of the cache.
  void erase(const std::vector<std::uint64_t>& ids) noexcept;
  void clear() noexcept;

private:
  // Fibonacci hashing: ids are given in sequence, and the top bits of the product spread them.
  [[nodiscard]] std::size_t Home(std::uint64_t id) const noexcept {
    return static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ull) >> shift_);
  }
  void Grow();

  std::vector<Entry> slots_;  // a power of two of them, at most half in use
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};
// Subtrees a change took out of its tree, kept until they can be freed.
struct RemovedKeys {
  std::vector<std::unique_ptr<Node>> Trees;
  std::size_t Keys = 0;  // in all of them

  // Frees them: a few keys at once, many on a thread of their own (see Releaser).
  ~RemovedKeys();
};

// Waits until every subtree handed over for freeing has been freed (tests, ForgetAll).
void DrainReleasedKeys() noexcept;

// Keys found by path before, by their case-folded path from the root, so that opening a key
// again costs one hash instead of a walk down the tree. An entry's key is used as it stands
// while no key has left the tree since; after a removal it is checked against the index (a key
// deleted since is gone from it, and a tree never gives an id twice). A tree of another stamp
// empties it.
class KeyPaths {
public:
  // The key at this case-folded path from the root when remembered, else null.
  [[nodiscard]] const Node* Find(const Tree& tree, const KeyIndex& index, std::string_view folded) noexcept;
  // Remembers the key at that path; a memory shortage only leaves it out.
  void Remember(const Tree& tree, const KeyIndex& index, std::string_view folded, const Node& key) noexcept;

  // The cache holds as many paths as the tree has keys, and at least this many: past that it
  // starts again empty, so that it never outgrows the tree (paths of keys deleted since, or
  // of a key in more than one spelling, stay in it until then).
  static constexpr std::size_t kMinPaths = 4096;

private:
  // An entry is a run of words in `words_`: its hash, the key's id, the key, the tree's
  // removals when the key was last vouched for, the path's length, then the path itself. One
  // entry lies in one place, so that a look-up touches a slot and one stretch of memory.
  enum Field : std::size_t { kHash, kId, kKey, kRemovals, kLength, kPath };
  // A hash of whole words: the paths are short, and the table's size is a power of two.
  static std::uint64_t HashOf(std::string_view s) noexcept;
  void Forget(const Tree& tree) noexcept;
  void Clear() noexcept;
  // Doubles the slots, keeping them at most half full.
  void Grow();
  [[nodiscard]] bool Holds(std::size_t at, std::uint64_t hash, std::string_view folded) const noexcept;
  void Vouch(std::size_t at, const Tree& tree, const Node& key) noexcept;

  // Open addressing over at least twice as many slots as entries, each 0 (free) or where an
  // entry starts in words_ + 1.
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> words_;
  std::size_t entries_ = 0;
  std::uint64_t stamp_ = 0;
};

// A snapshot of the tree alone: the bytes a compaction writes (exposed for the format tests).
// `expected`, about the bytes it will take, only saves copies as they grow.
[[nodiscard]] std::string SerializeTree(const Tree& tree, std::size_t expected = 0);
// Reads a whole hive file, snapshot and log, dropping a torn last record. False when the
// bytes are not an intact hive; `out` then holds what mending the file keeps.
[[nodiscard]] bool ParseTree(std::string_view bytes, Tree& out);

// One log record's bytes for the given operations (exposed for the format tests).
[[nodiscard]] std::string EncodeRecord(std::string_view operations);

class HiveStore;

// The operations of one change. Each is applied to the tree at once and kept for the log
// record that commits them all together. Operations name keys found in `tree()`.
class Change {
public:
  [[nodiscard]] const Tree& tree() const noexcept { return tree_; }

  // Adds a subkey that does not exist yet and returns it.
  const Node* CreateChild(const Node& parent, std::string_view name);
  // Removes the subkey of that folded name with everything below it. With `honourDenyDelete`,
  // a key anywhere in it that denies deletion keeps all of it: AccessDenied, nothing changed.
  // NotFound when there is no such subkey.
  [[nodiscard]] RegistryStatus DeleteChild(const Node& parent, std::string_view folded, bool honourDenyDelete);
  // Writes a value, replacing the one of the same name.
  void SetValue(const Node& key, std::string_view name, const RegistryValue& value);
  // Removes a value; false (and nothing recorded) when there is none.
  bool DeleteValue(const Node& key, std::string_view name);
  void SetAccess(const Node& key, const KeyAccessList& access);

  [[nodiscard]] bool empty() const noexcept { return operations_.empty(); }

private:
  friend class HiveStore;
  Change(Tree& tree, KeyIndex& index, std::uint64_t& live, RemovedKeys& removed)
      : tree_(tree), index_(index), live_(live), removed_(removed) {}
  void Commit(std::string&& op);

  Tree& tree_;
  KeyIndex& index_;
  std::uint64_t& live_;
  RemovedKeys& removed_;
  std::string operations_;
  bool failed_ = false;
};

// The hive file as this process last read or wrote it.
struct HiveFileStats {
  std::uint64_t Length = 0;     // committed bytes of the current file
  std::uint64_t DeadBytes = 0;  // bytes beyond what a snapshot of the tree would take
};

class HiveStore {
public:
  // The store of a hive under the current machine root (one per file and process). Looked
  // up again only when platform::SetMachineRoot or ForgetAll is called; otherwise served from
  // this thread's copy without a lock. The reference stays valid until this thread looks up a
  // store of a later root after the one after this (copy it to keep the store longer).
  [[nodiscard]] static const std::shared_ptr<HiveStore>& For(Hive hive);
  // Forgets every store of this process, as if it had just started (tests).
  static void ForgetAll();

  explicit HiveStore(std::filesystem::path file);
  ~HiveStore();
  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;

  // Runs `f` on the current hive. StoreError when the hive cannot be read. A hive file damaged
  // before its end is mended first: every sound piece of its snapshot and the records before
  // any damage in its log are kept (behind a damaged snapshot, all but their changes to keys
  // it lost), the file is set aside beside the hive (as "<hive>.damaged-<inode>") and the
  // crash log is told.
  RegistryStatus Read(const std::function<RegistryStatus(const Tree&)>& f);
  // Read for the hot paths: `f(tree, index, paths)` also gets the keys by id and by the paths
  // they were found at, and is called without being wrapped in a std::function.
  template <class F>
  RegistryStatus ReadIndexed(F&& f) {
    std::lock_guard lock(mutex_);
    if (auto s = RefreshIfStaleLocked(); s != RegistryStatus::Ok) return s;
    return f(static_cast<const Tree&>(tree_), static_cast<const KeyIndex&>(index_), paths_);
  }

  // Runs `f` on the current hive under the hive's lock. The operations it puts in the change
  // are committed as one durable record before the lock is released; a failed write gives
  // StoreError and leaves the hive as it was. `f` must not fail after recording operations.
  RegistryStatus Mutate(const std::function<RegistryStatus(Change&)>& f);

  // A commit compacts the hive once its dead bytes pass its live bytes plus this slack, so that
  // a hive stays within about twice what it holds. Tests change it.
  void SetCompactionSlack(std::uint64_t bytes) noexcept { compactionSlack_ = bytes; }
  // Replaces the folder flush that follows a rename (tests make it fail).
  void SetFolderFlush(bool (*flush)(const std::filesystem::path&) noexcept) noexcept { flushFolder_ = flush; }
  [[nodiscard]] HiveFileStats Stats();

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

private:
  struct Shared;

  [[gnu::noinline]] static const std::shared_ptr<HiveStore>& ForAgain(Hive hive);

  RegistryStatus RefreshIfStaleLocked();
  bool MapShared(bool create);
  void DropFile() noexcept;
  RegistryStatus RefreshLocked();
  RegistryStatus RefreshForWriteLocked();
  RegistryStatus LoadWhole(bool writer);
  RegistryStatus CatchUp(std::uint64_t end, bool writer);
  RegistryStatus AppendLocked(const std::string& record);
  RegistryStatus CompactLocked();
  RegistryStatus RecoverLocked(std::string_view bytes, std::size_t valid, std::uint64_t inode);
  void Publish() noexcept;
  void RemoveStaleTemporariesLocked();

  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::filesystem::path dir_;
  std::mutex mutex_;

  // The hive file as last read: the snapshot and records up to `length_`.
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t live_ = 0;  // bytes a snapshot of the tree would take
  bool loaded_ = false;
  Tree tree_;
  KeyIndex index_;
  KeyPaths paths_;

  // The lock file and its shared mapping.
  int lockFd_ = -1;
  Shared* shared_ = nullptr;
  std::uint64_t seen_ = UINT64_MAX;  // generation the tree is current for (UINT64_MAX: none)
  std::uint64_t forks_ = 0;

  bool cleaned_ = false;
  std::uint64_t compactionSlack_ = 4u << 10;
  bool (*flushFolder_)(const std::filesystem::path&) noexcept;
  bool folderFlushPending_ = false;
  std::uint64_t tempCounter_ = 0;
};

}  // namespace vexil::platform::registry::detail
