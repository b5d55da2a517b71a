// The exit guard: the C++ personality routine of every frame in our modules.
//
// Every module links with -Wl,--wrap=__gxx_personality_v0 (src/support/
// CMakeLists.txt), so the unwind tables of each C++ frame compiled into a
// module (ours, pybind11's, the standard library's templates) name this
// routine, which hands everything to the C++ runtime's own except one case:
// a forced unwind while the interpreter finalizes.  That is CPython ending a
// thread that asked for the GIL back (pthread_exit from take_gil); whatever
// Python code the thread was running, the first frame of ours it reaches
// parks the thread for good, before that frame's clean-up (destructors of
// Python references, a noexcept boundary) can run.  The process is about to
// end; the parked thread holds no GIL and, by the rule that no C++ lock is
// held across a call into Python, no lock of ours.
#include <unwind.h>

#include "qor_support.hpp"

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exceptionClass,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exceptionClass,
    _Unwind_Exception* exception, _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) && qor::finalizing()) qor::park();
  return __real___gxx_personality_v0(version, actions, exceptionClass, exception, context);
}

}  // extern "C"
