// Where the interpreter keeps its GIL, for spin loops that hold it (see
// gilWanted in qor_support.hpp).  The addresses come from the interpreter's
// own declaration of its runtime state, taken in a C file: those internal
// headers use C11 atomics and do not compile as C++.
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QorGilFields {
  const int* locked;                // 1 while some thread holds the GIL
  const void* const* lastHolder;    // thread state of the last holder
  const unsigned long* switchNumber;  // counts every hand-over
  const pthread_cond_t* cond;       // where threads wait for the GIL
};

// Fills `out` and returns 1 when this build knows the interpreter's GIL
// (CPython 3.11 on glibc), else returns 0 and leaves `out` alone.
int qor_gilFields(struct QorGilFields* out);

#ifdef __cplusplus
}

namespace qor::detail {
// Sets up gilWanted() and handOverGil() once; call with the GIL held.
void findGil();
}  // namespace qor::detail
#endif
