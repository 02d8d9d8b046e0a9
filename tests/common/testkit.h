// Shared fixtures for the kit's tests: temporary directories, fake
// transports that fail on demand, and peers in child processes.  Each
// fixture lives in its own header beside this one; this header only
// gathers them.
#pragma once
