/*
 * Builds typed columns for a batch of events, split into parts that run side by side.
 * build_columns resolves the names, cuts the indices into contiguous pieces and has build_part
 * drive the reader over each piece with a ColumnSink, which appends values column by column as the
 * reader reports them. The parts share the reader and the column specs; each has its own columns,
 * dictionaries and damage list, so a dictionary code has a meaning only within its own part.
 * Damaged events take up no row, and a part whose columns differ in length is refused.
 */
#include "pml_columns.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "pml_filter_core.h"
#include "pml_format.h"
#include "varnell_reader.h"

namespace {

// Columns in schema order. Those read straight from the record are filled
// here; the others come from the batch reader's resolvers. Internal columns
// (the filter's forms) come last and only when named.
struct ColumnSpec {
    const char* name;
    ColumnKind kind;
    // True when ColumnSink::record() fills the column itself; false when the name goes to the
    // batch reader and the value comes back through text(), integer() and the like.
    bool from_header;
    // Keeps the name out of column_names(); find_spec() still finds it.
    bool internal = false;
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
    {"stack", K::STRING_LIST, false},
    {"numeric_path", K::STRING, true, true},   {"base_category", K::DICTIONARY, true, true},
};

// The result points into the static table, so two lookups of one name give the same pointer, which
// build_columns uses to find duplicates.
const ColumnSpec* find_spec(const std::string& name) {
    for (const ColumnSpec& s : SPECS)
        if (name == s.name) return &s;
    return nullptr;
}

// A column's kind as built: coded texts turn the repeating texts into dictionaries.
ColumnKind kind_of(const ColumnSpec& spec, bool coded_texts) {
    // The string_view makes this a comparison of characters; two const char pointers would be
    // compared by address.
    const bool repeats = std::string_view(spec.name) == "path" || std::string_view(spec.name) == "detail";
    return coded_texts && repeats ? ColumnKind::DICTIONARY : spec.kind;
}

// Plain texts show invalid bytes as Python's "backslashreplace" does; the
// detail JSON text as the escape that reads back as the same.
constexpr const char* PLAIN_ESCAPE = "\\x";
// The literal holds two backslashes and an x. A JSON parser reads the pair as one backslash, so
// the parsed detail shows the same escape as a plain text.
constexpr const char* JSON_ESCAPE = "\\\\x";

enum class HeaderField { INDEX, OPERATION_CODE, RESULT_CODE, TIMESTAMP, DURATION, NUMERIC_PATH, BASE_CATEGORY };

HeaderField header_field(const std::string& name) {
    if (name == "event_index") return HeaderField::INDEX;
    if (name == "operation_code") return HeaderField::OPERATION_CODE;
    if (name == "result_code") return HeaderField::RESULT_CODE;
    if (name == "timestamp") return HeaderField::TIMESTAMP;
    if (name == "numeric_path") return HeaderField::NUMERIC_PATH;
    if (name == "base_category") return HeaderField::BASE_CATEGORY;
    // Reached for any name not listed above, so a new from_header column without a line here would
    // be filled with durations.
    return HeaderField::DURATION;
}

// Nanoseconds of a tick count, false when they do not fit.
bool ticks_to_ns(int64_t ticks, int64_t& ns) {
    // Tested by division, since the product itself could overflow: 92233720368547758 ticks give
    // 9223372036854775800 ns, and one tick more would pass INT64_MAX. On false, ns is left unset.
    if (ticks > INT64_MAX / 100 || ticks < INT64_MIN / 100) return false;
    ns = ticks * 100;
    return true;
}

// Takes the batch reader's output into typed columns: the fields it renders,
// and the header values read here from each record it passes. Dictionary
// texts are found again by the reader's key (a process index, an operation)
// and by text, so that each dictionary holds a text once. Damaged events are
// skipped and kept.
class ColumnSink : public BatchSink {
public:
    ColumnSink(const VarnellReader& reader, std::vector<Column*> rendered,
               std::vector<std::pair<HeaderField, Column*>> header, std::vector<DamagedRecord>& damaged)
        : reader_(reader), fields_(rendered.size() + 1), header_(std::move(header)), damaged_(damaged) {
        // Output position 0 is the event index, so rendered column i sits at i + 1 and fields_[0]
        // has no column.
        for (size_t i = 0; i < rendered.size(); ++i) fields_[i + 1].column = rendered[i];
        for (const auto& h : header_)
            if (h.first == HeaderField::BASE_CATEGORY) base_category_.column = h.second;
    }

