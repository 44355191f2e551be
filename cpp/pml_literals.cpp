/*
 * Finds which groups of literal texts occur in the rows of Arrow string columns, using Hyperscan
 * for the search. StringColumn checks an array's layout once and then reads rows straight from its
 * buffers. The LiteralMatcher constructor folds duplicate patterns and compiles one database per
 * column; match() then splits the rows between workers. In match_rows each text becomes a result
 * id, from the worker's memo or from a scan whose callback fills the worker's hit list, and the id
 * is turned into (row, output) pairs. Everything that changes during a match lives in the Worker
 * objects, so threads share only the compiled matcher and the input, and a counting sort merges
 * their pairs at the end.
 */
#include "pml_literals.h"

#include <hs.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

// ---- Arrow texts ---------------------------------------------------------------

namespace {

// In Arrow's format strings "u" is utf8 with 32-bit offsets and "U" is the large form with 64-bit
// offsets.
bool is_text_format(const char* f) { return f && (std::strcmp(f, "u") == 0 || std::strcmp(f, "U") == 0); }

// Bytes per dictionary index, or 0 when the format is not a single integer letter; lower case
// letters are the signed types. is_signed is left untouched when the format is missing or longer
// than one character.
int index_width(const char* f, bool& is_signed) {
    if (!f || !f[0] || f[1]) return 0;
    is_signed = f[0] == 'c' || f[0] == 's' || f[0] == 'i' || f[0] == 'l';
    switch (f[0]) {
        case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': return 4;
        case 'l': case 'L': return 8;
        default: return 0;
    }
}

}  // namespace

StringColumn::StringColumn(const ArrowSchema& schema, const ArrowArray& array) {
    length_ = array.length;
    offset_ = array.offset;
    if (length_ < 0 || offset_ < 0) throw LiteralError("an Arrow array of negative length or offset");
    if (schema.dictionary) {
        if (!array.dictionary) throw LiteralError("a dictionary array without its dictionary");
        // The schema's own format describes the indices here; the type of the values sits in the
        // nested dictionary schema.
        index_width_ = index_width(schema.format, index_signed_);
        if (index_width_ == 0) throw LiteralError("dictionary indices must be integers");
        if (!is_text_format(schema.dictionary->format))
            throw LiteralError("a dictionary whose values are not texts");
        if (array.n_buffers < 2) throw LiteralError("a dictionary array without its buffers");
        validity_ = static_cast<const uint8_t*>(array.buffers[0]);
        // For a dictionary column offsets_ holds the indices, not text offsets, which is why
        // index() and text() read it differently. A null validity buffer means that no row is
        // null.
        offsets_ = array.buffers[1];
        // A null buffer is accepted for an array of no rows, since nothing will be read from it.
        if (!offsets_ && length_) throw LiteralError("a dictionary array without indices");
        // The nesting stops at one level: the values were just checked to be "u" or "U", and if
        // they carried a dictionary too, the inner constructor would reject that format as an
        // index type.
        dict_.reset(new StringColumn(*schema.dictionary, *array.dictionary));
        return;
    }
    if (!is_text_format(schema.format))
        throw LiteralError(std::string("texts are utf8 or large utf8 arrays, not format '") +
                           (schema.format ? schema.format : "?") + "'");
    large_ = schema.format[0] == 'U';
    if (array.n_buffers < 3) throw LiteralError("a text array without its buffers");
    validity_ = static_cast<const uint8_t*>(array.buffers[0]);
    offsets_ = array.buffers[1];
    data_ = static_cast<const char*>(array.buffers[2]);
    if (!offsets_ && length_) throw LiteralError("a text array without offsets");
}

int64_t StringColumn::index(int64_t i) const {
    // Arrow's offset shifts the validity bits and the values alike, so both use the shifted
    // position. Validity is one bit per row, lowest bit first: position 10 is bit 2 of byte 1.
    const int64_t at = i + offset_;
    if (validity_ && !((validity_[at >> 3] >> (at & 7)) & 1)) return -1;
    int64_t v = 0;
    switch (index_width_) {
        case 1: v = index_signed_ ? static_cast<const int8_t*>(offsets_)[at] : static_cast<const uint8_t*>(offsets_)[at]; break;
        case 2: v = index_signed_ ? static_cast<const int16_t*>(offsets_)[at] : static_cast<const uint16_t*>(offsets_)[at]; break;
        case 4: v = index_signed_ ? static_cast<const int32_t*>(offsets_)[at] : static_cast<const uint32_t*>(offsets_)[at]; break;
        default: {
            // One unsigned read serves both 8-byte types: a negative signed index has its top bit
            // set, so it lands above INT64_MAX and becomes -1 just like an oversized unsigned one.
            const uint64_t u = static_cast<const uint64_t*>(offsets_)[at];
            v = u > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(u);
        }
    }
    // An index outside the dictionary is treated as a null row, so callers may use any
    // non-negative result as a subscript without a further check.
    return v >= 0 && v < dict_->length_ ? v : -1;
}

