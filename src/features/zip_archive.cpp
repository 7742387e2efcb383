/*
 * Unpacks ZIP archives through libzip and reads, queries, edits and saves XML through pugixml.
 * UnpackZip opens an archive, walks its entries by index, refuses links and names that would leave
 * the target folder, and streams the rest to disk. On the XML side, Parse is for text that is only
 * read, while Load keeps the layout so that Save can write a patched file back. An XmlNode is a
 * bare pointer into its document's tree, so the XmlDocument must outlive every node taken from it.
 * Failures of either library are thrown as ArchiveError or XmlError.
 */
#include "features/zip_archive.h"

#include <pugixml.hpp>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "features/download_paths.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;

// The file-kind bits of a Unix mode, as ZIP's external attributes carry them.
constexpr std::uint32_t kUnixKindMask = 0170000;
// A link stored with mode 0120777 gives 0120000 under the mask, while a plain file with 0100644
// gives 0100000.
constexpr std::uint32_t kUnixLink = 0120000;
constexpr std::uint32_t kDosReparsePoint = 0x400;

// The entry's path below the folder, part by part, without its "." parts (its name passed
// IsSafeArchiveEntry); the folder itself when every part is ".".
fs::path JoinEntry(const fs::path& folder, std::string_view name) {
  // Both slashes split on every system: "a/./b\c" becomes folder/a/b/c.
  fs::path out = folder;
  while (true) {
    const auto cut = name.find_first_of("/\\");
    if (const auto part = name.substr(0, cut); part != ".") out /= std::string(part);
    if (cut == std::string_view::npos) return out;
    name.remove_prefix(cut + 1);
  }
}

std::string LibzipError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// Sole owner of the libzip handle. The archive is only read, so zip_discard, which closes without
// writing anything back, is enough.
struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
// Defined here because destroying the unique_ptr needs the complete Impl.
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
  // libzip reports a missing archive as -1, which would turn into a huge count if cast unchecked.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// The index must be below Count(). The name is copied out of memory that the archive owns.
ZipArchive::Entry ZipArchive::At(std::size_t index) const {
  const char* name = zip_get_name(impl_->archive, index, ZIP_FL_ENC_GUESS);
  if (!name) throw ArchiveError("The archive's entry " + std::to_string(index) + " cannot be read.");
  Entry entry;
  entry.Name = name;
  entry.IsFolder = !entry.Name.empty() && (entry.Name.back() == '/' || entry.Name.back() == '\\');
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // The attributes mean different things depending on the system that made the entry, so that is
  // checked first. When they cannot be read, or come from another system, IsLink keeps its
  // default.
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &system, &attributes) == 0) {
    // The Unix mode sits in the upper 16 bits: 0xA1FF0000 shifted down is 0120777, a link.
    if (system == ZIP_OPSYS_UNIX) entry.IsLink = ((attributes >> 16) & kUnixKindMask) == kUnixLink;
    if (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_VFAT)
      entry.IsLink = (attributes & kDosReparsePoint) != 0;
  }
  return entry;
}

// Overwrites an existing file. When it throws after the file was opened, what was written so far
// stays on disk.
void ZipArchive::ExtractTo(std::size_t index, const fs::path& file) const {
  zip_file_t* in = zip_fopen_index(impl_->archive, index, 0);
  if (!in) throw ArchiveError(std::string("The entry cannot be opened: ") + zip_strerror(impl_->archive));
  // Closes the entry on every way out, the throws below included.
  struct Close {
    zip_file_t* f;
    ~Close() { zip_fclose(f); }
  } close{in};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw ArchiveError("The file cannot be written: " + platform::paths::PathText(file));
  // Blocks of 64 KiB keep memory use flat however large the entry is.
  std::vector<char> block(1 << 16);
  while (true) {
    // libzip tests the entry's check sum when the last block has been read.
    const zip_int64_t n = zip_fread(in, block.data(), block.size());
    if (n < 0) throw ArchiveError(std::string("The entry is damaged: ") + zip_file_strerror(in));
    if (n == 0) break;
    if (!out.write(block.data(), static_cast<std::streamsize>(n)))
      throw ArchiveError("The file cannot be written: " + platform::paths::PathText(file));
  }
  // Closing flushes the last buffered bytes. A disk that fills up at that point shows only in the
  // stream's state afterwards; the destructor would swallow it.
  out.close();
  if (!out) throw ArchiveError("The file cannot be written: " + platform::paths::PathText(file));
}

