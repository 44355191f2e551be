#include "pml_plausible.h"

#include <algorithm>

#include "pml_detail_common.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_names.h"
#include "pml_reader.h"

namespace {

// The least a window is widened by: a capture may trickle on for days after
// its busy part (filtered, or idle), and garbage times lie years away.
constexpr uint64_t MARGIN_FLOOR = 7 * 86400ull * pml_fmt::TICKS_PER_SECOND;
// Events past a damaged one looked at for the start of the next record: a
// damaged record's offset may be garbage, its successors' are not.
constexpr int64_t NEXT_LOOKAHEAD = 64;

std::string time_text(uint64_t filetime) {
    std::string out = std::to_string(filetime) + " ticks";
    if (filetime > static_cast<uint64_t>(pml_fmt::EPOCH_AS_FILETIME))
        out += " (" + pml_fmt::format_timestamp(filetime, 0) + " UTC)";
    return out;
}

// Where the record at off must end: the next readable record's start when
// the records are in order there, else the first table after it (or the end
// of the file). -1 when records are out of order: the sizes are not judged.
class RecordBounds {
public:
    explicit RecordBounds(const PmlReader& r)
        : buf_(r.mmap_data()), len_(r.mmap_size()), offsets_(r.event_offsets()) {
        const PmlHeader& h = r.header();
        for (const uint64_t t : {h.events_offsets_array_offset, h.process_table_offset, h.strings_table_offset,
                                 h.icon_table_offset, h.hosts_and_ports_tables_offset})
            if (t != 0 && t < static_cast<uint64_t>(len_)) tables_.push_back(static_cast<int64_t>(t));
        std::sort(tables_.begin(), tables_.end());
    }

    int64_t end_of(int64_t index, int64_t off) const {
        int64_t end = len_;
        for (const int64_t t : tables_)
            if (t > off) {
                end = t;
                break;
            }
        const int64_t count = static_cast<int64_t>(offsets_.size());
        for (int64_t j = index + 1; j < count && j <= index + NEXT_LOOKAHEAD; ++j) {
            const int64_t next = offsets_[static_cast<size_t>(j)];
            if (event_damage(buf_, len_, next) != nullptr) continue;
            if (next <= off) return -1;
            return std::min(next, end);
        }
        return end;
    }

private:
    const uint8_t* buf_;
    int64_t len_;
    const std::vector<int64_t>& offsets_;
    std::vector<int64_t> tables_;
};

// The end of what the record claims: header, stack and details, and its
// extra details with their length word.
int64_t claimed_end(const uint8_t* buf, int64_t len, int64_t off, const EventHeader& h, int p) {
    int64_t end = details_offset_of(off, h.stacktrace_depth, p) + h.details_size;
    if (h.extra_details_offset != 0) {
        const int64_t at = off + h.extra_details_offset;
        const int64_t length = range_ok(at, 2, len) ? rd_u16(buf + at) : 0;
        end = std::max(end, at + 2 + length);
    }
    return end;
}

// Whether the extra details start inside the header, stack or details: a
// record lays its parts out in that order, the extra details last.
bool extra_inside(int64_t off, const EventHeader& h, int p) {
    return h.extra_details_offset != 0 &&
           off + h.extra_details_offset < details_offset_of(off, h.stacktrace_depth, p) + h.details_size;
}

// Where the path text of the details block d lies, [at, at + bytes); false
// for an event without one (as the path resolvers read it).
bool path_span(const EventHeader& h, const uint8_t* d, int64_t size, int p, int64_t& at, int64_t& bytes) {
    int64_t desc;
    switch (h.event_class) {
        case EC_FILE_SYSTEM:
            desc = fs_detail_path_descriptor(p);
            if (size < desc + 4) return false;
            at = desc + 4;
            break;
        case EC_REGISTRY:
            if (size < 2) return false;
            desc = 0;
            at = registry_key_path_at(h.operation);
            break;
        case EC_PROCESS:
            if ((h.operation == PROC_DEFINED || h.operation == PROC_CREATE) && size >= 52) {
                desc = 46;
                at = 52 + static_cast<int64_t>(d[44]) + d[45];
            } else if (h.operation == PROC_LOAD_IMAGE && size >= p + 8) {
                desc = p + 4;
                at = p + 8;
            } else {
                return false;
            }
            break;
        default: return false;
    }
    const uint16_t info = rd_u16(d + desc);
    bytes = described_bytes(info);
    return path_char_count(info) != 0;
}

bool process_table_sound(const PmlReader& r) {
    for (const auto& t : r.health().tables)
        if (t.first == "process table") return t.second == "ok" && !r.process_table().empty();
    return false;
}

}  // namespace

