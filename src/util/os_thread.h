#pragma once
// The system thread under kavrin::Thread. A web page has no threads: there
// each kavrin::Thread is a fiber that the page's scheduler runs
// (util/fibers.h), one at a time.
#ifdef __EMSCRIPTEN__
#include "util/fibers.h"
namespace kavrin {
using OsThread = web::FiberThread;
}
#else
#include <thread>
namespace kavrin {
using OsThread = std::thread;
}
#endif
