#include "pml_recover.h"

#include <algorithm>
#include <cstring>

#include "pml_filter_core.h"
#include "pml_utils.h"

namespace {

// Times of 1980-01-01 and 2200-01-01: outside them a "time" is garbage.
constexpr uint64_t EARLIEST_TIME = 119600064000000000ull;
constexpr uint64_t LATEST_TIME = 189027648000000000ull;
// Events are stored in time order; threads may disorder them a little, and a
// capture may sit idle for long.
constexpr uint64_t MAX_STEP_BACK = 3600ull * 10000000ull;
constexpr uint64_t MAX_STEP_AHEAD = 366ull * 86400ull * 10000000ull;

constexpr int64_t PREFETCH_AHEAD = 2048;

bool zeros(const uint8_t* p, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

int64_t plausible_record_length(const uint8_t* buf, int64_t end, int64_t pos, int pvoid_size, uint64_t prev_time) {
    if (event_damage(buf, end, pos)) return 0;
    const uint8_t* evt = buf + pos;
    const uint64_t time = rd_u64(evt + EVT_DATE_FILETIME);
    if (time < EARLIEST_TIME || time >= LATEST_TIME) return 0;
    if (prev_time != 0 && (time + MAX_STEP_BACK < prev_time || time > prev_time + MAX_STEP_AHEAD)) return 0;
    const int64_t left = end - pos;
    const int64_t body =
        details_offset_of(0, rd_u16(evt + EVT_STACKTRACE_DEPTH), pvoid_size) + rd_u32(evt + EVT_DETAILS_SIZE);
    if (body > left) return 0;
    int64_t length = body;
    if (const uint32_t extra = rd_u32(evt + EVT_EXTRA_DETAILS_OFFSET)) {
        // The extra details follow the details block, with their u16 length.
        if (extra < body || !range_ok(extra, 2, left)) return 0;
        const int64_t extra_end = static_cast<int64_t>(extra) + 2 + rd_u16(evt + extra);
        if (extra_end > left) return 0;
        length = extra_end;
    }
    return length;
}

namespace {

// The first position from `from` on holding a plausible record that the one
// after it confirms (or zeros, or the end of data); its length goes to
// `length`, 0 when there is none. A plausible record that is not confirmed
// is taken unless a confirmed one starts inside it.
int64_t resynchronise(const uint8_t* buf, int64_t end, int64_t from, int pvoid_size, uint64_t prev_time,
                      int64_t& length) {
    int64_t pending = -1, pending_length = 0;
    for (int64_t q = from; q + EVT_HEADER_SIZE <= end; ++q) {
        if (pending >= 0 && q >= pending + pending_length) break;
        // The class's low byte is the cheapest test, and fails for nearly all garbage.
        const uint8_t class_low = buf[q + EVT_EVENT_CLASS];
        if (class_low < EC_PROCESS || class_low > EC_NETWORK) continue;
        const int64_t n = plausible_record_length(buf, end, q, pvoid_size, prev_time);
        if (n == 0) continue;
        const int64_t next = q + n;
        if (next + EVT_HEADER_SIZE > end || zeros(buf + next, EVT_HEADER_SIZE) ||
            plausible_record_length(buf, end, next, pvoid_size, rd_u64(buf + q + EVT_DATE_FILETIME)) != 0) {
            length = n;
            return q;
        }
        if (pending < 0) {
            pending = q;
            pending_length = n;
        }
    }
    length = pending_length;
    return pending >= 0 ? pending : end;
}

}  // namespace

std::vector<int64_t> walk_event_records(const uint8_t* buf, int64_t size, const PmlHeader& header, int pvoid_size) {
    int64_t start = static_cast<int64_t>(PmlHeader::SIZE);
    if (header.events_offset > static_cast<uint64_t>(start) && header.events_offset < static_cast<uint64_t>(size))
        start = static_cast<int64_t>(header.events_offset);
    int64_t end = size;
    for (const uint64_t table : {header.events_offsets_array_offset, header.process_table_offset,
                                 header.strings_table_offset, header.icon_table_offset,
                                 header.hosts_and_ports_tables_offset})
        if (table > static_cast<uint64_t>(start) && table < static_cast<uint64_t>(end)) end = static_cast<int64_t>(table);

    std::vector<int64_t> offsets;
    offsets.reserve(static_cast<size_t>(std::min<int64_t>((end - start) / 128 + 1, 1 << 20)));
    uint64_t prev_time = 0;
    int64_t pos = start;
    int64_t fetched = start;
    int64_t last_end = -1;
    while (pos + EVT_HEADER_SIZE <= end && offsets.size() < UINT32_MAX) {  // counts are u32
        // Each record's sizes give the next, so its header is only known late:
        // fetch every line well ahead, since the records are read in order.
        for (const int64_t ahead = std::min(pos + PREFETCH_AHEAD, end); fetched < ahead; fetched += 64)
            __builtin_prefetch(buf + fetched);
        int64_t length = plausible_record_length(buf, end, pos, pvoid_size, prev_time);
        if (length == 0) {
            // Resynchronise on the next record that the one after it confirms.
            // Where the chain broke right after a record, that record may have
            // been cut short: look from its start, and drop it if a confirmed
            // record begins inside what it claimed.
            const bool after_record = !offsets.empty() && pos == last_end;
            const int64_t q = resynchronise(buf, end, after_record ? offsets.back() + 1 : pos + 1, pvoid_size,
                                            prev_time, length);
            if (length == 0) break;  // nothing more was written
            if (after_record && q < pos) offsets.pop_back();
            pos = q;
        }
        offsets.push_back(pos);
        prev_time = rd_u64(buf + pos + EVT_DATE_FILETIME);
        pos += length;
        last_end = pos;
    }
    return offsets;
}