    void begin(size_t event_count, const std::vector<std::string>& names) override {
        // names includes the event index, as fields_ does, so the sizes agree when the reader
        // renders just the fields asked for.
        if (names.size() != fields_.size()) throw std::logic_error("column fields do not match the batch");
        for (size_t i = 1; i < fields_.size(); ++i) reserve(*fields_[i].column, event_count);
        for (const auto& h : header_) reserve(*h.second, event_count);
    }
    void begin_event() override {}
    // Kept for record(), which writes it to the event_index column, so it has to be set before the
    // same event's record is passed.
    void event_index(size_t, int64_t index) override { index_ = index; }
    void end_event() override {}
    bool skips_damaged() const override { return true; }
    // Appends to no column; build_part subtracts these entries from the number of rows it expects.
    void damaged(int64_t index, int64_t offset, const char* reason) override {
        damaged_.push_back({index, offset, reason});
    }

    // Each case has to add exactly one row, null included, or its column falls out of step with
    // the others and build_part throws.
    void record(const EventHeader& evt, int64_t offset) override {
        int64_t ns;
        for (const auto& h : header_) {
            Column& c = *h.second;
            switch (h.first) {
                case HeaderField::INDEX: c.append(static_cast<uint32_t>(index_)); break;
                case HeaderField::OPERATION_CODE: c.append(evt.operation); break;
                case HeaderField::RESULT_CODE: c.append(evt.result_code); break;
                case HeaderField::TIMESTAMP:
                    // A time no column holds is null, its ticks in the suspect events.
                    if (pml_fmt::filetime_unix_ns(evt.filetime, ns)) c.append(ns);
                    else c.append_null(8);
                    break;
                case HeaderField::DURATION: {
                    // Shown exactly where the batch reader shows a duration.
                    const uint64_t ticks = evt.duration;
                    // The unsigned ticks are compared with INT64_MAX before the cast, so a huge
                    // value becomes null and not a negative duration. ns is read only after
                    // ticks_to_ns has returned true and set it.
                    if (reader_.duration_shown(evt.result_code) &&
                        ticks <= static_cast<uint64_t>(INT64_MAX) && ticks_to_ns(static_cast<int64_t>(ticks), ns))
                        c.append(ns);
                    else
                        c.append_null(8);
                    break;
                }
                case HeaderField::NUMERIC_PATH:
                    scratch_.clear();
                    if (reader_.numeric_network_path(offset, evt, scratch_))
                        append_utf8_escaping_invalid(c.chars, scratch_, PLAIN_ESCAPE);
                    // The offset is pushed even when no text was added, to close the row. Validity
                    // follows the event class alone: a network event without a numeric path holds
                    // an empty string, any other event a null.
                    c.offsets.push_back(static_cast<int64_t>(c.chars.size()));
                    c.set_valid(evt.event_class == EC_NETWORK);
                    break;
                case HeaderField::BASE_CATEGORY: {
                    // The class goes above the 16 bits of the operation: class 3 with operation 5
                    // gives 0x30005. The category is asked for once per pair and then reused,
                    // which holds only while it depends on nothing else in the record.
                    const uint64_t key = (static_cast<uint64_t>(evt.event_class) << 16) | evt.operation;
                    if (reuse_entry(base_category_, key)) break;
                    const uint32_t at = dictionary_entry(base_category_, reader_.filter_category(offset, evt));
                    base_category_.by_key.set(key, at);
                    c.append(static_cast<int32_t>(at));
                    break;
                }
            }
        }
    }

