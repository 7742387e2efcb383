#include "features/downloads/zip_archive.h"

#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <vector>

#include "core/settings.h"
#include "features/downloads/download_paths.h"
#include "platform/files.h"
#include "platform/file_tree.h"
#include "platform/paths.h"
#include "util/scope_exit.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;

// The file-kind bits of a Unix mode, as ZIP's external attributes carry them.
constexpr std::uint32_t kUnixKindMask = 0170000;
constexpr std::uint32_t kUnixLink = 0120000;
constexpr std::uint32_t kDosReparsePoint = 0x400;

// The entry's path below the folder, part by part, without its "." parts (its name passed
// IsSafeArchiveEntry); the folder itself when every part is ".".
fs::path JoinEntry(const fs::path& folder, std::string_view name) {
  fs::path out = folder;
  while (true) {
    const auto cut = name.find_first_of("/\\");
    if (const auto part = name.substr(0, cut); part != ".") out /= platform::paths::ToPath(part);
    if (cut == std::string_view::npos) return out;
    name.remove_prefix(cut + 1);
  }
}

// Why a file could not be written, from the system's error number: a full disk is said so,
// since it is the user who can mend it.
std::string WriteFailure(const fs::path& file, std::error_code error) {
  if (error == std::errc::no_space_on_device)
    return "The disk is full, so " + platform::paths::PathText(file) +
           " could not be written. Free some space on it and try again.";
  return "The file cannot be written: " + platform::paths::PathText(file) + (error ? " (" + error.message() + ")" : "");
}

std::string LibzipError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive ZipArchive::Open(const fs::path& file) {
  int code = 0;
  // The library takes UTF-8 names on every system.
  zip_t* archive = zip_open(reinterpret_cast<const char*>(file.u8string().c_str()), ZIP_RDONLY, &code);
  if (!archive) throw ArchiveError("The archive could not be opened: " + LibzipError(code));
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return ZipArchive(std::move(impl));
}

std::size_t ZipArchive::Count() const noexcept {
  const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

ZipArchive::Entry ZipArchive::At(std::size_t index) const {
  const char* name = zip_get_name(impl_->archive, index, ZIP_FL_ENC_GUESS);
  if (!name) throw ArchiveError("The archive's entry " + std::to_string(index) + " cannot be read.");
  Entry entry;
  entry.Name = name;
  entry.IsFolder = !entry.Name.empty() && (entry.Name.back() == '/' || entry.Name.back() == '\\');
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_SIZE))
    throw ArchiveError("The size of the archive's entry \"" + entry.Name + "\" cannot be read.");
  entry.Size = st.size;
  entry.StoredSize = st.comp_size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &system, &attributes) == 0) {
    if (system == ZIP_OPSYS_UNIX) entry.IsLink = ((attributes >> 16) & kUnixKindMask) == kUnixLink;
    if (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_VFAT)
      entry.IsLink = (attributes & kDosReparsePoint) != 0;
  }
  return entry;
}

void ZipArchive::ExtractTo(std::size_t index, const fs::path& file, std::uint64_t most) const {
  zip_file_t* in = zip_fopen_index(impl_->archive, index, 0);
  if (!in) throw ArchiveError(std::string("The entry cannot be opened: ") + zip_strerror(impl_->archive));
  struct Close {
    zip_file_t* f;
    ~Close() { zip_fclose(f); }
  } close{in};
  // The stream keeps no error number: the one its failed call left is read at once.
  const auto failed = [&] { return ArchiveError(WriteFailure(file, std::error_code(errno, std::generic_category()))); };
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw failed();
  std::vector<char> block(1 << 16);
  std::uint64_t written = 0;
  while (true) {
    // libzip tests the entry's check sum when the last block has been read.
    const zip_int64_t n = zip_fread(in, block.data(), block.size());
    if (n < 0) throw ArchiveError(std::string("The entry is damaged: ") + zip_file_strerror(in));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Its directory's size is what the limits were tested against.
    if (written > most) throw ArchiveError("The entry holds more than its stated size.");
    errno = 0;
    if (!out.write(block.data(), static_cast<std::streamsize>(n))) throw failed();
  }
  errno = 0;
  out.close();
  if (!out) throw failed();
}

