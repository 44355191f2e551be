#include "pml_format.h"

#include <cstdio>
#include <ctime>

namespace pml_fmt {

std::string format_timestamp(uint64_t filetime, int tz_offset_seconds) {
    const uint64_t epoch = static_cast<uint64_t>(EPOCH_AS_FILETIME);
    const uint64_t tps = static_cast<uint64_t>(TICKS_PER_SECOND);
    if (filetime <= epoch) return std::to_string(filetime);

    // Unsigned arithmetic: FILETIMEs of 2^63 and above are hostile but must not
    // overflow; they print as their real date, tens of millennia ahead. Below
    // 2^63 this equals the signed computation, and since the epoch is a whole
    // number of seconds the fraction is the same whichever way it is taken.
    const uint64_t since_epoch = filetime - epoch;
    const int64_t unix_secs = static_cast<int64_t>(since_epoch / tps);  // < 2^41
    const long long ticks = static_cast<long long>(since_epoch % tps);

    // Neither step can fail for the values above, but a date that cannot be
    // broken down falls back to the plain number rather than to garbage.
    int64_t t;
    if (__builtin_add_overflow(unix_secs, static_cast<int64_t>(tz_offset_seconds), &t))
        return std::to_string(filetime);
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(filetime);

    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ticks);
    return buf;
}

std::string format_event_class(uint32_t ec) {
    switch (ec) {
        case 0: return "Unknown";
        case 1: return "Process";
        case 2: return "Registry";
        case 3: return "File System";
        case 4: return "Profiling";
        case 5: return "Network";
        default: return std::to_string(ec);
    }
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

std::string format_duration(uint64_t duration_ticks, uint32_t result_code, const NameLut& err_lut) {
    // An empty result name marks a pending operation, whose duration means nothing.
    auto it = err_lut.find(result_code);
    if (it != err_lut.end() && it->second.empty()) return std::string();
    char buf[48];  // 2^64 ticks are about 1.8e12 seconds: 21 characters
    std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(duration_ticks) / 10000000.0);
    return buf;
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
