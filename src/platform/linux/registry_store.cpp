#include "platform/linux/registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <system_error>
#include <thread>

#include "platform/common/registry_system.h"
#include "platform/linux/file_io.h"
#include "platform/machine_root.h"
#include "util/scope_exit.h"

namespace vexil::platform::registry::detail {

std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool FoldsTo(std::string_view name, std::string_view folded) noexcept {
  if (name.size() != folded.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != folded[i]) return false;
  }
  return true;
}

std::uint64_t KeyPaths::HashOf(std::string_view s) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    mix(w);
  }
  if (i < s.size() && s.size() >= 8) {
    // The last eight bytes, overlapping words already mixed: one load instead of a copy.
    std::uint64_t w;
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    mix(w);
  } else if (i < s.size()) {
    std::uint64_t w = 0;
    for (std::size_t j = i; j < s.size(); ++j) w = w << 8 | static_cast<unsigned char>(s[j]);
    mix(w);
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

void KeyPaths::Clear() noexcept {
  words_.clear();
  entries_ = 0;
  std::fill(slots_.begin(), slots_.end(), 0u);
}

void KeyPaths::Forget(const Tree& tree) noexcept {
  if (stamp_ == tree.Stamp) return;
  Clear();
  stamp_ = tree.Stamp;
}

void KeyPaths::Grow() {
  std::vector<std::uint32_t> slots(slots_.size() * 2, 0u);
  const std::size_t mask = slots.size() - 1;
  for (const std::uint32_t slot : slots_) {
    if (slot == 0) continue;
    std::size_t i = words_[slot - 1 + kHash] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_ = std::move(slots);
}

bool KeyPaths::Holds(std::size_t at, std::uint64_t hash, std::string_view folded) const noexcept {
  return words_[at + kHash] == hash && words_[at + kLength] == folded.size() &&
         std::memcmp(words_.data() + at + kPath, folded.data(), folded.size()) == 0;
}

void KeyPaths::Vouch(std::size_t at, const Tree& tree, const Node& key) noexcept {
  words_[at + kId] = key.Id;
  words_[at + kKey] = reinterpret_cast<std::uintptr_t>(&key);
  words_[at + kRemovals] = tree.Removals;
}

const Node* KeyPaths::Find(const Tree& tree, const KeyIndex& index, std::string_view folded) noexcept {
  Forget(tree);
  if (slots_.empty()) return nullptr;
  const std::uint64_t hash = HashOf(folded);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return nullptr;
    const std::size_t at = slot - 1;
    if (!Holds(at, hash, folded)) continue;
    if (words_[at + kRemovals] != tree.Removals) {
      const auto key = index.find(words_[at + kId]);
      if (key == index.end()) return nullptr;
      Vouch(at, tree, *key->second);
    }
    return reinterpret_cast<const Node*>(static_cast<std::uintptr_t>(words_[at + kKey]));
  }
}

void KeyPaths::Remember(const Tree& tree, const KeyIndex& index, std::string_view folded, const Node& key) noexcept {
  Forget(tree);
  try {
    if (slots_.empty()) slots_.assign(2 * kMinPaths, 0u);
    if (entries_ >= std::max(kMinPaths, index.size())) Clear();
    const std::size_t size = kPath + (folded.size() + 7) / 8;
    // Slots name entries in 32 bits: past that the cache starts again.
    if (words_.size() + size >= UINT32_MAX) Clear();
    if (2 * (entries_ + 1) > slots_.size()) Grow();
    const std::uint64_t hash = HashOf(folded);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      if (Holds(slots_[i] - 1, hash, folded)) {
        Vouch(slots_[i] - 1, tree, key);
        return;
      }
    }
    const std::size_t at = words_.size();
    words_.resize(at + size, 0);
    words_[at + kHash] = hash;
    words_[at + kLength] = folded.size();
    if (!folded.empty()) std::memcpy(words_.data() + at + kPath, folded.data(), folded.size());
    Vouch(at, tree, key);
    slots_[i] = static_cast<std::uint32_t>(at + 1);
    ++entries_;
  } catch (...) {
    // Only a hint: the next open walks the tree again.
  }
}

void KeyIndex::Grow() {
  std::vector<Entry> old = std::move(slots_);
  const std::size_t count = old.empty() ? 16 : old.size() * 2;
  slots_.assign(count, Entry{});
  mask_ = count - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(count));
  for (const Entry& e : old) {
    if (e.first == 0) continue;
    std::size_t i = Home(e.first);
    while (slots_[i].first != 0) i = (i + 1) & mask_;
    slots_[i] = e;
  }
}

std::pair<KeyIndex::Entry*, bool> KeyIndex::emplace(std::uint64_t id, Node* key) {
  if (Entry* e = find(id)) return {e, false};
  if (2 * (size_ + 1) > slots_.size()) Grow();
  std::size_t i = Home(id);
  while (slots_[i].first != 0) i = (i + 1) & mask_;
  slots_[i] = {id, key};
  ++size_;
  return {&slots_[i], true};
}

Node*& KeyIndex::operator[](std::uint64_t id) { return emplace(id, nullptr).first->second; }

void KeyIndex::erase(std::uint64_t id) noexcept {
  Entry* e = find(id);
  if (!e) return;
  // Backward shift: the entries after the hole that would no longer be found past it move
  // into it, so that a look-up still stops at the first free slot.
  std::size_t hole = static_cast<std::size_t>(e - slots_.data());
  for (std::size_t i = (hole + 1) & mask_; slots_[i].first != 0; i = (i + 1) & mask_) {
    const std::size_t home = Home(slots_[i].first);
    if (((i - home) & mask_) >= ((i - hole) & mask_)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Entry{};
  --size_;
}

void KeyIndex::erase(const std::vector<std::uint64_t>& ids) noexcept {
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size() && size_ != 0) __builtin_prefetch(&slots_[Home(ids[i + kAhead])], 1);
    erase(ids[i]);
  }
}

void KeyIndex::clear() noexcept {
  std::fill(slots_.begin(), slots_.end(), Entry{});
  size_ = 0;
}

std::uint64_t NewTreeStamp() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
bool Before(const ChildMap::value_type& item, std::string_view folded) noexcept {
  return std::string_view(item.first) < folded;
}
}  // namespace

void ChildMap::FetchAhead(std::size_t i) const noexcept {
  // The key a few ahead, then the values of the one just behind it, whose node has arrived by now.
  if (i + 4 < items_.size()) {
    const char* key = reinterpret_cast<const char*>(items_[i + 4].second.get());
    __builtin_prefetch(key);
    __builtin_prefetch(key + 64);
  }
  if (i + 2 < items_.size()) __builtin_prefetch(items_[i + 2].second->Values.data());
}

ChildMap::iterator ChildMap::find(std::string_view folded) noexcept {
  return items_.begin() + (std::as_const(*this).find(folded) - items_.cbegin());
}

ChildMap::const_iterator ChildMap::find(std::string_view folded) const noexcept {
  const auto it = std::lower_bound(items_.begin(), items_.end(), folded, Before);
  return it != items_.end() && it->first == folded ? it : items_.end();
}

std::pair<ChildMap::iterator, bool> ChildMap::emplace(std::string folded, std::unique_ptr<Node>&& key) {
  if (items_.empty() || Before(items_.back(), folded)) {
    items_.emplace_back(std::move(folded), std::move(key));
    return {items_.end() - 1, true};
  }
  const auto it = std::lower_bound(items_.begin(), items_.end(), folded, Before);
  if (it->first == folded) return {it, false};
  return {items_.emplace(it, std::move(folded), std::move(key)), true};
}

ChildMap::iterator ChildMap::erase(iterator at) {
  return items_.erase(at);
}

void ChildMap::PushBackUnordered(std::string folded, std::unique_ptr<Node>&& key) {
  items_.emplace_back(std::move(folded), std::move(key));
}

std::unique_ptr<Node> ChildMap::TakeUnordered(std::size_t i) {
  std::unique_ptr<Node> taken = std::move(items_[i].second);
  if (i + 1 != items_.size()) items_[i] = std::move(items_.back());
  items_.pop_back();
  return taken;
}

