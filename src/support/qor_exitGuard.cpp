// The exit guard: the C++ personality routine of every frame in our modules
// (why and how: "exit guard" in qor_support.hpp).  A forced unwind while the
// interpreter finalizes parks the thread before this frame's clean-up runs;
// everything else goes to the C++ runtime's own routine.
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
