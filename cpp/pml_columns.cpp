#include "pml_columns.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "pml_filter_core.h"
#include "pml_format.h"
#include "varnell_reader.h"

namespace {

// Columns in schema order. Those read straight from the record header are
// filled here; the others come from the batch reader's resolvers.
struct ColumnSpec {
    const char* name;
    ColumnKind kind;
    bool from_header;
};

using K = ColumnKind;
const ColumnSpec SPECS[] = {
    {"event_index", K::U32, true},        {"event_class", K::DICTIONARY, false},
    {"operation", K::DICTIONARY, false},  {"operation_code", K::U16, true},
    {"duration", K::DURATION, true},      {"timestamp", K::TIMESTAMP, true},
    {"result", K::DICTIONARY, false},     {"result_code", K::U32, true},
    {"tid", K::U32, false},               {"process_index", K::U32, false},
    {"process_name", K::DICTIONARY, false}, {"pid", K::U32, false},
    {"parent_pid", K::U32, false},        {"image_path", K::DICTIONARY, false},
    {"command_line", K::DICTIONARY, false}, {"user", K::DICTIONARY, false},
    {"company", K::DICTIONARY, false},    {"version", K::DICTIONARY, false},
    {"description", K::DICTIONARY, false}, {"integrity", K::DICTIONARY, false},
    {"session", K::U32, false},           {"authentication_id", K::DICTIONARY, false},
    {"virtualized", K::BOOL, false},      {"is_64_bit", K::BOOL, false},
    {"path", K::STRING, false},           {"category", K::DICTIONARY, false},
    {"detail", K::STRING, false},         {"stacktrace", K::U64_LIST, false},
};

const ColumnSpec* find_spec(const std::string& name) {
    for (const ColumnSpec& s : SPECS)
        if (name == s.name) return &s;
    return nullptr;
}

// Plain texts show invalid bytes as Python's "backslashreplace" does; the
// detail JSON text as the escape that reads back as the same.
constexpr const char* PLAIN_ESCAPE = "\\x";
constexpr const char* JSON_ESCAPE = "\\\\x";

// Takes the batch reader's output into typed columns. Dictionary texts are
// found again by the reader's key (a process index, an operation) and by text,
// so that each dictionary holds a text once.
class ColumnSink : public BatchSink {
public:
    explicit ColumnSink(std::vector<Column*> targets) : fields_(targets.size() + 1) {
        for (size_t i = 0; i < targets.size(); ++i) fields_[i + 1].column = targets[i];
    }

    void begin(size_t event_count, const std::vector<std::string>& names) override {
        if (names.size() != fields_.size()) throw std::logic_error("column fields do not match the batch");
        for (size_t i = 1; i < fields_.size(); ++i) {
            Column& c = *fields_[i].column;
            if (c.kind == ColumnKind::STRING || c.kind == ColumnKind::U64_LIST) c.offsets.reserve(event_count + 1);
            else c.values.reserve(event_count * 4);
        }
    }
    void begin_event() override {}
    void event_index(size_t, int64_t) override {}
    void end_event() override {}

