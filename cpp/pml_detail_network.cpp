// Network and profiling detail. A network record ends with a list of UTF-16
// key and value strings that the capturing side chose; both come from the
// file, so keys are escaped like values and numbers are only numbers when
// they fit.
#include <cstdint>
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_utils.h"

namespace {

constexpr int32_t KV_OFFSET = 44;

enum : uint16_t {
    NET_ACCEPT = 4,
    NET_CONNECT = 5,
};

// Connection bookkeeping that accept and connect events carry but do not show.
bool hidden_on_connect(const std::string& key) {
    return key == "sndwinscale" || key == "seqnum" || key == "connid";
}

// Code units from p up to the first NUL, at most max_units.
int32_t units_to_nul(const uint8_t* p, int32_t max_units) {
    int32_t n = 0;
    while (n < max_units && rd_u16(p + 2 * static_cast<size_t>(n)) != 0) ++n;
    return n;
}

// The number a digit-only text spells; false when it is not one or does not
// fit in 64 bits (such a value stays text rather than wrapping around).
bool parse_decimal(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

void add_pair(JsonBuilder& jb, const std::string& key, const std::string& value) {
    uint64_t number;
    if (parse_decimal(value, number)) {
        jb.add_uint_untrusted_key(key, number);
    } else {
        jb.add_str_untrusted_key(key, value);
    }
}

}  // namespace

void write_network_detail(JsonBuilder& jb, const uint8_t* detail, int32_t detail_size, uint16_t operation) {
    if (detail_size < 8) return;
    jb.add_uint("Length", rd_u32(detail + 4));
    if (detail_size <= KV_OFFSET + 1) return;

    int64_t pos = KV_OFFSET;
    int64_t remaining = detail_size - KV_OFFSET;
    while (remaining >= 2) {
        const int32_t key_units = units_to_nul(detail + pos, static_cast<int32_t>(remaining / 2));
        if (key_units == 0) break;
        const std::string key = utf16le_to_utf8(detail + pos, key_units);
        pos += 2 * static_cast<int64_t>(key_units) + 2;
        remaining -= 2 * static_cast<int64_t>(key_units) + 2;
        // A key without room for its value after it is dropped.
        if (remaining < 2) break;
        const int32_t value_units = units_to_nul(detail + pos, static_cast<int32_t>(remaining / 2));
        const std::string value = utf16le_to_utf8(detail + pos, value_units);
        pos += 2 * static_cast<int64_t>(value_units) + 2;
        remaining -= 2 * static_cast<int64_t>(value_units) + 2;

        if (key.empty()) continue;
        if ((operation == NET_ACCEPT || operation == NET_CONNECT) && hidden_on_connect(key)) continue;
        add_pair(jb, key, value);
    }
}

void write_profiling_detail(JsonBuilder& jb, const uint8_t* detail, int32_t detail_size) {
    if (detail_size < 32) return;
    DetailReader dr(detail, detail_size);
    const uint64_t user = dr.u64();
    const uint64_t kernel = dr.u64();
    const uint64_t working_set = dr.u64();
    const uint64_t private_bytes = dr.u64();
    jb.add_str("User Time", format_profiling_ticks(user));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel));
    jb.add_str("Private Bytes", std::to_string(private_bytes));
    jb.add_str("Working Set", std::to_string(working_set));
}
