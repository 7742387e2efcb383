/*
 * Starts a program through the process layer with the "open" verb and reports the outcome as a
 * flag and a message. A start that yields no process and a standard exception both come back as a
 * failed result.
 */
#include "platform/shell_execute.h"

#include "platform/process.h"

namespace vexil::platform {

ShellExecuteResult ShellExecuteProgram(const std::string& file, std::string_view arguments,
                                       const std::string& workingDirectory) noexcept {
  try {
    process::ShellExecuteInfo info{.File = file, .Verb = "open"};
    if (!arguments.empty()) info.CommandLine = std::string(arguments);
    info.WorkingDirectory = workingDirectory;
    auto started = process::ShellExecute(info);
    if (!started) return {false, "The program could not be started: " + file};
    return {true, {}};  // dropping the handle neither waits for nor ends the program
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace vexil::platform
