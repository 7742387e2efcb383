#pragma once
// The one reader of archives and XML: ZIP archives over libzip (open read-only, list the
// entries, unpack below a folder under the download path rules), and XML documents over
// pugixml (load, select with XPath, edit, save).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vexil::features {

// An archive that cannot be opened or read, or an entry that is refused or fails.
VEXIL_DECLARE_ERROR(ArchiveError, Error);

class ZipArchive {
public:
  struct Entry {
    std::string Name;  // as stored (UTF-8), "/" or "\" as separator; folders end with one
    bool IsFolder = false;
    bool IsLink = false;  // a symbolic link or a reparse point
    std::uint64_t Size = 0;        // unpacked, as the directory states it
    std::uint64_t StoredSize = 0;  // compressed, as it lies in the archive
  };

  // Opens the archive read-only. Throws ArchiveError "The archive could not be opened: ...".
  [[nodiscard]] static ZipArchive Open(const std::filesystem::path& file);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] std::size_t Count() const noexcept;
  // Throws ArchiveError when the entry's name or sizes cannot be read.
  [[nodiscard]] Entry At(std::size_t index) const;
  // Writes the entry's content to a new or truncated file. Its check sum is tested at the
  // end: a damaged entry, or one that holds more than `most` bytes, throws ArchiveError (the
  // file then holds part of it).
  void ExtractTo(std::size_t index, const std::filesystem::path& file,
                 std::uint64_t most = UINT64_MAX) const;

  struct Impl;

private:
  explicit ZipArchive(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Progress of an unpack as the fraction of entries done: each new whole percent, the last 1.
using UnpackProgress = std::function<void(double)>;

// Unpacks every entry of the archive below `folder` (created when missing), in archive
// order. The archive's shape is tested first and refused whole with ArchiveError before
// anything is written: entries whose bytes overlap, an entry above 1 MiB that would grow more
// than 1 000 times, or more in all than the archiveUnpackLimit setting. Every entry must then
// pass: an unsafe name (rooted, "..", a drive, see download_paths.h), a link, or an entry that
// cannot be read or written (or holds more than its stated size) fails the whole unpack with
// ArchiveError naming the entry, and what the unpack made is removed again. Callers still
// unpack into a folder of their own and use it only when this returns.
void UnpackZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
               const UnpackProgress& progress = {});

// A document that is not well-formed XML, an XPath that does not compile, or a document
// that cannot be read or saved.
VEXIL_DECLARE_ERROR(XmlError, Error);

// One element (or other node) of an XmlDocument; valid while the document lives and the
// node is part of it.
class XmlNode {
public:
  // The element's name ("" for a node that has none).
  [[nodiscard]] std::string Name() const;
  // The text of every text and CDATA node below this one, in document order.
  [[nodiscard]] std::string InnerText() const;
  // The first child element of that exact name, or none.
  [[nodiscard]] std::optional<XmlNode> Child(std::string_view name) const;
  // The child elements, in document order.
  [[nodiscard]] std::vector<XmlNode> Children() const;
  // The attribute's value, or none when the element has no such attribute (exact name).
  [[nodiscard]] std::optional<std::string> Attribute(std::string_view name) const;
  // Sets the attribute, adding it when missing.
  void SetAttribute(std::string_view name, std::string_view value);
  // Takes the node (with everything below it) out of its parent.
  void Remove();

private:
  friend class XmlDocument;
  explicit XmlNode(void* node) noexcept : node_(node) {}
  void* node_;  // pugixml's node record
};

class XmlDocument {
public:
  // Parses a text; throws XmlError "The XML document could not be read: <reason> (at
  // offset N)." for anything but a well-formed document with a root element.
  [[nodiscard]] static XmlDocument Parse(std::string_view text);
  // Reads and parses a file; throws XmlError also when the file cannot be read. The file's
  // layout (white space, line ends, comments) is kept, so that Save changes only what was
  // patched.
  [[nodiscard]] static XmlDocument Load(const std::filesystem::path& file);

  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // The nodes an XPath expression selects, in document order. Throws XmlError for an
  // expression that does not compile.
  [[nodiscard]] std::vector<XmlNode> Select(std::string_view xpath) const;
  // Writes the document as it is held, adding no indent or declaration, over the file through
  // a temporary beside it, so the file is either the old or the whole new document. Throws
  // XmlError when it cannot be written.
  void Save(const std::filesystem::path& file) const;

  struct Impl;

private:
  explicit XmlDocument(std::unique_ptr<Impl> impl) noexcept;
  [[nodiscard]] static XmlDocument ParseWith(std::string_view text, unsigned options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexil::features
