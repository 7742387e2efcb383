#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/process.h"
#include "tweaks/process_helper.h"
#include "common/folder_link.h"
#include "common/signing.h"
#include "common/stand_in_world.h"
#include "core/system_directories.h"
#include "platform/paths.h"
#include "tweaks/tweak_executor.h"

namespace vexil::tweaks {
namespace {

using testing::StandInWorld;
using Style = ProcessWindowStyle;

// googletest builds a new fixture object for each test, so a test begins with a newly constructed
// world_ and has to install the extra programs it needs.
class ProcessHelperTest : public ::testing::Test {
protected:
  // Runs before the test body. The tests that start PowerShell install nothing for it and rely on
  // this call, while those that use tool.exe add it themselves.
  void SetUp() override {
    world_.InstallSystemTools();
  }
  StandInWorld world_;
};

TEST_F(ProcessHelperTest, PowerShellReceivesTheScriptUnchanged) {
  // Each script must reach PowerShell as exactly one command text.
  const char* scripts[] = {
      "Get-Date",
      "Write-Host \"quoted\"",
      "a\" -EncodedCommand x \"b",
      "$env:TEMP; $x = 'single'",
      "C:\\path\\with\\backslashes\\",
      "ends with quote\"",
      "back\\\"slash before quote",
      "two\\\\\" and three\\\\\\\"",
      "line one\r\nline two",
      "  leading and trailing spaces  ",
      "",
  };
  // The scripts cover the places where command-line quoting goes wrong: a bare quote would close
  // the argument early, and backslashes act as escapes only when a quote follows. The script that
  // ends in a backslash needs it doubled inside the wrapper, or it would escape the closing quote.
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    // One world serves the whole loop, so the count is taken before the run: the script must add
    // exactly one call, which is then the last in the list.
    const auto before = world_.Calls().size();
    (void)ProcessHelper::Run(ProcessHelper::kPowerShell, script, true, true, Style::Hidden);
    const auto calls = world_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    // Two entries are the program's name and the whole script. The empty script must give two as
    // well, so an empty command text is passed on, not dropped. This is an ASSERT because index 1
    // is read below.
    ASSERT_EQ(calls.back().size(), 2u) << "the stand-in refused the arguments";
    EXPECT_EQ(calls.back()[0], "powershell");
    EXPECT_EQ(calls.back()[1], script);
  }
}

TEST_F(ProcessHelperTest, OnlyTheExactPowerShellNameIsWrapped) {
  // Another spelling runs the same program with the arguments as given.
  (void)ProcessHelper::Run("powershell.exe", "-NoProfile -ExecutionPolicy Bypass -Command Get-Date", true, true,
                           Style::Hidden);
  auto result = ProcessHelper::Run("powershell.exe", "Get-Date", true, true, Style::Hidden);
  const auto calls = world_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"powershell", "Get-Date"}));
  // Both records look alike, since the first holds the text after -Command and the second the raw
  // argument. The exit code is what tells the accepted run from the refused one.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"powershell", "Get-Date"}));
  EXPECT_EQ(result.ExitCode, 64);  // refused: no -Command
  // The helper puts a backslash before the inner quote and wraps the result in quotes, so a"b
  // becomes "a\"b" on the command line.
  EXPECT_EQ(ProcessHelper::PowerShellArguments("a\"b"), "-NoProfile -ExecutionPolicy Bypass -Command \"a\\\"b\"");
}

TEST_F(ProcessHelperTest, CapturedOutputIsBothPipesTrimmedStandardOutputFirst) {
  world_.Install("tool.exe", world_.System32());
  // 614,400 characters are more than a default pipe buffer holds. If the helper read standard
  // output to its end before touching the error pipe, the child would block on writing and neither
  // side would go on.
  const std::string bigError(600 * 1024, 'e');
  world_.Answer("tool", "  out\n", 3, bigError + "\n");
  const auto result = ProcessHelper::Run("tool.exe", "a b", true, true, Style::Hidden);
  // Of the joined text only the outer white space goes: the two leading spaces and the last line
  // break, while the break between the two outputs stays. The comparison is wrapped in EXPECT_TRUE
  // with a 20-character excerpt so that a failure does not print the whole text.
  EXPECT_TRUE(result.Output == "out\n" + bigError) << result.Output.substr(0, 20);
  EXPECT_EQ(result.ExitCode, 3);

  world_.Answer("tool", "printed", 0);
  // Start hands back just the text. With capture off it is empty although the program printed
  // something, the same result as a captured program that printed nothing.
  EXPECT_EQ(ProcessHelper::Start("tool.exe", "", false, true, Style::Normal), "");
  world_.Answer("tool", "", 0);
  EXPECT_EQ(ProcessHelper::Start("tool", "", true, true, Style::Hidden), "");
  EXPECT_EQ(world_.CallsOf("tool"), 3u);
}

