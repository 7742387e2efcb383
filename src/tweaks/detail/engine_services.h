#pragma once
// The services the engine currently uses (replaced whole by TweakExecutor::SetServices).

#include <memory>

#include "tweaks/tweak_executor.h"

namespace vexil::tweaks::detail {

[[nodiscard]] std::shared_ptr<const TweakExecutor::Services> CurrentServices();

}  // namespace vexil::tweaks::detail