// Reads offsets_ as text offsets, so it fits plain columns and the dictionary's values; rows of a
// dictionary column go through index() and entry_text() instead. Row i spans offsets i to i + 1,
// each shifted by the array's offset.
bool StringColumn::text(int64_t i, std::string_view& out) const {
    const int64_t at = i + offset_;
    if (validity_ && !((validity_[at >> 3] >> (at & 7)) & 1)) return false;
    int64_t begin, end;
    if (large_) {
        begin = static_cast<const int64_t*>(offsets_)[at];
        end = static_cast<const int64_t*>(offsets_)[at + 1];
    } else {
        begin = static_cast<const int32_t*>(offsets_)[at];
        end = static_cast<const int32_t*>(offsets_)[at + 1];
    }
    if (begin < 0 || end < begin) return false;  // not a valid array: nothing in it matches
    out = std::string_view(data_ ? data_ + begin : "", static_cast<size_t>(end - begin));
    return true;
}

// ---- the matcher ------------------------------------------------------------------

struct LiteralMatcher::Column {
    struct Use {
        LiteralKind kind;
        // Also the slot in Worker::pattern_stamp, which keeps a pattern from being recorded twice
        // for one text.
        uint32_t pattern;  // index into pattern_groups
    };
    struct Literal {
        size_t size;
        std::vector<Use> uses;
    };
    hs_database_t* db = nullptr;
    // The position here is the id given to Hyperscan, so the callback can subscript with the id it
    // receives.
    std::vector<Literal> literals;                   // by literal id
    std::vector<std::vector<uint32_t>> pattern_groups;

    ~Column() {
        if (db) hs_free_database(db);
    }
};

struct LiteralMatcher::Worker {
    // Hyperscan scratch must not be used by two scans at the same time, hence one per worker.
    hs_scratch_t* scratch = nullptr;
    // The groups of each distinct text met, per column: repeats are looked up.
    struct Memo {
        // The keys are views into the Arrow buffers, not copies, so the memo must not outlive the
        // arrays being matched.
        std::unordered_map<std::string_view, uint32_t> known;
        std::vector<int64_t> entries;  // dictionaries: result per entry, -1 unseen
    };
    std::vector<Memo> memo;
    std::vector<uint32_t> result_start, result_data;  // result r: data[start[r] .. start[r+1])
    // A stamp equal to the current text number or row means "already seen", which saves clearing
    // these arrays for each text or row.
    std::vector<uint32_t> pattern_stamp, group_stamp;
    std::vector<uint32_t> output_stamp, output_count;  // with outputs: groups met in the row
    uint32_t text_no = 0;
    // The scan in progress.
    const Column* column = nullptr;
    size_t size = 0;
    std::vector<uint32_t> hits;  // patterns satisfied
    // Pairs found, in row order.
    std::vector<uint32_t> rows, groups;

    ~Worker() {
        if (scratch) hs_free_scratch(scratch);
    }
};

namespace {

// Past this many texts new ones are still matched, but scanned again each time they occur; this
// bounds the map on columns whose values hardly repeat.
constexpr size_t MEMO_LIMIT = 1 << 18;  // distinct texts remembered per column and thread

// Hyperscan calls this at each place a literal ends, with `to` as the offset just past it. The
// start is not asked for at compile time, so the kinds are told apart by the end and the sizes:
// "abc" ending at 3 began at 0 and satisfies STARTS, and in a text of 3 bytes it satisfies ENDS
// and EQUALS too.
int on_match(unsigned int id, unsigned long long, unsigned long long to, unsigned int, void* ctx) {
    auto& w = *static_cast<LiteralMatcher::Worker*>(ctx);
    const auto& lit = w.column->literals[id];
    for (const auto& use : lit.uses) {
        bool ok;
        switch (use.kind) {
            case LiteralKind::CONTAINS: ok = true; break;
            case LiteralKind::STARTS: ok = to == lit.size; break;
            case LiteralKind::ENDS: ok = to == w.size; break;
            default: ok = to == w.size && lit.size == w.size; break;
        }
        if (ok && w.pattern_stamp[use.pattern] != w.text_no) {
            w.pattern_stamp[use.pattern] = w.text_no;
            w.hits.push_back(use.pattern);
        }
    }
    // Zero tells Hyperscan to go on; any other value would stop the scan and lose later matches.
    return 0;
}

}  // namespace

