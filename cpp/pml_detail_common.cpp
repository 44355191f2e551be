/*
 * Turns raw strings, file times and tick counts from event records into display text. The string
 * readers check bounds before touching the data, and the number formatters work on plain values
 * and keep no state.
 */
#include "pml_detail_common.h"

#include <charconv>

// On false, out is unchanged.
bool append_pml_string(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                       int char_count) {
    if (char_count <= 0 || offset < 0) return false;
    // Five characters take 5 bytes as ASCII and 10 as UTF-16; the 64-bit product can't overflow.
    const int64_t len = is_ascii ? char_count : 2 * static_cast<int64_t>(char_count);
    if (offset + len > max_bytes) return false;
    const size_t start = out.size();
    if (is_ascii) out.append(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(len));
    else append_utf16le_as_utf8(out, data + offset, char_count);
    // Trimming stops at start, so text already in out survives, and NULs inside the string stay.
    size_t end = out.size();
    while (end > start && out[end - 1] == '\0') --end;
    out.resize(end);
    return true;
}

// A failed read gives an empty string, the same as a string of NULs only.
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
    // One tick before 1970 has t = -1: division gives 0, and this step makes it -1, so the time
    // shows as 11:59:59 PM, not midnight.
    if (t % 10000000 < 0) --secs;
    const CivilTime c = civil_from_seconds(secs + tz_offset_seconds);
    const int64_t sod = c.second_of_day;
    const int64_t year = c.year;
    const unsigned month = c.month, day = c.day;
    const unsigned hour = static_cast<unsigned>(sod / 3600);
    const unsigned minute = static_cast<unsigned>((sod % 3600) / 60);
    const unsigned second = static_cast<unsigned>(sod % 60);
    // Hours 0 and 12 both show as 12, and 13 as 1.
    const unsigned hour12 = hour % 12 == 0 ? 12 : hour % 12;
    // "M/D/YYYY h:mm:ss AM", written directly: it is in most file-system details.
    std::string out;
    out.reserve(24);
    const auto number = [&out](long long v) {
        char digits[24];
        out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    };
    number(month);
    out += '/';
    number(day);
    out += '/';
    number(year);
    out += ' ';
    number(hour12);
    const char tail[] = {':',
                         static_cast<char>('0' + minute / 10),
                         static_cast<char>('0' + minute % 10),
                         ':',
                         static_cast<char>('0' + second / 10),
                         static_cast<char>('0' + second % 10),
                         ' ',
                         sod < 43200 ? 'A' : 'P',
                         'M'};
    out.append(tail, sizeof tail);
    return out;
}

std::string format_cpu_ticks(uint64_t ticks) {
    char buf[48];
    // Seven padded digits keep the fraction right: 10000005 ticks give "1.0000005".
    std::snprintf(buf, sizeof buf, "%llu.%07llu", static_cast<unsigned long long>(ticks / 10000000),
                  static_cast<unsigned long long>(ticks % 10000000));
    return buf;
}

std::string format_profiling_ticks(uint64_t ticks) { return format_cpu_ticks(ticks) + " seconds"; }
