// Test-only module: drives the support library's thread and GIL helpers so
// interpreter exit can be exercised while threads sleep, spin and block.
#include <qor_support.hpp>

#include <cstdio>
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

// Says so on stderr when a frame that holds it is unwound.
struct Witness {
  ~Witness() { std::fputs("unwound a frame holding Python objects\n", stderr); }
};

// Calls fn from a frame that holds Python objects and a witness.
py::list callHolding(py::object fn) {
  Witness witness;
  py::list held;
  held.append(py::str("held"));
  fn();
  return held;
}

// The same from a frame that may not throw.
py::list callHoldingNoexcept(py::object fn) noexcept {
  py::list held;
  try {
    held.append(py::str("held"));
    fn();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("callHoldingNoexcept");
  }
  return held;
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
  m.def("callHolding", &callHolding);
  m.def("callHoldingNoexcept", &callHoldingNoexcept);
  m.def("nogilValue", [](int x) { return qor::nogil([x] { return x * 2; }); });
}
