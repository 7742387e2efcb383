#include "platform/heap.h"

#include <cstddef>  // names the C library (__GLIBC__)

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vexil::platform::heap {

#ifdef __GLIBC__
namespace {
// The C library's own starting values: fixed, they no longer grow.
constexpr int kMapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace

void KeepFreeMemorySmall() noexcept {
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ReleaseFreeMemory() noexcept { (void)malloc_trim(0); }
#else
// Elsewhere the system's heap returns memory on its own terms.
void KeepFreeMemorySmall() noexcept {}
void ReleaseFreeMemory() noexcept {}
#endif

}  // namespace vexil::platform::heap
