// The interpreter's GIL fields, from its own internal declaration.
#define Py_BUILD_CORE 1
#include <Python.h>

#include "qor_gilWaiters.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && defined(__GLIBC__)
#include <internal/pycore_gil.h>
#include <internal/pycore_runtime.h>

_Static_assert(sizeof(((struct _gil_runtime_state*)0)->locked) == sizeof(int), "locked: one int");
_Static_assert(sizeof(((struct _gil_runtime_state*)0)->last_holder) == sizeof(void*),
               "last_holder: one address");

int qor_gilFields(struct QorGilFields* out) {
  struct _gil_runtime_state* gil = &_PyRuntime.ceval.gil;
  // The atomic fields are one plain value each (an int, an address).
  out->locked = (const int*)&gil->locked._value;
  out->lastHolder = (const void* const*)&gil->last_holder._value;
  out->switchNumber = &gil->switch_number;
  out->cond = &gil->cond;
  return 1;
}
#else
int qor_gilFields(struct QorGilFields* out) {
  (void)out;
  return 0;
}
#endif
