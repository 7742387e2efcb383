// Where the program keeps its state on this system, and which folder it refuses to use.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/temp_machine_root.h"
#include "platform/common/machine_root_system.h"
#include "platform/machine_root.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child, which may change its environment and account freely; the
// child's exit code (0 when body returns, 1 when a check in it failed).
int InChild(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Started without HOME (as root from a service, say), the program once put its state under
// /tmp, where any user could have made the folder first and planted a handler in it.
TEST(MachineRoot, WithoutHomeTheUserDatabaseNamesTheFolderAndNothingSharedIsUsed) {
  EXPECT_EQ(InChild([] {
              ::unsetenv("HOME");
              ::unsetenv("XDG_DATA_HOME");
              ::unsetenv("VEXIL_MACHINE_ROOT");
              SetMachineRoot({});
              const passwd* entry = ::getpwuid(::geteuid());
              if (!entry || !entry->pw_dir) return false;
              const auto root = DefaultMachineRoot();
              return root == fs::path(entry->pw_dir) / ".local" / "share" / "tarvo-vexil" / "machine" &&
                     !root.string().starts_with("/tmp");
            }),
            0);
  // A relative HOME is no home either.
  EXPECT_EQ(InChild([] {
              ::setenv("HOME", "relative/home", 1);
              ::unsetenv("XDG_DATA_HOME");
              ::unsetenv("VEXIL_MACHINE_ROOT");
              return DefaultMachineRoot().is_absolute();
            }),
            0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an account the user database does not know";
  // No HOME and no entry in the user database: the program stops rather than guess.
  EXPECT_EQ(InChild([] {
              ::unsetenv("HOME");
              ::unsetenv("XDG_DATA_HOME");
              ::unsetenv("VEXIL_MACHINE_ROOT");
              if (::setgid(54321) != 0 || ::setuid(54321) != 0) return false;
              try {
                (void)DefaultMachineRoot();
                return false;
              } catch (const std::system_error&) {
                return true;
              }
            }),
            0);
}

// A root that another account owns or may write holds what that account planted: refused,
// whoever made it; a root the program makes is closed to others.
TEST(MachineRoot, ARootOthersOwnOrMayWriteIsRefused) {
  testing::TempMachineRoot temp;
  const auto made = temp.path() / "made";
  SetMachineRoot(made);
  EXPECT_EQ(MachineRoot(), made);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    const char* name;
    unsigned mode;
    bool foreign;
    bool refused;
  } cases[] = {
      {"own, closed", 0700, false, false},
      {"own, readable by others", 0755, false, false},
      {"own, others may write", 0777, false, true},
      {"own, the group may write", 0770, false, true},
      {"another account's", 0755, true, true},
  };
  for (const auto& c : cases) {
    if (c.foreign && ::geteuid() != 0) continue;
    const auto root = temp.path() / c.name;
    fs::create_directories(root);
    ::chmod(root.c_str(), c.mode);
    if (c.foreign) {
      ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    }
    SetMachineRoot(root);
    if (c.refused) {
      EXPECT_THROW((void)MachineRoot(), std::system_error) << c.name;
    } else {
      EXPECT_EQ(MachineRoot(), root) << c.name;
    }
  }
  SetMachineRoot(temp.path());
}

}  // namespace
}  // namespace vexil::platform