TimeWindow plausible_time_window(const PmlReader& r) {
    const uint8_t* buf = r.mmap_data();
    const int64_t len = r.mmap_size();
    const std::vector<int64_t>& offsets = r.event_offsets();
    const int64_t n = static_cast<int64_t>(offsets.size());
    const int64_t m = std::min(n, TIME_SAMPLES);
    std::vector<uint64_t> times;
    times.reserve(static_cast<size_t>(m));
    int64_t ns;
    for (int64_t k = 0; k < m; ++k) {
        const int64_t off = offsets[static_cast<size_t>(k * n / m)];
        if (event_damage(buf, len, off) != nullptr) continue;
        const uint64_t t = rd_u64(buf + off + EVT_DATE_FILETIME);
        // No time at all, or one no output holds, says nothing of the capture's.
        if (t != 0 && pml_fmt::filetime_unix_ns(t, ns)) times.push_back(t);
    }
    TimeWindow w;
    w.first = pml_fmt::HOLDABLE_FIRST_FILETIME;
    w.last = pml_fmt::HOLDABLE_LAST_FILETIME;
    w.sampled = static_cast<int64_t>(times.size());
    if (times.empty()) return w;
    std::sort(times.begin(), times.end());
    // A percent at each end is left out, one time at least where three or
    // more remain: garbage among the samples cannot stretch the window.
    const size_t trim = std::min((times.size() + 99) / 100, (times.size() - 1) / 2);
    const uint64_t lo = times[trim], hi = times[times.size() - 1 - trim];
    const uint64_t margin = std::max(hi - lo, MARGIN_FLOOR);
    w.first = lo - w.first > margin ? lo - margin : w.first;
    w.last = w.last - hi > margin ? hi + margin : w.last;
    return w;
}

void find_suspects(const PmlReader& r, const NameTables& names, const TimeWindow& window, int64_t lo,
                   int64_t hi, std::vector<SuspectRecord>& out) {
    const uint8_t* buf = r.mmap_data();
    const int64_t len = r.mmap_size();
    const std::vector<int64_t>& offsets = r.event_offsets();
    const int p = r.pvoid_size();
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, static_cast<int64_t>(offsets.size()));
    const RecordBounds bounds(r);
    const bool processes = process_table_sound(r);
    int64_t ns;
    for (int64_t i = lo; i < hi; ++i) {
        const int64_t off = offsets[static_cast<size_t>(i)];
        if (event_damage(buf, len, off) != nullptr) continue;
        EventHeader h;
        h.read(buf + off);
        auto suspect = [&](const char* field, std::string detail) {
            out.push_back(SuspectRecord{i, off, field, std::move(detail)});
        };

        const uint64_t t = h.filetime;
        if (t != 0 && !pml_fmt::filetime_unix_ns(t, ns))
            suspect("timestamp", time_text(t) + ": beyond the times any output holds");
        else if (t != 0 && (t < window.first || t > window.last))
            suspect("timestamp", time_text(t) + ": far outside the capture's times, " +
                                     pml_fmt::format_timestamp(window.first, 0) + " to " +
                                     pml_fmt::format_timestamp(window.last, 0) + " UTC");

        // Durations shown (those of named results) last no longer than the
        // times the capture may span; a hidden one is not looked at.
        if (names.duration_shown(h.result_code)) {
            if (h.duration > static_cast<uint64_t>(INT64_MAX / 100))
                suspect("duration", std::to_string(h.duration) + " ticks: beyond the durations any output holds");
            else if (h.duration > window.last - window.first)
                suspect("duration", std::to_string(h.duration) + " ticks: longer than the " +
                                        std::to_string(window.last - window.first) +
                                        " ticks the capture's times may span");
        }

        const int64_t end = claimed_end(buf, len, off, h, p);
        const int64_t bound = bounds.end_of(i, off);
        const std::string parts = std::to_string(h.stacktrace_depth) + " stack frames, " +
                                  std::to_string(h.details_size) + " bytes of details, extra details at " +
                                  std::to_string(h.extra_details_offset);
        if (bound >= 0 && end > bound)
            suspect("sizes", "the record claims " + std::to_string(end - off) + " bytes (" + parts + "), " +
                                 std::to_string(bound - off) + " bytes lie before the next record");
        else if (extra_inside(off, h, p))
            suspect("sizes", "the extra details start inside the record's own details (" + parts + ")");

        if (processes && r.get_process(h.proc_idx) == nullptr)
            suspect("process", "process index " + std::to_string(h.proc_idx) + " is not in the process table");

        const int64_t details = details_offset_of(off, h.stacktrace_depth, p);
        int64_t at = 0, bytes = 0;
        if (details_block_ok(details, h.details_size, len) &&
            path_span(h, buf + details, h.details_size, p, at, bytes) && at + bytes > h.details_size)
            suspect("path", "the path claims " + std::to_string(bytes) + " bytes at " + std::to_string(at) +
                                " of a details block of " + std::to_string(h.details_size));
    }
}
