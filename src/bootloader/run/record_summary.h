#pragma once
// Reads a record (one JSON line per run, as `record_line` writes them, older
// lines with fewer fields included) and answers the questions a station asks
// of it: per unit, the last result and the versions before and after; per
// version, the units that got it and what they held before; the failures by
// cause. Lines that are not a run's are counted and left out.
#include <istream>
#include <optional>
#include <string>

namespace commands {

struct RecordQuery {
    std::string name;                    // the record's name, for the heading
    std::optional<std::string> station;  // only the runs of this station
};

// The three tables as console text.
std::string summarize_records(std::istream& record, const RecordQuery& query);

}  // namespace commands