void ChildMap::Order() {
  std::sort(items_.begin(), items_.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
}

Node* Node::Child(std::string_view folded) const {
  auto it = Children.find(folded);
  return it == Children.end() ? nullptr : it->second.get();
}

const StoredValue* Node::FindValue(std::string_view folded) const {
  for (const auto& v : Values) {
    if (v.Folded == folded) return &v;
  }
  return nullptr;
}

const StoredValue* Node::FindValueNamed(std::string_view name) const noexcept {
  for (const auto& v : Values) {
    if (FoldsTo(name, v.Folded)) return &v;
  }
  return nullptr;
}

Node& Tree::AddKey(Node& parent, std::string name) {
  auto key = std::make_unique<Node>();
  key->Name = std::move(name);
  key->Id = NextId;
  key->Depth = static_cast<std::uint16_t>(parent.Depth + 1);
  const auto [at, added] = parent.Children.emplace(Fold(key->Name), std::move(key));
  if (added) ++NextId;
  return *at->second;
}

// ---------------------------------------------------------------------------------------------
// CRC-32

std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) noexcept {
  // zlib's CRC-32, by a library that folds it with the processor's carry-less multiply where
  // it can: a snapshot's checksums cover megabytes.
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------------------------
// The file format, little-endian:
//   file     = "VXHIVE2\n", u64 next key id, u32 CRC-32 of the id, then entries
//   entry    = u32 length, u32 CRC-32 of the length, payload, u32 CRC-32 of the length and payload
// The first entries are the snapshot's pieces, the last of them marked; the log's records follow.
//   piece    = u8 tag (0x80, 0x81 for the last), u32 count + ancestors, then keys in tree order
//   ancestor = u64 id, u8 access flags, text name: the keys from below the root down to the parent
//              of the piece's first key, so that a piece is placed even when the one before is lost
//   key      = u64 id, u64 parent id (0 for the root), u8 access flags, text name, u32 value count,
//              values
//   record   = operations
// A piece holds whole keys and ends after the key that takes it past kPieceBytes: damage loses
// the keys of the pieces it hits and no key ever loses only some of its values.
// value = text name, u8 kind, then by kind: text | u32 count + texts | u32 length + bytes | u32 | u64
// text = u32 length + bytes
// operation = u8 code, then by code:
//   1 create key:   u64 parent id, u64 new id, text name
//   2 delete key:   u64 parent id, u64 key id, text name
//   3 set value:    u64 key id, value
//   4 delete value: u64 key id, text name
//   5 set access:   u64 key id, u8 access flags
//
// Files of the first version ("VXHIVE1\n") are still read: u64 next key id, u64 body length,
// body, u32 CRC-32 of the body, then records as above, where
//   body = key: u64 id, u8 access flags, text name, u32 value count, values, u32 subkey count, keys

namespace {

constexpr std::string_view kMagicV1 = "VXHIVE1\n";
constexpr std::size_t kHeaderSizeV1 = 8 + 8 + 8;
constexpr std::string_view kMagic = "VXHIVE2\n";
constexpr std::size_t kHeaderSize = 8 + 8 + 4;
constexpr std::uint8_t kPiece = 0x80, kLastPiece = 0x81;
// Bytes of keys past which a piece ends: small enough that a damaged disk page costs few keys,
// large enough that the ancestors each piece repeats cost little.
constexpr std::size_t kPieceBytes = 4096;
// Deeper trees than the registry allows (512 levels) are a damaged file, not a hive.
constexpr int kMaxDepth = 512;

enum Op : std::uint8_t { kCreateKey = 1, kDeleteKey = 2, kSetValue = 3, kDeleteValue = 4, kSetAccess = 5 };

// The fields of one operation, little-endian. They are gathered in a buffer of its own, so that
// an operation of small fields reaches its string in one append.
class Writer {
public:
  void U8(std::uint8_t v) { Word<1>(v); }
  void U32(std::uint32_t v) { Word<4>(v); }
  void U64(std::uint64_t v) { Word<8>(v); }
  void Text(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    Put(s.data(), s.size());
  }
  std::string& out() {
    Flush();
    return out_;
  }

private:
  static constexpr std::size_t kStage = 256;

  // Little-endian.
  template <int N>
  void Word(std::uint64_t v) {
    char b[N];
    for (int i = 0; i < N; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    Put(b, N);
  }
  void Put(const char* p, std::size_t n) {
    if (n == 0) return;  // an empty text may have no bytes to point at
    if (n > kStage - staged_) {
      Flush();
      if (n > kStage) {
        out_.append(p, n);
        return;
      }
    }
    std::memcpy(stage_ + staged_, p, n);
    staged_ += n;
  }
  void Flush() {
    out_.append(stage_, staged_);
    staged_ = 0;
  }

  std::string out_;
  char stage_[kStage];
  std::size_t staged_ = 0;
};

class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(std::uint8_t& v) {
    if (in_.size() < 1) return false;
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (in_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(4);
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return true;
  }
  bool Text(std::string& s) {
    std::uint32_t n = 0;
    if (!U32(n) || in_.size() < n) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  // A count of items that each take at least `minBytes`: a count the rest cannot hold is damage.
  bool Count(std::uint32_t& n, std::size_t minBytes) { return U32(n) && n <= in_.size() / minBytes; }
  [[nodiscard]] bool empty() const { return in_.empty(); }

private:
  std::string_view in_;
};

std::uint8_t AccessFlags(const KeyAccessList& a) {
  return static_cast<std::uint8_t>((a.DenyRead ? 1 : 0) | (a.DenyWrite ? 2 : 0) | (a.DenyCreateSubKey ? 4 : 0) |
                                   (a.DenyDelete ? 8 : 0));
}

KeyAccessList AccessOf(std::uint8_t flags) {
  return {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
}

// A value's bytes, to an operation's Writer or a snapshot's.
template <class W>
void WriteValue(W& w, std::string_view name, const RegistryValue& data) {
  w.Text(name);
  w.U8(static_cast<std::uint8_t>(data.Kind));
  switch (data.Kind) {
    case ValueKind::String:
    case ValueKind::ExpandString:
      w.Text(data.Text);
      break;
    case ValueKind::MultiString:
      w.U32(static_cast<std::uint32_t>(data.Items.size()));
      for (const auto& item : data.Items) w.Text(item);
      break;
    case ValueKind::Binary:
      w.Text(std::string_view(reinterpret_cast<const char*>(data.Bytes.data()), data.Bytes.size()));
      break;
    case ValueKind::DWord:
      w.U32(static_cast<std::uint32_t>(data.Number));
      break;
    case ValueKind::QWord:
      w.U64(data.Number);
      break;
  }
}

bool ReadValue(Reader& r, StoredValue& v) {
  std::uint8_t kind = 0;
  if (!r.Text(v.Name) || !r.U8(kind)) return false;
  v.Folded = Fold(v.Name);
  v.Data.Kind = static_cast<ValueKind>(kind);
  switch (v.Data.Kind) {
    case ValueKind::String:
    case ValueKind::ExpandString:
      return r.Text(v.Data.Text);
    case ValueKind::MultiString: {
      std::uint32_t items = 0;
      if (!r.Count(items, 4)) return false;
      v.Data.Items.resize(items);
      for (auto& item : v.Data.Items) {
        if (!r.Text(item)) return false;
      }
      return true;
    }
    case ValueKind::Binary: {
      std::string bytes;
      if (!r.Text(bytes)) return false;
      v.Data.Bytes.assign(bytes.begin(), bytes.end());
      return true;
    }
    case ValueKind::DWord: {
      std::uint32_t d = 0;
      if (!r.U32(d)) return false;
      v.Data.Number = d;
      return true;
    }
    case ValueKind::QWord:
      return r.U64(v.Data.Number);
  }
  return false;
}

// The bytes a value or a key takes in a snapshot: what becomes dead when it is replaced.
std::uint64_t ValueSize(const StoredValue& v) {
  std::uint64_t n = 4 + v.Name.size() + 1;
  switch (v.Data.Kind) {
    case ValueKind::String:
    case ValueKind::ExpandString:
      return n + 4 + v.Data.Text.size();
    case ValueKind::MultiString:
      n += 4;
      for (const auto& item : v.Data.Items) n += 4 + item.size();
      return n;
    case ValueKind::Binary:
      return n + 4 + v.Data.Bytes.size();
    case ValueKind::DWord:
      return n + 4;
    case ValueKind::QWord:
      return n + 8;
  }
  return n;
}

// What the key's own entry (its values, not its subkeys) takes in a snapshot.
std::uint64_t OwnSize(const Node& n) {
  std::uint64_t size = 8 + 8 + 1 + 4 + n.Name.size() + 4;
  for (const auto& v : n.Values) size += ValueSize(v);
  return size;
}

std::uint64_t KeySize(const Node& n) {
  std::uint64_t size = OwnSize(n);
  for (const auto& [folded, child] : n.Children) size += KeySize(*child);
  return size;
}

// Every key by id; false when two keys share one, or one is not below the next free id
// (a new key would then take an id in use).
bool IndexKeys(Tree& tree, KeyIndex& index) {
  index.clear();
  std::vector<Node*> pending{&tree.Root};
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    if (n->Id == 0 || n->Id >= tree.NextId || !index.emplace(n->Id, n).second) return false;
    for (const auto& [folded, child] : n->Children) pending.push_back(child.get());
  }
  return true;
}

// What a subtree takes in a snapshot (KeySize), with the ids of its keys added to `ids`. With
// `stopAtDenied`, the walk ends at the first key that denies deletion and sets `denied`.
std::uint64_t Gather(const Node& n, std::vector<std::uint64_t>& ids, bool stopAtDenied, bool& denied) {
  if (stopAtDenied && n.Access.DenyDelete) {
    denied = true;
    return 0;
  }
  ids.push_back(n.Id);
  std::uint64_t size = OwnSize(n);
  for (std::size_t i = 0; i < n.Children.size(); ++i) {
    n.Children.FetchAhead(i);
    size += Gather(*n.Children[i].second, ids, stopAtDenied, denied);
    if (denied) return 0;
  }
  return size;
}

// Takes the keys of a subkey already taken out of its parent (`ids`, taking `size` in a
// snapshot) out of the index, and keeps it in `removed` to be freed later (freed now without
// one).
void Discard(Tree& tree, std::unique_ptr<Node> taken, const std::vector<std::uint64_t>& ids, std::uint64_t size,
             KeyIndex& index, std::uint64_t& live, RemovedKeys* removed) {
  index.erase(ids);
  live -= size;
  ++tree.Removals;
  if (removed) {
    removed->Trees.push_back(std::move(taken));
    removed->Keys += ids.size();
  }
}

// Takes the subkey at `it` out of `parent`, and discards it as above.
void TakeOut(Tree& tree, Node& parent, ChildMap::iterator it,
             const std::vector<std::uint64_t>& ids, std::uint64_t size, KeyIndex& index, std::uint64_t& live,
             RemovedKeys* removed) {
  std::unique_ptr<Node> taken = std::move(it->second);
  parent.Children.erase(it);
  Discard(tree, std::move(taken), ids, size, index, live, removed);
}

// Subkeys by name while a hive file is read. A snapshot lists siblings in order of their names,
// and most changes add a subkey after the last, which a key's ordered subkeys take at no cost.
// A key whose many subkeys come out of that order (a log that made them so, or a crafted file)
// has them kept unordered while the file is read, found by a hash of its id and the name, and
// put in order once at the end: an insert in order per subkey would make the reading cost the
// square of their number. Ordered again when it goes, unless told to forget first.
class NameIndex {
public:
  NameIndex() = default;
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;
  ~NameIndex() { Finish(); }

  [[nodiscard]] Node* Find(const Node& parent, std::string_view folded) {
    if (!Unordered(parent)) {
      // A name after the last, as a snapshot's come, needs no search.
      const ChildMap& children = parent.Children;
      if (children.empty() || std::string_view(children[children.size() - 1].first) < folded) return nullptr;
      return parent.Child(folded);
    }
    const auto it = where_.find(KeyOf(parent.Id, folded));
    return it == where_.end() ? nullptr : parent.Children[it->second].second.get();
  }

  // Adds `key` under `parent` and returns it; null, and `key` left as it was, when the name is
  // taken.
  Node* Add(Node& parent, std::string folded, std::unique_ptr<Node>& key) {
    ChildMap& children = parent.Children;
    Node* const added = key.get();
    if (Unordered(parent)) {
      if (!where_.try_emplace(KeyOf(parent.Id, folded), children.size()).second) return nullptr;
      children.PushBackUnordered(std::move(folded), std::move(key));
      return added;
    }
    const bool last = children.empty() || std::string_view(children[children.size() - 1].first) < folded;
    if (last || children.size() < kOrderedSiblings) {
      return children.emplace(std::move(folded), std::move(key)).second ? added : nullptr;
    }
    if (children.contains(folded)) return nullptr;
    Unorder(parent);
    return Add(parent, std::move(folded), key);
  }

  // Takes the subkey of that name out of `parent`, with everything below it: null when there
  // is none.
  std::unique_ptr<Node> Remove(Node& parent, std::string_view folded) {
    ChildMap& children = parent.Children;
    if (!Unordered(parent)) {
      const auto it = children.find(folded);
      if (it == children.end()) return nullptr;
      if (it + 1 != children.end() && children.size() >= kOrderedSiblings) {
        Unorder(parent);
        return Remove(parent, folded);
      }
      std::unique_ptr<Node> taken = std::move(it->second);
      children.erase(it);
      Forget(*taken);
      return taken;
    }
    const auto at = where_.find(KeyOf(parent.Id, folded));
    if (at == where_.end()) return nullptr;
    const std::size_t i = at->second;
    where_.erase(at);
    std::unique_ptr<Node> taken = children.TakeUnordered(i);
    if (i < children.size()) where_[KeyOf(parent.Id, children[i].first)] = i;
    Forget(*taken);
    return taken;
  }

  // Forgets every key without ordering any: for a tree about to be thrown away.
  void Clear() noexcept {
    unordered_.clear();
    where_.clear();
  }

private:
  // Up to this many subkeys are kept in order as they come: an insert moves few of them.
  static constexpr std::size_t kOrderedSiblings = 64;

  [[nodiscard]] bool Unordered(const Node& parent) const {
    return !unordered_.empty() && unordered_.contains(&parent);
  }
  static std::string KeyOf(std::uint64_t id, std::string_view folded) {
    std::string key(8 + folded.size(), '\0');
    std::memcpy(key.data(), &id, 8);
    if (!folded.empty()) std::memcpy(key.data() + 8, folded.data(), folded.size());
    return key;
  }
  void Unorder(Node& parent) {
    for (std::size_t i = 0; i < parent.Children.size(); ++i) where_.emplace(KeyOf(parent.Id, parent.Children[i].first), i);
    unordered_.insert(&parent);
  }
  // A subtree that left the tree: none of its keys is looked up again.
  void Forget(const Node& subtree) {
    if (unordered_.empty()) return;
    std::vector<const Node*> pending{&subtree};
    while (!pending.empty()) {
      const Node* n = pending.back();
      pending.pop_back();
      const bool unordered = unordered_.erase(n) != 0;
      for (const auto& [folded, child] : n->Children) {
        if (unordered) where_.erase(KeyOf(n->Id, folded));
        pending.push_back(child.get());
      }
    }
  }
  void Finish() noexcept {
    // Every key in the set is one of the tree being read, which owns it as a changeable key.
    for (const Node* n : unordered_) const_cast<Node*>(n)->Children.Order();
    Clear();
  }

  std::unordered_set<const Node*> unordered_;
  std::unordered_map<std::string, std::size_t> where_;  // by id and folded name: the place in its parent's
};

// The id, access flags and name at the head of a first-version key.
bool ReadKeyHead(Reader& r, Node& n) {
  std::uint8_t flags = 0;
  if (!r.U64(n.Id) || !r.U8(flags) || !r.Text(n.Name)) return false;
  n.Access = AccessOf(flags);
  return true;
}

// The values and subkeys of a first-version key whose head was read. A subkey is placed before
// what lies below it is read, so that what a failure leaves is all in the tree. With `cut`,
// the snapshot was cut short: counts are taken as they stand, and what arrived before the cut
// is kept (a key once its id and name did, a value once all of it did). False where the
// reading stopped.
bool ReadNode(Reader& r, Node& n, NameIndex& names, bool cut = false) {
  std::uint32_t count = 0;
  // A count of items that each take at least `minBytes`: a count the rest cannot hold is damage.
  const auto counted = [&](std::size_t minBytes) { return cut ? r.U32(count) : r.Count(count, minBytes); };
  if (!counted(5)) return false;
  if (!cut) n.Values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    StoredValue v;
    if (!ReadValue(r, v) || n.FindValue(v.Folded)) return false;
    n.Values.push_back(std::move(v));
  }
  if (!counted(17)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto child = std::make_unique<Node>();
    if (!ReadKeyHead(r, *child) || child->Name.empty() || n.Depth >= kMaxDepth) return false;
    child->Depth = static_cast<std::uint16_t>(n.Depth + 1);
    std::string folded = Fold(child->Name);
    Node* added = names.Add(n, std::move(folded), child);
    if (!added || !ReadNode(r, *added, names, cut)) return false;
  }
  return true;
}

std::uint32_t LoadU32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

// One operation of a record, as read.
struct Operation {
  std::uint8_t Code = 0;
  std::uint64_t Key = 0;    // the key it names (the parent, for a subkey made or deleted)
  std::uint64_t Other = 0;  // the id of the subkey made or deleted
  std::string Name;         // of the subkey, or of the value deleted
  StoredValue Value;        // the value set
  std::uint8_t Flags = 0;   // the access set
};

// Reads one operation; false when the bytes are not one a writer makes.
bool ReadOperation(Reader& r, Operation& op) {
  if (!r.U8(op.Code) || !r.U64(op.Key)) return false;
  switch (op.Code) {
    case kCreateKey:
      return r.U64(op.Other) && r.Text(op.Name) && !op.Name.empty() && op.Other != 0 && op.Other != UINT64_MAX;
    case kDeleteKey:
      return r.U64(op.Other) && r.Text(op.Name);
    case kSetValue:
      return ReadValue(r, op.Value);
    case kDeleteValue:
      return r.Text(op.Name);
    case kSetAccess:
      return r.U8(op.Flags) && op.Flags <= 15;
    default:
      return false;
  }
}

// Applies one operation to the tree. False, with nothing changed, when it does not fit the
// tree: it names a key or value the tree does not hold, makes a name or id taken, or a key
// deeper than a snapshot holds. `live`, the bytes the tree takes in a snapshot, follows the
// change. While a file is read, `names` finds the subkeys.
bool ApplyOne(Operation& op, Tree& tree, KeyIndex& index, std::uint64_t& live, RemovedKeys* removed,
              NameIndex* names) {
  auto found = index.find(op.Key);
  if (found == index.end()) return false;
  Node& key = *found->second;
  switch (op.Code) {
    case kCreateKey: {
      if (index.contains(op.Other) || key.Depth >= kMaxDepth) return false;
      auto child = std::make_unique<Node>();
      Node& added = *child;
      added.Id = op.Other;
      added.Depth = static_cast<std::uint16_t>(key.Depth + 1);
      std::string folded = Fold(op.Name);
      added.Name = std::move(op.Name);
      if (names ? !names->Add(key, std::move(folded), child) : !key.Children.emplace(std::move(folded), std::move(child)).second) {
        return false;
      }
      index.emplace(op.Other, &added);
      live += KeySize(added);
      tree.NextId = std::max(tree.NextId, op.Other + 1);
      return true;
    }
    case kDeleteKey: {
      const std::string folded = Fold(op.Name);
      const Node* child = names ? names->Find(key, folded) : key.Child(folded);
      if (!child || child->Id != op.Other) return false;
      std::vector<std::uint64_t> ids;
      bool denied = false;
      const std::uint64_t size = Gather(*child, ids, false, denied);
      if (names) {
        Discard(tree, names->Remove(key, folded), ids, size, index, live, removed);
      } else {
        TakeOut(tree, key, key.Children.find(folded), ids, size, index, live, removed);
      }
      return true;
    }
    case kSetValue: {
      StoredValue& v = op.Value;
      for (auto& old : key.Values) {
        if (old.Folded == v.Folded) {
          live += ValueSize(v);
          live -= ValueSize(old);
          old.Data = std::move(v.Data);  // keeps the spelling of the first write
          return true;
        }
      }
      live += ValueSize(v);
      key.Values.push_back(std::move(v));
      return true;
    }
    case kDeleteValue: {
      const auto folded = Fold(op.Name);
      auto it = std::find_if(key.Values.begin(), key.Values.end(), [&](const auto& v) { return v.Folded == folded; });
      if (it == key.Values.end()) return false;
      live -= ValueSize(*it);
      key.Values.erase(it);
      return true;
    }
    case kSetAccess:
      key.Access = AccessOf(op.Flags);
      return true;
    default:
      return false;
  }
}

// Applies the operations of one record. False when one cannot be read or does not fit: the
// log is damaged (a writer never records such an operation), and the tree may hold the
// operations before it.
bool ApplyOperations(std::string_view ops, Tree& tree, KeyIndex& index, std::uint64_t& live,
                     RemovedKeys* removed = nullptr, NameIndex* names = nullptr) {
  Reader r(ops);
  while (!r.empty()) {
    Operation op;
    if (!ReadOperation(r, op) || !ApplyOne(op, tree, index, live, removed, names)) return false;
  }
  return true;
}

// The same behind a damaged snapshot, whose lost keys a record may name: an operation that
// does not fit (its key was lost, or the value it deletes) is skipped and counted in `skipped`,
// the others apply. False, with nothing applied, when an operation cannot be read: the record
// is read whole before any of it applies.
bool ApplyOperationsOverLoss(std::string_view ops, Tree& tree, KeyIndex& index, std::uint64_t& live,
                             NameIndex* names, std::size_t& skipped) {
  std::vector<Operation> read;
  for (Reader r(ops); !r.empty();) {
    if (!ReadOperation(r, read.emplace_back())) return false;
  }
  for (Operation& op : read) {
    if (!ApplyOne(op, tree, index, live, nullptr, names)) ++skipped;
  }
  return true;
}

bool AllZero(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

enum class Tail { Clean, Torn, Damaged };

// Applies the records in `bytes` (which start at a record boundary), none that ends past
// `stop`. `valid` is the length of the records applied. What follows them is a torn record
// when it can be what a crash in the middle of one append leaves: part of one record, or the
// file grown without its bytes. A record's length has a checksum of its own, so a damaged
// length is never taken for a cut. Anything else is damage. With `skipped`, the records follow
// a damaged snapshot (see ApplyOperationsOverLoss).
Tail ApplyRecords(std::string_view bytes, Tree& tree, KeyIndex& index, std::uint64_t& live, std::size_t& valid,
                  NameIndex* names = nullptr, std::size_t* skipped = nullptr,
                  std::size_t stop = std::string_view::npos) {
  valid = 0;
  while (valid < bytes.size()) {
    const std::string_view rest = bytes.substr(valid);
    if (rest.size() < 8) return Tail::Torn;
    const std::uint32_t length = LoadU32(rest);
    if (LoadU32(rest.substr(4)) != Crc32(0, rest.substr(0, 4)) || length == 0) {
      return AllZero(rest) ? Tail::Torn : Tail::Damaged;
    }
    if (rest.size() < 12 || rest.size() - 12 < length) return Tail::Torn;
    if (stop < valid + 12 + std::size_t{length}) return Tail::Clean;
    const std::string_view ops = rest.substr(8, length);
    if (LoadU32(rest.substr(8 + length)) != Crc32(Crc32(0, rest.substr(0, 4)), ops)) {
      return rest.size() == 12 + std::size_t{length} || AllZero(rest.substr(12 + length)) ? Tail::Torn
                                                                                            : Tail::Damaged;
    }
    const bool applied = skipped ? ApplyOperationsOverLoss(ops, tree, index, live, names, *skipped)
                                 : ApplyOperations(ops, tree, index, live, nullptr, names);
    if (!applied) return Tail::Damaged;
    valid += 12 + length;
  }
  return Tail::Clean;
}

// Reads the snapshot of a first-version file; `used` is its length.
bool ParseSnapshotV1(std::string_view bytes, Tree& out, KeyIndex& index, std::size_t& used, NameIndex& names) {
  if (bytes.size() < kHeaderSizeV1 + 4 || bytes.substr(0, kMagicV1.size()) != kMagicV1) return false;
  Reader header(bytes.substr(kMagicV1.size(), 16));
  std::uint64_t nextId = 0, length = 0;
  if (!header.U64(nextId) || !header.U64(length)) return false;
  if (length > bytes.size() - kHeaderSizeV1 - 4) return false;
  const std::string_view body = bytes.substr(kHeaderSizeV1, length);
  if (LoadU32(bytes.substr(kHeaderSizeV1 + length)) != Crc32(0, body)) return false;
  Reader r(body);
  if (!ReadKeyHead(r, out.Root) || !ReadNode(r, out.Root, names) || !r.empty() || out.Root.Id != 1 || nextId < 2) {
    return false;
  }
  out.NextId = nextId;
  if (!IndexKeys(out, index)) return false;
  used = kHeaderSizeV1 + length + 4;
  return true;
}

std::uint64_t LargestId(const Node& n) {
  std::uint64_t id = n.Id;
  for (const auto& [folded, child] : n.Children) id = std::max(id, LargestId(*child));
  return id;
}

// The keys and values of a first-version snapshot cut short (the file ends inside its body).
// False when the snapshot is not cut but damaged otherwise: then nothing in it can be told sound.
bool SalvageSnapshotV1(std::string_view bytes, Tree& out, KeyIndex& index) {
  if (bytes.size() < kHeaderSizeV1 || bytes.substr(0, kMagicV1.size()) != kMagicV1) return false;
  Reader header(bytes.substr(kMagicV1.size(), 16));
  std::uint64_t nextId = 0, length = 0;
  if (!header.U64(nextId) || !header.U64(length)) return false;
  if (length <= bytes.size() - kHeaderSizeV1 && bytes.size() - kHeaderSizeV1 - length >= 4) return false;
  Reader r(bytes.substr(kHeaderSizeV1));
  if (!ReadKeyHead(r, out.Root) || out.Root.Id != 1) return false;
  {
    NameIndex names;
    (void)ReadNode(r, out.Root, names, true);
  }
  out.NextId = std::max({nextId, LargestId(out.Root) + 1, std::uint64_t{2}});
  return IndexKeys(out, index);
}

// The payload of the entry at the start of `rest` when all of it is there and its checksums match.
std::optional<std::string_view> IntactEntry(std::string_view rest) {
  if (rest.size() < 12) return std::nullopt;
  const std::uint32_t length = LoadU32(rest);
  const std::uint32_t lengthCrc = Crc32(0, rest.substr(0, 4));
  if (length == 0 || LoadU32(rest.substr(4)) != lengthCrc || rest.size() - 12 < length) return std::nullopt;
  const std::string_view payload = rest.substr(8, length);
  if (LoadU32(rest.substr(8 + length)) != Crc32(lengthCrc, payload)) return std::nullopt;
  return payload;
}

// CRC-32 as polynomials over two elements, a bit per coefficient with x^0 in the top bit (the
// order the checksum keeps them in): the product of a and b modulo the checksum's polynomial.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0xedb88320u : b >> 1;
  }
  return product;
}

// x^(8n) modulo the polynomial: the product of four factors, one per byte of n, from tables.
std::uint32_t PowerOfX8(std::uint32_t n) noexcept {
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    std::uint32_t step = 1u << 23;  // x^8
    for (auto& table : t) {
      table[0] = 1u << 31;  // x^0
      for (std::size_t i = 1; i < 256; ++i) table[i] = MultiplyModP(table[i - 1], step);
      step = MultiplyModP(table[255], step);
    }
    return t;
  }();
  return MultiplyModP(MultiplyModP(tables[0][n & 255], tables[1][(n >> 8) & 255]),
                      MultiplyModP(tables[2][(n >> 16) & 255], tables[3][n >> 24]));
}

// The intact entries anywhere in a damaged file, in time linear in its size. Damage (or a
// crafted file) may leave a length that checks at nearly every byte, each claiming a long
// payload: the checksum of a long one is taken from running checksums kept every kStep bytes,
// because the checksum of bytes B after bytes A is that of A times x^(8|B|) plus that of B,
// rather than over its payload again.
class EntryFinder {
public:
  explicit EntryFinder(std::string_view bytes) : bytes_(bytes) {
    running_.reserve(bytes.size() / kStep + 1);
    running_.push_back(0);
    for (std::size_t at = 0; at + kStep <= bytes.size(); at += kStep) {
      running_.push_back(Crc32(running_.back(), bytes.substr(at, kStep)));
    }
  }

  // The payload of the intact entry at `at`, if one starts there.
  [[nodiscard]] std::optional<std::string_view> At(std::size_t at) const {
    const std::string_view rest = bytes_.substr(at);
    if (rest.size() < 12) return std::nullopt;
    const std::uint32_t length = LoadU32(rest);
    if (length <= kDirect) return IntactEntry(rest);
    const std::uint32_t lengthCrc = Crc32(0, rest.substr(0, 4));
    if (LoadU32(rest.substr(4)) != lengthCrc || rest.size() - 12 < length) return std::nullopt;
    // The checksum of the length's bytes and the payload after them.
    const std::size_t from = at + 8, to = from + length;
    const std::uint32_t crc = Before(to) ^ MultiplyModP(Before(from) ^ lengthCrc, PowerOfX8(length));
    if (LoadU32(rest.substr(8 + length)) != crc) return std::nullopt;
    return rest.substr(8, length);
  }

private:
  static constexpr std::size_t kStep = 64;
  static constexpr std::uint32_t kDirect = 256;  // payloads up to this long are checked as they are

  // The checksum of the bytes before `end`.
  [[nodiscard]] std::uint32_t Before(std::size_t end) const noexcept {
    const std::size_t k = end / kStep;
    return Crc32(running_[k], bytes_.substr(k * kStep, end - k * kStep));
  }

  std::string_view bytes_;
  std::vector<std::uint32_t> running_;  // of the bytes before k * kStep
};

struct FoundEntry {
  std::size_t At;
  std::string_view Payload;
};

// Every intact entry from `from` on, each next one looked for after the one found.
std::vector<FoundEntry> IntactEntries(std::string_view bytes, std::size_t from) {
  const EntryFinder finder(bytes);
  std::vector<FoundEntry> out;
  for (std::size_t at = from; at + 12 <= bytes.size();) {
    if (const auto payload = finder.At(at)) {
      out.push_back({at, *payload});
      at += 12 + payload->size();
    } else {
      ++at;
    }
  }
  return out;
}

bool IsPiece(std::string_view payload) {
  const auto tag = static_cast<std::uint8_t>(payload[0]);
  return tag == kPiece || tag == kLastPiece;
}

bool IsLastPiece(std::string_view payload) { return static_cast<std::uint8_t>(payload[0]) == kLastPiece; }

// Places the keys of snapshot pieces in the tree, one piece after another.
class PieceReader {
public:
  PieceReader(Tree& tree, KeyIndex& index, NameIndex& names) : tree_(tree), index_(index), names_(names) {}

  // False when the piece does not fit the tree, which a writer never makes: keys of it up to
  // the one that does not fit may have been placed.
  bool Place(std::string_view payload) {
    Reader r(payload.substr(1));
    path_.assign(1, &tree_.Root);
    std::uint32_t count = 0;
    if (!r.Count(count, 13) || count >= kMaxDepth) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint64_t id = 0;
      std::uint8_t flags = 0;
      std::string name;
      if (!r.U64(id) || !r.U8(flags) || !r.Text(name)) return false;
      Node& parent = *path_.back();
      std::string folded = Fold(name);
      Node* key = names_.Find(parent, folded);
      if (key && key->Id != id) return false;
      if (!key) {
        // The piece that held this key was lost, or comes later: it stands bare, as the way to
        // the keys below, until its own entry fills it.
        key = Attach(parent, id, flags, std::move(name), std::move(folded), nullptr);
        if (!key) return false;
        bare_.insert(id);
        irregular_ = true;
      }
      path_.push_back(key);
    }
    while (!r.empty()) {
      std::uint64_t id = 0, parentId = 0;
      std::uint8_t flags = 0;
      auto key = std::make_unique<Node>();
      if (!r.U64(id) || !r.U64(parentId) || !r.U8(flags) || !r.Text(key->Name) || !r.Count(count, 5)) return false;
      key->Values.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        StoredValue v;
        if (!ReadValue(r, v) || key->FindValue(v.Folded)) return false;
        key->Values.push_back(std::move(v));
      }
      if (flags > 15) return false;
      if (parentId == 0) {
        if (id != 1 || path_.size() != 1) return false;
        if (rootPlaced_) {
          irregular_ = true;  // the first piece again, copied to another place
          continue;
        }
        rootPlaced_ = true;
        tree_.Root.Name = std::move(key->Name);
        tree_.Root.Access = AccessOf(flags);
        tree_.Root.Values = std::move(key->Values);
        continue;
      }
      // Keys come in tree order: the parent is on the way down to the key before.
      while (path_.size() > 1 && path_.back()->Id != parentId) path_.pop_back();
      if (path_.back()->Id != parentId) return false;
      Node& parent = *path_.back();
      std::string folded = Fold(key->Name);
      Node* placed = names_.Find(parent, folded);
      if (placed) {
        // The key is there: made bare by a piece read before its own (a copy of that piece
        // written to an earlier place), or placed whole by a copy of this piece.
        if (placed->Id != id) return false;
        irregular_ = true;
        if (bare_.erase(id) != 0) {
          placed->Access = AccessOf(flags);
          placed->Values = std::move(key->Values);
        }
      } else {
        std::string name = std::move(key->Name);
        placed = Attach(parent, id, flags, std::move(name), std::move(folded), std::move(key));
        if (!placed) return false;
      }
      path_.push_back(placed);
    }
    return true;
  }

  [[nodiscard]] std::uint64_t largestId() const noexcept { return largest_; }
  // A key stood bare or was found twice: the pieces are not as a writer left them, though
  // each fitted.
  [[nodiscard]] bool irregular() const noexcept { return irregular_; }

