#include "platform/linux/registry_store.h"

#include "platform/linux/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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

// ---------------------------------------------------------------------------------------------
// The file format, little-endian:
//   "VXHIVE1\n", u64 next key id, u64 body length, body, u32 CRC-32 of the body
// body = key: u64 id, u8 access flags, text name, u32 value count, values, u32 subkey count, keys
// value = text name, u8 kind, then by kind: text | u32 count + texts | u32 length + bytes | u32 | u64
// text = u32 length + bytes

namespace {

constexpr std::string_view kMagic = "VXHIVE1\n";
// Deeper trees than the registry allows (512 levels) are a damaged file, not a hive.
constexpr int kMaxDepth = 512;

class Writer {
public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Text(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  std::string& out() { return out_; }

private:
  std::string out_;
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

void WriteNode(Writer& w, const Node& n) {
  w.U64(n.Id);
  w.U8(AccessFlags(n.Access));
  w.Text(n.Name);
  w.U32(static_cast<std::uint32_t>(n.Values.size()));
  for (const auto& v : n.Values) {
    w.Text(v.Name);
    w.U8(static_cast<std::uint8_t>(v.Data.Kind));
    switch (v.Data.Kind) {
      case ValueKind::String:
      case ValueKind::ExpandString:
        w.Text(v.Data.Text);
        break;
      case ValueKind::MultiString:
        w.U32(static_cast<std::uint32_t>(v.Data.Items.size()));
        for (const auto& item : v.Data.Items) w.Text(item);
        break;
      case ValueKind::Binary:
        w.Text(std::string_view(reinterpret_cast<const char*>(v.Data.Bytes.data()), v.Data.Bytes.size()));
        break;
      case ValueKind::DWord:
        w.U32(static_cast<std::uint32_t>(v.Data.Number));
        break;
      case ValueKind::QWord:
        w.U64(v.Data.Number);
        break;
    }
  }
  w.U32(static_cast<std::uint32_t>(n.Children.size()));
  for (const auto& [folded, child] : n.Children) WriteNode(w, *child);
}

bool ReadNode(Reader& r, Node& n, int depth) {
  if (depth > kMaxDepth) return false;
  std::uint8_t flags = 0;
  std::uint32_t count = 0;
  if (!r.U64(n.Id) || !r.U8(flags) || !r.Text(n.Name)) return false;
  n.Access = {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
  if (!r.Count(count, 5)) return false;
  n.Values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    StoredValue v;
    std::uint8_t kind = 0;
    if (!r.Text(v.Name) || !r.U8(kind)) return false;
    v.Folded = Fold(v.Name);
    v.Data.Kind = static_cast<ValueKind>(kind);
    switch (v.Data.Kind) {
      case ValueKind::String:
      case ValueKind::ExpandString:
        if (!r.Text(v.Data.Text)) return false;
        break;
      case ValueKind::MultiString: {
        std::uint32_t items = 0;
        if (!r.Count(items, 4)) return false;
        v.Data.Items.resize(items);
        for (auto& item : v.Data.Items) {
          if (!r.Text(item)) return false;
        }
        break;
      }
      case ValueKind::Binary: {
        std::string bytes;
        if (!r.Text(bytes)) return false;
        v.Data.Bytes.assign(bytes.begin(), bytes.end());
        break;
      }
      case ValueKind::DWord: {
        std::uint32_t d = 0;
        if (!r.U32(d)) return false;
        v.Data.Number = d;
        break;
      }
      case ValueKind::QWord:
        if (!r.U64(v.Data.Number)) return false;
        break;
      default:
        return false;
    }
    if (n.FindValue(v.Folded)) return false;
    n.Values.push_back(std::move(v));
  }
  if (!r.Count(count, 17)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto child = std::make_unique<Node>();
    if (!ReadNode(r, *child, depth + 1)) return false;
    auto folded = Fold(child->Name);
    if (child->Name.empty() || n.Children.contains(folded)) return false;
    n.Children.emplace(std::move(folded), std::move(child));
  }
  return true;
}

std::uint32_t Crc(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large bodies in pieces.
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::string SerializeTree(const Tree& tree) {
  Writer body;
  WriteNode(body, tree.Root);
  Writer file;
  file.out().append(kMagic);
  file.U64(tree.NextId);
  file.U64(body.out().size());
  file.out().append(body.out());
  file.U32(Crc(body.out()));
  return std::move(file.out());
}

bool ParseTree(std::string_view bytes, Tree& out) {
  if (bytes.size() < kMagic.size() + 8 + 8 + 4 || bytes.substr(0, kMagic.size()) != kMagic) return false;
  Reader header(bytes.substr(kMagic.size(), 16));
  std::uint64_t nextId = 0, length = 0;
  if (!header.U64(nextId) || !header.U64(length)) return false;
  const std::size_t bodyStart = kMagic.size() + 16;
  if (length != bytes.size() - bodyStart - 4) return false;
  const std::string_view body = bytes.substr(bodyStart, length);
  Reader trailer(bytes.substr(bodyStart + length));
  std::uint32_t crc = 0;
  if (!trailer.U32(crc) || crc != Crc(body)) return false;
  Tree tree;
  Reader r(body);
  if (!ReadNode(r, tree.Root, 0) || !r.empty() || tree.Root.Id != 1 || nextId < 2) return false;
  tree.NextId = nextId;
  out = std::move(tree);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The store

namespace {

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
using linux_io::ReadAll;
using linux_io::WriteAll;

}  // namespace

std::shared_ptr<HiveStore> HiveStore::For(Hive hive) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<HiveStore>> stores;
  const auto file = MachineRoot() / "registry" / FileName(hive);
  std::lock_guard lock(mutex);
  auto& slot = stores[file.string()];
  if (!slot) slot = std::make_shared<HiveStore>(file);
  return slot;
}

HiveStore::HiveStore(std::filesystem::path file)
    : file_(std::move(file)), lock_(file_.string() + ".lock"), dir_(file_.parent_path()) {}

HiveStore::Identity HiveStore::IdentityOf(const struct stat& st) {
  Identity id;
  id.Exists = true;
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  id.Size = st.st_size;
  id.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ChangedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

RegistryStatus HiveStore::RefreshLocked() {
  auto absent = [this] {
    if (!loaded_ || identity_.Exists) {
      tree_ = Tree{};
      identity_ = Identity{};
      loaded_ = true;
    }
    return RegistryStatus::Ok;
  };

  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    return errno == ENOENT ? absent() : RegistryStatus::StoreError;
  }
  if (loaded_ && identity_ == IdentityOf(st)) return RegistryStatus::Ok;

  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? absent() : RegistryStatus::StoreError;
  auto closeFd = scope_exit([fd] { ::close(fd); });
  // The identity of the file actually read, not of the name looked at a moment ago.
  if (::fstat(fd, &st) != 0) return RegistryStatus::StoreError;
  std::string bytes;
  if (!ReadAll(fd, bytes)) return RegistryStatus::StoreError;
  Tree fresh;
  if (!ParseTree(bytes, fresh)) {
    loaded_ = false;
    return RegistryStatus::StoreError;
  }
  tree_ = std::move(fresh);
  identity_ = IdentityOf(st);
  loaded_ = true;
  return RegistryStatus::Ok;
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

RegistryStatus HiveStore::PersistLocked() {
  const std::string bytes = SerializeTree(tree_);
  const auto temp = dir_ / (file_.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++tempCounter_));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return RegistryStatus::StoreError;
  bool renamed = false;
  auto cleanup = scope_exit([&] {
    if (!renamed) ::unlink(temp.c_str());
  });
  // fdatasync also flushes the size, which is all of the metadata a reader needs.
  const bool written = WriteAll(fd, bytes) && ::fdatasync(fd) == 0;
  if (::close(fd) != 0 || !written) return RegistryStatus::StoreError;
  if (::rename(temp.c_str(), file_.c_str()) != 0) return RegistryStatus::StoreError;
  renamed = true;
  if (!FsyncFolder(dir_)) return RegistryStatus::StoreError;
  // Taken after the rename (which touches the change time) and under the lock, so it is the
  // identity of exactly the file just written.
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return RegistryStatus::StoreError;
  identity_ = IdentityOf(st);
  return RegistryStatus::Ok;
}

RegistryStatus HiveStore::Read(const std::function<RegistryStatus(const Tree&)>& f) {
  std::lock_guard lock(mutex_);
  if (auto s = RefreshLocked(); s != RegistryStatus::Ok) return s;
  return f(tree_);
}

RegistryStatus HiveStore::Mutate(const std::function<RegistryStatus(Tree&, bool& changed)>& f) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::exists(dir_, ec)) {
    std::filesystem::create_directories(dir_, ec);
    if (ec) return RegistryStatus::StoreError;
    FsyncFolder(dir_.parent_path());
  }
  // Opened for each change rather than kept: a forked child would otherwise share the lock.
  const int lockFd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return RegistryStatus::StoreError;
  auto closeLock = scope_exit([lockFd] { ::close(lockFd); });
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) return RegistryStatus::StoreError;
  }
  if (!cleaned_) {
    RemoveStaleTemporariesLocked();
    cleaned_ = true;
  }
  if (auto s = RefreshLocked(); s != RegistryStatus::Ok) return s;
  bool changed = false;
  const RegistryStatus result = f(tree_, changed);
  if (!changed) return result;
  if (PersistLocked() != RegistryStatus::Ok) {
    // The copy in memory holds a change the file may not: read the file again next time.
    loaded_ = false;
    return RegistryStatus::StoreError;
  }
  return result;
}

}  // namespace vexil::platform::registry::detail
