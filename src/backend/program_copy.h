#pragma once
// The copy of the program that whatever starts it without the user at hand runs: the
// notification agent's task (which starts it with the highest rights, with no prompt) and the
// URL protocol's command.
//
// The program is a folder a user copies anywhere (often Downloads), which every unelevated
// process of that user can write: what starts elevated from there would run whatever such a
// process put in its place. So those starts name a copy in the "program" folder of the
// protected data folder, which only administrators and the system may change, holding the
// program's own file and the web view's loader from beside it.

#include <optional>
#include <string>

namespace vexil::backend {

class ProgramCopy {
public:
  static constexpr const char* kFolderName = "program";
  // The copy's file name, with ".exe" where the program has it.
  static constexpr const char* kProgramName = "tarvo-vexil";
  // What is copied from beside the program besides the program itself.
  static constexpr const char* kCompanions[] = {"WebView2Loader.dll"};

  // Makes the copy, or refreshes each of its files that differs from the program's: the
  // program from the very file this process runs from (never whatever stands at its path
  // now), a companion from beside it when one is there (the loader is tested for its signer
  // before every use). Each file is written beside its place and renamed into it. A run that
  // is the copy copies nothing. Returns the copy's executable path; none when the copy cannot
  // be made (the protected folder cannot be had, the program's file cannot be read as its
  // own, or no copy can be written) — nothing may then point at the program's own folder
  // instead. A copy that cannot be replaced (it is running) stays as it is and is used.
  // Refreshes run one at a time. Never throws.
  [[nodiscard]] static std::optional<std::string> Refresh() noexcept;
};

}  // namespace vexil::backend
