// topicSieve: a filter record for broker messages, one key and one value.
#include <qor_support.hpp>

namespace py = pybind11;

namespace {

struct TopicSieve {
  py::object key;    // text
  py::object value;  // any value, held as passed in

  int gcTraverse(visitproc visit, void* arg) {
    Py_VISIT(value.ptr());
    return 0;
  }
  void gcClear() { value = py::none(); }
};

}  // namespace

PYBIND11_MODULE(topicSieve, m) {
  qor::initSupport();
  py::class_<TopicSieve>(m, "TopicSieve", qor::gcSupport<TopicSieve>())
      .def(py::init([](py::object key, py::object value) {
             qor::checkArg(key, qor::Kind::Str, "key");
             return TopicSieve{std::move(key), std::move(value)};
           }),
           py::arg("key"), py::arg("value"))
      .def("getKey", [](TopicSieve& t) { return t.key; })
      .def("getValue", [](TopicSieve& t) { return t.value; });
}
