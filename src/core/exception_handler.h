#pragma once
// What happens to exceptions that no result record carries.
//
// - `Handle` is the fatal path ("Shell.AppDomain"), entered once per process: crash log,
//   report, message box, exit code 1. `Initialize` routes every exception that escapes any
//   thread (std::terminate) there.
// - `ReportHandled` logs a caught exception and, for the first 50 of a run, reports it in
//   the background ("Shell.Bridge", "Shell.Task", ...). Cancellations are never reported.
// - Reports reach the server through a sender hook that the backend installs
//   (`SetReportSender`); without one, reports are built and dropped. The fatal box says a
//   report was sent only when the server took one within the wait.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_entry.h"
#include "util/error.h"

namespace vexil::shell {

// Raised when a native library the program needs cannot be found and loaded; the window
// host throws it, with the library's name in the message, when the window kit is missing.
VEXIL_DECLARE_ERROR(NativeLibraryNotFoundError, Error);
// The wrapper of a background failure that nobody retrieved; the failure is nested in it.
VEXIL_DECLARE_ERROR(UnobservedTaskError, Error);

// The window kit's native library, named in the start-up failure box.
inline constexpr std::string_view kWindowKitLibrary = "Photino.Native";

struct InnerExceptionInfo {
  std::string Type;
  std::string Message;
  std::optional<std::string> StackTrace;

  bool operator==(const InnerExceptionInfo&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One exception as reported: its type, where it was caught, message, stack trace, and up to
// ten nested exceptions (outermost first; none when there are none).
struct ExceptionPayload {
  std::string Type;
  std::string Source;
  std::string Message;
  std::optional<std::string> StackTrace;
  std::optional<std::vector<InnerExceptionInfo>> InnerExceptions;

  bool operator==(const ExceptionPayload&) const = default;
  [[nodiscard]] std::string ToString() const;
};

class ExceptionHandler {
public:
  static constexpr int kReportBudget = 50;
  static constexpr std::size_t kMaxInnerExceptions = 10;
  static constexpr std::size_t kMaxStackTrace = 16'384;
  static constexpr std::chrono::seconds kFatalReportWait{3};

  // Routes exceptions that escape any thread (and std::terminate) to Handle with
  // "Shell.AppDomain". Call once at start-up.
  static void Initialize();

  // The fatal path. The first call logs, reports (unless non-reportable) waiting up to 3 s
  // for the send, shows the box and ends the process with exit code 1; it does not return.
  // Later calls return at once.
  static void Handle(const std::exception_ptr& error, std::string_view context) noexcept;

  // Logs a caught exception and reports it in the background without waiting. Never throws.
  static void ReportHandled(const std::exception_ptr& error, std::string_view context) noexcept;

  // A background operation failed and nobody took its failure: wraps it and reports it
  // with "Shell.Task"; the process keeps running.
  static void ReportUnobserved(const std::exception_ptr& error) noexcept;

  // Wraps background work so that a failure escaping it is reported as unobserved instead
  // of vanishing, for work that runs outside the shared pool (whose escaped failures reach
  // ReportUnobserved once Initialize has run).
  template <class Work>
  static auto Observed(Work work) {
    return [work = std::move(work)]() mutable noexcept {
      try {
        work();
      } catch (...) {
        ReportUnobserved(std::current_exception());
      }
    };
  }

  // A cancellation, or a missing window-kit library, anywhere in the nested chain.
  [[nodiscard]] static bool IsNonReportable(const std::exception_ptr& error) noexcept;
  // A NativeLibraryNotFoundError naming the window kit library, anywhere in the chain.
  [[nodiscard]] static bool IsWindowKitLoadFailure(const std::exception_ptr& error) noexcept;

  [[nodiscard]] static ExceptionPayload BuildExceptionDetails(const std::exception_ptr& error, std::string_view context);
  // A text above `limit` characters becomes its first `limit`, a line feed and
  // "--- truncated ---"; null stays null. Characters are counted as UTF-16 does, and no
  // UTF-8 sequence is split.
  [[nodiscard]] static std::optional<std::string> Truncate(std::optional<std::string> text,
                                                           std::size_t limit = kMaxStackTrace);

  // Posts the report on the thread pool through the sender hook; returns the running send,
  // which gives whether the server took the report, or none when there is no sender. Never
  // throws.
  static std::optional<std::shared_future<bool>> SendBestEffort(ExceptionPayload payload) noexcept;

  // The backend's way to the server: called on a pool thread with each report; it builds
  // the request (with the run's user information), posts it to "/log" and answers whether
  // the server took it. A failure inside it counts as not sent. An empty function removes
  // the hook.
  using ReportSender = std::function<bool(const ExceptionPayload&)>;
  static void SetReportSender(ReportSender sender);

  // Tests: the handled-report count back to 0 and the fatal flag cleared.
  static void ResetForTests();
};

}  // namespace vexil::shell

VEXIL_JSON_RECORD(vexil::shell::InnerExceptionInfo, VEXIL_FIELD(Type), VEXIL_FIELD(Message), VEXIL_FIELD(StackTrace))
VEXIL_JSON_RECORD(vexil::shell::ExceptionPayload, VEXIL_FIELD(Type), VEXIL_FIELD(Source), VEXIL_FIELD(Message),
                  VEXIL_FIELD(StackTrace), VEXIL_FIELD(InnerExceptions))