TEST_F(ProcessHelperTest, ProgramsAreFoundOnlyInTheSystemFolders) {
  // A tool beside the program or in the current folder never stands in for a system one.
  const auto planted = world_.root() / "planted";
  world_.Install("tool.exe", planted, "netsh.exe");
  // The program's own folder and the current folder are where Windows looks first for a bare name,
  // so both are pointed at the planted copy.
  platform::process::SetExecutablePathForTesting((planted / "tarvo-vexil").string());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(planted);
  EXPECT_THROW((void)ProcessHelper::Run("netsh.exe", "", true, true, Style::Hidden), ProcessStartError);
  EXPECT_THROW((void)ProcessHelper::Run("netsh", "", false, true, Style::Hidden), ProcessStartError);
  EXPECT_THROW((void)ProcessHelper::Run("planted/netsh.exe", "", true, true, Style::Hidden), ProcessStartError);
  EXPECT_THROW((void)ProcessHelper::Run(".\\netsh.exe", "", true, true, Style::Hidden), ProcessStartError);
  EXPECT_THROW((void)ProcessHelper::Run("", "", true, true, Style::Hidden), ProcessStartError);
  // The current folder belongs to the whole process and would reach later tests. A failed
  // EXPECT_THROW does not leave the test, so these two resets are still carried out.
  std::filesystem::current_path(cwd);
  platform::process::SetExecutablePathForTesting(std::nullopt);
  EXPECT_EQ(world_.CallsOf("tool"), 0u);

  // A full path names a system folder's file; a bare name matches it in any case.
  world_.Install("tool.exe", world_.System32(), "netsh.exe");
  (void)ProcessHelper::Run((world_.System32() / "netsh.exe").string(), "x", true, true, Style::Hidden);
  // Wbem below System32 counts as a system folder too. The bare name "wmic" has to gain its
  // extension and match WMIC.exe despite the different case.
  world_.Install("tool.exe", world_.System32() / "Wbem", "WMIC.exe");
  (void)ProcessHelper::Run("wmic", "y", true, true, Style::Hidden);
  const auto calls = world_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"tool", "x"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"tool", "y"}));
}