private:
  Node* Attach(Node& parent, std::uint64_t id, std::uint8_t flags, std::string name, std::string folded,
               std::unique_ptr<Node> key) {
    if (name.empty() || id < 2 || id == UINT64_MAX || flags > 15 || parent.Depth >= kMaxDepth) return nullptr;
    if (index_.contains(id)) return nullptr;
    if (!key) key = std::make_unique<Node>();
    key->Name = std::move(name);
    key->Id = id;
    key->Access = AccessOf(flags);
    key->Depth = static_cast<std::uint16_t>(parent.Depth + 1);
    Node* placed = names_.Add(parent, std::move(folded), key);
    if (!placed) return nullptr;
    index_.emplace(id, placed);
    largest_ = std::max(largest_, id);
    return placed;
  }

  Tree& tree_;
  KeyIndex& index_;
  NameIndex& names_;
  std::vector<Node*> path_;
  std::unordered_set<std::uint64_t> bare_;  // keys made only as the way to others
  std::uint64_t largest_ = 1;
  bool rootPlaced_ = false;
  bool irregular_ = false;
};

struct Parsed {
  Tail tail = Tail::Clean;
  std::size_t valid = 0;   // the bytes read into the tree: snapshot and intact records
  std::uint64_t live = 0;  // the bytes a snapshot of the tree would take
  bool firstVersion = false;
  bool snapshotHit = false;   // damage inside the snapshot, whose sound pieces were kept
  bool snapshotEnded = true;  // the snapshot's last piece was found, or records behind it
  std::size_t skipped = 0;    // operations of the log that named what the damage took
};