    // In a dictionary column the text is looked up by content and its code appended; a BY_KEY text
    // is also noted under key, so that a later reuse() can place it without the text. The key is
    // ignored for other kinds of text.
    void text(size_t field, std::string_view value, TextKind kind, uint64_t key) override {
        Field& f = fields_[field];
        Column& c = *f.column;
        switch (c.kind) {
            case ColumnKind::DICTIONARY: {
                const uint32_t at = dictionary_entry(f, value, kind == DETAIL ? JSON_ESCAPE : PLAIN_ESCAPE);
                if (kind == BY_KEY) f.by_key.set(key, at);
                c.append(static_cast<int32_t>(at));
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
    // True means the row is already appended and no text may follow for this field; false leaves
    // the column as it was.
    bool reuse(size_t field, uint64_t key) override {
        Field& f = fields_[field];
        return f.column->kind == ColumnKind::DICTIONARY && reuse_entry(f, key);
    }
    // A column kind without a case means that the schema and the batch reader disagree, so it
    // throws rather than store a value of the wrong width.
    void integer(size_t field, int64_t value) override {
        Column& c = *fields_[field].column;
        switch (c.kind) {
            case ColumnKind::U32: c.append(static_cast<uint32_t>(value)); return;
            case ColumnKind::U16: c.append(static_cast<uint16_t>(value)); return;
            default: throw std::logic_error("an integer for column '" + c.name + "'");
        }
    }
    // The type is spelled out because the conditional expression is an int, while a null in this
    // column takes one byte.
    void flag(size_t field, bool value) override { fields_[field].column->append<uint8_t>(value ? 1 : 0); }
    // No process: its fields are missing, never a plausible value (pid 0 is a real PID).
    bool marks_unknown_process() const override { return true; }
    void unknown(size_t field) override {
        Column& c = *fields_[field].column;
        switch (c.kind) {
            case ColumnKind::U32: c.append_null(4); return;
            case ColumnKind::U16: c.append_null(2); return;
            case ColumnKind::BOOL: c.append_null(1); return;
            // Four bytes, the size of the int32 code a dictionary column holds per row.
            case ColumnKind::DICTIONARY: c.append_null(4); return;
            default: throw std::logic_error("no missing value for column '" + c.name + "'");
        }
    }
    void frames(size_t field, const std::vector<uint64_t>& values) override {
        Column& c = *fields_[field].column;
        c.items.insert(c.items.end(), values.begin(), values.end());
        // Each offset is the end of its row in items: rows of 3, 0 and 2 frames push 3, 3 and 5.
        c.offsets.push_back(static_cast<int64_t>(c.items.size()));
        c.set_valid(true);
    }
    // Two levels of offsets: dict_offsets ends each item within dict_chars, and offsets ends each
    // row within the items. Items are stored as they come, without looking for repeats.
    void texts(size_t field, const std::vector<std::string>& values) override {
        Column& c = *fields_[field].column;
        if (c.kind != ColumnKind::STRING_LIST) throw std::logic_error("texts for column '" + c.name + "'");
        for (const std::string& value : values) {
            append_utf8_escaping_invalid(c.dict_chars, value, PLAIN_ESCAPE);
            if (c.dict_chars.size() > static_cast<size_t>(INT32_MAX))
                throw std::length_error("the texts of column '" + c.name + "' exceed 2 GiB in one batch");
            c.dict_offsets.push_back(static_cast<int32_t>(c.dict_chars.size()));
        }
        // dict_offsets has one entry more than there are items, hence the minus one: a first row
        // of two items pushes 2, a second row of one item pushes 3.
        c.offsets.push_back(static_cast<int64_t>(c.dict_offsets.size() - 1));
        c.set_valid(true);
    }

private:
    // A column with the indexes into its dictionary. Both map to codes of this column, and are of
    // use only when it is a dictionary.
    struct Field {
        Column* column = nullptr;
        KeySlots by_key;
        TextMap<uint32_t> by_text;
    };
    // Storage sized once for the batch: growing it value by value would copy
    // it over and over.
    static void reserve(Column& c, size_t events) {
        // These are estimates, not limits: 48 bytes per string, and 8 per fixed-width value, the
        // widest appended here. Offsets are one more than the rows.
        switch (c.kind) {
            case ColumnKind::STRING:
                c.offsets.reserve(events + 1);
                c.chars.reserve(events * 48);
                break;
            case ColumnKind::U64_LIST:
            case ColumnKind::STRING_LIST: c.offsets.reserve(events + 1); break;
            default: c.values.reserve(events * 8);
        }
    }
    // Places the dictionary entry kept for key, if there is one.
    static bool reuse_entry(Field& f, uint64_t key) {
        const uint32_t* at = f.by_key.find(key);
        if (!at) return false;
        f.column->append(static_cast<int32_t>(*at));
        return true;
    }
    // Returns the code of value, adding an entry at first sight. The lookup goes by the bytes as
    // given while the dictionary stores them escaped, so escape matters only for a new entry.
    static uint32_t dictionary_entry(Field& f, std::string_view value, const char* escape = PLAIN_ESCAPE) {
        if (const uint32_t* at = f.by_text.find(value)) return *at;
        Column& c = *f.column;
        // Taken before the new offset is pushed: with three texts stored there are four offsets,
        // and the new text gets code 3.
        const uint32_t at = static_cast<uint32_t>(c.dict_offsets.size() - 1);
        append_utf8_escaping_invalid(c.dict_chars, value, escape);
        // Distinct names, users and command lines of one batch: never near
        // this in a capture, but a file may claim anything.
        if (c.dict_chars.size() > static_cast<size_t>(INT32_MAX))
            throw std::length_error("the texts of column '" + c.name + "' exceed 2 GiB in one batch");
        c.dict_offsets.push_back(static_cast<int32_t>(c.dict_chars.size()));
        f.by_text.insert(value, at);
        return at;
    }

    // Held by reference, like damaged_, so both must outlive the sink.
    const VarnellReader& reader_;
    std::vector<Field> fields_;  // by output position; 0 is the event index
    std::vector<std::pair<HeaderField, Column*>> header_;
    Field base_category_;  // its column, when asked for
    std::string scratch_;
    std::vector<DamagedRecord>& damaged_;
    int64_t index_ = 0;
};

// One part of a batch, its damaged events left out (into damaged).
ColumnBatch build_part(const VarnellReader& reader, const std::vector<int64_t>& indices,
                       const std::vector<const ColumnSpec*>& specs, int tz_offset_seconds,
                       std::vector<DamagedRecord>& damaged, bool coded_texts) {
    ColumnBatch batch;
    // Sized before the loop, because the sink is given pointers to these elements and a later
    // growth would leave them dangling.
    batch.columns.resize(specs.size());
    std::vector<std::string> rendered;
    std::vector<Column*> targets;
    std::vector<std::pair<HeaderField, Column*>> header;
    for (size_t i = 0; i < specs.size(); ++i) {
        Column& c = batch.columns[i];
        c.name = specs[i]->name;
        c.kind = kind_of(*specs[i], coded_texts);
        if (specs[i]->from_header) {
            header.emplace_back(header_field(c.name), &c);
        } else {
            // rendered and targets grow together: the sink matches a field to its column by
            // position alone.
            rendered.push_back(c.name);
            targets.push_back(&c);
        }
    }
    // The list may already hold entries, so only those added by this call count: 100 indices with
    // 3 new damaged events make 97 rows.
    const size_t skipped = damaged.size();
    ColumnSink sink(reader, targets, header, damaged);
    reader.render_events_batch(indices, rendered, tz_offset_seconds, sink);
    batch.length = static_cast<int64_t>(indices.size() - (damaged.size() - skipped));
    for (const Column& c : batch.columns)
        if (c.length != batch.length) throw std::logic_error("column '" + c.name + "' has a wrong length");
    return batch;
}

}  // namespace

void ValueBuffer::reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    // A failed realloc leaves the old block in place, so data_ is replaced only after the check
    // and the buffer keeps its contents when this throws.
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, bytes));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = bytes;
}