namespace {

// Little-endian fields of the archive's own records.
std::uint64_t Field(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

bool ReadAt(std::ifstream& in, std::uint64_t offset, unsigned char* out, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  return in && in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)) &&
         static_cast<std::size_t>(in.gcount()) == size;
}

// Where each entry's bytes lie in the archive file: from its local header to the end of its
// data. libzip reads each entry through its own offset and never asks whether two entries'
// bytes are the same ones, so this reads the central directory itself. Empty when the
// directory cannot be read.
struct Span {
  std::uint64_t Begin = 0;
  std::uint64_t End = 0;
  std::size_t Index = 0;
};

std::optional<std::vector<Span>> EntrySpans(const fs::path& file, std::size_t expected) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto length = static_cast<std::uint64_t>(in.tellg());
  if (length < 22) return std::nullopt;
  // The end record: the last one within its greatest comment length of the end.
  const std::uint64_t tail = std::min<std::uint64_t>(length, 22 + 0xFFFF);
  std::vector<unsigned char> back(tail);
  if (!ReadAt(in, length - tail, back.data(), back.size())) return std::nullopt;
  std::optional<std::uint64_t> end;
  for (std::uint64_t i = tail - 22 + 1; i-- > 0;) {
    if (Field(&back[i], 4) == 0x06054b50) {
      end = i;
      break;
    }
  }
  if (!end) return std::nullopt;
  const unsigned char* record = &back[*end];
  std::uint64_t count = Field(record + 10, 2);
  std::uint64_t directory = Field(record + 16, 4);
  if (count == 0xFFFF || directory == 0xFFFFFFFF) {
    // A large archive keeps both in its 64-bit end record, which a locator just before points at.
    const std::uint64_t at = length - tail + *end;
    // Without one, the short fields hold the values themselves.
    unsigned char locator[20];
    if (at >= 20 && ReadAt(in, at - 20, locator, sizeof locator) && Field(locator, 4) == 0x07064b50) {
      unsigned char large[56];
      if (!ReadAt(in, Field(locator + 8, 8), large, sizeof large) || Field(large, 4) != 0x06064b50)
        return std::nullopt;
      count = Field(large + 32, 8);
      directory = Field(large + 48, 8);
    }
  }
  if (count != expected) return std::nullopt;  // not the directory libzip read
  std::vector<Span> spans;
  std::uint64_t at = directory;
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char head[46];
    if (!ReadAt(in, at, head, sizeof head) || Field(head, 4) != 0x02014b50) return std::nullopt;
    const std::uint64_t nameLength = Field(head + 28, 2), extraLength = Field(head + 30, 2);
    std::uint64_t compressed = Field(head + 20, 4), offset = Field(head + 42, 4);
    if (compressed == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
      std::vector<unsigned char> extra(extraLength);
      if (!ReadAt(in, at + 46 + nameLength, extra.data(), extra.size())) return std::nullopt;
      for (std::size_t x = 0; x + 4 <= extra.size();) {
        const auto id = Field(&extra[x], 2), size = Field(&extra[x + 2], 2);
        if (x + 4 + size > extra.size()) return std::nullopt;
        if (id == 0x0001) {
          // Only the fields whose short form is full are here, in this order.
          std::size_t y = x + 4;
          auto next = [&](std::uint64_t& value) {
            if (y + 8 > x + 4 + size) return false;
            value = Field(&extra[y], 8);
            y += 8;
            return true;
          };
          std::uint64_t ignored = 0;
          if (Field(head + 24, 4) == 0xFFFFFFFF && !next(ignored)) return std::nullopt;
          if (compressed == 0xFFFFFFFF && !next(compressed)) return std::nullopt;
          if (offset == 0xFFFFFFFF && !next(offset)) return std::nullopt;
          break;
        }
        x += 4 + size;
      }
    }
    unsigned char local[30];
    if (!ReadAt(in, offset, local, sizeof local) || Field(local, 4) != 0x04034b50) return std::nullopt;
    const std::uint64_t data = offset + 30 + Field(local + 26, 2) + Field(local + 28, 2);
    if (compressed > length || data > length - compressed) return std::nullopt;
    spans.push_back({offset, data + compressed, static_cast<std::size_t>(i)});
    at += 46 + nameLength + extraLength + Field(head + 32, 2);
  }
  return spans;
}

