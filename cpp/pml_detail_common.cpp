#include "pml_detail_common.h"

std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                            int char_count) {
    if (char_count <= 0 || offset < 0) return std::string();
    const int64_t len = is_ascii ? char_count : 2 * static_cast<int64_t>(char_count);
    if (offset + len > max_bytes) return std::string();
    std::string s;
    if (is_ascii) {
        s.assign(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(len));
    } else {
        s = utf16le_to_utf8(data + offset, char_count);
    }
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (era-based method).
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2) ++y;
}

}  // namespace

std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    // Unsigned difference reinterpreted as signed: wraps instead of overflowing.
    const int64_t t = static_cast<int64_t>(ft - 116444736000000000ULL);
    int64_t secs = t / 10000000;  // floored below, without t - 9999999 overflowing
    if (t % 10000000 < 0) --secs;
    secs += tz_offset_seconds;
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    const int hour = static_cast<int>(sod / 3600);
    const int minute = static_cast<int>((sod % 3600) / 60);
    const int second = static_cast<int>(sod % 60);
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u/%u/%lld %d:%02d:%02d %s", month, day,
                  static_cast<long long>(year), hour12, minute, second, sod < 43200 ? "AM" : "PM");
    return buf;
}

std::string format_cpu_ticks(uint64_t ticks) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%07llu", static_cast<unsigned long long>(ticks / 10000000),
                  static_cast<unsigned long long>(ticks % 10000000));
    return buf;
}

std::string format_profiling_ticks(uint64_t ticks) { return format_cpu_ticks(ticks) + " seconds"; }
