/*
 * Routes failures to the crash log, the report sender and, for fatal ones, a message box before
 * the process ends. Initialize installs the terminate handler and the thread pool's handler for
 * unobserved failures, which lead to Handle and ReportHandled. Both write the log first and then
 * send a payload built from the exception chain through the pool. Handle runs for one thread only,
 * waits a bounded time for the report and does not return to that thread, while ReportHandled
 * returns and stops sending once its budget is used up.
 */
#include "core/exception_handler.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/message_box.h"
#include "core/crash_log.h"
#include "core/native_dialog.h"
#include "core/settings.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace {

constexpr std::string_view kCaption = "Tarvo Vexil";
constexpr std::uint32_t kErrorBoxFlags =
    platform::MessageBoxFlags::Ok | platform::MessageBoxFlags::IconError | platform::MessageBoxFlags::SetForeground;

// Goes from 0 to 1 once, and the thread that changes it owns the fatal path. g_fatalThread records
// that thread so the terminate handler can recognise a failure inside the path.
std::atomic<int> g_fatalEntered{0};
std::atomic<std::thread::id> g_fatalThread{};
std::atomic<int> g_handledCount{0};

std::mutex& SenderMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Held by shared_ptr so that a report under way keeps its sender alive when another thread
// replaces or removes it.
std::shared_ptr<const ExceptionHandler::ReportSender>& Sender() {
  static auto* s = new std::shared_ptr<const ExceptionHandler::ReportSender>;
  return *s;
}

// Calls `visit` with each exception of the nested chain until it returns true.
template <class Visit>
bool AnyInChain(const std::exception_ptr& error, Visit visit) noexcept {
  try {
    std::exception_ptr current = error;
    // The depth cap bounds the walk. An exception that is no std::exception is not visited and
    // ends the chain, as its nested one is not looked up.
    for (int depth = 0; current && depth < 256; ++depth) {
      std::exception_ptr next;
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        if (visit(e)) return true;
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
      } catch (...) {
      }
      current = next;
    }
  } catch (...) {
  }
  return false;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

std::string ShortTypeName(const std::exception_ptr& error) {
  // A limit of 0 walks the outer exception only, which is the one the box names.
  auto chain = WalkExceptionChain(error, 0);
  return chain.empty() ? std::string("Exception") : chain.front().ShortType;
}

std::string WindowKitFailureText() {
  std::string site;
  // This text is built on the fatal path, so a failing settings lookup must not cost the user the
  // whole message.
  try {
    site = Settings::WebOrigin();
  } catch (...) {
  }
  return "Tarvo Vexil couldn't start because a required component failed to load (" + std::string(kWindowKitLibrary) +
         ").\n\nThis usually means the installation is incomplete or is running in an unsupported environment. "
         "Reinstalling from " + site + " normally fixes it.\n\nIf you're on a normal PC and reinstalling doesn't help, "
         "please send a screenshot of this message to support.";
}

[[noreturn]] void EndProcess() noexcept {
  // _Exit does not flush the C streams, so their buffered output is written here first.
  std::fflush(nullptr);
  // No static destructors: they could wait on pool threads that are stuck (a hanging report,
  // for one). Nothing is registered to run at a quick exit, so _Exit ends it just the same.
  std::_Exit(1);
}


[[noreturn]] void OnTerminate() noexcept {
  // Handle is noexcept, so an exception that escapes it on the fatal thread comes back here.
  // Calling Handle again would return at once and leave this thread sleeping below, with the
  // process still running.
  if (g_fatalEntered.load() != 0 && g_fatalThread.load() == std::this_thread::get_id()) {
    // The fatal path itself failed hard: end without a second round.
    std::_Exit(1);
  }
  std::exception_ptr error = std::current_exception();
  // Terminate can be called with no exception in flight, for instance when a joinable std::thread
  // is destroyed. The substitute gives the log and the box something to name.
  if (!error) error = std::make_exception_ptr(InvalidOperationError("The process was terminated without an exception."));
  try {
    // Attached before Handle, because the chain walk there looks the trace up by this exception
    // object.
    AttachStackTrace(error, platform::CaptureStackTrace(1));  // not the terminate handler
  } catch (...) {
  }
  ExceptionHandler::Handle(error, "Shell.AppDomain");
  // Another thread is on the fatal path and ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void ExceptionHandler::Initialize() {
  std::set_terminate(&OnTerminate);
  // Failures that escape pool work and that nobody retrieved are "Shell.Task" failures.
  ThreadPool::SetUnobservedHandler(&ExceptionHandler::ReportUnobserved);
}