// An entry larger than this may not unpack to more than kMostRatio times its stored size.
constexpr std::uint64_t kRatioFloor = 1 << 20;
constexpr std::uint64_t kMostRatio = 1000;

// Refuses the archive, before anything of it is written, when entries share their bytes,
// when one entry grows out of all measure, or when the whole would pass the limit.
void CheckShape(const std::vector<ZipArchive::Entry>& entries, const fs::path& file, std::uint64_t limit) {
  auto refuse = [](const std::string& why) { throw ArchiveError("The archive is refused: " + why); };
  auto spans = EntrySpans(file, entries.size());
  if (!spans) refuse("its directory cannot be read.");
  std::sort(spans->begin(), spans->end(),
            [](const Span& a, const Span& b) { return a.Begin != b.Begin ? a.Begin < b.Begin : a.Index < b.Index; });
  // Sorted by start, an entry overlaps another when it starts before the furthest end so far.
  std::size_t widest = 0;
  for (std::size_t i = 1; i < spans->size(); ++i) {
    const auto& span = (*spans)[i];
    if (span.Begin < (*spans)[widest].End) {
      refuse("its entries \"" + entries[(*spans)[widest].Index].Name + "\" and \"" + entries[span.Index].Name +
             "\" share their data.");
    }
    if (span.End > (*spans)[widest].End) widest = i;
  }
  std::uint64_t sum = 0;
  for (const auto& entry : entries) {
    if (entry.Size > kRatioFloor && entry.Size / kMostRatio > entry.StoredSize)
      refuse("its entry \"" + entry.Name + "\" would unpack to more than " + std::to_string(kMostRatio) +
             " times its stored size.");
    sum += entry.Size;
    if (entry.Size > limit || sum > limit) refuse("it would unpack to more than " + std::to_string(limit) + " bytes.");
  }
}

// Windows holds at most 255 UTF-16 units in one part of a path and 32 767 in a whole one,
// the terminating null included (the program reads long paths); no tool archive nests deeper
// than kMostParts. A name past these could only fail once its folders were made, and making
// them for one deep name cost memory by the square of its depth.
constexpr std::size_t kMostPartUnits = 255;
constexpr std::size_t kMostPathUnits = 32767;
constexpr std::size_t kMostParts = 128;

// UTF-16 units of UTF-8 text: one per character, two for a character past U+FFFF.
std::size_t Utf16Units(std::string_view text) noexcept {
  std::size_t units = 0;
  for (const unsigned char c : text) units += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return units;
}

// The start of a long name, for a message that must stay readable.
std::string Shown(std::string_view name) {
  constexpr std::size_t kMost = 160;
  if (name.size() <= kMost) return std::string(name);
  std::size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "\u2026";
}

// Refuses, in one pass over each name, a name that Windows could not hold below `folder`.
void CheckNames(const std::vector<ZipArchive::Entry>& entries, const fs::path& folder) {
  const std::size_t base = Utf16Units(platform::paths::PathText(folder));
  for (const auto& entry : entries) {
    auto refuse = [&](const std::string& why) {
      throw ArchiveError("The archive's entry \"" + Shown(entry.Name) + "\" " + why);
    };
    std::string_view name = entry.Name;
    if (entry.IsFolder) name.remove_suffix(1);
    std::size_t parts = 0, units = base;
    while (true) {
      const auto cut = name.find_first_of("/\\");
      // "." parts name the folder itself and make nothing.
      if (const auto part = name.substr(0, cut); part != ".") {
        const std::size_t partUnits = Utf16Units(part);
        if (partUnits > kMostPartUnits)
          refuse("has a part longer than " + std::to_string(kMostPartUnits) + " characters.");
        if (++parts > kMostParts) refuse("is nested deeper than " + std::to_string(kMostParts) + " parts.");
        units += 1 + partUnits;
        if (units + 1 > kMostPathUnits)
          refuse("would make a path longer than " + std::to_string(kMostPathUnits) + " characters.");
      }
      if (cut == std::string_view::npos) break;
      name.remove_prefix(cut + 1);
    }
  }
}

}  // namespace

