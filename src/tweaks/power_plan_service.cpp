/*
 * Turns a plan file into the active power plan with two powercfg runs: an import under a fresh
 * GUID, then its activation. The file comes from a callback kept here under a mutex. The overload
 * without arguments calls it, and the asynchronous form runs that overload on the shared pool,
 * handing completion or the exception back through a future.
 */
#include "tweaks/power_plan_service.h"

#include <memory>
#include <mutex>

#include "json/guid.h"
#include "tweaks/process_helper.h"
#include "util/error.h"
#include "util/thread_pool.h"
#include "platform/paths.h"

namespace vexil::tweaks {

namespace {

std::mutex g_sourceMutex;
PowerPlanService::PlanFileSource g_source;

void RunPowercfg(const std::string& arguments, std::string_view step) {
  const auto result = ProcessHelper::Run("powercfg.exe", arguments, false, true, ProcessWindowStyle::Hidden);
  // ExitCode is optional: an absent code also differs from 0, so it fails here and shows as
  // "unknown".
  if (result.ExitCode != 0) {
    throw InvalidOperationError(std::string(step) + " the power plan failed (powercfg exit code " +
                                (result.ExitCode ? std::to_string(*result.ExitCode) : std::string("unknown")) + ").");
  }
}

}  // namespace

void PowerPlanService::SetPlanFileSource(PlanFileSource source) {
  std::lock_guard lock(g_sourceMutex);
  g_source = std::move(source);
}

std::string PowerPlanService::ImportAndActivate(const std::filesystem::path& planFile) {
  const auto guid = json::Guid::NewGuid().ToString();
  RunPowercfg("/import " + ProcessHelper::QuoteArgument(platform::paths::PathText(planFile)) + " " + guid, "Importing");
  RunPowercfg("/setactive " + guid, "Activating");
  return guid;
}

void PowerPlanService::ImportAndActivate() {
  PlanFileSource source;
  {
    // Only the copy is made under the lock, so a slow fetch never blocks SetPlanFileSource.
    std::lock_guard lock(g_sourceMutex);
    source = g_source;
  }
  if (!source) throw InvalidOperationError(std::string(kNotDelivered));
  (void)ImportAndActivate(source());
}

std::future<void> PowerPlanService::ImportAndActivateAsync() {
  // A packaged_task can only be moved; the shared pointer makes the lambda copyable and keeps the
  // task alive until it has run.
  auto task = std::make_shared<std::packaged_task<void()>>([] { ImportAndActivate(); });
  auto future = task->get_future();
  ThreadPool::Shared().Submit([task] { (*task)(); });
  return future;
}

}  // namespace vexil::tweaks
