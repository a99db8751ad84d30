#pragma once
// The physical lower bound of a programming run against the paced virtual
// unit: the bytes that crossed the serial line at the bootloader's rate, the
// flash's erase and write times, and the run's fixed pauses. The benchmark
// of the desktop run and the web page's run measure against the same bound.
#include <cstddef>

#include "sim/virtual_unit.h"
#include "bootloader/image/image.h"

namespace kavrin::bench {

struct RunBound {
    size_t requests = 0;
    size_t line_bytes = 0;
    double line_time = 0;
    size_t erased_blocks = 0;
    size_t written_blocks = 0;
    double flash_time = 0;
    double fixed_pauses = 0;
    double bound = 0;
};

// The bound of the run `unit` served, programming `image` (its flat memory).
RunBound run_bound(sim::VirtualUnit& unit, const FlatMemory& image);

}  // namespace kavrin::bench
