// The kit's trace lines (ZQDEBUG) in a Python program. The kit's sink may be
// called on any thread, with or without the GIL, while the kit holds its
// trace lock, so it never calls Python: it queues each line (a bounded
// queue; what overflows is counted, and the count told once the queue
// drains). FlushTraces hands the queued lines to Python, with the GIL
// held, at the points where the module holds it anyway: before each
// callback, after each call into the kit, at each slice of a wait, at
// exit. They go to sys.stdout by default, as the C++ tool prints them
// among its output, or to the destination set_trace chose (a logging
// logger, or any callable taking one line).
//
// InstallTraceSink reads ZQDEBUG (as the kit's programs do when they
// start), keeps the settings it refused as the module's debug_refused
// ((setting, why) pairs, for the program to tell as it tells its own
// warnings), and installs the sink; it prints nothing and touches no
// signal disposition.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void InstallTraceSink(py::module_ &module);

// With the GIL held; never throws (a destination that raises is dropped
// back to sys.stdout, and what it raised is reported as unraisable).
void FlushTraces() noexcept;
