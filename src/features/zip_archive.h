#pragma once
// The one reader of ZIP archives (over libzip): open an archive read-only, list its entries
// and unpack it below a folder under the download path rules.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
  };

  // Opens the archive read-only. Throws ArchiveError "The archive could not be opened: ...".
  [[nodiscard]] static ZipArchive Open(const std::filesystem::path& file);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] std::size_t Count() const noexcept;
  [[nodiscard]] Entry At(std::size_t index) const;
  // Writes the entry's content to a new or truncated file. Its check sum is tested at the
  // end: a damaged entry throws ArchiveError (the file then holds part of it).
  void ExtractTo(std::size_t index, const std::filesystem::path& file) const;

  struct Impl;

private:
  explicit ZipArchive(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Progress of an unpack as the fraction of entries done: each new whole percent, the last 1.
using UnpackProgress = std::function<void(double)>;

// Unpacks every entry of the archive below `folder` (created when missing), in archive
// order. Every entry must pass: an unsafe name (rooted, "..", a drive, see
// download_paths.h), a link, or an entry that cannot be read or written fails the whole
// unpack with ArchiveError naming the entry. What was written before the failure stays, so
// callers unpack into a folder of their own and use it only when this returns.
void UnpackZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
               const UnpackProgress& progress = {});

}  // namespace vexil::features
