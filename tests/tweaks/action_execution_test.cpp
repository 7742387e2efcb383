/*
 * Runs lists of catalog actions through TweakExecutor on a simulated machine and checks what they
 * leave behind: registry values, recorded program starts, captured service states, download
 * requests and ended processes. Small builders make the actions, a list goes to ExecuteActions
 * together with services_, and the test then reads the state back. The services start out empty,
 * and a test fills in the callbacks it looks at, such as the downloads folder or the download
 * check. Several tests place a harmless action behind a failing one; its missing effect proves
 * that the list stopped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/process_helper.h"
#include "tweaks/service_state_storage.h"
#include "common/environment.h"
#include "common/signing.h"
#include "common/stand_in_world.h"
#include "core/system_directories.h"
#include "platform/paths.h"
#include "tweaks/tweak_executor.h"
#include "util/error.h"

namespace vexil::tweaks {
namespace {

namespace reg = platform::registry;
using reg::RegistryValue;

// The kind travels as text, as it does in the catalog, so a test can pass one that does not exist,
// such as "Dword" for "DWord".
std::shared_ptr<RegistryWriteAction> Write(std::string path, std::string name, std::string value, std::string kind,
                                           std::string hive = "HKLM") {
  auto a = std::make_shared<RegistryWriteAction>();
  a->Hive = hive;
  a->Path = path;
  a->Name = name;
  a->Value = value;
  a->ValueKind = kind;
  return a;
}
// Arguments of nullopt mean that the program gets none. Waiting is the default, so the recorded
// calls can be read as soon as the list has run.
std::shared_ptr<CommandAction> Command(std::string file, std::optional<std::string> args, bool wait = true) {
  auto a = std::make_shared<CommandAction>();
  a->FileName = file;
  a->Arguments = args;
  a->WaitForExit = wait;
  return a;
}
// The path is passed on as written. Stray backslashes and blanks are part of what the delete tests
// look at.
std::shared_ptr<RegistryDeleteTreeAction> DeleteTree(std::string path, std::string hive = "HKLM") {
  auto a = std::make_shared<RegistryDeleteTreeAction>();
  a->Hive = hive;
  a->Path = path;
  return a;
}

class ActionExecutionTest : public ::testing::Test {
protected:
  // tool.exe is put into System32, where both "tool.exe" and "tool" are found by name.
  // "missing-tool.exe" is not installed by any test, and stands for a program that cannot be
  // started.
  void SetUp() override {
    world_.InstallSystemTools();
    world_.Install("tool.exe", world_.System32());
  }
  // Returns nullopt for a missing key as well as for a missing value, so a check against nullopt
  // does not tell the two apart. The key is opened in backup mode so that an access list set by a
  // test does not get in the way of reading the result.
  static std::optional<RegistryValue> Read(const std::string& path, const std::string& name,
                                           reg::Hive hive = reg::Hive::LocalMachine) {
    auto key = reg::OpenKey(hive, path, reg::KeyAccess::Read, reg::OpenMode::BackupRestore);
    if (!key.ok()) return std::nullopt;
    auto value = key.value().GetValue(name);
    return value.ok() ? std::optional(value.value()) : std::nullopt;
  }
  // The parsed hive is dereferenced without a check, so the name has to be a known one; the tests
  // of unknown hives do not come through here.
  static bool KeyExists(const std::string& path, std::string_view hive = "HKLM") {
    return reg::OpenKey(*reg::ParseHive(hive), path, reg::KeyAccess::Read, reg::OpenMode::BackupRestore).ok();
  }
  // Opens the key in the ordinary way, so a test has to call this before it locks the key. As in
  // other void helpers, a failed assertion returns to the test and does not end it.
  static void Put(const std::string& path, const std::string& name, const RegistryValue& value,
                  std::string_view hive = "HKLM") {
    auto key = reg::CreateKey(*reg::ParseHive(hive), path, reg::KeyAccess::ReadWrite);
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key.value().SetValue(name, value), reg::RegistryStatus::Ok);
  }

  testing::StandInWorld world_;
  // What the engine's callers give it; a test sets the ones it looks at.
  TweakExecutor::Services services_;
};

TEST_F(ActionExecutionTest, RegistryWritesConvertByKind) {
  // An empty "stored" means that the action must fail and leave no value. DWord text is read as a
  // signed 32-bit number: "4294967295" is above 2147483647 and is refused, while "-1" is stored as
  // 0xFFFFFFFF. Group commas, brackets or a trailing minus for negatives, and exponents are
  // accepted, so "1e3" gives 1000, but "2.5" has a fraction and fails. QWord text is read more
  // strictly: "1,000" is refused there.
  struct Case {
    const char* value;
    const char* kind;
    std::optional<RegistryValue> stored;
  } cases[] = {
      {"4294967295", "DWord", std::nullopt},
      {"-1", "DWord", RegistryValue::DWord(0xFFFFFFFFu)},
      {"1,000", "DWord", RegistryValue::DWord(1000)},
      {" (42) ", "DWord", RegistryValue::DWord(static_cast<std::uint32_t>(-42))},
      {"7-", "DWord", RegistryValue::DWord(static_cast<std::uint32_t>(-7))},
      {"2.000", "DWord", RegistryValue::DWord(2)},
      {"1e3", "DWord", RegistryValue::DWord(1000)},
      {"2.5", "DWord", std::nullopt},
      {"0x10", "DWord", std::nullopt},
      {"", "DWord", std::nullopt},
      {"-9223372036854775808", "QWord", RegistryValue::QWord(0x8000000000000000ull)},
      {"1,000", "QWord", std::nullopt},
      {"text", "String", RegistryValue::String("text")},
      {"%TEMP%\\x", "ExpandString", RegistryValue::ExpandString("%TEMP%\\x")},
      {"00fFa1", "Binary", RegistryValue::Binary({0x00, 0xFF, 0xA1})},
      {"abc", "Binary", std::nullopt},
      {"zz", "Binary", std::nullopt},
      {"a|b|", "MultiString", RegistryValue::MultiString({"a", "b"})},  // empty items dropped
      {"|a||b", "MultiString", RegistryValue::MultiString({"a", "b"})},
      {"", "MultiString", RegistryValue::MultiString({})},
      {"1", "Dword", std::nullopt},  // unknown kind
  };
  // Each row writes to a name of its own, v0, v1 and so on, so a value left by an earlier row
  // cannot be taken for the result of a later one.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.value);
    const auto name = "v" + std::to_string(i++);
    if (c.stored) {
      TweakExecutor::ExecuteActions({Write("SOFTWARE\\W", name, c.value, c.kind)}, services_);
    } else {
      // Nothing written is a failed action, never a silent success.
      try {
        TweakExecutor::ExecuteActions({Write("SOFTWARE\\W", name, c.value, c.kind)}, services_);
        ADD_FAILURE() << "no error";
      } catch (const ArgumentError& e) {
        // rfind from position 0 tests that the message starts with this prefix. What follows the
        // colon differs from row to row and is not compared here.
        EXPECT_EQ(std::string(e.what()).rfind("registryWrite HKLM\\SOFTWARE\\W\\" + name + ": ", 0), 0u) << e.what();
      }
    }
    EXPECT_EQ(Read("SOFTWARE\\W", name), c.stored);
  }
  // Called directly, the conversion throws the bare message. The "registryWrite" prefix seen in
  // the rows above is put on by the execution of the action.
  try {
    (void)TweakExecutor::ConvertRegistryValue("1", "Dword");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Unknown registry value kind: Dword");
  }
}

TEST_F(ActionExecutionTest, RegistryWritesReachKeysThatRefuseOrdinaryAccess) {
  VEXIL_SKIP_ACCESS_LISTS_UNDER_WINE();
  Put("SOFTWARE\\Locked", "x", RegistryValue::DWord(1));
  // Both ways of changing the key are denied: writing values in it and creating subkeys below it.
  // The list that follows needs each of them once.
  ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine, "SOFTWARE\\Locked", {.DenyWrite = true, .DenyCreateSubKey = true}),
            reg::RegistryStatus::Ok);
  auto del = std::make_shared<RegistryDeleteAction>();
  del->Hive = "HKLM";
  del->Path = "SOFTWARE\\Locked";
  del->Name = "gone";
  // The delete names a value that does not exist, so its part is to be accepted without an error
  // on a locked key.
  TweakExecutor::ExecuteActions({Write("SOFTWARE\\Locked", "x", "2", "DWord"),
                                 Write("SOFTWARE\\Locked\\Sub", "y", "3", "DWord"), del}, services_);
  EXPECT_EQ(Read("SOFTWARE\\Locked", "x"), RegistryValue::DWord(2));
  EXPECT_EQ(Read("SOFTWARE\\Locked\\Sub", "y"), RegistryValue::DWord(3));
}

TEST_F(ActionExecutionTest, RegistryWritesThatCannotHappenFailTheList) {
  // The message joins hive, path and name with backslashes and keeps the path as written. A path
  // ending in a backslash therefore shows two before the name, and an empty path shows two after
  // the hive.
  struct Case {
    std::shared_ptr<RegistryWriteAction> write;
    const char* message;
  } cases[] = {
      {Write("SOFTWARE\\W", "k", "1", "Dword"), "registryWrite HKLM\\SOFTWARE\\W\\k: Unknown registry value kind: Dword"},
      {Write("SOFTWARE\\W", "k", "1", "DWord", "HKXX"),
       "registryWrite HKXX\\SOFTWARE\\W\\k: the key could not be opened for writing."},
      // A path with an empty part names no key: it is refused before anything is opened.
      {Write("SOFTWARE\\W\\", "k", "1", "DWord"),
       "registryWrite HKLM\\SOFTWARE\\W\\\\k: the key path \"SOFTWARE\\W\\\" is not valid: it has an empty part."},
      {Write("SOFTWARE\\\\W", "k", "1", "DWord"),
       "registryWrite HKLM\\SOFTWARE\\\\W\\k: the key path \"SOFTWARE\\\\W\" is not valid: it has an empty part."},
      {Write("\\SOFTWARE\\W", "k", "1", "DWord"),
       "registryWrite HKLM\\\\SOFTWARE\\W\\k: the key path \"\\SOFTWARE\\W\" is not valid: it has an empty part."},
      {Write("", "k", "1", "DWord"), "registryWrite HKLM\\\\k: the key path \"\" is not valid: it has an empty part."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // The second write is valid, so a value named "after" would mean that the list went on past
      // the failure.
      TweakExecutor::ExecuteActions({c.write, Write("SOFTWARE\\W", "after", "1", "DWord")}, services_);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(Read("SOFTWARE\\W", "after"), std::nullopt);
  }
}

TEST_F(ActionExecutionTest, AListStopsAtTheFirstFailureAndKeepsWhatRan) {
  // Two actions that succeed, one that cannot start, and one that must not be reached. The effects
  // of the first two stay: a failing list is not rolled back.
  const TweakActionList list = {Write("SOFTWARE\\L", "first", "1", "DWord"), Command("tool.exe", "ran"),
                                Command("missing-tool.exe", std::nullopt), Write("SOFTWARE\\L", "never", "1", "DWord")};
  // The asynchronous form hands the failure over through the future, so it surfaces at get and not
  // at the call.
  auto future = TweakExecutor::ExecuteActionsAsync(list, services_);
  EXPECT_THROW(future.get(), ProcessStartError);
  EXPECT_EQ(Read("SOFTWARE\\L", "first"), RegistryValue::DWord(1));
  EXPECT_EQ(Read("SOFTWARE\\L", "never"), std::nullopt);
  EXPECT_EQ(world_.Calls(), (std::vector<std::vector<std::string>>{{"tool", "ran"}}));

  // A write of an unknown kind stops the list before the command.
  EXPECT_THROW(TweakExecutor::ExecuteActions({Write("SOFTWARE\\L", "typo", "1", "Dword"), Command("tool.exe", "again")}, services_),
               ArgumentError);
  EXPECT_EQ(Read("SOFTWARE\\L", "typo"), std::nullopt);
  // Still the one call from the first list, so the command behind the faulty write was not
  // started.
  EXPECT_EQ(world_.Calls().size(), 1u);
}

TEST_F(ActionExecutionTest, CommandsAndScripts) {
  world_.Answer("tool", "", 5);  // exit codes are not looked at
  auto script = std::make_shared<PowerShellAction>();
  script->Script = "Set-ItemProperty -Path \"HKLM:\\X\" -Name a -Value $true";
  const TweakActionList list = {Command("tool.exe", "\"{downloadPath}\\a\" \"{downloadPath}\""), script,
                                Command("tool", std::nullopt)};
  // The appended empty part gives the folder a trailing separator. The recorded arguments show it
  // trimmed: the first one is the root followed by a single backslash and "a".
  services_.DownloadsRoot = [&] { return world_.root() / "dl dir" / ""; };
  std::vector<std::string> verified;
  services_.VerifyDownload = [&](const std::filesystem::path& p) { verified.push_back(p.string()); };
  TweakExecutor::ExecuteActions(list, services_);
  const auto root = (world_.root() / "dl dir").string();
  const auto calls = world_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"tool", root + "\\a", root}));
  // The script arrives as one argument with its inner double quotes intact, so it must not be
  // split or requoted on the way.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"powershell", *script->Script}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"tool"}));
  // Each download the arguments name is tested before the command runs: up to its closing
  // quote, spaces included, ".." resolved.
  const std::filesystem::path rootPath(root);
  EXPECT_EQ(verified, (std::vector<std::string>{(rootPath / "a").string(), root}));
  verified.clear();
  TweakExecutor::ExecuteActions(
      {Command("tool.exe", "/c \"{downloadPath}\\My Tool\\run.bat\" \"{downloadPath}\\x\\..\\y.exe\" -q")}, services_);
  EXPECT_EQ(verified, (std::vector<std::string>{(rootPath / "My Tool" / "run.bat").string(), (rootPath / "y.exe").string()}));
  // Inside a PowerShell command, a path in single quotes runs to its closing one.
  verified.clear();
  TweakExecutor::ExecuteActions(
      {Command("tool.exe", "-Command \"Start-Process -FilePath '{downloadPath}\\My Tool\\t.exe' -ArgumentList '-t 0.5'\"")},
      services_);
  EXPECT_EQ(verified, (std::vector<std::string>{(rootPath / "My Tool" / "t.exe").string()}));
  // A refused download, or no way to test one, stops the command before it runs.
  const auto ran = world_.Calls().size();
  // Two different failures: an error thrown by the check reaches the caller with its own type,
  // while a missing check is reported as a program that cannot be started.
  services_.VerifyDownload = [](const std::filesystem::path&) { throw ArgumentError("refused"); };
  EXPECT_THROW(TweakExecutor::ExecuteActions({Command("tool.exe", "\"{downloadPath}\\a\"")}, services_), ArgumentError);
  services_.VerifyDownload = {};
  EXPECT_THROW(TweakExecutor::ExecuteActions({Command("tool.exe", "\"{downloadPath}\\a\"")}, services_), ProcessStartError);
  EXPECT_EQ(world_.Calls().size(), ran);

  // Nested in a walk the placeholder stays as written.
  Put("SOFTWARE\\Walk\\0000", "x", RegistryValue::DWord(1));
  // The download check is still empty at this point, yet the command runs: no path is filled in
  // inside a walk, so there is none to test.
  auto walk = std::make_shared<ForEachSubKeyAction>();
  walk->Hive = "HKLM";
  walk->BasePath = "SOFTWARE\\Walk";
  walk->Actions = std::make_shared<const TweakActionList>(TweakActionList{Command("tool.exe", "{downloadPath}")});
  TweakExecutor::ExecuteActions({walk}, services_);
  EXPECT_EQ(world_.Calls().back(), (std::vector<std::string>{"tool", "{downloadPath}"}));
}

// A command hands its program a download or tool only as it was tested: each path into those
// folders, however the command writes it, is tested as the receiving program will read it (cmd,
// PowerShell and the command-line rules stand in here for what they do with the text).
TEST_F(ActionExecutionTest, CommandsHandOverOnlyWhatWasTested) {
  // The signer "Other" is enough here, unlike for the WebView2 installer, where the publisher has
  // to match. A file passes when its signature leads to the trusted test root, and the files
  // written without a signature are the ones to be refused.
  const auto& kit = testing::SigningKit::Get();
  kit.TrustInMachineRoot();
  world_.Install("cmd.exe", world_.System32());
  const auto data = shell::SystemDirectories::ProtectedData();
  const auto downloads = data / "downloads";
  const auto tools = data / "tools";
  const std::string pe = testing::SigningKit::MakePe("program");
  testing::WriteFileText(downloads / "Good" / "Good.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(downloads / "Good" / "readme.txt", "text");
  testing::WriteFileText(downloads / "Bad" / "Bad.exe", pe);
  // Passes as named; cmd would expand the name into the folder beside it.
  testing::WriteFileText(downloads / "%OS%" / "Good.exe", kit.Sign(pe, "Other"));
  testing::WriteFileText(tools / "bios" / "tool.exe", kit.Sign(pe, "Other"));
  // An unsigned library beside a signed program. Windows programs can load libraries from their
  // own folder, so tool.exe is refused because of its neighbour.
  testing::WriteFileText(tools / "bios" / "version.dll", pe);
  // Makes cmd read "%OS%\Good.exe" as "Bad\Good.exe", while the folder tested under the literal
  // name holds a signed file.
  testing::SetVariable("OS", "Bad");
  // Removes the variable when the test function is left, also when an assertion returns early.
  struct Restore {
    ~Restore() { testing::UnsetVariable("OS"); }
  } restore;
  services_.DownloadsRoot = [&] { return downloads; };
  // Turns a finding of the start check into the exception that stops a command. The word
  // "untrusted" is what the rows below look for.
  services_.VerifyDownload = [&](const std::filesystem::path& path) {
    if (ProcessHelper::UntrustedAtStart(downloads, path)) throw ProcessStartError("untrusted " + path.string());
  };

  const std::string root = downloads.string();
  const std::string sep(1, std::filesystem::path::preferred_separator);
  // The separator that is not native here: a backslash on POSIX systems, a slash on Windows.
  // withSeparator exchanges the native one for it, so a row can name the same folder in the other
  // spelling.
  const std::string other = sep == "/" ? "\\" : "/";
  auto withSeparator = [&](std::string text) {
    for (auto& c : text) c = c == sep[0] ? other[0] : c;
    return text;
  };
  const std::string good = root + "\\Good\\Good.exe";
  // An empty refusal with an empty record means that the command has to run, but its recorded
  // arguments are not compared.
  struct Case {
    std::string program;
    std::string arguments;
    std::string refusal;                // a part of the error; empty: it runs
    std::vector<std::string> recorded;  // what the stand-in records, when it runs
  };
  // The rows are grouped by the program that will read the text, since quoting differs: cmd strips
  // and expands, PowerShell takes single quotes as well, and other programs follow the
  // command-line rules. The refusal fragments name the broken rule, so a row fails when its
  // command is turned down for a different reason. The "Bad" rows spell one file in several ways,
  // with other slashes, through "..", or through a neighbouring folder, and each has to lead to
  // the same check.
  std::vector<Case> cases = {
      // cmd reads an unquoted path up to the space in the folder's name and would run what
      // stands at "…\Tarvo".
      {"cmd.exe", "/c {downloadPath}\\Good\\Good.exe", "names a path into the downloads folder outside quotes", {}},
      {"cmd.exe", "/c \"{downloadPath}\\Good\\Good.exe\"", "", {"cmd", good}},
      // With more than two quotes cmd drops the first and the last: only an outer pair keeps them.
      {"cmd.exe", "/c \"{downloadPath}\\Good\\Good.exe\" x", "", {"cmd", good, "x"}},
      {"cmd.exe", "/c \"{downloadPath}\\Good\\Good.exe\" \"x\"", "put the whole command in quotes once more", {}},
      {"cmd.exe", "/c \"\"{downloadPath}\\Good\\Good.exe\" \"{downloadPath}\\Good\"\"", "", {}},
      {"cmd.exe", "/c \"{downloadPath}\\%OS%\\Good.exe\"", "holds \"%\", which cmd would expand", {}},
      {"cmd.exe", "/c \"\"{downloadPath}\\Good\\Good^.exe\"\"", "holds \"^\"", {}},
      {"cmd.exe", "/c \"\"{downloadPath}\\Good!\\Good.exe\"\"", "holds \"!\"", {}},
      // A name that cmd would not take for a program loses its quotes.
      {"cmd.exe", "/c \"{downloadPath}\\Good\\Good^.exe\"", "outside quotes", {}},
      {"cmd.exe", "/c \"" + root + "\\Bad\\Bad.exe\"", "untrusted", {}},
      {"cmd.exe", "/c \"" + withSeparator(root) + other + "Bad" + other + "Bad.exe\"", "untrusted", {}},
      {"cmd.exe", "/c \"" + root + "\\Good\\..\\Bad\\Bad.exe\"", "untrusted", {}},
      {"cmd.exe", "/c \"" + (data / "x").string() + "\\..\\downloads\\Bad\\Bad.exe\"", "untrusted", {}},
      {"cmd.exe", "/c \"%ProgramData%\\Tarvo Vexil\\downloads\\Bad\\Bad.exe\"", "through a variable", {}},
      {"cmd.exe", "/c \"" + (tools / "bios" / "tool.exe").string() + "\"", "version.dll could not be verified", {}},
      {"cmd.exe", "/c " + (data / "x").string() + "\\..\\downloads\\Good\\Good.exe", "outside quotes", {}},
      // PowerShell quotes with either quote and expands "$" and "`" inside double ones.
      {"PowerShell.exe", "& '{downloadPath}\\Good\\Good.exe'", "", {"powershell", "& '" + good + "'"}},
      {"PowerShell.exe", "& {downloadPath}\\Good\\Good.exe", "outside quotes", {}},
      {"PowerShell.exe", "& \"{downloadPath}\\$x\\Good.exe\"", "holds \"$\", which PowerShell would expand", {}},
      {"PowerShell.exe", "& \"{downloadPath}\\Good\\Go`od.exe\"", "holds \"`\"", {}},
      {"PowerShell.exe", "& \"$env:ProgramData\\Tarvo Vexil\\downloads\\Bad\\Bad.exe\"", "through a variable", {}},
      // Another spelling is read as the command line gives it to PowerShell: its double quotes
      // are gone by then.
      {"powershell.exe", "-NoProfile -Command \"& {downloadPath}\\Good\\Good.exe\"", "outside quotes", {}},
      {"powershell.exe", "-NoProfile -ExecutionPolicy Bypass -Command \"& '{downloadPath}\\Good\\Good.exe'\"", "",
       {"powershell", "& '" + good + "'"}},
      // A program of its own reads the command-line rules: a single quote quotes nothing.
      {"tool.exe", "'{downloadPath}\\Good\\Good.exe'", "outside quotes", {}},
      {"tool.exe", "\"{downloadPath}\\Good\\Good.exe\"", "", {"tool", good}},
      {"tool.exe", "--log \"" + root + "\\Bad\\Bad.exe\"", "untrusted", {}},
  };
  // On a file system that tells letter case apart, the upper-case path would name a different
  // folder, so these rows would test nothing there.
  if (platform::paths::IgnoresCase()) {
    std::string upper = root;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Windows ignores letter case and drops the trailing dots and spaces of a name.
    cases.push_back({"tool.exe", "\"" + upper + "\\Bad\\Bad.exe\"", "untrusted", {}});
    cases.push_back({"tool.exe", "\"" + data.string() + ".\\downloads \\Bad\\Bad.exe\"", "untrusted", {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arguments);
    // Calls pile up over the whole loop, so each row compares against the count from before its
    // own command.
    const auto before = world_.Calls().size();
    std::string error;
    try {
      TweakExecutor::ExecuteActions({Command(c.program, c.arguments)}, services_);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "");
      // Exactly one more call; a fatal check, because the next step reads the last call and would
      // otherwise look at an earlier row's.
      ASSERT_EQ(world_.Calls().size(), before + 1);
      if (!c.recorded.empty()) {
        EXPECT_EQ(world_.Calls().back(), c.recorded);
      }
    } else {
      // The error text alone is not enough: the command could have been started before the error
      // was raised, so the call count is checked as well.
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_EQ(world_.Calls().size(), before) << "it ran";
    }
  }
  // A refusal names the command as the catalog wrote it.
  try {
    TweakExecutor::ExecuteActions({Command("cmd.exe", "/c {downloadPath}\\Good\\Good.exe")}, services_);
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Refusing the command \"cmd.exe /c {downloadPath}\\Good\\Good.exe\": it names a path into the "
                           "downloads folder outside quotes, where a space would end it. Write the path in quotes.");
  }
  // A script's own paths into the folders are tested the same way.
  auto script = std::make_shared<PowerShellAction>();
  // Uses the full path instead of the placeholder, which shows that scripts are searched for the
  // folder itself.
  script->Script = "& '" + root + "\\Bad\\Bad.exe'";
  EXPECT_THROW(TweakExecutor::ExecuteActions({script}, services_), ProcessStartError);
  // The two calls come from the two PowerShell rows above that were allowed to run; the refused
  // script adds none.
  EXPECT_EQ(world_.CallsOf("powershell"), 2u);
}

#ifdef _WIN32
// The same with the system's own cmd: a batch file planted beside the protected data folder, at
// the place cmd would take an unquoted downloads path for, never runs.
TEST_F(ActionExecutionTest, TheSystemsCmdRunsNothingPlantedBesideTheDownloads) {
  const char* systemRoot = std::getenv("SystemRoot");
  ASSERT_NE(systemRoot, nullptr);
  std::filesystem::copy_file(std::filesystem::path(systemRoot) / "system32" / "cmd.exe", world_.System32() / "cmd.exe",
                             std::filesystem::copy_options::overwrite_existing);
  const auto data = shell::SystemDirectories::ProtectedData();
  const auto downloads = data / "downloads";
  const auto& kit = testing::SigningKit::Get();
  kit.TrustInMachineRoot();
  testing::WriteFileText(downloads / "Good" / "Good.exe", kit.Sign(testing::SigningKit::MakePe("good"), "Other"));
  // The planted batch file's one visible effect. Whether it exists tells whether the batch file
  // was run.
  const auto marker = world_.root() / "planted-ran.txt";
  const auto planted = data.parent_path() / "Tarvo.bat";  // "…\Tarvo Vexil" read up to its space
  testing::WriteFileText(planted, "@echo off\r\necho ran> \"" + marker.string() + "\"\r\n");
  services_.DownloadsRoot = [&] { return downloads; };
  services_.VerifyDownload = [&](const std::filesystem::path& path) {
    if (ProcessHelper::UntrustedAtStart(downloads, path)) throw ProcessStartError("untrusted " + path.string());
  };

  // Two ways to lose the quotes: the first command has none around the path, and the second has
  // four, of which cmd drops the outermost two.
  EXPECT_THROW(TweakExecutor::ExecuteActions({Command("cmd.exe", "/c {downloadPath}\\Good\\Good.exe")}, services_),
               ArgumentError);
  EXPECT_THROW(TweakExecutor::ExecuteActions({Command("cmd.exe", "/c \"{downloadPath}\\Good\\Good.exe\" \"x\"")}, services_),
               ArgumentError);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted file ran";
  // The harness itself: cmd runs the planted file when it is named.
  TweakExecutor::ExecuteActions({Command("cmd.exe", "/c \"" + planted.string() + "\"")}, services_);
  // Without this step the missing marker above could also mean that the batch file does not work
  // at all.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A download named by its short (8.3) names has no space to quote, and is tested all the same.
TEST_F(ActionExecutionTest, ShortNamesAndSharesOfTheDownloadsAreTestedToo) {
  const auto downloads = shell::SystemDirectories::ProtectedData() / "downloads";
  const auto bad = downloads / "Unsigned Tool" / "Bad.exe";
  testing::WriteFileText(bad, testing::SigningKit::MakePe("bad"));
  // On success the function returns the length without the closing null, so resizing leaves just
  // the path. On failure it returns 0, which leaves an empty text and leads to the skip below.
  std::wstring shortName(1024, L'\0');
  shortName.resize(::GetShortPathNameW(bad.wstring().c_str(), shortName.data(), static_cast<DWORD>(shortName.size())));
  const auto shortText = platform::paths::PathText(std::filesystem::path(shortName));
  // A name that still holds a space would be refused for its missing quotes, and the check of the
  // file itself would not be reached.
  if (shortText.empty() || shortText.find(' ') != std::string::npos) GTEST_SKIP() << "this system makes no short names";
  services_.DownloadsRoot = [&] { return downloads; };
  services_.VerifyDownload = [&](const std::filesystem::path& path) {
    if (ProcessHelper::UntrustedAtStart(downloads, path)) throw ProcessStartError("untrusted " + path.string());
  };
  // Nor does the path through this machine's own share of the drive.
  const auto longText = bad.string();
  // Rewrites a drive path as a share path: "C:\a\b" becomes "localhost\C$\a\b", with the drive
  // letter taken from the front and the rest from after the colon.
  const std::string share = "localhost\\" + longText.substr(0, 1) + "$" + longText.substr(2);
  // Three spellings use the short name: bare, quoted, and between other arguments. Three use the
  // share: with two backslashes, with the long-path prefix, and with slashes.
  for (const std::string& arguments : {shortText, "\"" + shortText + "\"", "-x " + shortText + " -y",
                                       "\"\\\\" + share + "\"", "\"\\\\?\\UNC\\" + share + "\"", "\"//" + share + "\""}) {
    SCOPED_TRACE(arguments);
    EXPECT_THROW(TweakExecutor::ExecuteActions({Command("tool.exe", arguments)}, services_), ProcessStartError);
  }
  EXPECT_EQ(world_.CallsOf("tool"), 0u);
}
#endif

TEST_F(ActionExecutionTest, SubKeyWalksIgnoreFailuresInside) {
  const std::string base = "SYSTEM\\Class\\{net}";
  Put(base + "\\0000", "DriverDesc", RegistryValue::String("Intel NIC"));
  Put(base + "\\0001", "DriverDesc", RegistryValue::String("intel wifi"));
  Put(base + "\\0002", "DriverDesc", RegistryValue::String("Other"));
  // Its description matches the filter too, but the walk has to pass this key over, so a matching
  // value alone does not select a subkey.
  Put(base + "\\Configuration", "DriverDesc", RegistryValue::String("Intel"));
  auto walk = std::make_shared<ForEachSubKeyAction>();
  walk->Hive = "HKLM";
  walk->BasePath = base;
  walk->FilterValueName = "DriverDesc";
  // Written in capitals on purpose. It has to match "Intel NIC" as well as "intel wifi", so letter
  // case is ignored.
  walk->FilterContains = "INTEL";
  // The command in the middle cannot start. Value "b" comes after it, so finding "b" shows that a
  // failure inside a walk does not end the work on that subkey, unlike in a plain list.
  walk->Actions = std::make_shared<const TweakActionList>(TweakActionList{
      Write("{subKey}", "a", "1", "DWord"), Command("missing-tool.exe", std::nullopt),
      Write("{subKey}", "b", "2", "DWord"), DeleteTree("{subKey}\\Gone")});
  // Just one of the two matching subkeys has the tree to delete; for the other, the delete meets a
  // missing key.
  Put(base + "\\0000\\Gone\\Deep", "x", RegistryValue::DWord(1));
  TweakExecutor::ExecuteActions({walk, Write("SOFTWARE\\After", "c", "3", "DWord")}, services_);
  for (const char* instance : {"\\0000", "\\0001"}) {
    EXPECT_EQ(Read(base + instance, "a"), RegistryValue::DWord(1));
    EXPECT_EQ(Read(base + instance, "b"), RegistryValue::DWord(2));
  }
  EXPECT_FALSE(KeyExists(base + "\\0000\\Gone"));
  EXPECT_EQ(Read(base + "\\0002", "a"), std::nullopt);
  EXPECT_EQ(Read(base + "\\Configuration", "a"), std::nullopt);
  // Written by the action behind the walk, so the failures inside did not reach the outer list
  // either.
  EXPECT_EQ(Read("SOFTWARE\\After", "c"), RegistryValue::DWord(3));

  walk->Hive = "HKXX";  // an unknown hive ends the walk quietly
  TweakExecutor::ExecuteActions({walk}, services_);
}

TEST_F(ActionExecutionTest, DeleteTreeRefusesHiveRootsAndFirstLevelKeys) {
  Put("SOFTWARE\\Vendor\\App", "x", RegistryValue::DWord(1));
  // Blank text and bare backslashes name the hive itself, and "\SOFTWARE\" is still a first-level
  // key once its outer backslashes are ignored. So counting backslashes would not be enough to
  // tell how deep a path goes.
  for (const char* path : {"", "  ", "SOFTWARE", "\\SOFTWARE\\", "\\\\"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(TweakExecutor::ExecuteActions({DeleteTree(path)}, services_), ArgumentError);
  }
  EXPECT_TRUE(KeyExists("SOFTWARE\\Vendor\\App"));
  // The second tree does not exist, and the third is the first one again with its hive in lower
  // case. Deleting something that is already gone is a success.
  TweakExecutor::ExecuteActions({DeleteTree("SOFTWARE\\Vendor"), DeleteTree("SOFTWARE\\Absent"),
                                 DeleteTree("SOFTWARE\\Vendor", "hklm")}, services_);
  EXPECT_FALSE(KeyExists("SOFTWARE\\Vendor"));
  EXPECT_TRUE(KeyExists("SOFTWARE"));
}

// Keys whose loss breaks Windows are refused whole, in any letter case; their subkeys are not.
TEST_F(ActionExecutionTest, DeleteTreeRefusesKeysWindowsCannotRunWithout) {
  struct Case {
    const char* hive;
    const char* path;
  };
  // Numbered control sets are covered along with the current one. Some rows add outer backslashes
  // or change the letter case, so the comparison cannot be on the raw text.
  const std::vector<Case> refused = {
      {"HKLM", "SYSTEM\\CurrentControlSet"},
      {"HKLM", "system\\currentcontrolset\\"},
      {"HKLM", "SYSTEM\\ControlSet001"},
      {"HKLM", "SYSTEM\\CurrentControlSet\\Control"},
      {"HKLM", "\\SYSTEM\\CurrentControlSet\\Services"},
      {"HKLM", "SYSTEM\\ControlSet002\\Services"},
      {"HKLM", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
      {"HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"},
      {"HKLM", "SOFTWARE\\Policies"},
      {"HKCU", "Software\\Microsoft"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    // Strips the outer backslashes that some rows carry, since a path with an empty part names no
    // key and could not be used to create the inner one. The subkey made below is what a delete
    // would take along.
    std::string inner = c.path;
    while (!inner.empty() && inner.front() == '\\') inner.erase(0, 1);
    while (!inner.empty() && inner.back() == '\\') inner.pop_back();
    inner += "\\Inner";
    Put(inner, "x", RegistryValue::DWord(1), c.hive);
    try {
      TweakExecutor::ExecuteActions({DeleteTree(c.path, c.hive)}, services_);
      ADD_FAILURE() << "deleted";
    } catch (const ArgumentError& e) {
      // The message repeats the path as the action gave it, stray backslashes included, and not
      // the trimmed form used for creating the key.
      EXPECT_EQ(std::string(e.what()),
                std::string("Refusing to delete the registry tree ") + c.hive + "\\" + c.path + ": Windows cannot run without it.");
    }
    EXPECT_TRUE(KeyExists(inner, c.hive));
  }
  // Below them, and beside them, deletes go on.
  for (const auto& c : std::vector<Case>{{"HKLM", "SYSTEM\\CurrentControlSet\\Services\\Vendor"},
                                         {"HKLM", "SOFTWARE\\Policies\\Vendor"},
                                         {"HKLM", "SOFTWARE\\Microsoft"},
                                         {"HKLM", "SYSTEM\\ControlSetX"},
                                         {"HKCU", "Software\\Microsoft\\Vendor"}}) {
    SCOPED_TRACE(c.path);
    // The inner key makes sure that there is a tree to delete, since deleting an absent one would
    // also pass. "ControlSetX" is in this list because it has no number and so is not a control
    // set.
    Put(std::string(c.path) + "\\Inner", "x", RegistryValue::DWord(1), c.hive);
    TweakExecutor::ExecuteActions({DeleteTree(c.path, c.hive)}, services_);
    EXPECT_FALSE(KeyExists(c.path, c.hive));
  }
}

TEST_F(ActionExecutionTest, ServiceSetFollowsTheCaptureRule) {
  Put("SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start", RegistryValue::DWord(2));
  auto set = [](std::int32_t type) {
    auto a = std::make_shared<ServiceSetAction>();
    a->ServiceName = "DiagTrack";
    a->StartupType = type;
    return a;
  };
  TweakExecutor::ExecuteActions({set(4)}, services_);
  EXPECT_EQ(Read("SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start"), RegistryValue::DWord(4));
  // Disabling the service, type 4, stored the start type it had before: 2, which is Automatic.
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("DiagTrack"), ServiceStartupType::Automatic);
  // Asks for 3 but ends at 2: once a start type has been captured, setting the service to
  // something other than disabled brings the captured one back instead of the number in the
  // action.
  TweakExecutor::ExecuteActions({set(3)}, services_);
  EXPECT_EQ(Read("SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start"), RegistryValue::DWord(2));

  // A service the machine does not have has nothing to change: it is passed over and the list
  // goes on, creating nothing and capturing nothing.
  auto missing = set(4);
  missing->ServiceName = "NoSuchService";
  auto restore = set(2);
  restore->ServiceName = "NoSuchService";
  // The list disables a missing service and then sets it to 2, so both directions of the rule meet
  // a service that is not there. The two actions behind them show that the list goes on.
  TweakExecutor::ExecuteActions({missing, restore, set(4), Write("SOFTWARE\\After", "ran", "1", "DWord")}, services_);
  EXPECT_EQ(Read("SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start"), RegistryValue::DWord(4));
  EXPECT_EQ(Read("SOFTWARE\\After", "ran"), RegistryValue::DWord(1));
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\NoSuchService"));
  EXPECT_EQ(ServiceStateStorage::TryGetCaptured("NoSuchService"), std::nullopt);
  // Brings the service back from 4 to its captured 2, the value that the failure rows below expect
  // to find unchanged.
  TweakExecutor::ExecuteActions({set(3)}, services_);

  // A start type the system does not have, or one that exists but cannot be written, fails
  // the list.
  Put("SYSTEM\\CurrentControlSet\\Services\\Locked", "Start", RegistryValue::DWord(3));
  // Denying access in the list is not enough for this test, because writes can still get through
  // with the restore privilege. That privilege is therefore withheld as well, in the file written
  // next.
  ASSERT_EQ(reg::SetAccessList(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Locked",
                               reg::KeyAccessList{true, true, true, true}),
            reg::RegistryStatus::Ok);
  std::ofstream(world_.root() / "registry" / "withheld-privileges") << "SeRestorePrivilege\n";
  auto locked = set(4);
  locked->ServiceName = "Locked";
  // Start types just outside the range on both sides are not tried next to each other: 7 lies
  // above the highest, 4, and -1 lies directly below the lowest, 0.
  const std::pair<std::shared_ptr<ServiceSetAction>, const char*> failures[] = {
      {set(7), "serviceSet DiagTrack: 7 is not a service start type (0 to 4)."},
      {set(-1), "serviceSet DiagTrack: -1 is not a service start type (0 to 4)."},
      {locked, "serviceSet Locked: its start type could not be changed."},
  };
  for (const auto& [action, message] : failures) {
    SCOPED_TRACE(message);
    try {
      TweakExecutor::ExecuteActions({action, set(4)}, services_);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
    // The valid action behind the failing one would have set this to 4.
    EXPECT_EQ(Read("SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start"), RegistryValue::DWord(2));
  }
}

TEST_F(ActionExecutionTest, DownloadsNeedAUrlAndANameInsideTheFolder) {
  std::vector<std::string> downloaded;
  // Records each request as one line, adding "launch" and the archive name only when they are
  // given, so the final comparison also shows that no launch was asked for.
  services_.Download = [&](const std::string& url, const std::string& file, bool launch,
                          const std::optional<std::string>& zip) {
    downloaded.push_back(url + " " + file + (launch ? " launch" : "") + (zip ? " " + *zip : ""));
  };
  auto download = [](std::optional<std::string> url, std::string file, std::optional<std::string> zip = {}) {
    auto a = std::make_shared<DownloadAction>();
    a->Url = url;
    a->FileName = file;
    a->ZipFileName = zip;
    return a;
  };
  try {
    TweakExecutor::ExecuteActions({download(std::nullopt, "tool.exe")}, services_);
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "DownloadAction 'tool.exe' has no Url; the server must supply a full download URL.");
  }
  EXPECT_THROW(TweakExecutor::ExecuteActions({download("", "tool.exe")}, services_), ArgumentError);
  // Covers climbing out with either slash, rooted paths, and "C:evil.exe", which is relative to
  // the current folder of a drive. Each is tried as the file name and as the archive name, since
  // both become paths in the downloads folder.
  for (const char* bad : {"..\\evil.exe", "sub/../../evil.exe", "\\evil.exe", "/evil.exe", "C:evil.exe", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TweakExecutor::ExecuteActions({download("https://x/a", bad)}, services_), ArgumentError);
    EXPECT_THROW(TweakExecutor::ExecuteActions({download("https://x/a", "ok.exe", std::string(bad))}, services_), ArgumentError);
  }
  // A subfolder is allowed. The recorder is compared after this call and holds one entry, so none
  // of the refused actions got as far as downloading.
  TweakExecutor::ExecuteActions({download("https://x/a", "Tool\\tool.exe", std::string("tool.zip"))}, services_);
  EXPECT_EQ(downloaded, (std::vector<std::string>{"https://x/a Tool\\tool.exe tool.zip"}));
}

TEST_F(ActionExecutionTest, KillEndsMatchingProcessesButNeverProtectedOnes) {
  namespace proc = platform::process;
  const auto idle = world_.root() / "bin" / "vxidle.exe";
  // One copy that this program does not own (its launcher has ended), one that it does.
  proc::ProcessStartInfo detach;
  // Started directly by this test, so it stays a child of the test program. The other copy goes
  // through a launcher that ends at once.
  proc::ProcessStartInfo own;
  own.FileName = idle.string();
#ifdef _WIN32
  // The stand-in tool told to wait for ever, under a name of its own; the command processor's
  // start leaves it running without a parent.
  world_.Install("tool.exe", idle.parent_path(), "vxidle.exe");
  world_.Hang("tool");
  const char* comspec = std::getenv("ComSpec");
  detach.FileName = comspec && *comspec ? comspec : "C:\\windows\\system32\\cmd.exe";
  // start takes its first quoted argument as a window title, so an empty one has to stand before
  // the program's path.
  detach.CommandLine = "/c start \"\" /b \"" + idle.string() + "\"";
#else
  // A copy of the system's sleep under a name of its own: it runs without starting others.
  std::filesystem::create_directories(idle.parent_path());
  std::filesystem::copy_file("/bin/sleep", idle);
  detach.FileName = "/bin/sh";
  // The shell receives the program's path as $0, starts it in the background and ends. The
  // redirected output keeps the copy from holding on to the launcher's streams, and the 60 seconds
  // bound its life if the test stops early.
  detach.Arguments = {"-c", "\"$0\" 60 >/dev/null 2>&1 &", idle.string()};
  own.Arguments = {"60"};
#endif
  auto launcher = proc::Process::Start(detach);
  // The launcher must have ended before anything is killed, because the first copy counts as not
  // owned only once its parent is gone.
  ASSERT_TRUE(launcher && launcher->WaitForExit(std::chrono::minutes(2)));
  auto child = proc::Process::Start(own);
  ASSERT_TRUE(child);
  // Lists the processes afresh on each call and keeps those with the test's own program name, so
  // other programs on the machine do not disturb the counts.
  auto running = [] {
    std::vector<proc::ProcessEntry> found;
    for (auto& p : proc::EnumerateProcesses())
      if (p.Name == "vxidle.exe") found.push_back(p);
    return found;
  };
  // The launcher's copy may still be on its way to starting: wait (bounded) for it.
  auto waitFor = [](auto condition) {
    // The condition is evaluated once more after the loop, so a change during the last pause still
    // counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  };
  ASSERT_TRUE(waitFor([&] { return running().size() == 2; }));

  auto kill = [](std::string name) {
    auto a = std::make_shared<KillProcessAction>();
    a->ProcessName = name;
    return a;
  };
  // Our own child makes the whole action refuse; nothing is ended.
  EXPECT_THROW(TweakExecutor::ExecuteActions({kill("VXIDLE")}, services_), ArgumentError);
  // The copy that could have been ended is also still there, so the check of the matches comes
  // before the first kill. The action gave "VXIDLE" for "vxidle.exe": letter case and extension do
  // not matter.
  EXPECT_EQ(running().size(), 2u);
  // With the owned child gone, the remaining match is the copy without a living parent, and the
  // same action may now go ahead.
  ASSERT_TRUE(child->Kill());
  ASSERT_TRUE(child->WaitForExit(std::chrono::minutes(2)));

  TweakExecutor::ExecuteActions({kill("VXIDLE")}, services_);
  // The ended copy is reaped by the system, not by us.
  EXPECT_TRUE(waitFor([&] { return running().empty(); }));

  const auto self = proc::CurrentExecutablePath();
  ASSERT_TRUE(self);
  // The name without its extension, the form in which the action names a process. The program has
  // to refuse to end itself.
  const auto selfName = std::filesystem::path(*self).stem().string();
  EXPECT_THROW(TweakExecutor::ExecuteActions({kill(selfName)}, services_), ArgumentError);
  for (const auto& p : proc::EnumerateProcesses()) {
    // Process 1 is the first process on POSIX systems. Its name differs between machines, so it is
    // looked up; where no process has this id, nothing is checked.
    if (p.Id == 1) {
      EXPECT_THROW(TweakExecutor::ExecuteActions({kill(p.Name)}, services_), ArgumentError) << p.Name;
    }
  }
  // An empty name and a name without a match are both accepted and do nothing; an exception here
  // would fail the test.
  TweakExecutor::ExecuteActions({kill(""), kill("no-such-program")}, services_);
}

}  // namespace
}  // namespace vexil::tweaks
