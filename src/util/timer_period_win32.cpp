#include "util/timer_period.h"

#include <windows.h>
#include <timeapi.h>

namespace kavrin {

// The system counts the requests: nested and parallel runs each ask and give
// back their own.
FineTimerPeriod::FineTimerPeriod() : held_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerPeriod::~FineTimerPeriod() {
    if (held_) timeEndPeriod(1);
}

}  // namespace kavrin
