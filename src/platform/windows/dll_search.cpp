// Where the program's DLLs come from. The program is a folder a user copies anywhere (often
// Downloads), which every unelevated process of that user can write, so nothing beside the
// executable may be loaded into the elevated process: every system DLL comes from System32
// (the web view's loader, loaded later by full path after its signer test, is the only DLL
// taken from the program's folder).
//
// Two layers, linked into each program (the link asks for kDllSearchPolicy by name):
// - the load configuration asks the system loader to resolve the static imports from System32
//   only (honoured since Windows 10 1607). The linker does not fill the load-configuration
//   entry of the image's directory, so a step after the link points it at this record, which
//   sits in a section of its own for that step to find.
// - the imports that are not among the system's known DLLs (which always come from System32)
//   are delay-loaded, and this file's first act, before any other constructor, restricts every
//   later load to System32; so those imports, and every load the program or a library makes,
//   never search the program's folder, on any Windows and under Wine.
#include "platform/windows/win32.h"

#include <cstddef>
#include <cstdint>

namespace vexil::platform::win32 {
namespace {

// The 64-bit load-configuration record, up to the fields this program fills; the system reads
// as much of it as its first member says it holds.
struct LoadConfiguration {
  std::uint32_t Size;
  std::uint32_t TimeDateStamp;
  std::uint16_t MajorVersion;
  std::uint16_t MinorVersion;
  std::uint32_t GlobalFlagsClear;
  std::uint32_t GlobalFlagsSet;
  std::uint32_t CriticalSectionDefaultTimeout;
  std::uint64_t DeCommitFreeBlockThreshold;
  std::uint64_t DeCommitTotalFreeThreshold;
  std::uint64_t LockPrefixTable;
  std::uint64_t MaximumAllocationSize;
  std::uint64_t VirtualMemoryThreshold;
  std::uint64_t ProcessAffinityMask;
  std::uint32_t ProcessHeapFlags;
  std::uint16_t CSDVersion;
  std::uint16_t DependentLoadFlags;
  std::uint64_t EditList;
  std::uint64_t SecurityCookie;
  std::uint64_t SEHandlerTable;
  std::uint64_t SEHandlerCount;
};
static_assert(offsetof(LoadConfiguration, DependentLoadFlags) == 0x4E);
static_assert(sizeof(LoadConfiguration) == 0x70);

}  // namespace

// The section's name is what the step after the link looks for (tools/pe-load-config).
extern "C" __attribute__((section(".vxlcfg"), used)) const LoadConfiguration kDllSearchPolicy = {
    .Size = sizeof(LoadConfiguration),
    .DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32,
};

namespace {

// Runs before every other constructor of the program (101 is the first priority a program may
// use), so no delay-loaded import can be resolved before the restriction holds.
__attribute__((constructor(101))) void RestrictDllSearch() {
  // Should the system refuse, the program ends rather than load from its folder.
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::ExitProcess(1);
}

}  // namespace
}  // namespace vexil::platform::win32
