#include "platform/machine_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/common/machine_root_system.h"
#include "platform/linux/users.h"
#include "platform/process.h"

namespace vexil::platform {
namespace {

std::optional<std::filesystem::path> AbsoluteVariable(const char* name) {
  auto value = process::ProgramVariable(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The account's home as the user database has it; none when it names none.
std::optional<std::filesystem::path> DatabaseHome() {
  const auto entry = linux_users::LookUp(::geteuid());
  if (!entry || entry->Home.empty() || entry->Home.front() != '/') return std::nullopt;
  return std::filesystem::path(entry->Home);
}

}  // namespace

std::filesystem::path DefaultMachineRoot() {
  if (auto env = process::ProgramVariable("VEXIL_MACHINE_ROOT"); env && !env->empty()) return *env;
  if (auto data = AbsoluteVariable("XDG_DATA_HOME")) return *data / "tarvo-vexil" / "machine";
  // Never a shared folder such as /tmp: anybody could have made the root there first.
  auto home = AbsoluteVariable("HOME");
  if (!home) home = DatabaseHome();
  if (!home)
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "The program's state folder has no place: HOME is not set and the user database names "
                            "no home folder for this account");
  return *home / ".local" / "share" / "tarvo-vexil" / "machine";
}

void CreateMachineRoot(const std::filesystem::path& root) {
  std::error_code ec;
  if (root.has_parent_path()) std::filesystem::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Cannot create the program's state folder " + root.string());
  // The root holds the settings, the trust roots and the handlers the program starts: one
  // that another account owns or may write could hold what that account planted.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read the program's state folder " + root.string());
  if (!S_ISDIR(st.st_mode))
    throw std::system_error(ENOTDIR, std::generic_category(), "The program's state folder is not a folder: " + root.string());
  if (st.st_uid != ::geteuid())
    throw std::system_error(EPERM, std::generic_category(),
                            "The program's state folder " + root.string() + " belongs to another account");
  if ((st.st_mode & 022) != 0)
    throw std::system_error(EPERM, std::generic_category(),
                            "The program's state folder " + root.string() + " may be changed by other accounts");
}

}  // namespace vexil::platform
