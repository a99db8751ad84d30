#include "util/wall_time.h"

#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <windows.h>

#include "util/utf8_path.h"
#else
#include <unistd.h>
#endif

namespace kavrin {

namespace {

// Seconds from 1970-01-01 of a broken-down date and time taken as UTC (the
// days-from-civil count), so that local and UTC forms of one moment give
// the zone's offset without timegm, which not every C library has.
long long seconds_of(const std::tm& tm) {
    long long y = tm.tm_year + 1900LL;
    const long long m = tm.tm_mon + 1;
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    return days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    long long seconds = since_epoch / 1000;
    long long millis = since_epoch % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{}, utc{};
#ifdef _WIN32
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
#else
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
#endif
    const long long offset_minutes = (seconds_of(local) - seconds_of(utc)) / 60;
    // Zones lie within a day of UTC.
    const int offset = static_cast<int>((offset_minutes < 0 ? -offset_minutes : offset_minutes) % (24 * 60));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                  offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

std::string host_name() {
#ifdef _WIN32
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return utf8_text(std::filesystem::path(std::wstring(name, size)));
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
#endif
}

}  // namespace kavrin