LiteralMatcher::LiteralMatcher(const std::vector<LiteralPattern>& patterns,
                               const std::vector<std::vector<uint32_t>>& outputs) {
    uint32_t ncols = 0;
    for (const auto& p : patterns) {
        if (p.text.empty()) throw LiteralError("an empty literal matches every text: leave it out");
        ncols = std::max(ncols, p.column + 1);
        groups_ = std::max(groups_, p.group + 1);
    }
    if (!outputs.empty()) {
        outputs_ = true;
        // Groups named only by an output must be counted as well, because they index
        // outputs_of_group_ below. An output that needs a group without patterns is never found.
        for (const auto& groups : outputs)
            for (uint32_t g : groups) groups_ = std::max(groups_, g + 1);
        outputs_of_group_.resize(groups_);
        need_.reserve(outputs.size());
        for (uint32_t o = 0; o < outputs.size(); ++o) {
            std::vector<uint32_t> groups = outputs[o];
            // need_ must count distinct groups, since a row counts each group once. A list of 2,
            // 5, 2 becomes 2, 5 with a need of 2; left at 3, the output could never be reached.
            std::sort(groups.begin(), groups.end());
            groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
            if (groups.empty()) throw LiteralError("an output needs at least one group");
            for (uint32_t g : groups) outputs_of_group_[g].push_back(o);
            need_.push_back(static_cast<uint32_t>(groups.size()));
        }
    }
    columns_.resize(ncols);
    // Per column: one literal per distinct text, one pattern per (text, kind).
    std::vector<std::map<std::string, uint32_t>> literal_ids(ncols);
    std::vector<std::map<std::pair<uint32_t, LiteralKind>, uint32_t>> pattern_ids(ncols);
    for (const auto& p : patterns) {
        auto& col = columns_[p.column];
        if (!col) col = std::make_unique<Column>();
        // emplace keeps the id of a text already present, so ids run from 0 without gaps in order
        // of first appearance.
        auto lit = literal_ids[p.column].emplace(p.text, static_cast<uint32_t>(col->literals.size()));
        if (lit.second) col->literals.push_back({p.text.size(), {}});
        const uint32_t lid = lit.first->second;
        auto pat = pattern_ids[p.column].emplace(std::make_pair(lid, p.kind),
                                                 static_cast<uint32_t>(col->pattern_groups.size()));
        // Groups asking for the same text and kind share one pattern. "abc" as CONTAINS for groups
        // 1 and 4 and as ENDS for group 4 gives one literal with two uses, whose group lists are
        // {1, 4} and {4}.
        if (pat.second) {
            col->pattern_groups.emplace_back();
            col->literals[lid].uses.push_back({p.kind, pat.first->second});
            ++pattern_count_;
        }
        auto& groups = col->pattern_groups[pat.first->second];
        if (std::find(groups.begin(), groups.end(), p.group) == groups.end()) groups.push_back(p.group);
    }
    for (uint32_t c = 0; c < ncols; ++c) {
        auto& col = columns_[c];
        if (!col) continue;
        std::vector<const char*> texts;
        std::vector<size_t> sizes;
        std::vector<unsigned> flags, ids;
        // The map iterates in text order, not id order, so the ids are passed explicitly. The
        // pointers refer to the map's keys, which stay in place until the compile call is done.
        for (const auto& [text, id] : literal_ids[c]) {
            texts.push_back(text.data());
            sizes.push_back(text.size());
            // No flags, so every occurrence is reported. Reporting only the first would miss an
            // ENDS match whose text also occurs earlier in the value.
            flags.push_back(0);
            ids.push_back(id);
        }
        hs_compile_error_t* error = nullptr;
        if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), sizes.data(),
                                 static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &col->db,
                                 &error) != HS_SUCCESS) {
            // The message is copied before the error object that owns it is freed.
            std::string why = error && error->message ? error->message : "unknown error";
            hs_free_compile_error(error);
            throw LiteralError("cannot build the literal matcher: " + why);
        }
    }
}