void UnpackZip(const fs::path& archivePath, const fs::path& folder, const UnpackProgress& progress) {
  auto archive = ZipArchive::Open(archivePath);
  const std::size_t total = archive.Count();
  std::vector<ZipArchive::Entry> entries;
  entries.reserve(total);
  for (std::size_t i = 0; i < total; ++i) entries.push_back(archive.At(i));
  CheckShape(entries, archivePath, shell::Settings::ArchiveUnpackLimit());
  CheckNames(entries, folder);
  // Whatever this unpack made goes again when it fails: nothing half-unpacked stays.
  std::vector<fs::path> made;
  auto undo = scope_exit([&] {
    std::error_code ec;
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);
  });
  auto makeFolders = [&](const fs::path& path) {
    std::vector<fs::path> missing;
    for (auto p = path; !p.empty() && !platform::files::Exists(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(path);
    made.insert(made.end(), missing.rbegin(), missing.rend());
  };
  makeFolders(folder);
  std::size_t done = 0;
  long lastPercent = -1;
  for (std::size_t i = 0; i < total; ++i) {
    const auto& entry = entries[i];
    auto fail = [&](const std::string& why) {
      throw ArchiveError("The archive's entry \"" + Shown(entry.Name) + "\" " + why);
    };
    if (!IsSafeArchiveEntry(entry.Name)) fail("would be written outside its folder.");
    if (entry.IsLink) fail("is a link.");
    std::string_view name = entry.Name;
    if (entry.IsFolder) name.remove_suffix(1);
    const auto target = JoinEntry(folder, name);
    try {
      if (entry.IsFolder) {
        makeFolders(target);
      } else {
        makeFolders(target.parent_path());
        if (!platform::files::Exists(target)) made.push_back(target);
        archive.ExtractTo(i, target, entry.Size);
      }
    } catch (const ArchiveError& e) {
      fail(std::string("could not be unpacked: ") + e.what());
    } catch (const fs::filesystem_error& e) {
      fail("could not be unpacked: " +
           (e.code() == std::errc::no_space_on_device ? WriteFailure(e.path1(), e.code()) : e.code().message()));
    }
    ++done;
    if (progress) {
      const long percent = static_cast<long>(done * 100 / total);
      if (percent > lastPercent) {
        lastPercent = percent;
        progress(static_cast<double>(percent) / 100.0);
      }
    }
  }
  undo.release();
}

}  // namespace vexil::features

// ---------------------------------------------------------------------------------------------
// XML

namespace vexil::features {
namespace {

pugi::xml_node NodeOf(void* raw) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(raw)); }

// Walks the subtree in document order without recursion: a reply nested tens of thousands of
// elements deep must not exhaust a worker thread's stack.
void AppendText(const pugi::xml_node& root, std::string& out) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) out += node.value();
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

// Writes into a string, for the temporary file of Save.
struct StringWriter final : pugi::xml_writer {
  std::string Text;
  void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
};

}  // namespace

struct XmlDocument::Impl {
  pugi::xml_document Doc;
};

std::string XmlNode::Name() const { return NodeOf(node_).name(); }

std::string XmlNode::InnerText() const {
  std::string out;
  const auto node = NodeOf(node_);
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
  AppendText(node, out);
  return out;
}

