#pragma once
// How the process gives memory it no longer uses back to the system.

#include <cstdint>
#include <span>

namespace vexil::platform::memory_release {

// Called once at start, before the heap is used in earnest. The C library's heap otherwise
// raises its thresholds after each large block it frees, and from then on keeps blocks of up
// to twice that size free in every thread's heap instead of returning them: the program's
// large blocks (documents, server replies) come and go, and what they left behind stayed.
void KeepFreeHeapSmall() noexcept;

// Returns the free pages of every thread's heap to the system; for a moment when the
// program has gone quiet (it takes each heap's lock in turn).
void ReleaseFreeHeap() noexcept;

// Gives up the pages that lie wholly inside `data`: constant data of the executable itself,
// which the program has read for the last time for now. They are not lost: a later read
// maps them in again from the file. Only for data that no relocation wrote (byte arrays).
void DropReadOnlyPages(std::span<const std::uint8_t> data) noexcept;

}  // namespace vexil::platform::memory_release