Parsed ParseHiveV1(std::string_view bytes, Tree& tree, KeyIndex& index, std::size_t stop) {
  Parsed p;
  p.firstVersion = true;
  std::size_t used = 0;
  NameIndex names;
  if (!ParseSnapshotV1(bytes, tree, index, used, names)) {
    p.tail = Tail::Damaged;
    return p;
  }
  std::size_t records = 0;
  p.live = used;
  p.tail = ApplyRecords(bytes.substr(used), tree, index, p.live, records, &names, nullptr,
                        stop == std::string_view::npos ? stop : stop - std::min(stop, used));
  p.valid = used + records;
  return p;
}

// Reads a hive file: its snapshot, then its records, none that ends past `stop`. The index
// points into `tree`.
Parsed ParseHive(std::string_view bytes, Tree& tree, KeyIndex& index, std::size_t stop = std::string_view::npos) {
  if (bytes.substr(0, kMagicV1.size()) == kMagicV1) return ParseHiveV1(bytes, tree, index, stop);
  const auto from = [stop](std::size_t at) { return stop == std::string_view::npos ? stop : stop - std::min(stop, at); };
  Parsed p;
  std::uint64_t nextId = 2;
  const bool header = bytes.size() >= kHeaderSize && bytes.substr(0, kMagic.size()) == kMagic &&
                      LoadU32(bytes.substr(16)) == Crc32(0, bytes.substr(8, 8));
  if (header) {
    // The file as a writer leaves it: the pieces in order up to the one marked last, then the
    // records.
    Reader id(bytes.substr(8, 8));
    (void)id.U64(nextId);
    index = {{1, &tree.Root}};
    NameIndex names;
    PieceReader pieces(tree, index, names);
    std::size_t at = kHeaderSize;
    bool last = false;
    while (!last && at < bytes.size()) {
      const auto payload = IntactEntry(bytes.substr(at));
      if (!payload || !IsPiece(*payload) || !pieces.Place(*payload) || pieces.irregular()) break;
      last = IsLastPiece(*payload);
      at += 12 + payload->size();
    }
    if (last) {
      tree.NextId = std::max({nextId, pieces.largestId() + 1, std::uint64_t{2}});
      p.live = at;
      std::size_t records = 0;
      p.tail = ApplyRecords(bytes.substr(at), tree, index, p.live, records, &names, nullptr, from(at));
      p.valid = at + records;
      return p;
    }
    names.Clear();
    tree = Tree{};
  }

  // Damage in the snapshot: every intact entry of the file is found, and the pieces among
  // them placed. Which are the snapshot's: those before the first record of the log. Damage
  // may leave a piece among the records or a record among the pieces (a copy written to the
  // wrong place), and take the last piece's mark: the log is taken to start where the fewest
  // entries stand on the wrong side, after a piece marked last when that ties, else as late
  // as it ties (a record out of place then costs its own change; a piece read as a record
  // would end the log).
  p.snapshotHit = true;
  index = {{1, &tree.Root}};
  NameIndex names;
  PieceReader pieces(tree, index, names);
  const std::vector<FoundEntry> entries = IntactEntries(bytes, std::min(bytes.size(), kHeaderSize));
  std::size_t piecesAfter = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const FoundEntry& e) { return IsPiece(e.Payload); }));
  std::size_t recordsBefore = 0, start = 0, fewest = piecesAfter;
  bool startAfterLast = false;
  for (std::size_t g = 1; g <= entries.size(); ++g) {
    const std::string_view payload = entries[g - 1].Payload;
    if (IsPiece(payload)) {
      --piecesAfter;
    } else {
      ++recordsBefore;
    }
    const std::size_t wrong = recordsBefore + piecesAfter;
    const bool afterLast = IsLastPiece(payload);
    if (wrong < fewest || (wrong == fewest && (afterLast || !startAfterLast))) {
      start = g;
      fewest = wrong;
      startAfterLast = afterLast;
    }
  }
  bool last = false;
  for (std::size_t i = 0; i < start; ++i) {
    const std::string_view payload = entries[i].Payload;
    if (IsPiece(payload) && pieces.Place(payload)) last |= IsLastPiece(payload);
  }
  tree.NextId = std::max({nextId, pieces.largestId() + 1, std::uint64_t{2}});
  p.tail = Tail::Damaged;
  p.live = start > 0 ? entries[start - 1].At + 12 + entries[start - 1].Payload.size() : kHeaderSize;
  if (start == entries.size()) {
    p.snapshotEnded = last;  // no record follows
    p.valid = bytes.size();
    return p;
  }
  const std::size_t log = entries[start].At;
  std::size_t records = 0;
  (void)ApplyRecords(bytes.substr(log), tree, index, p.live, records, &names, &p.skipped, from(log));
  p.valid = log + records;
  return p;
}