std::optional<XmlNode> XmlNode::Child(std::string_view name) const {
  for (auto child : NodeOf(node_).children()) {
    if (child.type() == pugi::node_element && name == child.name()) return XmlNode(child.internal_object());
  }
  return std::nullopt;
}

std::vector<XmlNode> XmlNode::Children() const {
  std::vector<XmlNode> out;
  for (auto child : NodeOf(node_).children()) {
    if (child.type() == pugi::node_element) out.push_back(XmlNode(child.internal_object()));
  }
  return out;
}

std::optional<std::string> XmlNode::Attribute(std::string_view name) const {
  for (auto a : NodeOf(node_).attributes()) {
    if (name == a.name()) return std::string(a.value());
  }
  return std::nullopt;
}

void XmlNode::SetAttribute(std::string_view name, std::string_view value) {
  auto node = NodeOf(node_);
  const std::string n(name), v(value);
  auto a = node.attribute(n.c_str());
  if (!a) a = node.append_attribute(n.c_str());
  a.set_value(v.c_str());
}

void XmlNode::Remove() {
  auto node = NodeOf(node_);
  node.parent().remove_child(node);
}

XmlDocument::XmlDocument(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

namespace {
constexpr unsigned kReadOptions = pugi::parse_default | pugi::parse_declaration;
// A file that is patched and saved keeps everything as it was read: white space between
// elements, line ends, comments, the doctype. Re-indenting a deeply nested file made it grow
// by the square of its depth.
// A fragment, so that the line ends around the root element are kept too.
constexpr unsigned kKeepLayoutOptions =
    (pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment) & ~pugi::parse_eol;

// A fragment reader takes what a document reader refuses; the file must still be one document.
bool HasDocumentShape(const pugi::xml_document& doc) {
  int elements = 0;
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_element) {
      ++elements;
    } else if (child.type() == pugi::node_pcdata) {
      for (const char* c = child.value(); *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    } else if (child.type() == pugi::node_cdata) {
      return false;
    }
  }
  return elements == 1;
}

}  // namespace

XmlDocument XmlDocument::Parse(std::string_view text) { return ParseWith(text, kReadOptions); }

XmlDocument XmlDocument::ParseWith(std::string_view text, unsigned options) {
  auto impl = std::make_unique<Impl>();
  const auto result = impl->Doc.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
  if (!result) {
    throw XmlError("The XML document could not be read: " + std::string(result.description()) + " (at offset " +
                   std::to_string(result.offset) + ").");
  }
  if (!impl->Doc.document_element()) throw XmlError("The XML document could not be read: it has no root element.");
  if ((options & pugi::parse_fragment) && !HasDocumentShape(impl->Doc)) {
    throw XmlError("The XML document could not be read: it holds more than one root element or text beside it.");
  }
  return XmlDocument(std::move(impl));
}

XmlDocument XmlDocument::Load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw XmlError("The XML file " + platform::paths::PathText(file) + " could not be opened.");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw XmlError("The XML file " + platform::paths::PathText(file) + " could not be read.");
  return ParseWith(text, kKeepLayoutOptions);
}

std::vector<XmlNode> XmlDocument::Select(std::string_view xpath) const {
  const std::string query(xpath);
  std::vector<XmlNode> out;
  try {
    for (const auto& hit : impl_->Doc.select_nodes(query.c_str())) {
      if (hit.node()) out.push_back(XmlNode(hit.node().internal_object()));
    }
  } catch (const pugi::xpath_exception& e) {
    throw XmlError("The XPath " + query + " is not valid: " + e.what());
  }
  return out;
}

void XmlDocument::Save(const std::filesystem::path& file) const {
  StringWriter writer;
  // Raw: the white space read is written back as it was, and no declaration is added.
  impl_->Doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  std::error_code ec;
  auto temp = platform::AtomicTempFile::Create(file, ec);
  if (!temp || !temp->Write(writer.Text.data(), writer.Text.size(), ec) || !temp->Commit(ec)) {
    throw XmlError("The XML file " + platform::paths::PathText(file) + " could not be written: " + ec.message());
  }
}

}  // namespace vexil::features