// Marks the row at length and then moves on to the next. Bits run from the lowest up: row 10 is
// bit 2 of byte 1.
void Column::set_validity(bool valid) {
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
    ++length;
}

// A null still takes width bytes, so that row n stays at n times the width; width must therefore
// be the size of the column's values.
void Column::append_null(size_t width) {
    values.push_zeros(width);
    set_valid(false);
}

namespace {

std::vector<std::string> names_of(bool internal) {
    std::vector<std::string> out;
    for (const ColumnSpec& s : SPECS)
        if (s.internal == internal) out.push_back(s.name);
    return out;
}

}  // namespace

const std::vector<std::string>& column_names() {
    static const std::vector<std::string> names = names_of(false);
    return names;
}

const std::vector<std::string>& internal_column_names() {
    static const std::vector<std::string> names = names_of(true);
    return names;
}

// For an unknown name the result is false and kind is left untouched. Pass the same coded_texts as
// to build_columns to get the kind it will build.
bool column_kind(const std::string& name, ColumnKind& kind, bool coded_texts) {
    const ColumnSpec* spec = find_spec(name);
    if (spec) kind = kind_of(*spec, coded_texts);
    return spec != nullptr;
}

// Returns one batch per part; read one after the other, their rows follow indices with the damaged
// events left out. Bad names throw before any reading starts.
std::vector<ColumnBatch> build_columns(const VarnellReader& reader, const std::vector<int64_t>& indices,
                                       const std::vector<std::string>& names, int tz_offset_seconds, int parts,
                                       std::vector<DamagedRecord>& damaged, bool coded_texts) {
    std::vector<const ColumnSpec*> specs;
    for (const std::string& name : names) {
        const ColumnSpec* spec = find_spec(name);
        if (!spec) throw std::invalid_argument("Unknown column: '" + name + "'");
        if (std::find(specs.begin(), specs.end(), spec) != specs.end())
            throw std::invalid_argument("Column named twice: '" + name + "'");
        specs.push_back(spec);
    }
    if (!indices.empty() && reader.event_count() == 0)  // also a closed reader
        throw std::out_of_range("event index " + std::to_string(indices.front()) + " out of range [0, 0)");
    // Parts below this size cost more to start than they save.
    constexpr size_t MIN_PART = 4096;
    // 10000 indices with parts 8 give 10000 / 4096 = 2 parts; 3000 give 0, raised to 1, so even an
    // empty request yields one batch with its columns.
    const size_t n = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(parts, 1)),
                                                          indices.size() / MIN_PART));
    std::vector<std::vector<int64_t>> pieces(n);
    // Multiplying before dividing spreads the remainder and leaves no gap: 12290 indices in 3
    // parts are cut at 4096 and 8193, giving 4096, 4097 and 4097.
    for (size_t p = 0; p < n; ++p)
        pieces[p].assign(indices.begin() + static_cast<std::ptrdiff_t>(indices.size() * p / n),
                         indices.begin() + static_cast<std::ptrdiff_t>(indices.size() * (p + 1) / n));
    std::vector<std::vector<DamagedRecord>> skipped(n);

    // out, errors and skipped have their full size before a thread starts, and each part writes
    // only its own slot, so no lock is needed.
    std::vector<ColumnBatch> out(n);
    std::vector<std::exception_ptr> errors(n);
    auto run = [&](size_t p) {
        try {
            out[p] = build_part(reader, pieces[p], specs, tz_offset_seconds, skipped[p], coded_texts);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is kept here
            // and rethrown on the calling thread.
            errors[p] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (size_t p = 1; p < n; ++p) threads.emplace_back(run, p);
    } catch (...) {
        // When a thread can't be started, those already running must be joined first: they use the
        // locals above, and destroying a joinable std::thread terminates the process.
        for (std::thread& t : threads) t.join();
        throw;
    }
    // Part 0 runs on the calling thread, so n parts need n - 1 threads. Its failure is stored too,
    // so the joins below are still reached.
    run(0);
    for (std::thread& t : threads) t.join();
    // The error of the lowest part wins and the others are dropped. The caller's damaged list is
    // not yet touched at this point.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    // Joined in part order, which keeps the list in request order whichever thread finished first.
    for (const std::vector<DamagedRecord>& part : skipped) damaged.insert(damaged.end(), part.begin(), part.end());
    return out;
}
