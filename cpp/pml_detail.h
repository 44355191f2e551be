// The detail column: locates an event's detail and extra-details bytes and
// routes them to the decoder of its event class, which returns a flat JSON
// object text ("{}" when there is nothing to show).
#pragma once

#include <cstdint>
#include <string>

// Class decoders. Sizes are byte counts; extra_data is null when the event
// has no extra details (extra_size 0, extra_available -1).
std::string extract_process_detail_json(const uint8_t* detail, int32_t detail_size, uint16_t operation,
                                        uint32_t tid, int pvoid_size);
std::string extract_registry_detail_json(const uint8_t* detail, int32_t detail_size, uint16_t operation,
                                         const uint8_t* extra_data, int32_t extra_size,
                                         int32_t extra_available);
std::string extract_filesystem_detail_json(const uint8_t* detail, int32_t detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int32_t extra_size, int pvoid_size,
                                           int tz_offset_seconds);
std::string extract_profiling_detail_json(const uint8_t* detail, int32_t detail_size);
std::string extract_network_detail_json(const uint8_t* detail, int32_t detail_size, uint16_t operation);

// The detail JSON object text of the event whose record starts at event_offset
// in the mapped file buf[0, buf_len).
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds);
