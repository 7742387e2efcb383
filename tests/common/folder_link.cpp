/*
 * Makes a folder link in one of two ways. On Windows it creates an empty folder, builds a mount
 * point buffer holding the target's name twice and hands it to the file system, which turns the
 * folder into a junction. Elsewhere a directory symlink is enough. An empty result there means no
 * reason to skip, not success, since other Windows failures are recorded as test failures.
 */
#include "common/folder_link.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>
#endif

namespace vexil::testing {

#ifdef _WIN32
namespace {

// The documented layout of a mount point's reparse data.
struct MountPointHeader {
  // The first three fields take 8 bytes, which DataLength doesn't count.
  ULONG Tag;
  USHORT DataLength;
  USHORT Reserved;
  USHORT SubstituteOffset;
  USHORT SubstituteLength;
  USHORT PrintOffset;
  USHORT PrintLength;
};
constexpr ULONG kMountPointTag = 0xA0000003;

}  // namespace

std::optional<std::string> MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directory(link);
  std::wstring print = std::filesystem::absolute(target).wstring();
  // The long-path prefix has to go, because the substitute name gets its own prefix in front of
  // the plain path.
  if (print.rfind(L"\\\\?\\", 0) == 0) print.erase(0, 4);
  const std::wstring substitute = L"\\??\\" + print;
  // Both names end with a NUL that their lengths leave out.
  std::vector<wchar_t> names(substitute.begin(), substitute.end());
  names.push_back(0);
  names.insert(names.end(), print.begin(), print.end());
  names.push_back(0);
  MountPointHeader header{};
  header.Tag = kMountPointTag;
  header.SubstituteOffset = 0;
  header.SubstituteLength = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  // Offsets and lengths are in bytes. For C:\t the substitute name has 8 characters, so its length
  // is 16, the print name starts at 18 and its length is 8. With both NULs the names take 28
  // bytes, which makes DataLength 36.
  header.PrintOffset = static_cast<USHORT>((substitute.size() + 1) * sizeof(wchar_t));
  header.PrintLength = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  const std::size_t nameBytes = names.size() * sizeof(wchar_t);
  header.DataLength = static_cast<USHORT>(sizeof(MountPointHeader) - 8 + nameBytes);
  std::vector<unsigned char> buffer(sizeof header + nameBytes);
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, names.data(), nameBytes);
  // Opening a folder needs the backup flag; the other flag opens the link itself, not its target.
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "open " << link.string() << ": " << ::GetLastError();
    return std::nullopt;
  }
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  // Read before CloseHandle can change it, and meaningful only when the call failed.
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok && (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)) {
    // Removes the still empty folder, so a skipped test leaves nothing at the link's path.
    std::filesystem::remove(link);
    return "this system cannot make a junction (FSCTL_SET_REPARSE_POINT: error " + std::to_string(error) + ")";
  }
  EXPECT_TRUE(ok) << "junction " << link.string() << ": " << error;
  EXPECT_TRUE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  return std::nullopt;
}
#else
std::optional<std::string> MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // Throws on failure, so returning at all means the link exists.
  std::filesystem::create_directory_symlink(target, link);
  return std::nullopt;
}
#endif

}  // namespace vexil::testing
