#include "pml_detail.h"

#include <climits>

#include "pml_utils.h"

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds) {
    if (details_size == 0 || event_offset < 0) return "{}";
    const int64_t details_off = event_offset + 52 + static_cast<int64_t>(pvoid_size) * stacktrace_depth;
    if (!range_ok(details_off, details_size, buf_len)) return "{}";
    // Decoders count bytes in 32 bits; a block beyond that is cut to what they can address.
    const int32_t size = details_size > INT_MAX ? INT_MAX : static_cast<int32_t>(details_size);
    const uint8_t* detail = buf + details_off;

    const uint8_t* extra = nullptr;
    int32_t extra_size = 0;
    int32_t extra_available = -1;
    if (range_ok(event_offset, 52, buf_len)) {
        const uint32_t rel = rd_u32(buf + event_offset + 48);
        const int64_t pos = event_offset + rel;
        if (rel != 0 && range_ok(pos, 2, buf_len)) {
            const uint16_t len = rd_u16(buf + pos);
            if (len != 0 && range_ok(pos + 2, len, buf_len)) {
                extra = buf + pos + 2;
                extra_size = len;
                const int64_t avail = buf_len - pos - 2;
                extra_available = avail > INT_MAX ? INT_MAX : static_cast<int32_t>(avail);
            }
        }
    }

    switch (event_class) {
        case 1: return extract_process_detail_json(detail, size, operation, tid, pvoid_size);
        case 2:
            return extract_registry_detail_json(detail, size, operation, extra, extra_size, extra_available);
        case 3:
            return extract_filesystem_detail_json(detail, size, operation, extra, extra_size, pvoid_size,
                                                  tz_offset_seconds);
        case 4: return extract_profiling_detail_json(detail, size);
        case 5: return extract_network_detail_json(detail, size, operation);
        default: return "{}";
    }
}
