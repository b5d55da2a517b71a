// Threads waiting for the GIL, for spin loops that hold it.
//
// A C++ spin loop that holds the GIL never passes the eval loop's check of
// the drop request, so a thread that asks for the GIL waits until the loop's
// periodic hand-over.  The number of threads asleep on the GIL's condition
// variable lets the loop hand the GIL over at once instead.  Only reads are
// made.  glibc's condition variable counts its waiters in __wrefs, in steps
// of 8 (bit 0 marks a process-shared one).

#include <chrono>
#include <thread>

#include "qor_gilWaiters.h"
#include "qor_support.hpp"

namespace qor {

namespace detail {
const unsigned int* gilCondWaiters = nullptr;
}  // namespace detail

namespace {
const unsigned long* g_gilSwitches = nullptr;
}  // namespace

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && defined(__GLIBC__)
void detail::findGil() {
  if (gilCondWaiters) return;
  QorGilFields gil;
  if (!qor_gilFields(&gil)) return;
  // Sanity check while this thread holds the GIL: the fields must say so,
  // else detection stays off and spin loops rely on their periodic
  // hand-over alone.
  const void* self = PyThreadState_Get();
  if (__atomic_load_n(gil.locked, __ATOMIC_RELAXED) != 1 ||
      __atomic_load_n(gil.lastHolder, __ATOMIC_RELAXED) != self)
    return;
  const unsigned int* wrefs = &gil.cond->__data.__wrefs;
  if (__atomic_load_n(wrefs, __ATOMIC_RELAXED) % 2 != 0) return;  // process-shared: no
  g_gilSwitches = gil.switchNumber;
  gilCondWaiters = wrefs;
}
#else
void detail::findGil() {}
#endif

void handOverGil(double limit) {
  const unsigned long* switches = g_gilSwitches;
  unsigned long before = switches ? __atomic_load_n(switches, __ATOMIC_RELAXED) : 0;
  PyThreadState* ts = detail::releaseGil();
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  // until a waiter has taken the GIL (its switch count moves on); this
  // thread sleeps meanwhile, so its processor is free for the waiter
  while (switches && __atomic_load_n(switches, __ATOMIC_RELAXED) == before &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  detail::reacquireGil(ts);
}

}  // namespace qor
