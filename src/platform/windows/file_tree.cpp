// Folder trees listed with FindFirstFileExW: a reparse point (a link or a junction) is an
// entry of its own, never entered.
#include "platform/file_tree.h"
#include "platform/windows/win32.h"

#include <vector>


namespace vexil::platform::files {
namespace {

struct Entry {
  std::wstring Name;
  DWORD Attributes = 0;
  std::int64_t Size = 0;
};

// The folder's entries; false (with the reason) when it cannot be listed.
bool List(const std::filesystem::path& folder, std::vector<Entry>& out, std::string& error) {
  out.clear();
  DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error = attributes == INVALID_FILE_ATTRIBUTES ? win32::ErrorMessage(::GetLastError())
                                                  : "not a folder: " + win32::PathText(folder);
    return false;
  }
  WIN32_FIND_DATAW data{};
  const auto pattern = folder / L"*";
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return true;
    error = win32::ErrorMessage(e);
    return false;
  }
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    out.push_back({std::wstring(name), data.dwFileAttributes,
                   static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow)});
  } while (::FindNextFileW(h, &data));
  const DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    error = win32::ErrorMessage(e);
    return false;
  }
  return true;
}

bool IsFolder(const Entry& e) {
  return (e.Attributes & FILE_ATTRIBUTE_DIRECTORY) && !(e.Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool RemoveEntry(const std::filesystem::path& path, const Entry& e) {
  // Read-only entries cannot be deleted as they are.
  if (e.Attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), e.Attributes & ~FILE_ATTRIBUTE_READONLY);
  if (e.Attributes & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(path.c_str()) != FALSE;
  return ::DeleteFileW(path.c_str()) != FALSE;
}

void RemoveTree(const std::filesystem::path& folder) {
  std::vector<Entry> entries;
  std::string error;
  if (!List(folder, entries, error)) return;
  for (const auto& e : entries) {
    const auto path = folder / e.Name;
    if (IsFolder(e)) RemoveTree(path);
    RemoveEntry(path, e);
  }
}

}  // namespace

bool Exists(const std::filesystem::path& path) noexcept {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TreeSize MeasureTree(const std::filesystem::path& folder) noexcept {
  try {
    std::int64_t total = 0;
    std::vector<std::filesystem::path> pending{folder};
    std::vector<Entry> entries;
    while (!pending.empty()) {
      const auto dir = std::move(pending.back());
      pending.pop_back();
      std::string error;
      if (!List(dir, entries, error)) return {std::nullopt, error};
      for (const auto& e : entries) {
        if (IsFolder(e)) pending.push_back(dir / e.Name);
        else if (!(e.Attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) total += e.Size;
      }
    }
    return {total, {}};
  } catch (...) {
    return {std::nullopt, "out of memory"};
  }
}

std::optional<std::string> DeleteContents(const std::filesystem::path& folder, bool recursive) noexcept {
  try {
    std::vector<Entry> entries;
    std::string error;
    if (!List(folder, entries, error)) return error;
    for (const auto& e : entries) {
      const auto path = folder / e.Name;
      if (IsFolder(e)) {
        if (!recursive) continue;
        RemoveTree(path);
      }
      RemoveEntry(path, e);
    }
    return std::nullopt;
  } catch (...) {
    return std::string("out of memory");
  }
}

}  // namespace vexil::platform::files
