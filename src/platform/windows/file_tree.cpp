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

// Deleting goes through handles. Every folder of the walk stays open, without sharing the
// right to delete, from the top folder down to the one being emptied: none of them can be
// renamed or replaced while it is open, so a name below one of them always means an entry
// inside it. Each entry is opened as itself (a reparse point is never followed), checked
// through its handle, and deleted through that same handle.
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

void NotDeleted(DeleteOutcome& out, const std::filesystem::path& path) {
  ++out.NotDeleted;
  if (out.NotDeletedPaths.size() < DeleteOutcome::kNamedNotDeleted) out.NotDeletedPaths.push_back(win32::PathText(path));
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Marks the entry behind the handle for deletion when the handle closes.
bool MarkDeleted(HANDLE h, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Read-only entries cannot be deleted as they are.
    FILE_BASIC_INFO basic{};
    const DWORD rest = attributes & ~FILE_ATTRIBUTE_READONLY;
    basic.FileAttributes = rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// The entries of the open folder, read through its handle.
bool ListOpen(HANDLE folder, std::vector<Entry>& out) {
  out.clear();
  std::vector<unsigned char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      return ::GetLastError() == ERROR_NO_MORE_FILES;
    }
    kind = FileIdBothDirectoryInfo;
    for (std::size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        out.push_back({std::move(name), info->FileAttributes, static_cast<std::int64_t>(info->EndOfFile.QuadPart)});
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
}

// Empties the open folder `handle` at `path`; subfolders only when `recursive`.
void EmptyOpen(HANDLE handle, const std::filesystem::path& path, bool recursive, DeleteOutcome& out) {
  std::vector<Entry> entries;
  if (!ListOpen(handle, entries)) {
    NotDeleted(out, path);
    return;
  }
  for (const auto& e : entries) {
    const auto child = path / e.Name;
    if (IsFolder(e) && !recursive) continue;
    // The folder's right to delete is shared only for an entry that is no folder: a folder is
    // kept whole while the walk is inside it.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (IsFolder(e) ? 0 : FILE_SHARE_DELETE);
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE |
                         (IsFolder(e) ? FILE_LIST_DIRECTORY : 0);
    win32::Handle h(::CreateFileW(child.c_str(), access, share, nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
    if (!h.valid()) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) NotDeleted(out, child);
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) {
      NotDeleted(out, child);
      continue;
    }
    // What the handle holds decides, not what the listing said: the entry may have been
    // swapped for a link since.
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(info.dwFileAttributes);
    if (folder) {
      if (!IsFolder(e)) {
        NotDeleted(out, child);  // opened without keeping it whole: left for another run
        continue;
      }
      EmptyOpen(h.get(), child, true, out);
      if (!MarkDeleted(h.get(), info.dwFileAttributes)) {
        const DWORD error = ::GetLastError();
        // A folder that stays because something in it stayed is not counted again.
        if (error != ERROR_DIR_NOT_EMPTY) NotDeleted(out, child);
      }
      continue;
    }
    if (!MarkDeleted(h.get(), info.dwFileAttributes)) {
      NotDeleted(out, child);
      continue;
    }
    const bool regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(info.dwFileAttributes);
    if (regular && info.nNumberOfLinks == 1) {
      out.FreedBytes += static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    }
  }
}

}  // namespace

bool Exists(const std::filesystem::path& path) noexcept {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsLink(const std::filesystem::path& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && IsLink(attributes);
}

TreeListing ListTree(const std::filesystem::path& folder, bool recursive) noexcept {
  TreeListing out;
  try {
    std::vector<std::filesystem::path> pending{folder};
    std::vector<Entry> entries;
    while (!pending.empty()) {
      const auto dir = std::move(pending.back());
      pending.pop_back();
      std::string error;
      if (!List(dir, entries, error)) {
        if (!out.Error) out.Error = win32::PathText(dir) + ": " + error;
        continue;
      }
      for (const auto& e : entries) {
        TreeEntry listed{dir / e.Name};
        if (IsLink(e.Attributes)) {
          listed.Kind = EntryKind::Link;
        } else if (e.Attributes & FILE_ATTRIBUTE_DIRECTORY) {
          listed.Kind = EntryKind::Folder;
          if (recursive) pending.push_back(listed.Path);
        } else {
          listed.Kind = EntryKind::File;
          listed.Size = e.Size;
        }
        out.Entries.push_back(std::move(listed));
      }
    }
  } catch (...) {
    out.Error = std::string("out of memory");
  }
  return out;
}

TreeSize MeasureTree(const std::filesystem::path& folder) noexcept {
  try {
    const auto listing = ListTree(folder, true);
    if (listing.Error) return {std::nullopt, *listing.Error};
    std::int64_t total = 0;
    for (const auto& entry : listing.Entries) {
      if (entry.Kind == EntryKind::File) total += entry.Size;
    }
    return {total, {}};
  } catch (...) {
    return {std::nullopt, "out of memory"};
  }
}

DeleteOutcome DeleteContents(const std::filesystem::path& folder, bool recursive) noexcept {
  DeleteOutcome out;
  try {
    win32::Handle top(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
    if (!top.valid()) {
      out.Error = win32::PathText(folder) + ": " + win32::ErrorMessage(::GetLastError());
      return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(top.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        IsLink(info.dwFileAttributes)) {
      out.Error = "not a folder: " + win32::PathText(folder);
      return out;
    }
    std::vector<Entry> probe;
    if (!ListOpen(top.get(), probe)) {
      out.Error = win32::PathText(folder) + ": " + win32::ErrorMessage(::GetLastError());
      return out;
    }
    EmptyOpen(top.get(), folder, recursive, out);
  } catch (...) {
    out.Error = std::string("out of memory");
  }
  return out;
}

}  // namespace vexil::platform::files