// Defined here because destroying the unique_ptrs needs the complete Column type, which the header
// only declares.
LiteralMatcher::~LiteralMatcher() = default;

// Handles rows [begin, end) and appends the pairs to the worker in ascending row order, which the
// merge in match() relies on.
void LiteralMatcher::match_rows(const std::vector<const StringColumn*>& columns, int64_t begin,
                                int64_t end, Worker& w) const {
    const size_t ncols = std::min(columns.size(), columns_.size());
    // The groups one text satisfies, as a result id (scanned once per distinct text).
    auto scan = [&](size_t c, std::string_view text) -> uint32_t {
        const Column& col = *columns_[c];
        w.column = &col;
        w.size = text.size();
        w.hits.clear();
        if (++w.text_no == 0) {  // stamps wrapped: start them over
            std::fill(w.pattern_stamp.begin(), w.pattern_stamp.end(), UINT32_MAX);
            w.text_no = 1;
        }
        hs_scan(col.db, text.empty() ? "" : text.data(), static_cast<unsigned>(text.size()), 0,
                w.scratch, on_match, &w);
        // result_start begins as {0}, so its size less one is the next free id. If the first text
        // yields two groups it becomes {0, 2}: result 0 is data[0..2), and the next result gets id
        // 1. A text without hits gets an empty range.
        const auto r = static_cast<uint32_t>(w.result_start.size() - 1);
        // A group can be listed twice when several of its patterns hit; emit drops the repeats.
        for (uint32_t p : w.hits)
            for (uint32_t g : col.pattern_groups[p]) w.result_data.push_back(g);
        w.result_start.push_back(static_cast<uint32_t>(w.result_data.size()));
        return r;
    };
    auto emit = [&](uint32_t result, uint32_t row) {
        for (uint32_t k = w.result_start[result]; k < w.result_start[result + 1]; ++k) {
            const uint32_t g = w.result_data[k];
            // Covers repeats within one text and across the columns of a row, so a group counts
            // once per row wherever its texts were found.
            if (w.group_stamp[g] == row) continue;
            w.group_stamp[g] = row;
            if (!outputs_) {
                w.rows.push_back(row);
                w.groups.push_back(g);
                continue;
            }
            for (uint32_t o : outputs_of_group_[g]) {
                // The count is reset on the first group that touches this output in the row, so
                // outputs that are not touched cost nothing.
                if (w.output_stamp[o] != row) {
                    w.output_stamp[o] = row;
                    w.output_count[o] = 0;
                }
                // Distinct groups raise the count one at a time, so equality holds exactly once
                // per row. With a need of 2, the first group gives 1 and emits nothing, and the
                // second gives 2 and emits the pair.
                if (++w.output_count[o] == need_[o]) {
                    w.rows.push_back(row);
                    w.groups.push_back(o);
                }
            }
        }
    };
    for (int64_t i = begin; i < end; ++i) {
        const auto row = static_cast<uint32_t>(i);
        for (size_t c = 0; c < ncols; ++c) {
            const StringColumn* data = columns[c];
            if (!data || !columns_[c]) continue;
            auto& memo = w.memo[c];
            std::string_view text;
            if (data->dictionary()) {
                const int64_t e = data->index(i);
                if (e < 0) continue;
                // Allocated on the first usable row. An empty dictionary never gets here, because
                // index() returns -1 for all its rows.
                if (memo.entries.empty()) memo.entries.assign(static_cast<size_t>(data->entries()), -1);
                if (memo.entries[e] < 0) {
                    if (!data->entry_text(e, text)) {
                        // UINT32_MAX marks a null entry as already looked at; unlike -1 it does
                        // not lead to another attempt.
                        memo.entries[e] = static_cast<int64_t>(UINT32_MAX);
                        continue;
                    }
                    memo.entries[e] = scan(c, text);
                }
                if (memo.entries[e] != static_cast<int64_t>(UINT32_MAX))
                    emit(static_cast<uint32_t>(memo.entries[e]), row);
                continue;
            }
            if (!data->text(i, text)) continue;
            auto found = memo.known.find(text);
            if (found != memo.known.end()) {
                emit(found->second, row);
                continue;
            }
            const uint32_t r = scan(c, text);
            if (memo.known.size() < MEMO_LIMIT) memo.known.emplace(text, r);
            emit(r, row);
        }
    }
}