    void text(size_t field, std::string_view value, TextKind kind, uint64_t key) override {
        Field& f = fields_[field];
        Column& c = *f.column;
        switch (c.kind) {
            case ColumnKind::DICTIONARY: {
                const int32_t at = dictionary_entry(f, value);
                if (kind == BY_KEY) f.by_key.insert(key, at);
                c.append<int32_t>(at);
                return;
            }
            case ColumnKind::STRING:
                append_utf8_escaping_invalid(c.chars, value, kind == DETAIL ? JSON_ESCAPE : PLAIN_ESCAPE);
                c.offsets.push_back(static_cast<int64_t>(c.chars.size()));
                c.set_valid(true);
                return;
            case ColumnKind::BOOL: c.append_null(1); return;  // "n/a": neither true nor false
            default: throw std::logic_error("a text for column '" + c.name + "'");
        }
    }
    bool reuse(size_t field, uint64_t key) override {
        Field& f = fields_[field];
        if (f.column->kind != ColumnKind::DICTIONARY) return false;
        const int32_t* at = f.by_key.find(key);
        if (!at) return false;
        f.column->append<int32_t>(*at);
        return true;
    }
    void integer(size_t field, int64_t value) override {
        Column& c = *fields_[field].column;
        switch (c.kind) {
            case ColumnKind::U32: c.append(static_cast<uint32_t>(value)); return;
            case ColumnKind::U16: c.append(static_cast<uint16_t>(value)); return;
            default: throw std::logic_error("an integer for column '" + c.name + "'");
        }
    }
    void flag(size_t field, bool value) override { fields_[field].column->append<uint8_t>(value ? 1 : 0); }
    void frames(size_t field, const std::vector<uint64_t>& values) override {
        Column& c = *fields_[field].column;
        c.items.insert(c.items.end(), values.begin(), values.end());
        c.offsets.push_back(static_cast<int64_t>(c.items.size()));
        c.set_valid(true);
    }

private:
    struct Field {
        Column* column = nullptr;
        U64Map<int32_t> by_key;
        TextMap<int32_t> by_text;
    };
    static int32_t dictionary_entry(Field& f, std::string_view value) {
        if (const int32_t* at = f.by_text.find(value)) return *at;
        Column& c = *f.column;
        const int32_t at = static_cast<int32_t>(c.dict_offsets.size() - 1);
        append_utf8_escaping_invalid(c.dict_chars, value, PLAIN_ESCAPE);
        // Distinct names, users and command lines of one batch: never near
        // this in a capture, but a file may claim anything.
        if (c.dict_chars.size() > static_cast<size_t>(INT32_MAX))
            throw std::length_error("the texts of column '" + c.name + "' exceed 2 GiB in one batch");
        c.dict_offsets.push_back(static_cast<int32_t>(c.dict_chars.size()));
        f.by_text.insert(value, at);
        return at;
    }
    std::vector<Field> fields_;  // by output position; 0 is the event index
};

// Nanoseconds of a tick count, false when they do not fit.
bool ticks_to_ns(int64_t ticks, int64_t& ns) {
    if (ticks > INT64_MAX / 100 || ticks < INT64_MIN / 100) return false;
    ns = ticks * 100;
    return true;
}

enum class HeaderField { INDEX, OPERATION_CODE, RESULT_CODE, TIMESTAMP, DURATION };

HeaderField header_field(const std::string& name) {
    if (name == "event_index") return HeaderField::INDEX;
    if (name == "operation_code") return HeaderField::OPERATION_CODE;
    if (name == "result_code") return HeaderField::RESULT_CODE;
    if (name == "timestamp") return HeaderField::TIMESTAMP;
    return HeaderField::DURATION;
}

void append_header_value(const VarnellReader& reader, HeaderField which, int64_t index, const uint8_t* evt,
                         Column& c) {
    int64_t ns;
    switch (which) {
        case HeaderField::INDEX: c.append(static_cast<uint32_t>(index)); return;
        case HeaderField::OPERATION_CODE: c.append(rd_u16(evt + EVT_OPERATION)); return;
        case HeaderField::RESULT_CODE: c.append(rd_u32(evt + EVT_RESULT)); return;
        case HeaderField::TIMESTAMP: {
            const uint64_t ft = rd_u64(evt + EVT_DATE_FILETIME);
            if (ft <= static_cast<uint64_t>(INT64_MAX) &&
                ticks_to_ns(static_cast<int64_t>(ft) - pml_fmt::EPOCH_AS_FILETIME, ns))
                c.append(ns);
            else
                c.append_null(8);
            return;
        }
        case HeaderField::DURATION: {
            // Shown exactly where the batch reader shows a duration.
            const uint64_t ticks = rd_u64(evt + EVT_DURATION);
            if (reader.duration_shown(rd_u32(evt + EVT_RESULT)) && ticks <= static_cast<uint64_t>(INT64_MAX) &&
                ticks_to_ns(static_cast<int64_t>(ticks), ns))
                c.append(ns);
            else
                c.append_null(8);
            return;
        }
    }
}

// One part of a batch: the damaged events of `indices` left out (into
// damaged), the header columns filled in the same pass over the records, the
// others rendered by the batch reader.
ColumnBatch build_part(const VarnellReader& reader, const std::vector<int64_t>& indices,
                       const std::vector<const ColumnSpec*>& specs, int tz_offset_seconds,
                       std::vector<DamagedEvent>& damaged) {
    ColumnBatch batch;
    batch.columns.resize(specs.size());
    std::vector<std::string> rendered;
    std::vector<Column*> targets;
    std::vector<std::pair<HeaderField, Column*>> header;
    for (size_t i = 0; i < specs.size(); ++i) {
        Column& c = batch.columns[i];
        c.name = specs[i]->name;
        c.kind = specs[i]->kind;
        if (specs[i]->from_header) {
            header.emplace_back(header_field(c.name), &c);
            c.values.reserve(indices.size() * 8);
        } else {
            rendered.push_back(c.name);
            targets.push_back(&c);
        }
    }
    std::vector<int64_t> clean;
    clean.reserve(indices.size());
    constexpr size_t AHEAD = 8;  // records are far apart: fetch their headers early
    for (size_t pos = 0; pos < indices.size(); ++pos) {
        if (pos + AHEAD < indices.size()) reader.prefetch_event(indices[pos + AHEAD]);
        const int64_t index = indices[pos];
        int64_t off;
        const char* damage;
        const uint8_t* evt = reader.event_record(index, off, damage);
        if (!evt) {
            damaged.push_back({index, off, damage});
            continue;
        }
        clean.push_back(index);
        for (const auto& h : header) append_header_value(reader, h.first, index, evt, *h.second);
    }
    batch.length = static_cast<int64_t>(clean.size());
    if (!rendered.empty() && !clean.empty()) {
        ColumnSink sink(targets);
        reader.render_events_batch(clean, rendered, tz_offset_seconds, sink);
    }
    for (const Column& c : batch.columns)
        if (c.length != batch.length) throw std::logic_error("column '" + c.name + "' has a wrong length");
    return batch;
}

}  // namespace

