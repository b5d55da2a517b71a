// Direct C entry points of the value cell (module valueCell), for the node
// interpreter's hot path.  The module publishes one CellApi in a capsule
// (attribute `_cellApi`, capsule name kCellApiName); a caller uses it only for
// an object whose type is exactly `type` and while the type's methods are
// still the module's own (CellMethods::current), so a class the host patches
// is called the ordinary way.  Same results and errors as the Python-level
// methods.  Every entry is called with the GIL held.
#pragma once

#include <Python.h>

namespace qor {

inline constexpr const char* kCellApiName = "Qor.variable.valueCell._cellApi";

struct CellApi {
  PyTypeObject* type;  // ValueCell
  // The four methods as the module installed them (method descriptors).
  PyObject* getValueDescr;
  PyObject* setValueDescr;
  PyObject* mathOperateDescr;
  PyObject* setListValueDescr;
  // New reference, or null with an error set.
  PyObject* (*getValue)(PyObject* self);
  // 0, or -1 with an error set.
  int (*setValue)(PyObject* self, PyObject* value);
  int (*mathOperate)(PyObject* self, PyObject* op, PyObject* value);
  int (*setListValue)(PyObject* self, PyObject* startIndex, PyObject* endIndex,
                      PyObject* valueList);
};

// A caller's view of one published CellApi: remembers the type's version
// tag at which the four methods were last found to be the module's own.  A
// change to any attribute of the type gives it a new tag (or none), which
// sends the next test through the type's look-up again.
class CellMethods {
 public:
  void reset(const CellApi* api) {
    api_ = api;
    tag_ = 0;
  }
  // The API when `obj` is a plain value cell whose methods are the module's,
  // else null (no error).
  const CellApi* current(PyObject* obj) {
    const CellApi* a = api_;
    if (!a || Py_TYPE(obj) != a->type) return nullptr;
    PyTypeObject* t = a->type;
    if (tag_ != 0 && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
        t->tp_version_tag == tag_)
      return a;
    return verify();
  }

 private:
  const CellApi* verify() {
    PyTypeObject* t = api_->type;
    static PyObject* names[4] = {};
    if (!names[0]) {
      const char* text[4] = {"getValue", "setValue", "mathOperate", "setListValue"};
      for (int i = 0; i < 4; ++i) {
        names[i] = PyUnicode_InternFromString(text[i]);  // kept for good
        if (!names[i]) {
          PyErr_Clear();
          return nullptr;
        }
      }
    }
    PyObject* own[4] = {api_->getValueDescr, api_->setValueDescr, api_->mathOperateDescr,
                        api_->setListValueDescr};
    // _PyType_Lookup gives the type a valid version tag when it can
    for (int i = 0; i < 4; ++i)
      if (_PyType_Lookup(t, names[i]) != own[i]) {
        tag_ = 0;
        return nullptr;
      }
    if (t->tp_dictoffset != 0 || !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
      tag_ = 0;
      return nullptr;
    }
    tag_ = t->tp_version_tag;
    return api_;
  }

  const CellApi* api_ = nullptr;
  unsigned int tag_ = 0;
};

}  // namespace qor
