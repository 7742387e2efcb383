// Folder trees walked through handles: each folder is opened relative to the handle of the
// one above it (NtCreateFile with a root directory), as itself (a reparse point, a link or a
// junction, is never followed), its attributes and final path checked through its handle,
// and entries are deleted through their own handles.
#include "platform/file_tree.h"
#include "platform/windows/win32.h"

#include <winternl.h>

#include <vector>

#include "platform/common/file_tree_system.h"

namespace vexil::platform::files {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::wstring Name;
  DWORD Attributes = 0;
  std::int64_t Size = 0;
};

bool IsFolder(const Entry& e) {
  return (e.Attributes & FILE_ATTRIBUTE_DIRECTORY) && !(e.Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);

struct NtFunctions {
  NtCreateFileFn CreateFile = nullptr;
  StatusToErrorFn ToError = nullptr;
};

// From the system's own ntdll, which every process has loaded before it runs any code.
const NtFunctions& Nt() {
  static const NtFunctions nt = [] {
    NtFunctions f;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
      f.CreateFile = reinterpret_cast<NtCreateFileFn>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtCreateFile")));
      f.ToError = reinterpret_cast<StatusToErrorFn>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return f;
  }();
  return nt;
}

// Opens `name` inside the open folder `parent` as itself, never through a reparse point.
// An invalid handle with `error` set when it cannot.
win32::Handle OpenAt(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options, DWORD& error) {
  const auto& nt = Nt();
  if (!nt.CreateFile || !nt.ToError) {
    error = ERROR_PROC_NOT_FOUND;
    return {};
  }
  if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/") != std::wstring_view::npos ||
      name.size() > 32767) {
    error = ERROR_INVALID_NAME;
    return {};
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      nt.CreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                    options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (status < 0) {
    error = nt.ToError(status);
    return {};
  }
  return win32::Handle(h);
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The handle's normalised path; empty when the system cannot tell.
std::wstring FinalPath(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

// Whether `child` names an entry directly inside `parent` (both final paths).
bool DirectlyInside(std::wstring_view parent, std::wstring_view child) {
  if (parent.empty() || child.empty()) return false;
  if (parent.back() == L'\\') parent.remove_suffix(1);
  if (child.size() <= parent.size() + 1 || child[parent.size()] != L'\\') return false;
  if (::CompareStringOrdinal(parent.data(), static_cast<int>(parent.size()), child.data(), static_cast<int>(parent.size()),
                             TRUE) != CSTR_EQUAL) {
    return false;
  }
  return child.substr(parent.size() + 1).find(L'\\') == std::wstring_view::npos;
}

// A folder of the walk, open as itself and kept whole (no one may rename or delete it while
// it is open), with its final path.
struct OpenFolder {
  win32::Handle Handle;
  std::wstring Final;
};

// Takes the final path of `child`, just opened relative to `parent`; true when it names an
// entry directly inside `parent`, so that the handle holds the entry the walk meant.
bool FinalPathInside(const OpenFolder& parent, OpenFolder& child) {
  child.Final = FinalPath(child.Handle.get());
  return DirectlyInside(parent.Final, child.Final);
}

constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

std::string LinkReason(const fs::path& path) { return win32::PathText(path) + " is a link; links are not followed"; }

// Opens the subfolder `name` of `parent` and checks through its handle that it is a folder
// (no reparse point) directly inside `parent`. False with the reason when it is not.
bool OpenSubfolder(const OpenFolder& parent, std::wstring_view name, ACCESS_MASK access, ULONG share,
                   const fs::path& shown, OpenFolder& out, std::string& reason, DWORD& error) {
  error = 0;
  out.Handle = OpenAt(parent.Handle.get(), name, access, share, 0, error);
  if (!out.Handle.valid()) {
    reason = win32::PathText(shown) + ": " + win32::ErrorMessage(error);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(out.Handle.get(), &info)) {
    error = ::GetLastError();
    reason = win32::PathText(shown) + ": " + win32::ErrorMessage(error);
    return false;
  }
  if (IsLink(info.dwFileAttributes)) {
    reason = LinkReason(shown);
    error = ERROR_CANT_ACCESS_FILE;
    return false;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ERROR_DIRECTORY;
    reason = "not a folder: " + win32::PathText(shown);
    return false;
  }
  if (!FinalPathInside(parent, out)) {
    error = ERROR_CANT_ACCESS_FILE;
    reason = win32::PathText(shown) + " is not where its way leads";
    return false;
  }
  return true;
}

// Opens the folder from the root of its path down, each part relative to the handle of the
// part above it and never through a reparse point, so that a folder on the way that another
// account swaps for a link or junction is refused whenever it is swapped. The last part is
// opened with `access`. False with the reason (and the system's error) when it cannot.
bool OpenWay(const fs::path& folder, ACCESS_MASK access, OpenFolder& out, std::string& reason, DWORD& error) {
  std::wstring text = folder.native();
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.rfind(L"\\\\?\\", 0) == 0 && text.size() > 6 && text[5] == L':') text.erase(0, 4);
  const fs::path path(text);
  const auto root = path.has_root_path() ? path.root_path().native() : std::wstring(L".");
  out.Handle.reset(::CreateFileW(root.c_str(), kListAccess | access | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!out.Handle.valid()) {
    error = ::GetLastError();
    reason = win32::PathText(folder) + ": " + win32::ErrorMessage(error);
    return false;
  }
  out.Final = FinalPath(out.Handle.get());
  fs::path shown = path.root_path();
  std::vector<std::wstring> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      error = ERROR_INVALID_NAME;
      reason = win32::PathText(folder) + ": a way up (..) is not walked";
      return false;
    }
    parts.push_back(part.native());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    shown /= parts[i];
    WalkStep(shown);
    // A folder on the way is only passed through: what is opened below it is opened relative
    // to its handle, so whoever renames it meanwhile changes nothing, and others may.
    const bool last = i + 1 == parts.size();
    const ACCESS_MASK want = last ? (kListAccess | access) : (FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    const ULONG share = last ? kFolderShare : (kFolderShare | FILE_SHARE_DELETE);
    OpenFolder next;
    if (!OpenSubfolder(out, parts[i], want, share, shown, next, reason, error)) return false;
    out = std::move(next);
  }
  return true;
}

// Opens the folder as OpenWay does, for listing; none, or why it cannot be opened.
std::optional<std::string> OpenTop(const fs::path& folder, OpenFolder& top) {
  std::string reason;
  DWORD error = 0;
  if (OpenWay(folder, 0, top, reason, error)) return std::nullopt;
  return reason;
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

// Deleting goes through handles. Every folder of the walk stays open, without sharing the
// right to delete, from the top folder down to the one being emptied: none of them can be
// renamed or replaced while it is open. Each entry is opened relative to its folder's handle
// as itself, checked through its own handle, and deleted through that same handle.

void NotDeleted(DeleteOutcome& out, const std::filesystem::path& path) {
  ++out.NotDeleted;
  if (out.NotDeletedPaths.size() < DeleteOutcome::kNamedNotDeleted) out.NotDeletedPaths.push_back(win32::PathText(path));
}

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

// Empties the open folder at `path`; subfolders only when `recursive`. With `only`, just the
// regular files whose name it accepts go, and every folder stays. The system's error when the
// folder cannot be listed (then nothing of it is counted), else ERROR_SUCCESS.
DWORD EmptyOpen(const OpenFolder& folder, const fs::path& path, bool recursive, DeleteOutcome& out,
                const NameTest* only = nullptr) {
  std::vector<Entry> entries;
  if (!ListOpen(folder.Handle.get(), entries)) return ::GetLastError();
  for (const auto& e : entries) {
    const auto child = path / e.Name;
    if (IsFolder(e) && !recursive) continue;
    if (only && !IsFolder(e) && (IsLink(e.Attributes) || !(*only)(win32::Utf8(e.Name)))) continue;
    // The folder's right to delete is shared only for an entry that is no folder: a folder is
    // kept whole while the walk is inside it.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (IsFolder(e) ? 0 : FILE_SHARE_DELETE);
    const ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | (IsFolder(e) ? kListAccess : 0);
    WalkStep(child);
    DWORD error = 0;
    OpenFolder opened;
    opened.Handle = OpenAt(folder.Handle.get(), e.Name, access, share, 0, error);
    if (!opened.Handle.valid()) {
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) NotDeleted(out, child);
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened.Handle.get(), &info)) {
      NotDeleted(out, child);
      continue;
    }
    // What the handle holds decides, not what the listing said: the entry may have been
    // swapped for a link since.
    const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(info.dwFileAttributes);
    if (isFolder) {
      if (!IsFolder(e)) {
        if (!only) NotDeleted(out, child);  // opened without keeping it whole: left for another run
        continue;
      }
      if (!FinalPathInside(folder, opened)) {
        NotDeleted(out, child);
        continue;
      }
      if (EmptyOpen(opened, child, true, out, only) != ERROR_SUCCESS) NotDeleted(out, child);
      if (only) continue;
      WalkStep(child);
      if (!MarkDeleted(opened.Handle.get(), info.dwFileAttributes)) {
        const DWORD markError = ::GetLastError();
        // A folder that stays because something in it stayed is not counted again.
        if (markError != ERROR_DIR_NOT_EMPTY) NotDeleted(out, child);
      }
      continue;
    }
    const bool regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(info.dwFileAttributes);
    if (only && !regular) continue;
    if (!MarkDeleted(opened.Handle.get(), info.dwFileAttributes)) {
      NotDeleted(out, child);
      continue;
    }
    if (regular && info.nNumberOfLinks == 1) {
      out.FreedBytes += static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    }
  }
  return ERROR_SUCCESS;
}

// Lists the open folder into `out`, and below it when `recursive`; the first folder that
// cannot be opened or listed is the error, and the rest is listed.
void ListOpenTree(const OpenFolder& folder, const fs::path& path, bool recursive, TreeListing& out) {
  std::vector<Entry> entries;
  if (!ListOpen(folder.Handle.get(), entries)) {
    if (!out.Error) out.Error = win32::PathText(path) + ": " + win32::ErrorMessage(::GetLastError());
    return;
  }
  std::vector<std::size_t> subfolders;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    TreeEntry listed{path / e.Name};
    if (IsLink(e.Attributes)) {
      listed.Kind = EntryKind::Link;
    } else if (e.Attributes & FILE_ATTRIBUTE_DIRECTORY) {
      listed.Kind = EntryKind::Folder;
      if (recursive) subfolders.push_back(i);
    } else {
      listed.Kind = EntryKind::File;
      listed.Size = e.Size;
    }
    out.Entries.push_back(std::move(listed));
  }
  for (const auto i : subfolders) {
    const auto child = path / entries[i].Name;
    WalkStep(child);
    OpenFolder sub;
    std::string reason;
    DWORD error = 0;
    if (!OpenSubfolder(folder, entries[i].Name, kListAccess, kFolderShare, child, sub, reason, error)) {
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;  // gone since it was listed
      if (!out.Error) out.Error = reason;
      continue;
    }
    ListOpenTree(sub, child, true, out);
  }
}

}  // namespace

