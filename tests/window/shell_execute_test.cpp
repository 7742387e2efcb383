#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/temp_machine_root.h"
#include "platform/shell_execute.h"

namespace {

namespace fs = std::filesystem;

// Puts a folder of stand-in programs first on the search path for one test.
class OpenerOnPath {
public:
  explicit OpenerOnPath(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~OpenerOnPath() { setenv("PATH", old_.c_str(), 1); }

private:
  std::string old_;
};

// The stand-ins write their record beside the file and rename it into place, so a record
// that exists is complete. The opener is not waited for, so neither is it here, for long.
std::string WaitForFile(const fs::path& file) {
  for (int i = 0; i < 30000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in opener, runnable by any user, that records its arguments, its user, its home,
// how many of the program's settings it got and the descriptors it inherited beyond the
// standard three (its own script aside).
class RecordingOpener {
public:
  explicit RecordingOpener(const fs::path& root) : bin_(root / "bin"), drop_(root / "drop") {
    fs::create_directories(bin_);
    fs::create_directories(drop_);
    fs::permissions(root, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(drop_, fs::perms::all);
    const fs::path record = drop_ / "opened.txt";
    std::ofstream script(bin_ / "xdg-open");
    script << "#!/bin/sh\n"
              "self=$(readlink -f \"$0\")\n"
              "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
              "fds=\n"
              "for n in $(seq 3 255); do\n"
              "  [ -e /proc/$$/fd/$n ] || continue\n"
              "  [ \"$(readlink /proc/$$/fd/$n)\" = \"$self\" ] && continue\n"
              "  fds=\"$fds $n\"\n"
              "done\n"
              "{ printf '%s|' \"$#\" \"$@\"; echo; echo \"uid=$(id -u)\"; echo \"home=$HOME\";\n"
              "  echo \"vexil=$(env | grep -c '^VEXIL_')\"; echo \"fds=$fds\";\n"
              "  echo \"env=$(env | cut -d= -f1 | grep -vxE 'PWD|OLDPWD|SHLVL|_' | LC_ALL=C sort | tr '\\n' ' ')\";\n"
              "  echo \"out=$out err=$err\"; } > '"
           << record.string() << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
    script.close();
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                          fs::perms::group_read | fs::perms::group_exec);
  }
  [[nodiscard]] const fs::path& Bin() const { return bin_; }
  [[nodiscard]] std::string Record() const { return WaitForFile(drop_ / "opened.txt"); }

private:
  fs::path bin_;
  fs::path drop_;
};

// Runs the opener as this program would on behalf of user 65534, when it may.
class AsDesktopUser {
public:
  AsDesktopUser() {
    if (geteuid() == 0) setenv("SUDO_UID", "65534", 1);
  }
  ~AsDesktopUser() { unsetenv("SUDO_UID"); }
};

TEST(ShellExecute, HandsTheTargetToTheOpenerAsOneArgument) {
  vexil::testing::TempMachineRoot root;
  RecordingOpener opener(root.path());
  OpenerOnPath path(opener.Bin());
  AsDesktopUser user;
  // Shell metacharacters stay inside the one argument: no shell ever sees them.
  const std::string target = "https://example.com/a?b=1&c=$(touch pwned);d";
  const auto result = vexil::platform::ShellExecuteOpen(target);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_TRUE(opener.Record().starts_with("1|" + target + "|\n"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(ShellExecute, TheOpenerStartsCleanAsTheUserBehindARaisedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs raised rights";
  vexil::testing::TempMachineRoot root;
  RecordingOpener opener(root.path());
  OpenerOnPath path(opener.Bin());
  AsDesktopUser user;
  // Settings of the program's own, root's other variables, and a descriptor it holds open
  // without close-on-exec; its own log as standard error.
  setenv("VEXIL_API_BASE_URL", "https://api.test", 1);
  setenv("VEXIL_CLIENT_KEY", "secret", 1);
  setenv("ROOT_ONLY_SECRET", "secret", 1);
  setenv("LD_PRELOAD", "", 1);
  setenv("DISPLAY", ":77", 1);
  const int savedErr = ::dup(2);
  const int log = ::open((root.path() / "program.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(log, 2);
  const int held = ::open(root.path().c_str(), O_RDONLY);
  ASSERT_GE(held, 3);
  // What the opener keeps, as far as this run has it.
  std::string kept;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "HOME", "LANG", "LOGNAME", "PATH", "USER",
                           "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
    const std::string n = name;
    if (n == "HOME" || n == "USER" || n == "LOGNAME" || std::getenv(name)) kept += n + " ";
  }
  const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(log);
  ::close(held);
  for (const char* name : {"VEXIL_API_BASE_URL", "VEXIL_CLIENT_KEY", "ROOT_ONLY_SECRET", "LD_PRELOAD", "DISPLAY"})
    unsetenv(name);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(opener.Record(), "1|https://example.com|\nuid=65534\nhome=/nonexistent\nvexil=0\nfds=\n"
                             "env=" + kept + "\nout=/dev/null err=/dev/null\n");
}

TEST(ShellExecute, ARaisedProgramWithoutADesktopUserOpensNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs raised rights";
  vexil::testing::TempMachineRoot root;
  RecordingOpener opener(root.path());
  OpenerOnPath path(opener.Bin());
  for (const char* uid : {"", "0", "x"}) {  // none, root itself, garbled
    setenv("SUDO_UID", uid, 1);
    const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
    EXPECT_FALSE(result.Started) << uid;
    EXPECT_EQ(result.Error, "Could not start the desktop opener: no desktop user to run it as.") << uid;
  }
  unsetenv("SUDO_UID");
  // Refused before anything was started.
  EXPECT_FALSE(fs::exists(root.path() / "drop" / "opened.txt"));
}

TEST(ShellExecute, AMissingOpenerIsAnErrorNotASilentSuccess) {
  vexil::testing::TempMachineRoot root;
  AsDesktopUser user;
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (root.path() / "empty").c_str(), 1);
  const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
  setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(result.Started);
  EXPECT_EQ(result.Error, "Could not start the desktop opener: No such file or directory");
}

// A stand-in opener that runs the given shell body, runnable by any user.
void WriteOpener(const fs::path& bin, const std::string& body) {
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << body << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
}

TEST(ShellExecute, AnOpenerThatFindsNoBrowserIsAFailureOneThatRunsOnIsStarted) {
  vexil::testing::TempMachineRoot root;
  AsDesktopUser user;
  fs::permissions(root.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  {
    // What the desktop's opener answers when no program can open an address.
    WriteOpener(root.path() / "none", "exit 3");
    OpenerOnPath path(root.path() / "none");
    const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
    EXPECT_FALSE(result.Started);
    EXPECT_EQ(result.Error, "The desktop opener could not open the address (exit code 3).");
  }
  {
    // An opener that stays with its browser until the test lets it go, or the test's folder
    // is gone: it may look only after the test has ended, and must not run on for ever.
    const fs::path release = root.path() / "release";
    fs::create_directories(release);
    fs::permissions(release, fs::perms::all);
    WriteOpener(root.path() / "running", "while [ -d '" + release.string() + "' ] && [ ! -e '" +
                                             (release / "go").string() + "' ]; do sleep 0.05; done");
    OpenerOnPath path(root.path() / "running");
    const auto result = vexil::platform::ShellExecuteOpen("https://example.com");
    std::ofstream(release / "go") << "";
    EXPECT_TRUE(result.Started) << result.Error;
  }
}

}  // namespace
