/*
 * Finds an event's detail block in the mapped file, checks that it fits, and hands it to the
 * decoder of the event's class. Both public functions run the same routing and differ only in the
 * JsonBuilder they pass: one collects JSON text, the other fills a DetailMembers. An event without
 * usable details leaves the builder as it was, with no error raised.
 */
#include "pml_detail.h"

#include <climits>

#include "pml_detail_common.h"
#include "pml_filter_core.h"

namespace {

void write_detail(JsonBuilder& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                  uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                  int tz_offset_seconds) {
    // The caller has checked the record header; the blocks are checked here.
    if (details_size == 0 || !event_header_ok(event_offset, buf_len)) return;
    // The block's place depends on the stack depth and on pvoid_size, so both must come from the
    // same capture as the event.
    const int64_t details_off = details_offset_of(event_offset, stacktrace_depth, pvoid_size);
    if (!details_block_ok(details_off, details_size, buf_len)) return;
    // Decoders count bytes in 32 bits; a block beyond that is cut to what they can address.
    const int32_t size = details_size > INT_MAX ? INT_MAX : static_cast<int32_t>(details_size);
    // Formed only after the block check, which tested the full details_size and not the shortened
    // size.
    const uint8_t* detail = buf + details_off;

    const ExtraDetails extra =
        locate_extra_details(buf, buf_len, event_offset, rd_u32(buf + event_offset + EVT_EXTRA_DETAILS_OFFSET));

    switch (event_class) {
        case EC_PROCESS: return write_process_detail(out, detail, size, operation, tid, pvoid_size);
        case EC_REGISTRY:
            return write_registry_detail(out, detail, size, operation, extra.data, extra.size, extra.available);
        case EC_FILE_SYSTEM:
            return write_filesystem_detail(out, detail, size, operation, extra.data, extra.size, pvoid_size,
                                           tz_offset_seconds);
        // Gets no operation code, so the profiling operations share one layout.
        case EC_PROFILING: return write_profiling_detail(out, detail, size);
        case EC_NETWORK: return write_network_detail(out, detail, size, operation);
        // An unknown class adds nothing.
        default: return;
    }
}

}  // namespace

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds) {
    JsonBuilder out;
    write_detail(out, buf, buf_len, event_offset, event_class, operation, tid, stacktrace_depth, details_size,
                 pvoid_size, tz_offset_seconds);
    return out.build();
}

void extract_detail_members(DetailMembers& members, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint32_t event_class, uint16_t operation, uint32_t tid, uint16_t stacktrace_depth,
                            uint32_t details_size, int pvoid_size, int tz_offset_seconds) {
    // The builder writes into members, so there is no build() call.
    JsonBuilder out(members);
    write_detail(out, buf, buf_len, event_offset, event_class, operation, tid, stacktrace_depth, details_size,
                 pvoid_size, tz_offset_seconds);
}