// What mending a damaged hive file keeps, read into `kept` (`valid`: the bytes its reading
// got through); returns what was lost, for the report.
std::string KeepSound(std::string_view bytes, std::size_t valid, Tree& kept, KeyIndex& index) {
  std::string what;
  const std::string dropped = "the records after byte " + std::to_string(valid) + " were dropped";
  if (bytes.substr(0, kMagicV1.size()) != kMagicV1) {
    // Read again up to where the reading stopped: the tree then holds no part of a record.
    const Parsed p = ParseHive(bytes, kept, index, valid);
    if (!p.snapshotEnded) {
      what = "its snapshot is cut short or damaged at its end; the whole keys before that were kept";
    } else if (p.snapshotHit) {
      what = "parts of its snapshot are damaged; the keys in them were dropped and every sound key was kept";
      if (p.skipped > 0) what += ", with " + std::to_string(p.skipped) + " logged changes to them";
      if (valid < bytes.size()) what += ", and " + dropped;
    } else {
      what = dropped;
    }
  } else if (valid > 0) {
    (void)ParseHive(bytes.substr(0, valid), kept, index);
    what = dropped;
  } else if (SalvageSnapshotV1(bytes, kept, index)) {
    what = "its snapshot is cut short; the keys and values before the cut were kept";
  } else {
    kept = Tree{};
    index.clear();
    what = "its snapshot is damaged; the hive starts empty";
  }
  return what;
}

