// Test-only module: drives the support library's thread and GIL helpers so
// interpreter exit can be exercised while threads sleep, spin and block.
#include <qor_support.hpp>

#include <thread>

namespace py = pybind11;

namespace {

// A thread body that sleeps in short steps and touches Python on every pass.
void sleeper(py::list keep) {
  for (;;) {
    qor::sleepSeconds(0.001);
    keep.append(py::int_(1));
    if (py::len(keep) > 100) keep.attr("clear")();
  }
}

// A spin loop that only hands the GIL over.
void spinner(py::dict keep) {
  long n = 0;
  for (;;) {
    keep["n"] = py::int_(++n);
    qor::yieldGil();
  }
}

// Blocks for long stretches with the GIL released.
void blocker(py::object keep) {
  for (;;) {
    qor::nogil([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    keep.attr("__len__")();
  }
}

}  // namespace

PYBIND11_MODULE(supportProbe, m) {
  qor::initSupport();
  m.def("spawn", [](int each, bool daemon) {
    for (int i = 0; i < each; ++i) {
      qor::startThread(py::cpp_function(&sleeper), py::make_tuple(py::list()), daemon);
      qor::startThread(py::cpp_function(&spinner), py::make_tuple(py::dict()), daemon);
      qor::startThread(py::cpp_function(&blocker), py::make_tuple(py::list()), daemon);
    }
  });
  m.def("raiseExit", [] { qor::raiseExitRequest(); });
  m.def("nogilThrows", [] {
    qor::nogil([] { throw std::runtime_error("inside"); });
  });
  // Holds the GIL and spins until another thread is seen waiting for it (or
  // `limit` seconds pass), then hands it over; true when one was seen.
  m.def("spinUntilGilWanted", [](double limit) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) seen = qor::gilWanted();
    if (seen) qor::handOverGil();
    return seen;
  });
  m.def("nogilValue", [](int x) { return qor::nogil([x] { return x * 2; }); });
}
