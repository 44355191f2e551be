// libFuzzer entry point: the input is a whole capture file. It is written to
// a memory-backed file and opened by its /proc path, so the reader maps it
// exactly as it maps a file on disk, once as it opens and once recovering.
// Every query runs on what opened: system details, processes and modules,
// every field of a bounded set of events, filters over each kind of leaf, and
// the finding of damaged and suspect events with the check's report.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "pml_arrow.h"
#include "pml_columns.h"
#include "pml_errors.h"
#include "varnell_reader.h"

namespace {

constexpr int64_t MAX_EVENTS_READ = 64;

RawFilterNode leaf(const char* field, const char* op, const std::string& value) {
    RawFilterNode n;
    n.type = NT_LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

RawFilterNode branch(NodeType type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

// One tree per kind of rule, and a mixed one that narrows the index range.
const std::vector<RawFilterNode>& filters() {
    static const std::vector<RawFilterNode> trees = [] {
        std::vector<RawFilterNode> t;
        t.push_back(leaf("event_class", "==", "File System"));
        t.push_back(leaf("operation", "regex", "^(CreateFile|RegOpenKey|TCP Send)$"));
        t.push_back(leaf("operation", "regex", "Query"));
        t.push_back(leaf("result", "regex", "^SUCCESS$"));
        t.push_back(leaf("result", "regex", "NOT|0x"));
        t.push_back(leaf("duration", ">=", "0.0000001"));
        t.push_back(leaf("tid", "!=", "0"));
        t.push_back(leaf("process_name", "regex", "e"));
        t.push_back(leaf("pid", "<=", "5000"));
        t.push_back(leaf("authentication_id", "==", "00000000:000003e7"));
        t.push_back(leaf("path", "regex", "\\\\windows\\\\"));
        t.push_back(leaf("path", "regex", "(a|b)+c?\\d"));
        t.push_back(leaf("category", "regex", "Write"));
        t.push_back(leaf("detail", "regex", "\"[A-Z][a-z]+\": \"?[0-9]"));
        t.push_back(leaf("detail", "regex", "Data"));
        t.push_back(branch(NT_AND,
                           {leaf("event_index", ">=", "1"), leaf("event_index", "<=", "40"),
                            leaf("timestamp", ">=", "2000-01-01 00:00:00"),
                            branch(NT_NOT, {leaf("category", "regex", "Read")}),
                            branch(NT_OR, {leaf("event_class", "==", "Registry"),
                                                       leaf("path", "regex", "x"),
                                                       leaf("is_64_bit", "==", "true")})}));
        t.push_back(leaf("timestamp", "==", "2024-01-15 10:30:45"));
        return t;
    }();
    return trees;
}

std::vector<std::string> all_fields() {
    return {"event_index", "event_class", "operation", "duration",   "timestamp",   "result",
            "tid",         "process_index", "process_name", "pid",     "parent_pid",  "image_path",
            "command_line", "user",      "company",   "version",    "description", "integrity",
            "session",     "authentication_id", "virtualized", "is_64_bit", "path", "category",
            "detail",      "stacktrace", "stack"};
}

// Walks rendered chunks as the binding does, details as members, and stops
// the run if a cell, text, stack address or slot it refers to is not there.
class ChunkWalker : public ChunkSink {
public:
    void begin(size_t, const std::vector<std::string>& names) override { fields_ = names.size(); }
    bool takes_detail_members() const override { return true; }
    void chunk(const RenderedChunk& c) override {
        Cursor at;
        for (size_t e = 0; e < c.events; ++e)
            for (size_t f = 1; f < fields_; ++f) value(c, at);
        if (at.cell != c.cells.size() || at.text != c.text.size() || at.frames != c.frames.size())
            __builtin_trap();
    }

private:
    struct Cursor {
        size_t cell = 0, text = 0, frames = 0;
    };
    void value(const RenderedChunk& c, Cursor& at) {
        if (at.cell >= c.cells.size()) __builtin_trap();
        const uint64_t v = c.cells[at.cell++];
        const uint64_t payload = v >> RenderedChunk::TAG_BITS;
        switch (v & 7) {
            case RenderedChunk::NONE:
            case RenderedChunk::INTEGER: return;
            case RenderedChunk::SLOT:
                if (payload >= slots_) __builtin_trap();
                return;
            case RenderedChunk::TEXT_SLOT: ++slots_; [[fallthrough]];
            case RenderedChunk::TEXT:
            case RenderedChunk::ASCII:
            case RenderedChunk::DETAIL:
                if (payload > c.text.size() - at.text) __builtin_trap();
                at.text += payload;
                return;
            default: break;
        }
        switch (payload & 7) {
            case RenderedChunk::FLAG_FALSE:
            case RenderedChunk::FLAG_TRUE: return;
            case RenderedChunk::INTEGER_SLOT: ++slots_; [[fallthrough]];
            case RenderedChunk::WIDE_INTEGER:
            case RenderedChunk::WIDE_UNSIGNED:
                if (at.cell >= c.cells.size()) __builtin_trap();
                ++at.cell;
                return;
            case RenderedChunk::FRAMES:
                if ((payload >> RenderedChunk::TAG_BITS) > c.frames.size() - at.frames) __builtin_trap();
                at.frames += payload >> RenderedChunk::TAG_BITS;
                return;
            case RenderedChunk::DETAIL_MEMBERS:
                for (uint64_t k = 0; k < 2 * (payload >> RenderedChunk::TAG_BITS); ++k) value(c, at);
                return;
            case RenderedChunk::TEXTS:
                for (uint64_t k = 0; k < (payload >> RenderedChunk::TAG_BITS); ++k) value(c, at);
                return;
            default: __builtin_trap();
        }
    }
    size_t fields_ = 0, slots_ = 0;
};

// The reading paths' isolation: the events left once the damaged ones are
// taken out read without an offset failure, and every event of the range is
// either found by the scan or damaged, never both.
size_t check_damage(const VarnellReader& reader, const std::vector<int64_t>& indices,
                    const std::vector<std::string>& fields) {
    const int64_t count = reader.event_count();
    std::vector<DamagedRecord> met;
    const std::vector<int64_t> found = reader.scan_events(nullptr, 0, 0, count, 1, met);
    const std::vector<DamagedRecord> all = reader.damaged_events(0, count);
    if (found.size() + met.size() != static_cast<size_t>(count) || all.size() != met.size()) __builtin_trap();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].index != met[i].index || all[i].offset != met[i].offset) __builtin_trap();

    const std::vector<DamagedRecord> among = reader.damaged_among(indices);
    std::vector<int64_t> readable;
    for (const int64_t i : indices)
        if (std::none_of(among.begin(), among.end(), [i](const DamagedRecord& d) { return d.index == i; }))
            readable.push_back(i);
    size_t sink = among.size();
    try {
        for (const EventOutput& rec : reader.read_events_batch(readable, fields, 0)) sink += rec.size();
    } catch (const CaptureFailure& e) {
        // Only the refusal of records that overlap may stop a batch of readable events.
        if (e.kind() != CaptureFailure::OVERLAPPING_RECORDS) __builtin_trap();
    }
    for (const RawFilterNode& tree : filters()) {
        std::vector<DamagedRecord> damaged;
        try {
            const std::vector<int64_t> found = reader.scan_events(&tree, 0, 0, count, 1, damaged);
            for (const int64_t i : found)
                if (std::any_of(damaged.begin(), damaged.end(), [i](const DamagedRecord& d) { return d.index == i; }))
                    __builtin_trap();
            // Compiled once, the tree finds the same; in two windows too, unless
            // it narrows by time (a bisection, which holds only for events in
            // time order, and these need not be).
            const CompiledFilter compiled = reader.compile_filter(&tree, 0);
            std::vector<DamagedRecord> again;
            if (reader.scan_compiled(compiled, 0, count, 1, again) != found) __builtin_trap();
            if (compiled.bounds.empty()) {
                again.clear();
                std::vector<int64_t> halves = reader.scan_compiled(compiled, 0, count / 2, 1, again);
                const std::vector<int64_t> rest = reader.scan_compiled(compiled, count / 2, count, 1, again);
                halves.insert(halves.end(), rest.begin(), rest.end());
                if (halves != found || again.size() != damaged.size()) __builtin_trap();
            }
        } catch (const std::runtime_error&) {
        }
        sink += damaged.size();
    }
    return sink;
}

// Suspect events are readable ones: none is among the damaged events the
// scan meets, each lies in the capture, they come in index order, and two
// windows list what the whole range does. The window of times is a span.
size_t check_suspects(const VarnellReader& reader) {
    const int64_t count = reader.event_count();
    std::vector<DamagedRecord> damaged;
    reader.scan_events(nullptr, 0, 0, count, 1, damaged);
    const std::vector<SuspectRecord> all = reader.suspect_events(0, count);
    std::vector<SuspectRecord> halves = reader.suspect_events(0, count / 2);
    const std::vector<SuspectRecord> rest = reader.suspect_events(count / 2, count);
    halves.insert(halves.end(), rest.begin(), rest.end());
    if (halves.size() != all.size()) __builtin_trap();
    for (size_t i = 0; i < all.size(); ++i) {
        const SuspectRecord& s = all[i];
        if (s.index < 0 || s.index >= count || (i > 0 && s.index < all[i - 1].index)) __builtin_trap();
        if (halves[i].index != s.index || halves[i].detail != s.detail) __builtin_trap();
        if (std::any_of(damaged.begin(), damaged.end(), [&](const DamagedRecord& d) { return d.index == s.index; }))
            __builtin_trap();
    }
    const TimeWindow window = [&] {
        const CloseGuard::Hold held = reader.share();
        return reader.time_window();
    }();
    if (window.first > window.last) __builtin_trap();
    return all.size();
}

void exercise(VarnellReader& reader) {
    size_t sink = reader.system_details().size();
    for (const auto& kv : reader.process_table()) {
        sink += kv.second.process_name.size() + kv.second.command_line.size();
        for (const PmlModuleInfo& m : kv.second.modules) sink += m.path.size() + m.description.size();
    }

    const int64_t count = reader.event_count();
    std::vector<int64_t> indices;
    for (int64_t i = 0; i < count && i < MAX_EVENTS_READ; ++i) indices.push_back(i);
    if (count > MAX_EVENTS_READ) indices.push_back(count - 1);
    static const std::vector<std::string> fields = all_fields();
    // One index at a time: an event with an offset outside the file refuses
    // its own batch, and the others must still be read.
    for (const int64_t i : indices) {
        for (const int tz : {0, -28800}) {
            try {
                for (const EventOutput& rec : reader.read_events_batch({i}, fields, tz)) sink += rec.size();
            } catch (const std::runtime_error&) {
            }
        }
    }
    // The compact form the binding reads, on this thread and on a second one.
    for (const bool second_thread : {false, true}) {
        try {
            ChunkWalker walker;
            reader.render_events_chunks(indices, fields, 0, walker, second_thread);
        } catch (const std::runtime_error&) {
        }
    }

    // Typed columns of every event, damaged ones skipped, in two parts, handed
    // over as Arrow structures and released as a consumer would.
    try {
        std::vector<DamagedRecord> damaged;
        for (ColumnBatch& batch : build_columns(reader, indices, column_names(), 0, 2, damaged)) {
            ArrowSchema schema;
            ArrowArray array;
            export_schema(batch, &schema);
            export_batch(std::move(batch), &array);
            sink += static_cast<size_t>(array.length + schema.n_children) + damaged.size();
            array.release(&array);
            schema.release(&schema);
        }
    } catch (const std::runtime_error&) {
    }

    for (const RawFilterNode& tree : filters()) {
        try {
            sink += reader.filter_events(&tree, 3600, 1).size();
        } catch (const std::runtime_error&) {
            // a pattern too costly for one text is refused, not a fault
        }
    }
    sink += reader.filter_events(nullptr, 0, 1).size();
    sink += check_damage(reader, indices, fields);
    sink += check_suspects(reader);
    if (const CaptureHealth* health = reader.health()) sink += health->tables.size() + health->declared_events;
    reader.close();
    sink += reader.filter_events(&filters()[0], 0, 1).size() + reader.event_count();
    if (sink == 1) std::fputc('\0', stderr);  // keeps the work from being optimised away
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written == size) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        // As it opens, then as recovery opens it (which walks the records
        // when the offsets array is missing or cut off).
        for (const bool recover : {false, true}) {
            try {
                VarnellReader reader(path, recover);
                exercise(reader);
            } catch (const std::runtime_error&) {
                // refused at open: the expected answer for most mutated inputs
            }
        }
    }
    close(fd);
    return 0;
}
