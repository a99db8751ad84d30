#pragma once
// Wall-clock times as records keep them: the local time to the millisecond
// with its offset from UTC, so that lines written at several stations, or
// across a change of daylight-saving time, still sort and compare.
#include <chrono>
#include <string>

namespace kavrin {

// "2026-05-31T14:34:56.123+02:00".
std::string local_time_text(std::chrono::system_clock::time_point when);
inline std::string local_time_now() { return local_time_text(std::chrono::system_clock::now()); }

// The computer's name as the system knows it ("" when it cannot say).
std::string host_name();

}  // namespace kavrin
