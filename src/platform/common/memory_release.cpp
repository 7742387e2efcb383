#include "platform/memory_release.h"

#ifdef __linux__
#include <features.h>  // names the C library (__GLIBC__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vexil::platform::memory_release {

#ifdef __GLIBC__
namespace {
// The C library's own starting values: fixed, they no longer grow.
constexpr int kMapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace

void KeepFreeHeapSmall() noexcept {
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ReleaseFreeHeap() noexcept { (void)malloc_trim(0); }
#else
// Elsewhere the system's heap returns memory on its own terms.
void KeepFreeHeapSmall() noexcept {}
void ReleaseFreeHeap() noexcept {}
#endif

void DropReadOnlyPages(std::span<const std::uint8_t> data) noexcept {
#ifdef __linux__
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || data.empty()) return;
  const auto size = static_cast<std::uintptr_t>(page);
  const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
  const std::uintptr_t first = (begin + size - 1) / size * size;
  const std::uintptr_t end = (begin + data.size()) / size * size;
  if (end <= first) return;
  // The mapping is the file's, never written: dropping the pages loses nothing.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#else
  (void)data;
#endif
}

}  // namespace vexil::platform::memory_release
