// Text renderings of an Arrow record batch (C Data Interface): CSV, JSON Lines,
// Timesketch lines, and the cells of a terminal table. Times, durations and decimals render
// exactly; texts are escaped so that no file can break a line, a spreadsheet
// or a terminal. prepare() checks the batch's types; render() reads only its
// buffers and needs no interpreter lock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pml_arrow.h"

// TIMESKETCH is JSON Lines whose objects start with the members Timesketch
// requires: "message" ("PROCESS (PID) OPERATION PATH: RESULT", each part
// where present, "event" when none is), "datetime" (the timestamp column),
// "timestamp_desc" and "timestamp" (microseconds since 1970, floored); then
// every other column but the timestamp.
enum class TextFormat : uint8_t { CSV, JSONL, CELLS, TIMESKETCH };

struct TextOptions {
    TextFormat format = TextFormat::CSV;
    int tz_offset_seconds = 0;              // zoned times shift by it and show its designator
    std::vector<std::string> json_columns;  // columns of JSON texts (the event detail)
    bool csv_safe = true;                   // CSV: a text that starts a formula gets a leading '
    bool terminal = false;                  // CSV: controls in texts written visibly as \xNN
    // CELLS with widths: an aligned table instead, a line a row: each cell
    // padded to its column's width in display cells (right-aligned where
    // right says so), two blanks between, nothing cut, trailing blanks gone.
    std::vector<int> widths;
    std::vector<bool> right;
};

// A column whose Arrow type has no rendering: the caller casts it first.
class UnsupportedColumn : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Rendered bytes. Grows by realloc without zero-filling what it claims: a
// batch renders to tens of megabytes, which a string would clear and copy.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    TextBuffer& operator=(TextBuffer&&) = delete;
    ~TextBuffer() { std::free(data_); }

    // Room for k more bytes, written at the pointer and counted by commit().
    char* room(size_t k) {
        if (k > capacity_ - size_) grow(k);
        return data_ + size_;
    }
    void commit(char* end) { size_ = static_cast<size_t>(end - data_); }
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(const char* p, size_t k) {
        if (k == 0) return;  // p may be null then, and so may the room
        std::memcpy(room(k), p, k);
        size_ += k;
    }
    void put(std::string_view v) { put(v.data(), v.size()); }
    void clear() { size_ = 0; }

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }

private:
    void grow(size_t k);
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

struct PreparedBatch;

// A batch checked and laid out for rendering: it points into the structures
// given to prepare(), which must outlive it. One render at a time.
class TextBatch {
public:
    TextBatch(TextBatch&&) noexcept;
    ~TextBatch();

private:
    friend class TextWriter;
    explicit TextBatch(std::unique_ptr<PreparedBatch> p);
    std::unique_ptr<PreparedBatch> p_;
};

class TextWriter {
public:
    explicit TextWriter(TextOptions options);

    // CSV: the names as one line of cells, escaped as texts; other formats: "".
    std::string header(const std::vector<std::string>& names) const;
    // The batch (a struct array and its schema) ready to render. Throws
    // UnsupportedColumn for a type without a rendering, std::invalid_argument
    // for structures that are not a well-formed batch.
    TextBatch prepare(const ArrowSchema& schema, const ArrowArray& array) const;
    // Appends the batch's rows to out. Buffers are trusted as their producer
    // made them; dictionary indices are checked (std::invalid_argument).
    void render(TextBatch& batch, TextBuffer& out) const;

    const TextOptions& options() const { return options_; }

private:
    TextOptions options_;     // Timesketch lines render as JSON Lines, with timesketch_ set
    bool timesketch_ = false;
    std::string designator_;  // of tz_offset_seconds: "Z", "+05:30", ...
    uint8_t classes_[256];    // what each byte of a text needs in this format
};