DeleteOutcome EmptyFolder(const fs::path& folder, bool recursive, const NameTest* only) noexcept {
  DeleteOutcome out;
  try {
    OpenFolder top;
    if ((out.Error = OpenTop(folder, top))) return out;
    if (const DWORD error = EmptyOpen(top, folder, recursive, out, only); error != ERROR_SUCCESS) {
      out.Error = win32::PathText(folder) + ": " + win32::ErrorMessage(error);
    }
  } catch (...) {
    out.Error = std::string("out of memory");
  }
  return out;
}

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
    OpenFolder top;
    if ((out.Error = OpenTop(folder, top))) return out;
    ListOpenTree(top, folder, recursive, out);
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

std::optional<std::string> RemoveTree(const std::filesystem::path& folder) noexcept {
  try {
    const auto name = folder.filename().native();
    if (name.empty() || name == L"." || name == L"..") return "Refusing to remove " + win32::PathText(folder);
    OpenFolder parent;
    std::string reason;
    DWORD error = 0;
    const auto parentPath = folder.parent_path().empty() ? fs::path(L".") : folder.parent_path();
    if (!OpenWay(parentPath, 0, parent, reason, error)) {
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
      return reason;
    }
    WalkStep(folder);
    OpenFolder target;
    target.Handle = OpenAt(parent.Handle.get(), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | kListAccess,
                           kFolderShare, 0, error);
    if (!target.Handle.valid()) {
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
      return win32::PathText(folder) + ": " + win32::ErrorMessage(error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(target.Handle.get(), &info)) {
      return win32::PathText(folder) + ": " + win32::ErrorMessage(::GetLastError());
    }
    DeleteOutcome out;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(info.dwFileAttributes)) {
      if (!FinalPathInside(parent, target)) return win32::PathText(folder) + " is not where its way leads";
      if (EmptyOpen(target, folder, true, out) != ERROR_SUCCESS) NotDeleted(out, folder);
      WalkStep(folder);
    }
    // A link or a file in the folder's place goes itself, never what a link leads to.
    if (MarkDeleted(target.Handle.get(), info.dwFileAttributes)) return std::nullopt;
    error = ::GetLastError();
    if (out.NotDeleted == 0) return "Cannot remove " + win32::PathText(folder) + ": " + win32::ErrorMessage(error);
    return EntriesStayed(win32::PathText(folder), out);
  } catch (...) {
    return std::string("out of memory");
  }
}

}  // namespace vexil::platform::files
