#include "pml_detail.h"

#include <climits>

#include "pml_filter_core.h"

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds) {
    // The caller has checked the record header; the blocks are checked here.
    if (details_size == 0 || !event_header_ok(event_offset, buf_len)) return "{}";
    const int64_t details_off = details_offset_of(event_offset, stacktrace_depth, pvoid_size);
    if (!details_block_ok(details_off, details_size, buf_len)) return "{}";
    // Decoders count bytes in 32 bits; a block beyond that is cut to what they can address.
    const int32_t size = details_size > INT_MAX ? INT_MAX : static_cast<int32_t>(details_size);
    const uint8_t* detail = buf + details_off;

    const ExtraDetails extra =
        locate_extra_details(buf, buf_len, event_offset, rd_u32(buf + event_offset + EVT_EXTRA_DETAILS_OFFSET));

    switch (event_class) {
        case EC_PROCESS: return extract_process_detail_json(detail, size, operation, tid, pvoid_size);
        case EC_REGISTRY:
            return extract_registry_detail_json(detail, size, operation, extra.data, extra.size, extra.available);
        case EC_FILE_SYSTEM:
            return extract_filesystem_detail_json(detail, size, operation, extra.data, extra.size, pvoid_size,
                                                  tz_offset_seconds);
        case EC_PROFILING: return extract_profiling_detail_json(detail, size);
        case EC_NETWORK: return extract_network_detail_json(detail, size, operation);
        default: return "{}";
    }
}
