#pragma once
// The physical lower bound of a programming run against the paced virtual
// unit, computed as kavrin-bench-run computes it: the bytes that crossed
// the serial line at the bootloader's rate, the flash's erase and write
// times, and the run's fixed pauses.
#include "sim/virtual_unit.h"

namespace kavrin::web {

struct RunBound {
    size_t line_bytes = 0;
    double line_time = 0;
    double flash_time = 0;
    double fixed_pauses = 0;
    double bound = 0;
};

RunBound run_bound(sim::VirtualUnit& unit);

}  // namespace kavrin::web
