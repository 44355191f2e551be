// Display forms of the standard event columns: time of day, event class,
// operation, result, duration and authentication id. Pure functions of their
// arguments and of the read-only name tables; they never fail.
#pragma once

#include <cstdint>
#include <string>

#include "pml_consts.h"

namespace pml_fmt {

constexpr int64_t EPOCH_AS_FILETIME = 116444736000000000LL;  // 1970-01-01 00:00:00 UTC
constexpr int64_t TICKS_PER_SECOND = 10000000LL;              // FILETIME ticks are 100 ns

// The first and last FILETIME a timestamp column holds.
constexpr uint64_t HOLDABLE_FIRST_FILETIME = static_cast<uint64_t>(EPOCH_AS_FILETIME + INT64_MIN / 100);
constexpr uint64_t HOLDABLE_LAST_FILETIME = static_cast<uint64_t>(EPOCH_AS_FILETIME + INT64_MAX / 100);

// Nanoseconds since 1970 of a FILETIME; false when an int64 cannot hold them
// (before 1677-09-21 or after 2262-04-11), the range of every timestamp column.
inline bool filetime_unix_ns(uint64_t filetime, int64_t& ns) {
    if (filetime < HOLDABLE_FIRST_FILETIME || filetime > HOLDABLE_LAST_FILETIME) return false;
    ns = (static_cast<int64_t>(filetime) - EPOCH_AS_FILETIME) * 100;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS.fffffff" shifted by tz_offset_seconds; a FILETIME at or
// before 1970 prints as the plain number.
std::string format_timestamp(uint64_t filetime, int tz_offset_seconds);
// The same text written into out (room for TEXT_MAX bytes); returns its length.
constexpr size_t TEXT_MAX = 64;
size_t write_timestamp(char* out, uint64_t filetime, int tz_offset_seconds);
// write_timestamp over a run of events, which mostly share their second: the
// text up to the fraction is kept for the last second written.
class TimestampWriter {
public:
    explicit TimestampWriter(int tz_offset_seconds) : tz_offset_seconds_(tz_offset_seconds) {}
    size_t write(char* out, uint64_t filetime);

private:
    int tz_offset_seconds_;
    bool have_second_ = false;
    uint64_t second_ = 0;  // seconds since 1970 of the kept text
    size_t prefix_len_ = 0;
    char prefix_[TEXT_MAX];
};

// "Process", "Registry", ...; an unknown class prints as its number.
std::string format_event_class(uint32_t ec);
// The name of a known event class, or null.
const char* event_class_name(uint32_t ec);

// Sub-operation name when there is one, else the operation name, prefixed by
// the network protocol when one is given. sub_operation < 0 means "none".
std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameLut& op_lut, const NameLut& sub_op_lut);

// Result name, or "0x%X" of the code.
std::string format_result(uint32_t result_code, const NameLut& err_lut);

// Seconds with seven decimals; empty when the result's name is empty.
std::string format_duration(uint64_t duration_ticks, uint32_t result_code, const NameLut& err_lut);
// The same text written into out (room for TEXT_MAX bytes); returns its length.
size_t write_duration(char* out, uint64_t duration_ticks, uint32_t result_code, const NameLut& err_lut);
// The same with the result's name already known to be empty or not.
size_t write_duration(char* out, uint64_t duration_ticks, bool result_name_empty);

// "%08x:%08x" of the high and low halves.
std::string format_auth_id(uint64_t auth_id);

}  // namespace pml_fmt
