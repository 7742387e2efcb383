#pragma once
// How the process's heap gives memory back to the system.

namespace vexil::platform::heap {

// Called once at start, before the heap is used in earnest. The C library's heap otherwise
// raises its thresholds after each large block it frees, and from then on keeps blocks of up
// to twice that size free in every thread's heap instead of returning them: the program's
// large blocks (documents, server replies) come and go, and what they left behind stayed.
void KeepFreeMemorySmall() noexcept;

// Returns the free pages of every thread's heap to the system; for a moment when the
// program has gone quiet (it takes each heap's lock in turn).
void ReleaseFreeMemory() noexcept;

}  // namespace vexil::platform::heap
