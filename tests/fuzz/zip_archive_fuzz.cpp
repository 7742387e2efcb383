// Reads arbitrary bytes as a downloaded archive and unpacks it. Whatever the archive holds,
// the unpack either fails with ArchiveError and leaves nothing, or leaves only plain files
// and folders, all inside the target folder, and nothing beside it.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "features/downloads/zip_archive.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Work() {
  static const fs::path work = [] {
    std::string pattern = (fs::temp_directory_path() / "vexil-zip-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return work;
}

bool Inside(const fs::path& base, const fs::path& path) {
  const auto rel = path.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path work = Work();
  const fs::path archive = work / "input.zip";
  const fs::path out = work / "out";
  fs::remove_all(out);
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
  bool unpacked = false;
  try {
    vexil::features::UnpackZip(archive, out);
    unpacked = true;
  } catch (const vexil::features::ArchiveError&) {
  } catch (...) {
    std::abort();  // every archive fault is an ArchiveError
  }
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path() != archive && entry.path() != out) std::abort();  // something escaped
  }
  if (!unpacked && fs::exists(out)) std::abort();  // a refused archive leaves nothing half-unpacked
  if (unpacked) {
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      const auto status = fs::symlink_status(entry.path());
      if (!fs::is_regular_file(status) && !fs::is_directory(status)) std::abort();
      if (!Inside(out, entry.path())) std::abort();
    }
  }
  return 0;
}
