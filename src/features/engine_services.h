#pragma once
// The engine's services of this program: its downloads and "{downloadPath}" go through the
// download service, its folder cleanup's lines and freed bytes through the cleanup
// statistics. Both sit above the engine, so the program hands them to each engine call.

#include "tweaks/tweak_executor.h"

namespace vexil::features {

[[nodiscard]] tweaks::TweakExecutor::Services EngineServices();

}  // namespace vexil::features
