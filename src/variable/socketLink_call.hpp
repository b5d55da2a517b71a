// Plain C entry points for the link's operations on the hot path (write and
// read of every TCP/IP node): argument binding without pybind11's dispatch,
// and C++ errors handed back to CPython as Python errors (support library).
#pragma once

#include <qor_support.hpp>

namespace qor::socklink {

using qor::bindArgs;
using qor::guarded;

}  // namespace qor::socklink
