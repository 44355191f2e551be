#include "pml_format.h"

#include <cstdio>
#include <cstring>
#include "pml_utils.h"

namespace pml_fmt {

namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v in decimal, at least min_digits wide with leading zeros; two
// digits per division, since this runs for every timestamp and duration.
char* put_uint(char* p, uint64_t v, int min_digits) {
    char tmp[24];
    char* t = tmp + sizeof tmp;
    while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--t = DIGIT_PAIRS[pair + 1];
        *--t = DIGIT_PAIRS[pair];
    }
    if (v >= 10) {
        *--t = DIGIT_PAIRS[v * 2 + 1];
        *--t = DIGIT_PAIRS[v * 2];
    } else {
        *--t = static_cast<char>('0' + v);
    }
    for (int n = static_cast<int>(tmp + sizeof tmp - t); n < min_digits; ++n) *p++ = '0';
    while (t < tmp + sizeof tmp) *p++ = *t++;
    return p;
}

// Two digits of v (below 100).
char* put2(char* p, unsigned v) {
    p[0] = DIGIT_PAIRS[v * 2];
    p[1] = DIGIT_PAIRS[v * 2 + 1];
    return p + 2;
}

// Exactly seven digits of v (below 10^7): the fraction of a second in ticks.
char* put7(char* p, uint64_t v) {
    const unsigned x = static_cast<unsigned>(v);
    p[0] = static_cast<char>('0' + x / 1000000);
    put2(p + 1, x / 10000 % 100);
    put2(p + 3, x / 100 % 100);
    put2(p + 5, x % 100);
    return p + 7;
}

}  // namespace

size_t write_timestamp(char* out, uint64_t filetime, int tz_offset_seconds) {
    const uint64_t epoch = static_cast<uint64_t>(EPOCH_AS_FILETIME);
    const uint64_t tps = static_cast<uint64_t>(TICKS_PER_SECOND);
    if (filetime <= epoch) return static_cast<size_t>(put_uint(out, filetime, 1) - out);

    // Unsigned arithmetic: FILETIMEs of 2^63 and above are hostile but must not
    // overflow; they print as their real date, tens of millennia ahead. Below
    // 2^63 this equals the signed computation, and since the epoch is a whole
    // number of seconds the fraction is the same whichever way it is taken.
    const uint64_t since_epoch = filetime - epoch;
    // Below 2^41 seconds plus a 32-bit offset: no overflow, and the calendar
    // arithmetic below is exact (what gmtime would answer, without its cost).
    const int64_t t = static_cast<int64_t>(since_epoch / tps) + tz_offset_seconds;
    const uint64_t ticks = since_epoch % tps;
    const CivilTime c = civil_from_seconds(t);
    const int64_t sod = c.second_of_day;
    const int64_t year = c.year;
    const unsigned month = c.month, day = c.day;

    char* p = out;
    if (year < 0) {  // unreachable for 32-bit offsets; kept exact all the same
        *p++ = '-';
        p = put_uint(p, static_cast<uint64_t>(-year), 3);
    } else {
        p = put_uint(p, static_cast<uint64_t>(year), 4);
    }
    *p++ = '-';
    p = put2(p, month);
    *p++ = '-';
    p = put2(p, day);
    *p++ = 'T';
    p = put2(p, static_cast<unsigned>(sod / 3600));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(sod % 3600 / 60));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(sod % 60));
    *p++ = '.';
    p = put7(p, ticks);
    return static_cast<size_t>(p - out);
}

size_t TimestampWriter::write(char* out, uint64_t filetime) {
    const uint64_t epoch = static_cast<uint64_t>(EPOCH_AS_FILETIME);
    const uint64_t tps = static_cast<uint64_t>(TICKS_PER_SECOND);
    if (filetime <= epoch) return write_timestamp(out, filetime, tz_offset_seconds_);
    const uint64_t since_epoch = filetime - epoch;
    const uint64_t second = since_epoch / tps;
    if (!have_second_ || second != second_) {
        // Everything but the seven digits of the fraction.
        prefix_len_ = write_timestamp(prefix_, filetime, tz_offset_seconds_) - 7;
        second_ = second;
        have_second_ = true;
    }
    std::memcpy(out, prefix_, prefix_len_);
    return static_cast<size_t>(put7(out + prefix_len_, since_epoch % tps) - out);
}

std::string format_timestamp(uint64_t filetime, int tz_offset_seconds) {
    char buf[TEXT_MAX];
    return std::string(buf, write_timestamp(buf, filetime, tz_offset_seconds));
}

const char* event_class_name(uint32_t ec) {
    static const char* const NAMES[] = {"Unknown", "Process", "Registry", "File System", "Profiling", "Network"};
    return ec < sizeof NAMES / sizeof NAMES[0] ? NAMES[ec] : nullptr;
}

std::string format_event_class(uint32_t ec) {
    const char* name = event_class_name(ec);
    return name ? name : std::to_string(ec);
}

std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameLut& op_lut, const NameLut& sub_op_lut) {
    std::string name;
    if (sub_operation >= 0) {
        auto it = sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut.end())
            name = it->second;
        else if (sub_operation != 0 && op_has_sub_ops)
            name = "<Unknown>";
    }
    if (name.empty()) {
        auto it = op_lut.find(lut_key(event_class, operation));
        if (it != op_lut.end())
            name = it->second;
        else
            name = "<Unknown: " + std::to_string(operation) + ">";
    }
    if (network_protocol != nullptr && !network_protocol->empty())
        return *network_protocol + " " + name;
    return name;
}

std::string format_result(uint32_t result_code, const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    if (it != err_lut.end()) return it->second;  // may be empty on purpose
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", result_code);
    return buf;
}

size_t write_duration(char* out, uint64_t duration_ticks, uint32_t result_code, const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    return write_duration(out, duration_ticks, it != err_lut.end() && it->second.empty());
}

size_t write_duration(char* out, uint64_t duration_ticks, bool result_name_empty) {
    // An empty result name marks a pending operation, whose duration means nothing.
    if (result_name_empty) return 0;
    // Below 2^52 ticks the nearest double of ticks / 10^7 lies within half a
    // unit of the seventh decimal of the exact quotient, so "%.7f" prints the
    // exact digits: write them directly. Larger values take printf's rounding.
    if (duration_ticks < (1ULL << 52)) {
        char* p = put_uint(out, duration_ticks / 10000000, 1);
        *p++ = '.';
        p = put7(p, duration_ticks % 10000000);
        return static_cast<size_t>(p - out);
    }
    const int n = std::snprintf(out, TEXT_MAX, "%.7f", static_cast<double>(duration_ticks) / 10000000.0);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string format_duration(uint64_t duration_ticks, uint32_t result_code, const NameLut& err_lut) {
    char buf[TEXT_MAX];
    return std::string(buf, write_duration(buf, duration_ticks, result_code, err_lut));
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
