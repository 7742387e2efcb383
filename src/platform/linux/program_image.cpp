#include "platform/program_image.h"

#include "platform/common/process_state.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vexil::platform {

std::optional<std::string> ReadRunningProgram() noexcept {
  try {
    const auto current = process::CurrentExecutablePath();
    if (!current || current->empty()) return std::nullopt;
    // A stand-in the tests named is read by its path.
    if (current != process::SystemExecutablePath()) return ReadWholeFile(*current);
    // The system's link to the running image itself, wherever it was moved since.
    return ReadWholeFile("/proc/self/exe");
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vexil::platform
