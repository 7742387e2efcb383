// Another account that owns a folder the program walks swaps its folders for links while the
// walk goes on. The walk tells the test each path it is about to open or delete, and the
// other account swaps at that very step, so every round hits a chosen point of the walk and
// no outcome rests on timing. Each round swaps at another step; the other account must lose
// every one: nothing outside the walked folder is ever deleted.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_machine_root.h"
#include "core/system_directories.h"
#include "features/cleanup/cleanup_service.h"
#include "features/downloads/download_service.h"
#include "platform/file_tree.h"
#include "platform/known_folders.h"
#include "tweaks/tweak_executor.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
constexpr uid_t kOtherAccount = 65534;

// A process of the other account that swaps a folder for a link, or back, when told to, and
// answers once it has.
class OtherAccount {
public:
  OtherAccount() {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
          ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0) {
        ::_exit(2);
      }
      Serve(toChild[0], fromChild[1]);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~OtherAccount() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;

  // `folder` becomes a link to `target`; the folder itself waits beside it.
  bool Swap(const fs::path& folder, const fs::path& target) { return Ask('s', folder, target); }
  // The folder comes back in place of the link.
  bool Back(const fs::path& folder) { return Ask('b', folder, {}); }

private:
  // One request, whole: the child reads it without allocating, as a child forked from a
  // process with threads must.
  struct Request {
    char What = 0;
    char Folder[1024] = {};
    char Aside[1024] = {};
    char Target[1024] = {};
  };
  static bool Copy(char (&to)[1024], const std::string& text) {
    if (text.size() >= sizeof to) return false;
    std::memcpy(to, text.c_str(), text.size() + 1);
    return true;
  }
  bool Ask(char what, const fs::path& folder, const fs::path& target) {
    Request request;
    request.What = what;
    if (!Copy(request.Folder, folder.string()) || !Copy(request.Aside, folder.string() + ".real") ||
        !Copy(request.Target, target.string())) {
      return false;
    }
    if (::write(to_, &request, sizeof request) != static_cast<ssize_t>(sizeof request)) return false;
    char answer = 0;
    return ::read(from_, &answer, 1) == 1 && answer == 'y';
  }
  static void Serve(int in, int out) {
    for (;;) {
      Request r;
      std::size_t got = 0;
      while (got < sizeof r) {
        const ssize_t n = ::read(in, reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      bool done;
      if (r.What == 's') {
        done = ::rename(r.Folder, r.Aside) == 0 && ::symlink(r.Target, r.Folder) == 0;
      } else {
        ::unlink(r.Folder);  // the walk may have removed the link already
        done = ::rename(r.Aside, r.Folder) == 0 || ::access(r.Aside, F_OK) != 0;
      }
      const char answer = done ? 'y' : 'n';
      if (::write(out, &answer, 1) != 1) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void Write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "data";
}

void GiveTo(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

TEST(SwapRace, TheOtherAccountLosesEveryRound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another account too";
  testing::TempMachineRoot root;
  shell::SystemDirectories::ResetForTests();
  const fs::path common = *platform::KnownFolderPath(platform::KnownFolder::CommonAppData);
  // The other account's folder where every account may make one, and the folder the
  // program cleans below it.
  const fs::path vendor = common / "Vendor";
  const fs::path cache = vendor / "App" / "Cache";
  // Root's own files, shaped like the cleaned folder so that a walk carried there would
  // delete them.
  const fs::path precious = root.path() / "Precious";
  const std::vector<std::string> files = {"Cache/a.log", "Cache/sub/b.log", "Cache/sub/deeper/c.log"};
  struct Swapped {
    std::string label;
    fs::path folder, target;
  } swaps[] = {
      {"a folder on the way", vendor / "App", precious},
      {"the folder itself", cache, precious / "Cache"},
      {"a folder inside", cache / "sub", precious / "Cache" / "sub"},
  };
  struct Walk {
    std::string label;
    std::function<void()> run;
  } walks[] = {
      {"deleteDirectory",
       [&] {
         tweaks::DeleteDirectoryAction action;
         action.Path = cache.string();
         action.Recursive = true;
         tweaks::TweakExecutor::ExecuteDeleteDirectory(action, {});
       }},
      {"log sweep", [&] { (void)CleanupService::SweepLogs(cache); }},
      {"folder removal", [&] { DownloadService::TryDeletePath(cache); }},
  };
  OtherAccount other;
  for (const auto& walk : walks) {
    for (const auto& swap : swaps) {
      SCOPED_TRACE(walk.label + ", " + swap.label);
      int lost = 0, rounds = 0;
      for (int at = 0;; ++at) {
        std::error_code ec;
        fs::remove_all(vendor, ec);
        for (const auto& f : files) Write(vendor / "App" / f);
        for (const auto& f : files) Write(precious / f);
        ASSERT_EQ(::chmod(common.c_str(), 0755), 0);
        GiveTo(vendor, kOtherAccount);
        int step = 0;
        bool swapped = false;
        platform::files::SetWalkStepForTesting([&](const fs::path&) {
          if (step++ == at) swapped = other.Swap(swap.folder, swap.target);
        });
        walk.run();
        platform::files::SetWalkStepForTesting({});
        if (swapped) {
          ASSERT_TRUE(other.Back(swap.folder));
        }
        if (step <= at) break;  // the walk had no step left to swap at
        if (!swapped) continue;  // the folder was already gone at that step
        ++rounds;
        for (const auto& f : files) {
          if (!fs::exists(precious / f)) {
            ++lost;
            ADD_FAILURE() << "round " << at << " deleted " << (precious / f);
          }
        }
      }
      EXPECT_GT(rounds, 0);
      EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
    }
  }
  shell::SystemDirectories::ResetForTests();
}
#endif

}  // namespace
}  // namespace vexil::features