// Stops at the first bad entry and leaves the entries already unpacked in place. An empty archive
// still creates the folder but never calls progress.
void UnpackZip(const fs::path& archivePath, const fs::path& folder, const UnpackProgress& progress) {
  auto archive = ZipArchive::Open(archivePath);
  const std::size_t total = archive.Count();
  fs::create_directories(folder);
  std::size_t done = 0;
  // Starts below zero so that 0 percent is reported too: with 1000 entries the first one gives 1 *
  // 100 / 1000 = 0.
  long lastPercent = -1;
  for (std::size_t i = 0; i < total; ++i) {
    const auto entry = archive.At(i);
    auto fail = [&](const std::string& why) {
      throw ArchiveError("The archive's entry \"" + entry.Name + "\" " + why);
    };
    // Must come before JoinEntry, which does not itself stop a ".." part from climbing out of the
    // folder.
    if (!IsSafeArchiveEntry(entry.Name)) fail("would be written outside its folder.");
    if (entry.IsLink) fail("is a link.");
    std::string_view name = entry.Name;
    // Drops the trailing slash, which would otherwise give JoinEntry an empty last part.
    if (entry.IsFolder) name.remove_suffix(1);
    const auto target = JoinEntry(folder, name);
    try {
      if (entry.IsFolder) {
        fs::create_directories(target);
      } else {
        // An archive may list a file before its folder, or leave the folder out altogether.
        fs::create_directories(target.parent_path());
        archive.ExtractTo(i, target);
      }
    } catch (const ArchiveError& e) {
      // Adds the entry's name to the message. A throw from one handler is not caught by the
      // handler beside it.
      fail(std::string("could not be unpacked: ") + e.what());
    } catch (const fs::filesystem_error& e) {
      fail(std::string("could not be unpacked: ") + e.code().message());
    }
    ++done;
    if (progress) {
      // Progress counts entries, not bytes: three entries report 0.33, 0.66 and 1.0. Repeated
      // percentages are skipped, so a large archive causes at most 101 calls.
      const long percent = static_cast<long>(done * 100 / total);
      if (percent > lastPercent) {
        lastPercent = percent;
        progress(static_cast<double>(percent) / 100.0);
      }
    }
  }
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
  // Goes down to the first child where there is one, else on to the next sibling, climbing until
  // one exists. For <a>x<b>y</b>z</a> this collects "xyz".
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) out += node.value();
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    // Back at the root, the walk is done; a further step would take in text from the root's own
    // siblings.
    if (node == root) break;
    node = node.next_sibling();
  }
}

// Writes into a string, for the temporary file of Save.
struct StringWriter final : pugi::xml_writer {
  std::string Text;
  // pugixml may hand over the output in several pieces, so each is appended.
  void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
};

}  // namespace

// Held on the heap, so moving an XmlDocument leaves the tree where it is and its nodes stay valid.
struct XmlDocument::Impl {
  pugi::xml_document Doc;
};

std::string XmlNode::Name() const { return NodeOf(node_).name(); }

std::string XmlNode::InnerText() const {
  std::string out;
  const auto node = NodeOf(node_);
  // A text node has no children to walk; its own value is the answer.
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

// An absent attribute gives nullopt, whereas one written as a="" gives an empty string.
std::optional<std::string> XmlNode::Attribute(std::string_view name) const {
  for (auto a : NodeOf(node_).attributes()) {
    if (name == a.name()) return std::string(a.value());
  }
  return std::nullopt;
}

void XmlNode::SetAttribute(std::string_view name, std::string_view value) {
  auto node = NodeOf(node_);
  // pugixml wants terminated strings, which a string_view does not promise.
  const std::string n(name), v(value);
  auto a = node.attribute(n.c_str());
  if (!a) a = node.append_attribute(n.c_str());
  a.set_value(v.c_str());
}

// Frees the node with its whole subtree, so neither this XmlNode nor one pointing below it may be
// used afterwards.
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
  // "<a/><b/>" counts two and is refused; one root with comments or line ends around it passes.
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
  // load_buffer works on its own copy, so the caller's text need not outlive the call.
  const auto result = impl->Doc.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
  if (!result) {
    throw XmlError("The XML document could not be read: " + std::string(result.description()) + " (at offset " +
                   std::to_string(result.offset) + ").");
  }
  if (!impl->Doc.document_element()) throw XmlError("The XML document could not be read: it has no root element.");
  // Runs after the root check, so a file without an element gets the more exact message.
  if ((options & pugi::parse_fragment) && !HasDocumentShape(impl->Doc)) {
    throw XmlError("The XML document could not be read: it holds more than one root element or text beside it.");
  }
  return XmlDocument(std::move(impl));
}

XmlDocument XmlDocument::Load(const std::filesystem::path& file) {
  // Binary mode keeps CR LF pairs from being translated on Windows, as the kept layout requires.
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
      // An XPath can also match attributes; those hits carry no node and are left out.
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
  // Commit is reached only after the temporary file was created and fully written; ec holds the
  // error of the step that failed.
  if (!temp || !temp->Write(writer.Text.data(), writer.Text.size(), ec) || !temp->Commit(ec)) {
    throw XmlError("The XML file " + platform::paths::PathText(file) + " could not be written: " + ec.message());
  }
}

}  // namespace vexil::features