// Little-endian stores at `p`, which has room for them.
inline void Store32(char* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}
inline void Store64(char* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
}

// Frames the entry at `entry` whose payload, `length` bytes, follows its first eight: the length
// and that length's checksum go in those eight; returns the payload's checksum, which goes after it.
std::uint32_t Seal(char* entry, std::uint32_t length) noexcept {
  Store32(entry, length);
  const std::uint32_t lengthCrc = Crc32(0, std::string_view(entry, 4));
  Store32(entry + 4, lengthCrc);
  return Crc32(lengthCrc, std::string_view(entry + 8, length));
}

// Frames the entry whose payload runs from `at + 8` to the end of `out`.
void SealEntry(std::string& out, std::size_t at) {
  const std::uint32_t crc = Seal(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 8));
  out.append(4, '\0');
  Store32(out.data() + out.size() - 4, crc);
}

// Writes a snapshot in pieces, the keys in tree order. Fields are stored straight into the
// buffer, which is made large enough for a key before the key is written: a snapshot is
// tens of thousands of keys of a few small fields each.
class SnapshotWriter {
public:
  SnapshotWriter(std::uint64_t nextId, std::size_t expected) {
    // Room for the keys and each piece's framing and path, so that the bytes are not copied
    // as they grow.
    Room(expected + expected / 32 + 256);
    Bytes(kMagic);
    const char* id = p_;
    U64(nextId);
    U32(Crc32(0, std::string_view(id, 8)));
  }

  void Write(const Node& key, std::uint64_t parentId) {
    if (open_ && static_cast<std::size_t>(p_ - (out_.data() + keysAt_)) >= kPieceBytes) End(kPiece);
    if (!open_) Begin();
    Room(OwnSize(key));
    U64(key.Id);
    U64(parentId);
    U8(AccessFlags(key.Access));
    Text(key.Name);
    U32(static_cast<std::uint32_t>(key.Values.size()));
    for (const auto& v : key.Values) WriteValue(*this, v.Name, v.Data);
    if (key.Children.empty()) return;
    if (parentId != 0) path_.push_back(&key);
    for (std::size_t i = 0; i < key.Children.size(); ++i) {
      key.Children.FetchAhead(i);
      Write(*key.Children[i].second, key.Id);
    }
    if (parentId != 0) path_.pop_back();
  }

  std::string Finish() && {
    End(kLastPiece);
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    return std::move(out_);
  }

  // The fields of a key (WriteValue's too), in room made for them first.
  void U8(std::uint8_t v) noexcept { *p_++ = static_cast<char>(v); }
  void U32(std::uint32_t v) noexcept {
    Store32(p_, v);
    p_ += 4;
  }
  void U64(std::uint64_t v) noexcept {
    Store64(p_, v);
    p_ += 8;
  }
  void Bytes(std::string_view s) noexcept {
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());  // an empty text may have no bytes to point at
    p_ += s.size();
  }
  void Text(std::string_view s) noexcept {
    U32(static_cast<std::uint32_t>(s.size()));
    Bytes(s);
  }

private:
  // At least `n` bytes free at p_.
  void Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    const std::size_t at = out_.empty() ? 0 : static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, at + n));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  void Begin() {
    std::size_t path = 8 + 1 + 4;
    for (const Node* k : path_) path += 8 + 1 + 4 + k->Name.size();
    Room(path);
    entryAt_ = static_cast<std::size_t>(p_ - out_.data());
    p_ += 8;  // length and its checksum, filled in by End
    U8(kPiece);
    U32(static_cast<std::uint32_t>(path_.size()));
    for (const Node* k : path_) {
      U64(k->Id);
      U8(AccessFlags(k->Access));
      Text(k->Name);
    }
    keysAt_ = static_cast<std::size_t>(p_ - out_.data());
    open_ = true;
  }
  void End(std::uint8_t tag) {
    Room(4);
    char* entry = out_.data() + entryAt_;
    entry[8] = static_cast<char>(tag);
    U32(Seal(entry, static_cast<std::uint32_t>(p_ - entry - 8)));
    open_ = false;
  }

  std::string out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  std::vector<const Node*> path_;  // the keys from below the root down to the parent of the next
  std::size_t entryAt_ = 0;
  std::size_t keysAt_ = 0;
  bool open_ = false;
};

}  // namespace

std::string SerializeTree(const Tree& tree, std::size_t expected) {
  SnapshotWriter w(tree.NextId, expected);
  w.Write(tree.Root, 0);
  return std::move(w).Finish();
}

bool ParseTree(std::string_view bytes, Tree& out) {
  Tree tree;
  KeyIndex index;
  const Parsed parsed = ParseHive(bytes, tree, index);
  if (parsed.tail == Tail::Damaged) {
    tree = Tree{};
    (void)KeepSound(bytes, parsed.valid, tree, index);
  }
  out = std::move(tree);
  return parsed.tail != Tail::Damaged;
}

std::string EncodeRecord(std::string_view operations) {
  std::string out;
  out.reserve(12 + operations.size());
  out.append(8, '\0');
  out.append(operations);
  SealEntry(out, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Freeing removed keys

namespace {

// Subtrees of at least this many keys are freed on the releasing thread: freeing tens of
// thousands of scattered keys takes about as long as the write that removed them, and the
// caller need not wait for it. Smaller ones cost less than handing them over.
constexpr std::size_t kReleaseAsideKeys = 2048;
// At most this many keys wait to be freed; past that a caller frees its own, so that a
// releasing thread that falls behind never holds more than a bounded amount of memory.
constexpr std::size_t kMaxPendingKeys = std::size_t{1} << 20;

// Counts the forks of which this process is the child (see HiveStore's constructor). A forked
// child shares its parent's open lock file, and with it the parent's lock: the child opens its
// own before it writes.
std::atomic<std::uint64_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// One thread, started at the first large removal, frees what it is handed in order. A fork
// waits until nothing is pending or being freed, so that a child starts with nothing in
// flight: up to kMaxPendingKeys keys waiting and as many being freed, which every fork() in
// the process waits for. A forked child frees its own: it has no releasing thread, and
// starting threads in the child of a process with threads is best left alone.
class Releaser {
public:
  static Releaser& Get() {
    // Never destroyed: the thread may still be freeing while the process exits.
    static Releaser* const r = [] {
      auto* made = new Releaser;
      ::pthread_atfork([] { Get().BeforeFork(); }, [] { Get().AfterFork(); }, [] { Get().AfterFork(); });
      return made;
    }();
    return *r;
  }

  // Takes `trees` unless freeing them here is the better choice (then they stay with the caller).
  void Take(RemovedKeys& removed) noexcept {
    if (g_forks.load(std::memory_order_relaxed) != 0) return;
    std::unique_lock lock(mutex_);
    if (pendingKeys_ + removed.Keys > kMaxPendingKeys) return;
    try {
      if (!started_) {
        std::thread(&Releaser::Run, this).detach();
        started_ = true;
      }
      pending_.reserve(pending_.size() + removed.Trees.size());
    } catch (...) {
      return;  // no thread or no room: the caller frees them
    }
    for (auto& tree : removed.Trees) pending_.push_back(std::move(tree));
    removed.Trees.clear();
    pendingKeys_ += removed.Keys;
    removed.Keys = 0;
    wake_.notify_one();
  }

  void Drain() noexcept {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
  }

private:
  void Run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty(); });
      // Held here while they are freed, so that they stay reachable from the releaser.
      freeing_.swap(pending_);
      pendingKeys_ = 0;
      busy_ = true;
      lock.unlock();
      freeing_.clear();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  // Returns holding the lock, which AfterFork releases in the parent and in the child.
  void BeforeFork() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
    lock.release();
  }
  void AfterFork() { mutex_.unlock(); }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<Node>> pending_;
  std::vector<std::unique_ptr<Node>> freeing_;
  std::size_t pendingKeys_ = 0;
  bool started_ = false;
  bool busy_ = false;
};

}  // namespace

RemovedKeys::~RemovedKeys() {
  if (Keys >= kReleaseAsideKeys) Releaser::Get().Take(*this);
}

void DrainReleasedKeys() noexcept {
  Releaser::Get().Drain();
}

// ---------------------------------------------------------------------------------------------
// A change

void Change::Commit(std::string&& op) {
  if (failed_) return;
  if (!ApplyOperations(op, tree_, index_, live_, &removed_)) {
    failed_ = true;
    return;
  }
  operations_.append(op);
}

