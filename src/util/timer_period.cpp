#include "util/timer_period.h"

namespace kavrin {

FineTimerPeriod::FineTimerPeriod() = default;
FineTimerPeriod::~FineTimerPeriod() = default;

}  // namespace kavrin