void Column::set_valid(bool valid) {
    if (!valid || !validity.empty()) {
        // The bitmap is made at the first null, every earlier value valid.
        const size_t bytes = static_cast<size_t>(length / 8 + 1);
        if (validity.size() < bytes) validity.resize(bytes, 0xFF);
        const uint8_t bit = static_cast<uint8_t>(1u << (length % 8));
        if (valid) {
            validity[static_cast<size_t>(length / 8)] |= bit;
        } else {
            validity[static_cast<size_t>(length / 8)] &= static_cast<uint8_t>(~bit);
            ++null_count;
        }
    }
    ++length;
}

void Column::append_null(size_t width) {
    values.resize(values.size() + width, 0);
    set_valid(false);
}

const std::vector<std::string>& column_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const ColumnSpec& s : SPECS) out.push_back(s.name);
        return out;
    }();
    return names;
}

bool column_kind(const std::string& name, ColumnKind& kind) {
    const ColumnSpec* spec = find_spec(name);
    if (spec) kind = spec->kind;
    return spec != nullptr;
}

std::vector<ColumnBatch> build_columns(const VarnellReader& reader, const std::vector<int64_t>& indices,
                                       const std::vector<std::string>& names, int tz_offset_seconds, int parts,
                                       std::vector<DamagedEvent>& damaged) {
    std::vector<const ColumnSpec*> specs;
    for (const std::string& name : names) {
        const ColumnSpec* spec = find_spec(name);
        if (!spec) throw std::invalid_argument("Unknown column: '" + name + "'");
        if (std::find(specs.begin(), specs.end(), spec) != specs.end())
            throw std::invalid_argument("Column named twice: '" + name + "'");
        specs.push_back(spec);
    }
    // Parts below this size cost more to start than they save.
    constexpr size_t MIN_PART = 4096;
    const size_t n = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(parts, 1)),
                                                          indices.size() / MIN_PART));
    std::vector<std::vector<int64_t>> pieces(n);
    for (size_t p = 0; p < n; ++p)
        pieces[p].assign(indices.begin() + static_cast<std::ptrdiff_t>(indices.size() * p / n),
                         indices.begin() + static_cast<std::ptrdiff_t>(indices.size() * (p + 1) / n));
    std::vector<std::vector<DamagedEvent>> skipped(n);

    std::vector<ColumnBatch> out(n);
    std::vector<std::exception_ptr> errors(n);
    auto run = [&](size_t p) {
        try {
            out[p] = build_part(reader, pieces[p], specs, tz_offset_seconds, skipped[p]);
        } catch (...) {
            errors[p] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (size_t p = 1; p < n; ++p) threads.emplace_back(run, p);
    } catch (...) {
        for (std::thread& t : threads) t.join();
        throw;
    }
    run(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    for (const std::vector<DamagedEvent>& part : skipped) damaged.insert(damaged.end(), part.begin(), part.end());
    return out;
}