const Node* Change::CreateChild(const Node& parent, std::string_view name) {
  const std::uint64_t id = tree_.NextId;
  Writer w;
  w.U8(kCreateKey);
  w.U64(parent.Id);
  w.U64(id);
  w.Text(name);
  Commit(std::move(w.out()));
  auto it = index_.find(id);
  return failed_ || it == index_.end() ? nullptr : it->second;
}

RegistryStatus Change::DeleteChild(const Node& parent, std::string_view folded, bool honourDenyDelete) {
  if (failed_) return RegistryStatus::StoreError;
  const auto key = index_.find(parent.Id);
  if (key == index_.end() || key->second != &parent) {
    failed_ = true;
    return RegistryStatus::StoreError;
  }
  Node& owner = *key->second;
  const auto it = owner.Children.find(folded);
  if (it == owner.Children.end()) return RegistryStatus::NotFound;
  // One walk both checks the subtree and finds what leaves the index: a large one costs a
  // miss of the cache at nearly every key, so it is walked once.
  std::vector<std::uint64_t> ids;
  bool denied = false;
  const std::uint64_t size = Gather(*it->second, ids, honourDenyDelete, denied);
  if (denied) return RegistryStatus::AccessDenied;
  Writer w;
  w.U8(kDeleteKey);
  w.U64(parent.Id);
  w.U64(it->second->Id);
  w.Text(it->second->Name);
  std::string op = std::move(w.out());
  operations_.reserve(operations_.size() + op.size());  // nothing may fail once the tree has changed
  TakeOut(tree_, owner, it, ids, size, index_, live_, &removed_);
  operations_.append(op);
  return RegistryStatus::Ok;
}

void Change::SetValue(const Node& key, std::string_view name, const RegistryValue& value) {
  Writer w;
  w.U8(kSetValue);
  w.U64(key.Id);
  WriteValue(w, name, value);
  Commit(std::move(w.out()));
}

bool Change::DeleteValue(const Node& key, std::string_view name) {
  if (!key.FindValue(Fold(name))) return false;
  Writer w;
  w.U8(kDeleteValue);
  w.U64(key.Id);
  w.Text(name);
  Commit(std::move(w.out()));
  return true;
}

void Change::SetAccess(const Node& key, const KeyAccessList& access) {
  Writer w;
  w.U8(kSetAccess);
  w.U64(key.Id);
  w.U8(AccessFlags(access));
  Commit(std::move(w.out()));
}

// ---------------------------------------------------------------------------------------------
// The store

// At the start of the lock file, mapped shared by every process that uses the hive. Written
// only under the hive lock; `Sequence` is odd while a writer changes the rest.
struct HiveStore::Shared {
  std::uint64_t Sequence;
  std::uint64_t Device;
  std::uint64_t Inode;
  std::uint64_t Length;
};

namespace {

constexpr std::size_t kSharedSize = 4096;
constexpr std::uint64_t kNoGeneration = UINT64_MAX;  // a sequence never reaches it

std::string_view FileName(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return "HKLM.hive";
    case Hive::CurrentUser:
      return "HKCU.hive";
    case Hive::ClassesRoot:
      return "HKCR.hive";
  }
  return "unknown.hive";
}

using linux_io::FsyncFolder;
using linux_io::PreadAll;
using linux_io::PwriteAll;
using linux_io::WriteAll;

std::atomic_ref<std::uint64_t> Field(std::uint64_t& f) { return std::atomic_ref<std::uint64_t>(f); }


struct Published {
  std::uint64_t Sequence = 0, Device = 0, Inode = 0, Length = 0;
};

std::mutex& StoresMutex() {
  static std::mutex m;
  return m;
}
struct StoreCache {
  std::uint64_t Generation = 0;  // of the machine root; 0 before the first look-up
  std::array<std::shared_ptr<HiveStore>, 3> Stores;
};
StoreCache& Cache() {
  static StoreCache c;
  return c;
}
// Moves on at each ForgetAll, so that every thread's copy of the cache is taken again.
std::atomic<std::uint64_t> g_forgotten{0};

// A thread's copy of the cache, read without a lock. The stores it held before the last
// look-up are kept one round longer: a reference handed out just before that look-up (by a
// caller that looked up again meanwhile) still points at a live store.
struct ThreadStores {
  std::uint64_t Generation = 0;
  std::uint64_t Forgotten = UINT64_MAX;
  std::array<std::shared_ptr<HiveStore>, 3> Stores;
  std::array<std::shared_ptr<HiveStore>, 3> Previous;
};
thread_local ThreadStores t_stores;

std::size_t Slot(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return 0;
    case Hive::CurrentUser:
      return 1;
    case Hive::ClassesRoot:
      return 2;
  }
  return 0;
}

}  // namespace

const std::shared_ptr<HiveStore>& HiveStore::For(Hive hive) {
  auto& mine = t_stores;
  if (mine.Generation == MachineRootGeneration() && mine.Forgotten == g_forgotten.load(std::memory_order_acquire)) {
    return mine.Stores[Slot(hive)];
  }
  return ForAgain(hive);
}

// The look-up of For once the thread's copy is out of date, kept out of its way.
const std::shared_ptr<HiveStore>& HiveStore::ForAgain(Hive hive) {
  auto& mine = t_stores;
  const std::uint64_t generation = MachineRootGeneration();
  std::lock_guard lock(StoresMutex());
  auto& cache = Cache();
  if (cache.Generation != generation) {
    // Stores of an earlier root are let go: each holds two open files and a mapping.
    const auto dir = MachineRoot() / "registry";
    for (Hive h : {Hive::LocalMachine, Hive::CurrentUser, Hive::ClassesRoot}) {
      cache.Stores[Slot(h)] = std::make_shared<HiveStore>(dir / FileName(h));
    }
    cache.Generation = generation;
  }
  mine.Previous = std::move(mine.Stores);
  mine.Stores = cache.Stores;
  mine.Generation = generation;
  // Read under the lock, so that a ForgetAll after it is seen by the next look-up.
  mine.Forgotten = g_forgotten.load(std::memory_order_relaxed);
  return mine.Stores[Slot(hive)];
}

void HiveStore::ForgetAll() {
  {
    std::lock_guard lock(StoresMutex());
    Cache() = StoreCache{};
    g_forgotten.fetch_add(1, std::memory_order_release);
  }
  // As if just started: nothing an earlier store removed is still being freed.
  DrainReleasedKeys();
}

HiveStore::HiveStore(std::filesystem::path file)
    : file_(std::move(file)), lock_(file_.string() + ".lock"), dir_(file_.parent_path()) {
  static const bool registered = (::pthread_atfork(nullptr, nullptr, CountFork), true);
  (void)registered;
  forks_ = g_forks.load(std::memory_order_relaxed);
  flushFolder_ = FsyncFolder;
}

HiveStore::~HiveStore() {
  DropFile();
  if (shared_) ::munmap(shared_, kSharedSize);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void HiveStore::DropFile() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  device_ = inode_ = length_ = live_ = 0;
}

bool HiveStore::MapShared(bool create) {
  if (forks_ != g_forks.load(std::memory_order_relaxed)) {
    if (shared_) ::munmap(shared_, kSharedSize);
    if (lockFd_ >= 0) ::close(lockFd_);
    shared_ = nullptr;
    lockFd_ = -1;
    forks_ = g_forks.load(std::memory_order_relaxed);
  }
  if (shared_) return true;
  const int fd = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return false;
  auto closeFd = scope_exit([fd] { ::close(fd); });
  // The page gets its disk space before it is mapped: a store into a mapped hole that the
  // disk has no room for is a SIGBUS, not an error. Allocating from several processes at
  // once is harmless: each only adds zeros, and space already held is kept.
  int rc;
  do {
    rc = ::posix_fallocate(fd, 0, kSharedSize);
  } while (rc == EINTR);
  if (rc != 0) return false;
  void* p = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  closeFd.release();
  lockFd_ = fd;
  shared_ = static_cast<Shared*>(p);
  return true;
}

