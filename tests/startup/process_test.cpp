/*
 * Runs real programs such as printf, sh and sleep and checks what the process layer reports about
 * them. Run takes a start description and a time limit and returns the collected result, while
 * Start and ShellExecute return a process to wait on, or an empty result when nothing started. The
 * later tests start a made-up Windows executable in a StartupWorld, before and after a handler
 * exists, and read the handler's run log.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "common/environment.h"
#include "common/signing.h"
#include "support/startup_world.h"

namespace vexil::testing {
namespace {

namespace process = platform::process;

TEST(ProcessTest, ArgumentsArriveExactlyAsGivenWithoutAShell) {
  // A shell would change the blanks, quotes, $( ), semicolon and bar. printf repeats its format
  // until the arguments run out, so seven entries give seven bracketed lines, and the empty one
  // shows as [] instead of vanishing.
  const std::vector<std::string> args = {"plain", "with blank", "\"quoted\"", "$(touch /tmp/x)", "a;b|c", "", "--flag"};
  process::ProcessStartInfo info{.FileName = "/usr/bin/printf", .Arguments = {"[%s]\\n"}};
  info.Arguments.insert(info.Arguments.end(), args.begin(), args.end());
  auto out = process::Run(info, std::chrono::minutes(2));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 0);
  EXPECT_EQ(out->StandardOutput, "[plain]\n[with blank]\n[\"quoted\"]\n[$(touch /tmp/x)]\n[a;b|c]\n[]\n[--flag]\n");
}

TEST(ProcessTest, BothPipesAreDrainedWhileTheProgramRuns) {
  // Far more than a pipe holds, on both pipes, interleaved: reading one pipe after the
  // other would block the program for ever.
  process::ProcessStartInfo info{
      .FileName = "/bin/sh",
      .Arguments = {"-c", "i=0; while [ $i -lt 20 ]; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero "
                          "| tr '\\0' e >&2; i=$((i+1)); done; exit 3"}};
  auto out = process::Run(info, std::chrono::minutes(2));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 3);
  // Twenty rounds of 65536 bytes make 1310720 on each pipe; an exact match shows that nothing was
  // cut off at the end.
  EXPECT_EQ(out->StandardOutput.size(), 20u * 65536u);
  EXPECT_EQ(out->StandardError.size(), 20u * 65536u);
}

TEST(ProcessTest, StartFailuresAndTimeOutsAreReportedByResult) {
  EXPECT_FALSE(process::Process::Start({.FileName = "/nonexistent/program"}));
  EXPECT_FALSE(process::Process::Start({.FileName = "no-such-program-on-path"}));
  auto sleeper = process::Process::Start({.FileName = "/bin/sleep", .Arguments = {"5"}});
  ASSERT_TRUE(sleeper);
  // The child sleeps for five seconds, so a 50 ms wait has to run out. The exit code stays empty
  // while the program is still running.
  EXPECT_FALSE(sleeper->WaitForExit(std::chrono::milliseconds(50)));
  EXPECT_FALSE(sleeper->ExitCode());
  // $$ is the shell's own process id, so it dies by signal 9 without an exit code of its own. That
  // is reported as 128 plus the signal number, here 137.
  auto killed = process::Run({.FileName = "/bin/sh", .Arguments = {"-c", "kill -9 $$"}}, std::chrono::minutes(2));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->ExitCode, 128 + 9);
}

// Started programs get none of the program's own settings and hooks, however they start;
// the machine root stays, and what a caller sets for the child is passed.
TEST(ProcessTest, ChildrenInheritNoneOfTheProgramsOwnVariables) {
  StartupWorld world;
  const std::vector<std::string> own = {"VEXIL_API_CLIENT_KEY", "VEXIL_SERVER_PUBLIC_KEY", "VEXIL_TRUSTED_CA_FILE",
                                        "VEXIL_TEST_PAGE_SCRIPT", "VEXIL_API_BASE_URL", "VEXIL_DOWNLOAD_HOST"};
  for (const auto& name : own) SetVariable(name, "secret");
  const char* oldRoot = std::getenv("VEXIL_MACHINE_ROOT");
  // Copied at once, since the pointer from getenv may not outlive a later change to the variable.
  // Unset and empty both become "", and both are restored by unsetting.
  const std::string savedRoot = oldRoot ? oldRoot : "";
  SetVariable("VEXIL_MACHINE_ROOT", world.Root().string());
  SetVariable("vexil_api_client_key", "secret");  // letter case does not matter on the target system
  // Prints names without values; ignoring case in grep lets the lower-case variable show up if it
  // is passed on.
  const std::string script = "env | grep -i '^VEXIL_' | cut -d= -f1";
  auto viaStart = process::Run({.FileName = "/bin/sh", .Arguments = {"-c", script},
                                .Environment = {{"VEXIL_CHILD_ARGUMENT", "given"}}},
                               std::chrono::seconds(10));
  // No output is collected from ShellExecute here, so the script writes its list to this file,
  // which is complete once the wait below succeeds.
  const auto record = world.Root() / "shell-execute-env.txt";
  auto viaShell = process::ShellExecute(
      {.File = "/bin/sh", .Verb = "", .Arguments = {"-c", script + " > '" + record.string() + "'"}});
  ASSERT_TRUE(viaShell);
  ASSERT_TRUE(viaShell->WaitForExit(std::chrono::seconds(10)));
  for (const auto& name : own) UnsetVariable(name);
  UnsetVariable("vexil_api_client_key");
  if (savedRoot.empty()) UnsetVariable("VEXIL_MACHINE_ROOT");
  else SetVariable("VEXIL_MACHINE_ROOT", savedRoot);
  ASSERT_TRUE(viaStart);
  // Each child's variable names, one a line (the test's own stand-in folders among them).
  for (const auto& [how, names] : {std::pair{"start", "\n" + viaStart->StandardOutput},
                                   std::pair{"shell execute", "\n" + ReadFileText(record)}}) {
    // The line breaks on both sides make this a whole-line match, so a longer name with the same
    // beginning does not count. The break put before each output above lets its first line match
    // too.
    for (const auto& name : own) EXPECT_EQ(names.find("\n" + name + "\n"), std::string::npos) << how << " " << name;
    EXPECT_EQ(names.find("\nvexil_api_client_key\n"), std::string::npos) << how;
    EXPECT_NE(names.find("\nVEXIL_MACHINE_ROOT\n"), std::string::npos) << how;
  }
  EXPECT_NE(viaStart->StandardOutput.find("VEXIL_CHILD_ARGUMENT\n"), std::string::npos);
}

TEST(ProcessTest, ShellExecuteRunsWindowsExecutablesThroughTheMachinesHandler) {
  StartupWorld world;
  const auto pe = world.Root() / "files" / "setup.exe";
  WriteFileText(pe, SigningKit::MakePe("stand-in-action=none stand-in-exit=4"));
  // No handler: a Windows executable cannot start here.
  EXPECT_FALSE(process::ShellExecute({.File = pe.string(), .Verb = "", .Arguments = {}}));
  world.UseInstallerStandIn();
  auto started = process::ShellExecute({.File = pe.string(), .Verb = "", .Arguments = {}});
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->WaitForExit(std::chrono::minutes(2)));
  EXPECT_EQ(started->ExitCode(), 4);
  // One run in the log, although the file was started twice: the attempt without a handler left no
  // entry.
  ASSERT_EQ(world.InstallerRuns().size(), 1u);
  // The compared 15 characters are the action, the file name and the blank after it; the folder
  // mode that follows is left out.
  EXPECT_EQ(world.InstallerRuns()[0].substr(0, 15), "none setup.exe ");
  // Unknown verbs and plain documents start nothing.
  EXPECT_FALSE(process::ShellExecute({.File = pe.string(), .Verb = "print", .Arguments = {}}));
  WriteFileText(world.Root() / "files" / "notes.txt", "text");
  EXPECT_FALSE(process::ShellExecute({.File = (world.Root() / "files" / "notes.txt").string(), .Verb = "runas", .Arguments = {}}));
}

TEST(ProcessTest, StartRunsWindowsExecutablesThroughTheMachinesHandlerWithOutput) {
  StartupWorld world;
  const auto pe = world.Root() / "files" / "tool.exe";
  WriteFileText(pe, SigningKit::MakePe("stand-in-action=none stand-in-exit=5"));
  const process::ProcessStartInfo info{.FileName = pe.string(), .Arguments = {"/o"}, .RedirectStandardOutput = true};
  EXPECT_FALSE(process::Process::Start(info));  // no handler
  world.UseInstallerStandIn();
  // The same description that was refused above now starts, and the 5 from the file's marker comes
  // back through the handler as the exit code.
  auto out = process::Run(info, std::chrono::minutes(2));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 5);
  ASSERT_EQ(world.InstallerRuns().size(), 1u);
  EXPECT_EQ(world.InstallerRuns()[0].substr(0, 14), "none tool.exe ");
}

}  // namespace
}  // namespace vexil::testing
