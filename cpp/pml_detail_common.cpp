#include "pml_detail_common.h"

bool append_pml_string(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                       int char_count) {
    if (char_count <= 0 || offset < 0) return false;
    const int64_t len = is_ascii ? char_count : 2 * static_cast<int64_t>(char_count);
    if (offset + len > max_bytes) return false;
    const size_t start = out.size();
    if (is_ascii) out.append(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(len));
    else append_utf16le_as_utf8(out, data + offset, char_count);
    size_t end = out.size();
    while (end > start && out[end - 1] == '\0') --end;
    out.resize(end);
    return true;
}

std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                            int char_count) {
    std::string s;
    append_pml_string(s, data, offset, max_bytes, is_ascii, char_count);
    return s;
}

std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    // Unsigned difference reinterpreted as signed: wraps instead of overflowing.
    const int64_t t = static_cast<int64_t>(ft - 116444736000000000ULL);
    int64_t secs = t / 10000000;  // floored below, without t - 9999999 overflowing
    if (t % 10000000 < 0) --secs;
    const CivilTime c = civil_from_seconds(secs + tz_offset_seconds);
    const int64_t sod = c.second_of_day;
    const int64_t year = c.year;
    const unsigned month = c.month, day = c.day;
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