void HiveStore::Publish() noexcept {
  if (!shared_) {
    seen_ = kNoGeneration;
    return;
  }
  auto sequence = Field(shared_->Sequence);
  // Odd: a writer killed half-way through its update left it odd, which is kept as is.
  const std::uint64_t odd = sequence.load(std::memory_order_relaxed) | 1;
  sequence.store(odd, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  Field(shared_->Device).store(device_, std::memory_order_relaxed);
  Field(shared_->Inode).store(inode_, std::memory_order_relaxed);
  Field(shared_->Length).store(length_, std::memory_order_relaxed);
  sequence.store(odd + 1, std::memory_order_release);
  seen_ = odd + 1;
}

RegistryStatus HiveStore::CatchUp(std::uint64_t end, bool writer) {
  if (end <= length_) return RegistryStatus::Ok;
  std::string bytes;
  if (!PreadAll(fd_, length_, static_cast<std::size_t>(end - length_), bytes)) return RegistryStatus::StoreError;
  std::size_t valid = 0;
  const Tail tail = ApplyRecords(bytes, tree_, index_, live_, valid);
  length_ += valid;
  if (tail == Tail::Damaged) {
    // The tree may hold half a record: read the file whole, which mends it.
    loaded_ = false;
    DropFile();
    return LoadWhole(writer);
  }
  // Only a writer, under the lock, cuts a torn record off; the next append goes where it began.
  if (tail == Tail::Torn && writer && ::ftruncate(fd_, static_cast<off_t>(length_)) != 0) {
    loaded_ = false;
    return RegistryStatus::StoreError;
  }
  return RegistryStatus::Ok;
}

RegistryStatus HiveStore::LoadWhole(bool writer) {
  int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return RegistryStatus::StoreError;
    DropFile();
    tree_ = Tree{};
    index_ = {{1, &tree_.Root}};
    loaded_ = true;
    return RegistryStatus::Ok;
  }
  auto closeFd = scope_exit([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return RegistryStatus::StoreError;
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (loaded_ && fd_ >= 0 && device == device_ && inode == inode_ && size >= length_) {
    return CatchUp(size, writer);  // the file already read, grown
  }
  std::string bytes;
  if (!PreadAll(fd, 0, static_cast<std::size_t>(size), bytes)) return RegistryStatus::StoreError;
  Tree fresh;
  KeyIndex index;
  const Parsed parsed = ParseHive(bytes, fresh, index);
  if (parsed.tail == Tail::Damaged) {
    loaded_ = false;
    if (writer) return RecoverLocked(bytes, parsed.valid, inode);
    // Mending the file is a write: done under the hive's lock, after reading it again, since
    // another process may have mended it meanwhile.
    if (lockFd_ < 0) return RegistryStatus::StoreError;
    while (::flock(lockFd_, LOCK_EX) != 0) {
      if (errno != EINTR) return RegistryStatus::StoreError;
    }
    auto unlock = scope_exit([this] { ::flock(lockFd_, LOCK_UN); });
    return LoadWhole(true);
  }
  if (parsed.tail == Tail::Torn && writer && ::ftruncate(fd, static_cast<off_t>(parsed.valid)) != 0) {
    loaded_ = false;
    return RegistryStatus::StoreError;
  }
  DropFile();
  closeFd.release();
  fd_ = fd;
  device_ = device;
  inode_ = inode;
  length_ = parsed.valid;
  live_ = parsed.live;
  tree_ = std::move(fresh);
  index_ = std::move(index);
  index_[1] = &tree_.Root;  // the root moved with the tree; its subkeys did not
  loaded_ = true;
  return RegistryStatus::Ok;
}

RegistryStatus HiveStore::RefreshLocked() {
  seen_ = kNoGeneration;
  if (MapShared(true)) {
    Published p;
    bool consistent = false;
    for (int attempt = 0; attempt < 64 && !consistent; ++attempt) {
      p.Sequence = Field(shared_->Sequence).load(std::memory_order_acquire);
      if (p.Sequence & 1) {
        ::sched_yield();
        continue;
      }
      p.Device = Field(shared_->Device).load(std::memory_order_relaxed);
      p.Inode = Field(shared_->Inode).load(std::memory_order_relaxed);
      p.Length = Field(shared_->Length).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      consistent = Field(shared_->Sequence).load(std::memory_order_relaxed) == p.Sequence;
    }
    if (consistent && p.Sequence != 0) {
      if (!(loaded_ && fd_ >= 0 && p.Device == device_ && p.Inode == inode_)) {
        // Another file than the one read (compacted, or not read yet): read it whole.
        if (auto s = LoadWhole(false); s != RegistryStatus::Ok) return s;
      }
      // Readers stop at what was committed, so a record being written is never half read.
      if (fd_ >= 0 && p.Device == device_ && p.Inode == inode_) {
        if (auto s = CatchUp(p.Length, false); s != RegistryStatus::Ok) return s;
      }
      seen_ = p.Sequence;
      return RegistryStatus::Ok;
    }
    if (consistent) {
      // Nothing committed since the lock file was made: the file as it is stays current until
      // a writer publishes.
      if (auto s = LoadWhole(false); s != RegistryStatus::Ok) return s;
      seen_ = 0;
      return RegistryStatus::Ok;
    }
  }
  // No mapping (no registry folder yet), nothing published, or a writer died publishing:
  // look at the file itself, and again next time.
  return LoadWhole(false);
}

RegistryStatus HiveStore::RefreshForWriteLocked() {
  if (loaded_ && fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return RegistryStatus::StoreError;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Still the hive (a compaction unlinks the file it replaces): read what others appended,
    // including records of a writer that died before it could publish them.
    if (st.st_nlink > 0 && size >= length_) return CatchUp(size, true);
  }
  return LoadWhole(true);
}

void HiveStore::RemoveStaleTemporariesLocked() {
  // Temporaries are only made under the hive lock, so any found while holding it were left
  // by a writer that died.
  std::error_code ec;
  const std::string prefix = file_.filename().string() + ".tmp-";
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
  }
}

RegistryStatus HiveStore::AppendLocked(const std::string& record) {
  if (!PwriteAll(fd_, length_, record) || ::fdatasync(fd_) != 0) {
    // Nothing may stay of a change reported as failed.
    (void)!::ftruncate(fd_, static_cast<off_t>(length_));
    return RegistryStatus::StoreError;
  }
  length_ += record.size();
  if (folderFlushPending_) folderFlushPending_ = !flushFolder_(dir_);
  Publish();
  return RegistryStatus::Ok;
}

RegistryStatus HiveStore::CompactLocked() {
  const std::string bytes = SerializeTree(tree_, live_);
  const auto temp = dir_ / (file_.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++tempCounter_));
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return RegistryStatus::StoreError;
  bool renamed = false;
  auto cleanup = scope_exit([&] {
    if (!renamed) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
  });
  struct stat st {};
  // fdatasync also flushes the size, which is all of the metadata a reader needs.
  if (!WriteAll(fd, bytes) || ::fdatasync(fd) != 0 || ::fstat(fd, &st) != 0) return RegistryStatus::StoreError;
  if (::rename(temp.c_str(), file_.c_str()) != 0) return RegistryStatus::StoreError;
  renamed = true;
  // The new file is the hive from here on, whether or not the folder flush below succeeds.
  DropFile();
  fd_ = fd;
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  length_ = live_ = bytes.size();
  // The change is in the hive whatever the folder flush gives: others can read it already. A
  // flush that fails is made again after the next commit.
  folderFlushPending_ = !flushFolder_(dir_);
  Publish();
  return RegistryStatus::Ok;
}

RegistryStatus HiveStore::RecoverLocked(std::string_view bytes, std::size_t valid, std::uint64_t inode) {
  Tree kept;
  KeyIndex index;
  const std::string what = KeepSound(bytes, valid, kept, index);
  // The damaged file stays beside the hive under a name of its own: it may hold what could
  // not be read.
  std::filesystem::path aside;
  for (int n = 0;; ++n) {
    if (n == 100) return RegistryStatus::StoreError;
    aside = dir_ / (file_.filename().string() + ".damaged-" + std::to_string(inode) +
                    (n > 0 ? "-" + std::to_string(n) : ""));
    if (::link(file_.c_str(), aside.c_str()) == 0) break;
    if (errno != EEXIST) return RegistryStatus::StoreError;
    struct stat st {};
    if (::stat(aside.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == inode) break;  // set aside before
  }
  DropFile();
  tree_ = std::move(kept);
  index_ = std::move(index);
  index_[1] = &tree_.Root;
  loaded_ = true;
  if (CompactLocked() != RegistryStatus::Ok) {
    loaded_ = false;
    return RegistryStatus::StoreError;
  }
  ReportDamage(file_.string() + " was damaged and has been set aside as " + aside.filename().string() + "; " +
               what + ".");
  return RegistryStatus::Ok;
}

RegistryStatus HiveStore::RefreshIfStaleLocked() {
  // The common case costs one load from the shared mapping: nobody committed since.
  const bool current = loaded_ && shared_ &&
                       Field(shared_->Sequence).load(std::memory_order_acquire) == seen_;
  return current ? RegistryStatus::Ok : RefreshLocked();
}

RegistryStatus HiveStore::Read(const std::function<RegistryStatus(const Tree&)>& f) {
  std::lock_guard lock(mutex_);
  if (auto s = RefreshIfStaleLocked(); s != RegistryStatus::Ok) return s;
  return f(tree_);
}

RegistryStatus HiveStore::Mutate(const std::function<RegistryStatus(Change&)>& f) {
  // Keys the change removes are freed once the locks are released, and after the compaction
  // has taken its buffer: freeing many small blocks first makes that large allocation slow.
  RemovedKeys removed;
  std::lock_guard lock(mutex_);
  if (!MapShared(true)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return RegistryStatus::StoreError;
    (void)FsyncFolder(dir_.parent_path());
    if (!MapShared(true)) return RegistryStatus::StoreError;
  }
  while (::flock(lockFd_, LOCK_EX) != 0) {
    if (errno != EINTR) return RegistryStatus::StoreError;
  }
  auto unlock = scope_exit([this] { ::flock(lockFd_, LOCK_UN); });
  if (!cleaned_) {
    RemoveStaleTemporariesLocked();
    cleaned_ = true;
  }
  if (auto s = RefreshForWriteLocked(); s != RegistryStatus::Ok) return s;

  Change change(tree_, index_, live_, removed);
  // Until the change is committed, the copy in memory may hold what the file does not: on any
  // way out but a commit it is read again next time.
  auto reload = scope_exit([this] {
    loaded_ = false;
    seen_ = kNoGeneration;
  });
  const RegistryStatus result = f(change);
  if (change.failed_) return RegistryStatus::StoreError;
  if (change.empty()) {
    reload.release();
    return result;
  }
  // A record states its length in 32 bits: so large a change could not be read back.
  if (change.operations_.size() > 0xffffffffu) return RegistryStatus::InvalidArgument;
  // A hive that has no file yet gets its first one whole.
  const RegistryStatus written = fd_ < 0 ? CompactLocked() : AppendLocked(EncodeRecord(change.operations_));
  if (written != RegistryStatus::Ok) return RegistryStatus::StoreError;
  reload.release();
  // Dead bytes past the live ones would let the file grow beyond twice what it holds; the
  // slack keeps a small hive from being rewritten at nearly every write.
  const std::uint64_t dead = length_ > live_ ? length_ - live_ : 0;
  if (dead > live_ + compactionSlack_) {
    // The change is committed already; a compaction that fails is tried again next time.
    (void)CompactLocked();
  }
  return result;
}

HiveFileStats HiveStore::Stats() {
  std::lock_guard lock(mutex_);
  return {length_, length_ > live_ ? length_ - live_ : 0};
}

}  // namespace vexil::platform::registry::detail
