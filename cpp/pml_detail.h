// The detail column: locates an event's detail and extra-details bytes and
// routes them to the decoder of its event class, which gives a flat JSON
// object text ("{}" when there is nothing to show), or the same as members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonBuilder;

// A detail object as its members, for callers that build objects of their own
// rather than read the JSON text: the keys and values the text holds, in its
// order, unescaped. A value is a text or a non-negative integer.
struct DetailMembers {
    struct Member {
        size_t key_at, key_size;      // in text
        size_t value_at, value_size;  // in text, when not a number
        uint64_t number;
        bool is_number;
    };
    std::vector<Member> members;
    std::string text;

    void clear() {
        members.clear();
        text.clear();
    }
    std::string_view key(const Member& m) const { return std::string_view(text).substr(m.key_at, m.key_size); }
    std::string_view value(const Member& m) const {
        return std::string_view(text).substr(m.value_at, m.value_size);
    }
};

// The detail JSON object text of the event whose record starts at event_offset
// in the mapped file buf[0, buf_len).
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds);
// The same detail as members, replacing out's contents.
void extract_detail_members(DetailMembers& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint32_t event_class, uint16_t operation, uint32_t tid, uint16_t stacktrace_depth,
                            uint32_t details_size, int pvoid_size, int tz_offset_seconds);

// Class decoders, writing into a builder of either kind. Sizes are byte
// counts; extra_data is null when the event has no extra details (extra_size
// 0, extra_available -1).
void write_process_detail(JsonBuilder& out, const uint8_t* detail, int32_t detail_size, uint16_t operation,
                          uint32_t tid, int pvoid_size);
void write_registry_detail(JsonBuilder& out, const uint8_t* detail, int32_t detail_size, uint16_t operation,
                           const uint8_t* extra_data, int32_t extra_size, int32_t extra_available);
void write_filesystem_detail(JsonBuilder& out, const uint8_t* detail, int32_t detail_size, uint16_t operation,
                             const uint8_t* extra_data, int32_t extra_size, int pvoid_size, int tz_offset_seconds);
void write_profiling_detail(JsonBuilder& out, const uint8_t* detail, int32_t detail_size);
void write_network_detail(JsonBuilder& out, const uint8_t* detail, int32_t detail_size, uint16_t operation);