bool ExceptionHandler::IsWindowKitLoadFailure(const std::exception_ptr& error) noexcept {
  return AnyInChain(error, [](const std::exception& e) {
    // The exact type is compared, so derived types do not count, and the message has to contain
    // the library's name in any letter case.
    return typeid(e) == typeid(NativeLibraryNotFoundError) && ContainsNoCase(e.what(), kWindowKitLibrary);
  });
}

bool ExceptionHandler::IsNonReportable(const std::exception_ptr& error) noexcept {
  return AnyInChain(error, [](const std::exception& e) {
    // One cancellation anywhere in the chain is enough, including types derived from
    // OperationCanceledError.
    if (dynamic_cast<const OperationCanceledError*>(&e)) return true;
    return typeid(e) == typeid(NativeLibraryNotFoundError) && ContainsNoCase(e.what(), kWindowKitLibrary);
  });
}

// With a limit of 3, the letter "a", a two-byte letter and a four-byte emoji count 1, 1 and 2. The
// emoji would make 4, so the cut falls after the first three bytes. The marker line comes on top
// of the limit.
std::optional<std::string> ExceptionHandler::Truncate(std::optional<std::string> text, std::size_t limit) {
  if (!text || text->size() <= limit) return text;  // never more characters than bytes
  // Characters as UTF-16 counts them (a character past U+FFFF is two); the cut falls between
  // whole UTF-8 sequences. A stray byte that is no sequence counts as one character.
  std::size_t chars = 0;
  std::size_t i = 0;
  const std::string& t = *text;
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    std::size_t len = 1;
    if (b >= 0xF0 && b <= 0xF4) len = 4;
    else if (b >= 0xE0) len = b <= 0xEF ? 3 : 1;
    else if (b >= 0xC2) len = 2;
    // A sequence cut off by the end of the text is counted byte by byte, which also keeps the loop
    // below from reading past the end.
    if (i + len > t.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      // Setting `len` to 1 also ends this loop, and only the lead byte is consumed.
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) len = 1;
    }
    const std::size_t units = len == 4 ? 2 : 1;
    if (chars + units > limit) break;
    chars += units;
    i += len;
  }
  // The text has more bytes than the limit but not more characters, so it is returned whole.
  if (i == t.size()) return text;
  text->resize(i);
  text->append("\n--- truncated ---");
  return text;
}

ExceptionPayload ExceptionHandler::BuildExceptionDetails(const std::exception_ptr& error, std::string_view context) {
  // The limit leaves out the outer exception, so the chain holds at most kMaxInnerExceptions + 1
  // links. Its texts are already redacted. A null error gives a payload with only the source set.
  auto chain = WalkExceptionChain(error, kMaxInnerExceptions);
  ExceptionPayload payload;
  payload.Source = std::string(context);
  if (chain.empty()) return payload;
  payload.Type = chain.front().FullType;
  // Messages go whole, as the maker needs to read them; only stack traces are cut.
  payload.Message = chain.front().Message;
  payload.StackTrace = Truncate(chain.front().StackTrace);
  if (chain.size() > 1) {
    std::vector<InnerExceptionInfo> inner;
    for (std::size_t i = 1; i < chain.size() && inner.size() < kMaxInnerExceptions; ++i)
      inner.push_back({chain[i].FullType, chain[i].Message, Truncate(chain[i].StackTrace)});
    payload.InnerExceptions = std::move(inner);
  }
  return payload;
}