// A full path is held to the same rule as a bare name: the system folders, or a download
// that passes the trust test when it is started.
TEST_F(ProcessHelperTest, FullPathsOutsideTheSystemFoldersNeedATrustedDownload) {
  const auto& kit = testing::SigningKit::Get();
  // The kit's root has to be trusted before any path is resolved. With it in place the files
  // signed as "Other" can pass, while the one signed as "Untrusted" is still refused.
  kit.TrustInMachineRoot();
  const auto downloads = shell::SystemDirectories::ProtectedData() / "downloads";
  const std::string pe = testing::SigningKit::MakePe("tool");
  // This program lies directly in the downloads folder and is expected to start even though
  // unsigned files sit in sibling subfolders. The look at neighbouring files therefore does not
  // spread from the root into other downloads.
  testing::WriteFileText(downloads / "signed.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(downloads / "Tool" / "nested.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(downloads / "Unsigned" / "unsigned.exe", pe);
  const auto tools = shell::SystemDirectories::ProtectedData() / "tools";
  testing::WriteFileText(tools / "scewin" / "tool.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(tools / "other" / "planted.exe", pe);
  testing::WriteFileText(downloads / "Self" / "self-signed.exe", kit.Sign(pe, "Untrusted"));
  // A signed program whose folder holds a library nobody signed: the loader would take it.
  testing::WriteFileText(downloads / "Good" / "Good.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(downloads / "Good" / "bin" / "version.dll", pe);
  testing::WriteFileText(tools / "bios" / "tool.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(tools / "bios" / "version.dll", pe);
  // Where the link can be made, its presence in the program's folder is enough for a refusal
  // despite the good signature, which is why this case expects !linked.
  testing::WriteFileText(downloads / "Linked" / "tool.exe", kit.Sign(pe, "Other"));
  // Where this system makes no folder link, the folder holds only its program and passes.
  const bool linked = !testing::MakeFolderLink(world_.root(), downloads / "Linked" / "elsewhere");
  world_.Install("tool.exe", world_.root() / "planted", "netsh.exe");
  world_.Install("tool.exe", world_.System32() / "sub", "deep.exe");
  struct Case {
    std::string path;
    bool starts;
  } cases[] = {
      {(downloads / "signed.exe").string(), true},
      {(downloads / "Tool" / "nested.exe").string(), true},
      {(downloads / "Unsigned" / "unsigned.exe").string(), false},
      {(tools / "scewin" / "tool.exe").string(), true},
      {(tools / "other" / "planted.exe").string(), false},
      {(downloads / "Good" / "Good.exe").string(), false},
      {(tools / "bios" / "tool.exe").string(), false},
      {(downloads / "Linked" / "tool.exe").string(), !linked},
      {(downloads / "Self" / "self-signed.exe").string(), false},
      {(downloads / ".." / "downloads-elsewhere.exe").string(), false},
      {(world_.root() / "planted" / "netsh.exe").string(), false},
      {(world_.System32() / "sub" / "deep.exe").string(), false},  // only the folders themselves
      {(world_.System32() / ".." / ".." / "planted" / "netsh.exe").string(), false},
      {"/bin/sh", false},
  };
  // ResolveProgram decides without starting anything and returns an accepted path unchanged. The
  // paths with ".." begin with a permitted folder's text but lead out of it, so comparing
  // beginnings alone would not be enough.
  for (const auto& c : cases) {
    if (c.starts) {
      EXPECT_EQ(ProcessHelper::ResolveProgram(c.path), std::filesystem::path(c.path)) << c.path;
    } else {
      EXPECT_THROW((void)ProcessHelper::ResolveProgram(c.path), ProcessStartError) << c.path;
    }
  }
  // The refusal names the file that failed, by its place below the folder.
  try {
    (void)ProcessHelper::Run((downloads / "Good" / "Good.exe").string(), "", false, true, Style::Hidden);
    ADD_FAILURE() << "started";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot start \"" + (downloads / "Good" / "Good.exe").string() + "\": \"" +
                                         (std::filesystem::path("Good") / "bin" / "version.dll").string() +
                                         "\" beside it could not be verified.");
  }
  EXPECT_THROW((void)ProcessHelper::Run("/bin/sh", "-c \"touch planted\"", true, true, Style::Hidden),
               ProcessStartError);
  // Trusted only while it is: a file changed after its download is refused.
  testing::WriteFileText(downloads / "signed.exe", pe);
  // The same path passed in the table above, so the earlier success must not be remembered: the
  // file is judged again by its present content.
  EXPECT_THROW((void)ProcessHelper::ResolveProgram((downloads / "signed.exe").string()), ProcessStartError);
  EXPECT_EQ(world_.CallsOf("tool"), 0u);
}

// A download in a folder named beyond ASCII is started, and handed to a command, as the
// file it is: the path's text is UTF-8 throughout, never the system's code page.
TEST_F(ProcessHelperTest, NonAsciiFolderNamesNameTheirOwnFiles) {
  using platform::paths::PathText;
  using platform::paths::ToPath;
  const auto& kit = testing::SigningKit::Get();
  kit.TrustInMachineRoot();
  world_.Install("tool.exe", world_.System32());
  const auto downloads = shell::SystemDirectories::ProtectedData() / "downloads";
  // The executor is given two callbacks for downloads: DownloadsRoot supplies the text for
  // {downloadPath}, and VerifyDownload reports a refusal by throwing.
  TweakExecutor::Services services;
  services.DownloadsRoot = [&] { return downloads; };
  services.VerifyDownload = [&](const std::filesystem::path& path) {
    if (auto failing = ProcessHelper::UntrustedAtStart(downloads, path)) throw ProcessStartError(PathText(*failing));
  };
  for (const std::string name : {"J\u00fcrgen", "\u7530\u4e2d", "Ren\u00e9"}) {
    SCOPED_TRACE(name);
    const auto program = downloads / ToPath(name) / ToPath(name + ".exe");
    testing::WriteFileText(program, kit.Sign(testing::SigningKit::MakePe(name), "Other"));
    EXPECT_EQ(ProcessHelper::ResolveProgram(PathText(program)), program);
    auto command = std::make_shared<CommandAction>();
    command->FileName = "tool.exe";
    command->Arguments = "\"{downloadPath}\\" + name + "\\" + name + ".exe\"";
    TweakExecutor::ExecuteActions({command}, services);
    // The text is compared, not a path, so the backslashes from the command must survive. They do
    // because a backslash is special only before a quote; the outer quotes are removed by
    // splitting.
    EXPECT_EQ(world_.Calls().back(), (std::vector<std::string>{"tool", PathText(downloads) + "\\" + name + "\\" + name + ".exe"}));
  }
}

TEST_F(ProcessHelperTest, FailuresToStartGiveTheReasonAndNoSystemFolder) {
  const auto powerShell = world_.System32() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  std::filesystem::remove(powerShell);
  const auto unstartable = world_.System32() / "broken.exe";
  { std::ofstream(unstartable) << "not a program"; }
  // Without the execute permission the start fails on POSIX systems. On Windows the content does
  // it, being plain text and no program image.
  std::filesystem::permissions(unstartable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::pair<std::string, std::string> cases[] = {
      {std::string(ProcessHelper::kPowerShell), "Cannot start \"PowerShell.exe\": the program is not in the system folders."},
      {"powercfg-missing.exe", "Cannot start \"powercfg-missing.exe\": the program is not in the system folders."},
      {"broken.exe", "Cannot start \"broken.exe\": the system could not start it."},
      {unstartable.string(), "Cannot start \"broken.exe\": the system could not start it."},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    // The reason must be the same whether output is captured or not. The last case passes a full
    // path and still expects only the file name in the message.
    for (bool capture : {true, false}) {
      try {
        (void)ProcessHelper::Run(name, "Get-Date", capture, true, Style::Hidden);
        ADD_FAILURE() << "started";
      } catch (const ProcessStartError& e) {
        EXPECT_EQ(e.what(), message);
        EXPECT_EQ(std::string(e.what()).find(world_.root().string()), std::string::npos);
      }
    }
  }
}

TEST_F(ProcessHelperTest, ArgumentsSplitByTheCommandLineRules) {
  world_.Install("tool.exe", world_.System32());
  (void)ProcessHelper::Run("tool.exe", R"(plain "two words" a\"b "c\\" $HOME;`x` 'single')", true, true,
                           Style::Hidden);
  const auto calls = world_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Outside quotes \" yields a plain quote, and in "c\\" the two backslashes become one while the
  // quote still closes. The dollar sign, backticks and single quotes arrive as written, because no
  // shell reads the line.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"tool", "plain", "two words", "a\"b", "c\\", "$HOME;`x`", "'single'"}));
}

TEST_F(ProcessHelperTest, ATimeOutEndsAProgramThatNeverEnds) {
  world_.Hang("powershell");
  EXPECT_THROW((void)ProcessHelper::Run(ProcessHelper::kPowerShell, "Start-Sleep 1", true, true, Style::Hidden,
                                        std::chrono::milliseconds(300)),
               ProcessTimeoutError);
  world_.Install("tool.exe", world_.System32());
  world_.Hang("tool");
  EXPECT_THROW((void)ProcessHelper::Run("tool.exe", "", false, true, Style::Hidden, std::chrono::milliseconds(300)),
               ProcessTimeoutError);
}

TEST_F(ProcessHelperTest, NotWaitingReturnsOnceStarted) {
  world_.Install("tool.exe", world_.System32());
  world_.Hang("tool");
  const auto result = ProcessHelper::Run("tool.exe", "", false, false, Style::Normal);
  // No exit code is known for a program that was not waited for, and nullopt keeps that apart from
  // an exit code of 0.
  EXPECT_EQ(result.ExitCode, std::nullopt);
  EXPECT_EQ(result.Output, "");
  // The stand-in still runs as our child (as itself, or already blocked in "sleep"); end it.
  bool ended = false;
  // Parent id and name must both match, so unrelated processes are left alone. KillProcess stands
  // left of the ||, so a further match is still ended after one success.
  for (const auto& p : platform::process::EnumerateProcesses()) {
    if (p.ParentId == platform::process::CurrentProcessId() && (p.Name == "sleep" || p.Name == "tool.exe")) {
      ended = platform::process::KillProcess(p.Id) || ended;
    }
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vexil::tweaks
