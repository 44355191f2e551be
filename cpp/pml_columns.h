// Typed columns of events: the schema of each column, and the builder that
// fills column buffers for a list of event indices with the same resolvers the
// batch reader uses. Damaged events are left out and reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pml_filter_core.h"
#include "pml_utils.h"

class VarnellReader;

// How a column is stored. TIMESTAMP and DURATION are nanoseconds (int64).
// STRING_LIST keeps its items' texts in dict_offsets and dict_chars.
enum class ColumnKind : uint8_t { U16, U32, TIMESTAMP, DURATION, BOOL, STRING, DICTIONARY, U64_LIST, STRING_LIST };

// Bytes appended a fixed-width value at a time: a vector would zero-fill or
// range-copy for each value, and columns take millions of them.
class ValueBuffer {
public:
    ValueBuffer() = default;
    ValueBuffer(const ValueBuffer&) = delete;
    ValueBuffer& operator=(const ValueBuffer&) = delete;
    ValueBuffer(ValueBuffer&& other) noexcept { swap(other); }
    ValueBuffer& operator=(ValueBuffer&& other) noexcept {
        swap(other);
        return *this;
    }
    ~ValueBuffer() { std::free(data_); }

    template <class T>
    void push(T v) {
        if (size_ + sizeof v > capacity_) reserve(std::max(2 * capacity_, size_ + 64));
        std::memcpy(data_ + size_, &v, sizeof v);
        size_ += sizeof v;
    }
    void push_zeros(size_t n) {
        if (size_ + n > capacity_) reserve(std::max(2 * capacity_, size_ + n + 64));
        std::memset(data_ + size_, 0, n);
        size_ += n;
    }
    void reserve(size_t bytes);
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    uint8_t operator[](size_t i) const { return data_[i]; }

private:
    void swap(ValueBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    uint8_t* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// One column's values for a run of events. Each kind uses the members it needs:
// values (fixed-width values, or dictionary indices as int32), offsets and
// chars (texts, or list offsets with items), dictionary texts, validity.
struct Column {
    std::string name;
    ColumnKind kind = ColumnKind::U32;
    int64_t length = 0;
    int64_t null_count = 0;
    ValueBuffer values;
    std::vector<int64_t> offsets{0};
    std::string chars;
    std::vector<uint64_t> items;
    std::vector<int32_t> dict_offsets{0};  // 32-bit, as readers of dictionaries expect
    std::string dict_chars;
    std::vector<uint8_t> validity;  // one bit per value; empty while every value is valid

    template <class T>
    void append(T v) {
        values.push(v);
        set_valid(true);
    }
    void append_null(size_t width);
    // Counts a value just stored as valid or null.
    void set_valid(bool valid) {
        if (valid && validity.empty()) ++length;
        else set_validity(valid);
    }

private:
    void set_validity(bool valid);
};

// The columns of one run of events, all of the same length.
struct ColumnBatch {
    std::vector<Column> columns;
    int64_t length = 0;
};

// An event left out of a batch: its index, its record's offset and why.
// Column names in schema order: "event_index", the field vocabulary, and the
// codes beside the names that lose information ("operation_code",
// "result_code").
const std::vector<std::string>& column_names();
// Columns given only when named, for the package's own use: the filter's forms
// of columns the display shows otherwise ("numeric_path": network endpoints as
// numbers, null for other events; "base_category": the category before
// refinement by the details).
const std::vector<std::string>& internal_column_names();
// The kind of a column name, false for an unknown name. With `coded_texts`,
// the texts that repeat across events ("path", "detail") are dictionaries:
// each distinct text is stored once per batch, a number per event.
bool column_kind(const std::string& name, ColumnKind& kind, bool coded_texts = false);

// The named columns (in the order given) of the events at indices, split into
// up to `parts` batches built on as many threads. Damaged events are left out
// and appended to `damaged`. Throws std::invalid_argument for an unknown
// column, std::out_of_range for an index outside the capture, and what the
// batch reader throws (a record budget spent). The caller holds the reader's
// share() and needs no interpreter lock.
std::vector<ColumnBatch> build_columns(const VarnellReader& reader, const std::vector<int64_t>& indices,
                                       const std::vector<std::string>& names, int tz_offset_seconds, int parts,
                                       std::vector<DamagedRecord>& damaged, bool coded_texts = false);