LiteralMatches LiteralMatcher::match(const std::vector<const StringColumn*>& columns,
                                     int64_t length) const {
    LiteralMatches out;
    const uint32_t nout = groups();
    if (length <= 0 || nout == 0) return out;
    // Rows are stored as uint32_t, and UINT32_MAX is the "no row yet" value of the stamps; this
    // limit keeps the highest row number below it.
    if (length > static_cast<int64_t>(UINT32_MAX)) throw LiteralError("too many rows for one match");
    for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c] && columns[c]->length() < length) throw LiteralError("a column is shorter than the rows");

    // Large inputs are split between threads, each with its scratch and memo.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int64_t per = 1 << 16;
    // One thread per started block of 65536 rows, up to the core count and at most 8: 100000 rows
    // give two threads where there are two cores.
    const auto nthreads = static_cast<size_t>(std::min<int64_t>(std::min(cores, 8u), (length + per - 1) / per));
    std::vector<Worker> workers(nthreads);
    for (auto& w : workers) {
        for (const auto& col : columns_) {
            // Called again with the same scratch, hs_alloc_scratch enlarges it if the next
            // database needs more, so one scratch serves all columns.
            if (col && hs_alloc_scratch(col->db, &w.scratch) != HS_SUCCESS)
                throw LiteralError("cannot allocate the literal matcher's scratch space");
        }
        w.memo.resize(columns_.size());
        w.result_start.assign(1, 0);
        // The pattern stamps are shared by all columns, so they are sized for the column with the
        // most patterns. The text number changes with each scan, which keeps one column's stamps
        // from being taken for another's.
        size_t npatterns = 0;
        for (const auto& col : columns_)
            if (col) npatterns = std::max(npatterns, col->pattern_groups.size());
        w.pattern_stamp.assign(npatterns, UINT32_MAX);
        w.group_stamp.assign(groups_, UINT32_MAX);
        w.output_stamp.assign(need_.size(), UINT32_MAX);
        w.output_count.assign(need_.size(), 0);
    }
    // Rounded up so that the chunks cover all rows: 100001 rows on two threads give a chunk of
    // 50001, with the last range cut at the length.
    const int64_t chunk = (length + static_cast<int64_t>(nthreads) - 1) / static_cast<int64_t>(nthreads);
    if (nthreads == 1) {
        match_rows(columns, 0, length, workers[0]);
    } else {
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> failed(nthreads);
        for (size_t t = 0; t < nthreads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    match_rows(columns, static_cast<int64_t>(t) * chunk,
                               std::min(length, static_cast<int64_t>(t + 1) * chunk), workers[t]);
                } catch (...) {
                    // An exception leaving a thread's function would end the process, so it is
                    // kept and rethrown on the calling thread.
                    failed[t] = std::current_exception();
                }
            });
        }
        // All threads are joined before any rethrow, because they use the workers and other locals
        // of this call by reference.
        for (auto& th : threads) th.join();
        for (auto& f : failed)
            if (f) std::rethrow_exception(f);
    }
    // Grouped by group, rows ascending: a counting sort over the workers in row order.
    std::vector<size_t> start(static_cast<size_t>(nout) + 1, 0);
    size_t total = 0;
    for (const auto& w : workers) {
        // Counting one slot up makes the running sum below yield start positions: counts of 2, 0
        // and 3 give {0, 2, 2, 5}, so output 2 begins at slot 2.
        for (uint32_t g : w.groups) ++start[g + 1];
        total += w.groups.size();
    }
    for (size_t g = 0; g < nout; ++g) start[g + 1] += start[g];
    out.rows.resize(total);
    out.groups.resize(total);
    for (const auto& w : workers) {
        for (size_t k = 0; k < w.rows.size(); ++k) {
            // Each placement moves the output's start on by one. Workers hold ascending row ranges
            // and are visited in that order, so the rows within an output come out sorted.
            const size_t at = start[w.groups[k]]++;
            out.rows[at] = w.rows[k];
            out.groups[at] = w.groups[k];
        }
    }
    return out;
}