std::optional<std::shared_future<bool>> ExceptionHandler::SendBestEffort(ExceptionPayload payload) noexcept {
  try {
    std::shared_ptr<const ReportSender> sender;
    {
      std::lock_guard lock(SenderMutex());
      // Copied under the lock and called later without it, so a slow send does not hold up
      // SetReportSender.
      sender = Sender();
    }
    if (!sender) return std::nullopt;
    // The promise is shared between this call and the pool task, so it outlives whichever ends
    // first.
    auto done = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> future = done->get_future().share();
    ThreadPool::Shared().Submit([sender, done, payload = std::move(payload)] {
      bool sent = false;
      try {
        // A sender that throws counts as not sent. The promise is then still fulfilled, and a
        // waiting Handle gets false instead of an exception.
        sent = (*sender)(payload);
      } catch (...) {
      }
      done->set_value(sent);
    });
    return future;
  } catch (...) {
    return std::nullopt;
  }
}

void ExceptionHandler::SetReportSender(ReportSender sender) {
  std::lock_guard lock(SenderMutex());
  // An empty function is stored as null, which makes SendBestEffort return no future.
  Sender() = sender ? std::make_shared<const ReportSender>(std::move(sender)) : nullptr;
}

void ExceptionHandler::ReportHandled(const std::exception_ptr& error, std::string_view context) noexcept {
  // Cancellations and the window kit load failure end here, before the log and without using up
  // the budget.
  if (IsNonReportable(error)) return;
  CrashLog::Write(error, context);
  // fetch_add gives the old count, so with a budget of 10 the tenth failure sees 9 + 1 and is
  // sent, while the eleventh is only logged.
  if (g_handledCount.fetch_add(1) + 1 > kReportBudget) return;
  try {
    if (!error) return;
    (void)SendBestEffort(BuildExceptionDetails(error, context));
  } catch (...) {
  }
}

void ExceptionHandler::ReportUnobserved(const std::exception_ptr& error) noexcept {
  std::exception_ptr wrapped;
  try {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      // Thrown inside the catch block so that the original failure becomes the nested exception.
      // The chain checks still see it, so a cancelled operation stays unreported in this wrapping.
      std::throw_with_nested(UnobservedTaskError("A background operation failed and nobody observed its failure."));
    }
  } catch (...) {
    wrapped = std::current_exception();
  }
  ReportHandled(wrapped, "Shell.Task");
}

void ExceptionHandler::Handle(const std::exception_ptr& error, std::string_view context) noexcept {
  int expected = 0;
  // Only the first caller passes. Later ones return at once, and OnTerminate then sleeps until the
  // owner ends the process.
  if (!g_fatalEntered.compare_exchange_strong(expected, 1)) return;
  g_fatalThread.store(std::this_thread::get_id());

  // Logged before any box or network work, so the entry is written even if a later step hangs.
  CrashLog::Write(error, context);
  try {
    // This comes before IsNonReportable, which is also true for this failure and would end the
    // process without telling the user why.
    if (IsWindowKitLoadFailure(error)) {
      NativeDialog::MessageBoxW(nullptr, WindowKitFailureText(), kCaption, kErrorBoxFlags);
      EndProcess();
    }
  } catch (...) {
    EndProcess();
  }
  if (IsNonReportable(error)) EndProcess();

  try {
    std::optional<std::shared_future<bool>> report;
    // A null error sends no report, and the box then shows the type as "Exception".
    if (error) report = SendBestEffort(BuildExceptionDetails(error, context));
    // The box may only say the report was sent once the server has taken it, so the bounded
    // wait comes before the box rather than after it.
    const bool sent =
        report && report->wait_for(kFatalReportWait) == std::future_status::ready && report->get();
    std::string text = "An error has occurred, please try again later.\n\nError Type: " + ShortTypeName(error);
    if (sent) text += "\n\nAn error report has been sent to Tarvo.";
    NativeDialog::MessageBoxW(nullptr, text, kCaption, kErrorBoxFlags);
  } catch (...) {
    // If this box throws as well, noexcept leads to OnTerminate, which sees the fatal thread and
    // exits at once.
    NativeDialog::MessageBoxW(nullptr, "A critical error occurred in the error handler. The application will now close.",
                              kCaption, kErrorBoxFlags);
  }
  EndProcess();
}

void ExceptionHandler::ResetForTests() {
  // Restores the full report budget and reopens the fatal gate, so that one test process can go
  // through these paths again.
  g_handledCount.store(0);
  g_fatalEntered.store(0);
  g_fatalThread.store(std::thread::id{});
}

}  // namespace vexil::shell
