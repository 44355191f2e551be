#include "pml_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "pml_utils.h"

void TextBuffer::grow(size_t k) {
    const size_t capacity = std::max(2 * capacity_, size_ + k + 4096);
    auto* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
}

namespace {

// ---- digits -------------------------------------------------------------------

constexpr char HEX[] = "0123456789abcdef";

char* put_hex_byte(char* p, const char* prefix, size_t prefix_len, unsigned char c) {
    std::memcpy(p, prefix, prefix_len);
    p += prefix_len;
    *p++ = HEX[c >> 4];
    *p++ = HEX[c & 15];
    return p;
}

// "00".."99", for the fields of times.
struct TwoDigits {
    char d[200];
    constexpr TwoDigits() : d() {
        for (int i = 0; i < 100; ++i) {
            d[2 * i] = static_cast<char>('0' + i / 10);
            d[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr TwoDigits TWO;

char* put2(char* p, unsigned v) {
    std::memcpy(p, TWO.d + 2 * v, 2);
    return p + 2;
}

// Seven digits of a tick count within a second.
char* put7(char* p, uint32_t v) {
    for (int k = 6; k >= 0; --k) {
        p[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + 7;
}

int64_t floor_div(int64_t v, int64_t d, int64_t& rem) {
    int64_t q = v / d, r = v % d;
    if (r < 0) {
        r += d;
        --q;
    }
    rem = r;
    return q;
}

// ---- byte classes -----------------------------------------------------------------

// Whether none of the eight bytes of w is a control, a quote, a backslash,
// DEL or a byte above ASCII: what no format copies without a look.
inline bool plain_word(uint64_t w) {
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    auto has_zero = [](uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const uint64_t below_space = (w - 0x20 * ONES) & ~w & HIGHS;  // among bytes under 0x80
    return ((w & HIGHS) | below_space | has_zero(w ^ ('"' * ONES)) | has_zero(w ^ ('\\' * ONES)) |
            has_zero(w ^ (0x7F * ONES))) == 0;
}

// What a byte of a text needs: nothing (copied in runs), the CSV quotes
// around its cell, a rewrite (escape, doubling, blank), or a look at the
// UTF-8 sequence it starts.
enum : uint8_t { PLAIN = 0, QUOTES = 1, REWRITE = 2, HIGH = 4 };

// ---- the batch ------------------------------------------------------------------

struct Bits {
    const uint8_t* bits = nullptr;  // null: every bit set
    int64_t offset = 0;
    bool get(int64_t i) const {
        if (!bits) return true;
        const int64_t k = offset + i;
        return (bits[k >> 3] >> (k & 7)) & 1;
    }
};

struct Ints {
    const uint8_t* data = nullptr;
    int64_t offset = 0;
    uint8_t width = 8;
    bool is_signed = true;
    // Signed values as they are, unsigned ones as their 64 bits.
    int64_t at(int64_t i) const {
        const uint8_t* p = data + (offset + i) * width;
        switch (width) {
            case 1: return is_signed ? static_cast<int8_t>(*p) : static_cast<int64_t>(*p);
            case 2: {
                uint16_t v;
                std::memcpy(&v, p, 2);
                return is_signed ? static_cast<int16_t>(v) : static_cast<int64_t>(v);
            }
            case 4: {
                uint32_t v;
                std::memcpy(&v, p, 4);
                return is_signed ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
            }
            default: {
                int64_t v;
                std::memcpy(&v, p, 8);
                return v;
            }
        }
    }
};

struct Texts {
    enum Layout : uint8_t { OFFSETS32, OFFSETS64, VIEWS } layout = OFFSETS32;
    Bits validity;
    int64_t offset = 0;
    const void* offsets = nullptr;  // or the views
    const char* data = nullptr;
    const char* const* buffers = nullptr;  // of views: the data buffers
    std::string_view at(int64_t i) const {
        const int64_t k = offset + i;
        switch (layout) {
            case OFFSETS32: {
                const int32_t* o = static_cast<const int32_t*>(offsets);
                return {data + o[k], static_cast<size_t>(o[k + 1] - o[k])};
            }
            case OFFSETS64: {
                const int64_t* o = static_cast<const int64_t*>(offsets);
                return {data + o[k], static_cast<size_t>(o[k + 1] - o[k])};
            }
            case VIEWS: {
                const char* v = static_cast<const char*>(offsets) + 16 * k;
                int32_t len, buffer, at;
                std::memcpy(&len, v, 4);
                if (len <= 12) return {v + 4, static_cast<size_t>(len)};
                std::memcpy(&buffer, v + 8, 4);
                std::memcpy(&at, v + 12, 4);
                return {buffers[buffer] + at, static_cast<size_t>(len)};
            }
        }
        return {};
    }
};

enum class Kind : uint8_t { NULLS, BOOL, INT, FLOAT32, FLOAT64, TEXT, DICTIONARY, TIMESTAMP, DURATION, DECIMAL,
                            INT_LIST, TEXT_LIST };
// Units of times and durations, as powers of ten below the second.
enum class Unit : uint8_t { S, MS, US, NS };

struct ColumnView {
    Kind kind = Kind::NULLS;
    // Written before each cell: the separator, and in JSON the key (the first
    // also opens the object). Padded so that short ones copy at a fixed width.
    std::string prefix;
    size_t prefix_len = 0;
    Bits validity;
    int64_t offset = 0;
    const uint8_t* values = nullptr;  // bits of flags, floats, times, decimals
    Ints ints;                        // integers, dictionary indices, list items
    Texts texts;                      // texts, dictionary entries, list items
    Bits item_validity;               // of list items
    const void* list_offsets = nullptr;
    bool list64 = false;
    Unit unit = Unit::NS;
    bool zoned = false;
    int scale = 0;
    bool json_text = false;
    bool hidden = false;  // made part of other members (the time of Timesketch lines)
    // Dictionary entries rendered on first use: most batches repeat a few
    // names thousands of times.
    int64_t dictionary_length = 0;
    std::vector<std::pair<uint64_t, uint64_t>> rendered;  // at, length in `cache`; length ~0 until made
    TextBuffer cache;
    // The date of the last time written, for the run of times on one day.
    int64_t day = INT64_MIN;
    char date[32];
    size_t date_len = 0;

    void list_span(int64_t i, int64_t& begin, int64_t& end) const {
        const int64_t k = offset + i;
        if (list64) {
            const int64_t* o = static_cast<const int64_t*>(list_offsets);
            begin = o[k];
            end = o[k + 1];
        } else {
            const int32_t* o = static_cast<const int32_t*>(list_offsets);
            begin = o[k];
            end = o[k + 1];
        }
    }
};

constexpr uint64_t NOT_RENDERED = ~uint64_t(0);
constexpr size_t PAD = 32;

}  // namespace

struct PreparedBatch {
    std::vector<ColumnView> columns;
    int64_t length = 0;
    int64_t offset = 0;
    Bits validity;
    std::string row_end;  // padded as the prefixes
    size_t row_end_len = 0;
    // Timesketch lines: the columns the message and the times come from, by
    // position; -1 for a column the batch lacks, which counts as empty.
    bool timesketch = false;
    int process_name = -1, pid = -1, operation = -1, path = -1, result = -1, time = -1;
    // Where the row's message holds the path escaped, for its own member to
    // copy; npos when it does not.
    size_t path_escaped_at = std::string::npos, path_escaped_len = 0;
};

TextBatch::TextBatch(std::unique_ptr<PreparedBatch> p) : p_(std::move(p)) {}
TextBatch::TextBatch(TextBatch&&) noexcept = default;
TextBatch::~TextBatch() = default;

namespace {

// ---- JSON texts ---------------------------------------------------------------------

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes of a set, looked up rather than compared one by one.
struct ByteSet {
    bool is[256];
    template <class F>
    constexpr explicit ByteSet(F in) : is() {
        for (int c = 0; c < 256; ++c) is[c] = in(c);
    }
};
// What a string's plain run stops at.
constexpr ByteSet JSON_STRING_STOP([](int c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; });
// What a valid JSON text written raw has rewritten: line breaks, and the lead
// bytes of DEL, C1 controls and the line separators.
constexpr ByteSet RAW_JSON_REWRITE([](int c) { return c == '\n' || c == '\r' || c == 0x7F || c == 0xC2 || c == 0xE2; });

// Past the string that starts at s[i] (a quote), or npos when it is not one.
size_t json_string_end(std::string_view s, size_t i) {
    const size_t n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (++i; i < n;) {
        while (i < n && !JSON_STRING_STOP.is[p[i]]) ++i;
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c == '"') return i + 1;
        if (c < 0x20) return std::string_view::npos;
        if (c == '\\') {
            if (i + 1 >= n) return std::string_view::npos;
            const char e = s[i + 1];
            if (e == 'u') {
                if (i + 6 > n) return std::string_view::npos;
                for (size_t k = 2; k < 6; ++k)
                    if (hex_value(s[i + k]) < 0) return std::string_view::npos;
                i += 6;
            } else if (std::strchr("\"\\/bfnrt", e) && e != '\0') {
                i += 2;
            } else {
                return std::string_view::npos;
            }
        } else {
            const size_t len = utf8_sequence_length(s, i);
            if (len == 0) return std::string_view::npos;
            i += len;
        }
    }
    return std::string_view::npos;
}

// Past the number at s[i], or npos.
size_t json_number_end(std::string_view s, size_t i) {
    const size_t n = s.size();
    if (i < n && s[i] == '-') ++i;
    if (i >= n || !digit(s[i])) return std::string_view::npos;
    if (s[i] == '0') ++i;
    else
        while (i < n && digit(s[i])) ++i;
    if (i < n && s[i] == '.') {
        if (++i >= n || !digit(s[i])) return std::string_view::npos;
        while (i < n && digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !digit(s[i])) return std::string_view::npos;
        while (i < n && digit(s[i])) ++i;
    }
    return i;
}

// Whether s is one JSON value (RFC 8259, UTF-8), whitespace around it allowed.
// Iterative, so that a file's nesting cannot exhaust the stack; `open` holds
// the closers of the containers met.
bool json_valid(std::string_view s, std::string& open) {
    open.clear();
    const size_t n = s.size();
    size_t i = 0;
    auto skip = [&] {
        while (i < n && json_space(s[i])) ++i;
    };
    enum { VALUE, KEY, AFTER } state = VALUE;
    for (;;) {
        skip();
        if (state == AFTER) {
            if (open.empty()) return i == n;
            if (i >= n) return false;
            if (s[i] == ',') {
                ++i;
                state = open.back() == '}' ? KEY : VALUE;
            } else if (s[i] == open.back()) {
                ++i;
                open.pop_back();
            } else {
                return false;
            }
            continue;
        }
        if (i >= n) return false;
        if (state == KEY) {
            if (s[i] != '"' || (i = json_string_end(s, i)) == std::string_view::npos) return false;
            skip();
            if (i >= n || s[i] != ':') return false;
            ++i;
            state = VALUE;
            continue;
        }
        const char c = s[i];
        if (c == '{' || c == '[') {
            ++i;
            skip();
            if (i < n && s[i] == (c == '{' ? '}' : ']')) {
                ++i;
                state = AFTER;
            } else {
                open.push_back(c == '{' ? '}' : ']');
                state = c == '{' ? KEY : VALUE;
            }
            continue;
        }
        if (c == '"') {
            i = json_string_end(s, i);
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            i = s.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
        } else {
            i = json_number_end(s, i);
        }
        if (i == std::string_view::npos) return false;
        state = AFTER;
    }
}

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

uint32_t hex4(std::string_view s, size_t i) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex_value(s[i + k]));
    return v;
}

// The valid string at s[i] decoded into out; returns the position past it. A
// lone surrogate stays as its escape: it has no UTF-8 form.
size_t decode_json_string(std::string& out, std::string_view s, size_t i) {
    for (++i;;) {
        const char c = s[i];
        if (c == '"') return i + 1;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        const char e = s[i + 1];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const uint32_t cp = hex4(s, i + 2);
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
                    const uint32_t low = hex4(s, i + 8);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        put_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                        i += 12;
                        continue;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) out.append(s.data() + i, 6);
                else put_utf8(out, cp);
                i += 6;
                continue;
            }
            default: out += e;  // " \ /
        }
        i += 2;
    }
}

// The valid text s without the whitespace between its tokens.
void compact_json(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') {
            const size_t end = json_string_end(s, i);
            out.append(s.data() + i, end - i);
            i = end;
        } else {
            if (!json_space(s[i])) out += s[i];
            ++i;
        }
    }
}

// Past the valid value at s[i] inside an object: at the ',' or '}' after it.
size_t member_value_end(std::string_view s, size_t i) {
    int64_t depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            i = json_string_end(s, i);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    return i;
}

// ---- aligned tables ----------------------------------------------------------------

// Display cells of a code point: 0 for combining marks and zero-width ones, 2
// for East Asian wide and full-width ones, 1 for the others (what terminals
// and the table's own width count do, for the ranges that matter).
int cells_of(uint32_t cp) {
    if (cp >= 0x0300 && cp <= 0x036F) return 0;
    if ((cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF) return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
        (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
        (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

// Display cells of UTF-8 text (escaped already: no control characters).
size_t display_width(const char* p, size_t n) {
    size_t width = 0;
    for (size_t k = 0; k < n;) {
        const uint8_t c = static_cast<uint8_t>(p[k]);
        if (c < 0x80) {
            ++width;
            ++k;
            continue;
        }
        uint32_t cp;
        size_t len;
        if (c >= 0xF0) cp = c & 0x07, len = 4;
        else if (c >= 0xE0) cp = c & 0x0F, len = 3;
        else if (c >= 0xC0) cp = c & 0x1F, len = 2;
        else cp = c, len = 1;
        for (size_t j = 1; j < len && k + j < n; ++j) cp = (cp << 6) | (static_cast<uint8_t>(p[k + j]) & 0x3F);
        width += static_cast<size_t>(cells_of(cp));
        k += len;
    }
    return width;
}

// The cell written from `from` on, padded to `width` display cells.
void align_cell(TextBuffer& out, size_t from, int width, bool right) {
    const size_t n = out.size() - from;
    const size_t shown = display_width(out.data() + from, n);
    if (width <= 0 || shown >= static_cast<size_t>(width)) return;
    const size_t pad = static_cast<size_t>(width) - shown;
    char* p = out.room(pad);  // may move the buffer: positions, not pointers
    char* start = p - n;
    if (right) {
        std::memmove(start + pad, start, n);
        std::memset(start, ' ', pad);
    } else {
        std::memset(p, ' ', pad);
    }
    out.commit(p + pad);
}

// ---- rendering ---------------------------------------------------------------------

// One render's state and the writer's settings: the writer itself is shared
// by every thread that renders with it.
class Renderer {
public:
    Renderer(const TextOptions& o, const uint8_t* classes, const std::string& designator)
        : format_(o.format), csv_safe_(o.csv_safe), terminal_(o.terminal || o.format == TextFormat::CELLS),
          classes_(classes), designator_(designator) {}

    void null_cell(TextBuffer& out) const {
        if (format_ == TextFormat::JSONL) out.put("null", 4);
    }

    // A text cell in this format; json_text for the columns of JSON texts.
    void text(TextBuffer& out, std::string_view s, bool json_text) {
        switch (format_) {
            case TextFormat::JSONL:
            case TextFormat::TIMESKETCH:  // never here: the writer renders it as JSONL
                if (json_text) json_raw(out, s);
                else json_string(out, s);
                return;
            case TextFormat::CSV: csv_text(out, s); return;
            case TextFormat::CELLS:
                if (!json_text) {
                    escaped(out, s);
                    return;
                }
                flat_.clear();
                detail_cells(flat_, s);
                escaped(out, flat_);
                return;
        }
    }

    void json_string(TextBuffer& out, std::string_view s) const {
        out.put('"');
        escaped(out, s);
        out.put('"');
    }

    void csv_text(TextBuffer& out, std::string_view s) const {
        const unsigned char first = s.empty() ? 0 : static_cast<unsigned char>(s[0]);
        const bool formula = csv_safe_ && (first == '=' || first == '+' || first == '-' || first == '@' ||
                                           first == '\t' || first == '\r');
        uint8_t need = 0;
        for (unsigned char c : s) need |= classes_[c];
        if (need & QUOTES) out.put('"');
        if (formula) out.put('\'');
        if (need) escaped(out, s);
        else out.put(s);
        if (need & QUOTES) out.put('"');
    }

    // s with every byte its class marks rewritten for this format.
    void escaped(TextBuffer& out, std::string_view s) const {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const size_t n = s.size();
        // Room for the longest rewriting (six bytes a byte), claimed once.
        char* q = out.room(6 * n);
        size_t i = 0;
        while (i < n) {
            // Eight bytes at once where none of them can need a rewriting:
            // paths and names are long runs of plain ASCII.
            if (n - i >= 8) {
                uint64_t w;
                std::memcpy(&w, p + i, 8);
                if (plain_word(w)) {
                    std::memcpy(q, &w, 8);
                    q += 8;
                    i += 8;
                    continue;
                }
            }
            const unsigned char c = p[i];
            if ((classes_[c] & (REWRITE | HIGH)) == 0) {
                *q++ = static_cast<char>(c);
                ++i;
                continue;
            }
            if (c < 0x80) {
                q = control(q, c);
                ++i;
                continue;
            }
            const size_t len = utf8_sequence_length(s, i);
            if (len == 0) {
                // Kept as its value: nothing is lost and the output stays UTF-8.
                q = format_ == TextFormat::JSONL ? put_hex_byte(q, "\\\\x", 3, c) : put_hex_byte(q, "\\x", 2, c);
                ++i;
                continue;
            }
            if (len == 2 && c == 0xC2 && p[i + 1] < 0xA0 && (terminal_ || format_ == TextFormat::JSONL)) {
                // A C1 control (CSI among them)
                q = format_ == TextFormat::JSONL ? put_hex_byte(q, "\\u00", 4, p[i + 1])
                                                 : put_hex_byte(q, "\\x", 2, p[i + 1]);
            } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9) &&
                       format_ == TextFormat::JSONL) {
                // Line and paragraph separators end lines for some JSON readers.
                std::memcpy(q, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
                q += 6;
            } else {
                for (size_t k = 0; k < len; ++k) q[k] = static_cast<char>(p[i + k]);
                q += len;
            }
            i += len;
        }
        out.commit(q);
    }

    // A JSON text written as it is, when it is one: a detail stays an object
    // for the reader. Its line breaks are whitespace between tokens (strings
    // cannot hold them raw) and become blanks; DEL, C1 and the separators
    // can only be inside strings, where their escapes mean the same.
    void json_raw(TextBuffer& out, std::string_view s) {
        if (s.empty()) {
            out.put("null", 4);
            return;
        }
        if (!json_valid(s, open_)) {
            json_string(out, s);
            return;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const size_t n = s.size();
        char* q = out.room(6 * n);
        for (size_t i = 0; i < n;) {
            const unsigned char c = p[i];
            if (!RAW_JSON_REWRITE.is[c]) {
                *q++ = static_cast<char>(c);
                ++i;
            } else if (c == '\n' || c == '\r') {
                *q++ = ' ';
                ++i;
            } else if (c == 0x7F) {
                q = put_hex_byte(q, "\\u00", 4, c);
                ++i;
            } else if (c == 0xC2 && p[i + 1] < 0xA0) {
                q = put_hex_byte(q, "\\u00", 4, p[i + 1]);
                i += 2;
            } else if (c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
                std::memcpy(q, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
                q += 6;
                i += 3;
            } else {
                *q++ = static_cast<char>(c);
                ++i;
            }
        }
        out.commit(q);
    }

    // A JSON object as "key: value, key: value" for a table cell: texts
    // decoded, other values as compact JSON. Anything else stays as it is.
    void detail_cells(std::string& out, std::string_view s) {
        if (!json_valid(s, open_)) {
            out.append(s);
            return;
        }
        size_t i = 0;
        auto skip = [&] {
            while (i < s.size() && json_space(s[i])) ++i;
        };
        skip();
        if (s[i] != '{') {
            compact_json(out, s);
            return;
        }
        ++i;
        skip();
        bool first = true;
        while (s[i] == '"') {
            if (!first) out += ", ";
            first = false;
            i = decode_json_string(out, s, i);
            skip();
            ++i;  // ':'
            skip();
            out += ": ";
            if (s[i] == '"') {
                i = decode_json_string(out, s, i);
            } else {
                const size_t end = member_value_end(s, i);
                compact_json(out, s.substr(i, end - i));
                i = end;
            }
            skip();
            if (s[i] != ',') break;
            ++i;
            skip();
        }
    }

    std::string& join() { return join_; }

    // Times, in the format's quotes.
    void time(TextBuffer& out, ColumnView& c, int64_t value, int tz) const {
        int64_t tick = 0;
        int64_t second = 0;
        switch (c.unit) {
            case Unit::S: second = value; break;
            case Unit::MS: second = floor_div(value, 1000, tick), tick *= 10000; break;
            case Unit::US: second = floor_div(value, 1000000, tick), tick *= 10; break;
            case Unit::NS: second = floor_div(value, 1000000000, tick), tick /= 100; break;
        }
        int64_t sod = 0;
        int64_t day = floor_div(second, 86400, sod);
        if (c.zoned && tz != 0) {
            int64_t carry = 0;
            day += floor_div(sod + tz, 86400, carry);
            sod = carry;
        }
        if (day != c.day) {
            int64_t year;
            unsigned month, d;
            civil_from_days(day, year, month, d);
            char* p = c.date;
            if (year >= 0 && year <= 9999) {
                p = put2(p, static_cast<unsigned>(year / 100));
                p = put2(p, static_cast<unsigned>(year % 100));
            } else {
                // Beyond four digits: ISO 8601's expanded years, with their sign.
                *p++ = year < 0 ? '-' : '+';
                const uint64_t y = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
                char digits[24];
                const auto r = std::to_chars(digits, digits + sizeof digits, y);
                for (ptrdiff_t k = r.ptr - digits; k < 4; ++k) *p++ = '0';
                std::memcpy(p, digits, static_cast<size_t>(r.ptr - digits));
                p += r.ptr - digits;
            }
            *p++ = '-';
            p = put2(p, month);
            *p++ = '-';
            p = put2(p, d);
            *p++ = 'T';
            c.day = day;
            c.date_len = static_cast<size_t>(p - c.date);
        }
        char* p = out.room(c.date_len + 32 + designator_.size());
        if (format_ == TextFormat::JSONL) *p++ = '"';
        std::memcpy(p, c.date, c.date_len);
        p += c.date_len;
        const unsigned s = static_cast<unsigned>(sod);
        p = put2(p, s / 3600);
        *p++ = ':';
        p = put2(p, s / 60 % 60);
        *p++ = ':';
        p = put2(p, s % 60);
        *p++ = '.';
        p = put7(p, static_cast<uint32_t>(tick));
        if (c.zoned) {
            std::memcpy(p, designator_.data(), designator_.size());
            p += designator_.size();
        }
        if (format_ == TextFormat::JSONL) *p++ = '"';
        out.commit(p);
    }

private:
    // An ASCII byte its class marks, rewritten at q; returns the end.
    char* control(char* q, unsigned char c) const {
        switch (format_) {
            case TextFormat::JSONL:
            case TextFormat::TIMESKETCH: {
                char short_form = 0;
                switch (c) {
                    case '"': short_form = '"'; break;
                    case '\\': short_form = '\\'; break;
                    case '\b': short_form = 'b'; break;
                    case '\f': short_form = 'f'; break;
                    case '\n': short_form = 'n'; break;
                    case '\r': short_form = 'r'; break;
                    case '\t': short_form = 't'; break;
                }
                if (!short_form) return put_hex_byte(q, "\\u00", 4, c);
                q[0] = '\\';
                q[1] = short_form;
                return q + 2;
            }
            case TextFormat::CSV:
                if (c != '"') return put_hex_byte(q, "\\x", 2, c);
                q[0] = q[1] = '"';
                return q + 2;
            case TextFormat::CELLS:
                // The table lays cells out on one line each.
                if (c != '\t' && c != '\n' && c != '\r') return put_hex_byte(q, "\\x", 2, c);
                *q = ' ';
                return q + 1;
        }
        return q;
    }

    TextFormat format_;
    bool csv_safe_, terminal_;
    const uint8_t* classes_;
    const std::string& designator_;
    std::string open_, flat_, join_;  // reused by every cell
};

// ---- numbers -------------------------------------------------------------------------

template <class T>
void put_number(TextBuffer& out, T v) {
    char* p = out.room(24);
    out.commit(std::to_chars(p, p + 24, v).ptr);
}

template <class T>
void put_float(TextBuffer& out, const Renderer& r, T v) {
    if (!std::isfinite(v)) {
        r.null_cell(out);
        return;
    }
    char* p = out.room(32);
    out.commit(std::to_chars(p, p + 32, v).ptr);
}

void put_hex(TextBuffer& out, uint64_t v) {
    char* p = out.room(20);
    *p++ = '0';
    *p++ = 'x';
    out.commit(std::to_chars(p, p + 16, v, 16).ptr);
}

// The digits of v (at most 39) into buf; returns their count.
size_t u128_digits(char* buf, unsigned __int128 v) {
    constexpr uint64_t E19 = 10000000000000000000ULL;
    uint64_t parts[3];
    int n = 0;
    do {
        parts[n++] = static_cast<uint64_t>(v % E19);
        v /= E19;
    } while (v != 0);
    char* p = std::to_chars(buf, buf + 20, parts[n - 1]).ptr;
    for (int k = n - 2; k >= 0; --k) {
        char chunk[20];
        const char* end = std::to_chars(chunk, chunk + 20, parts[k]).ptr;
        const size_t len = static_cast<size_t>(end - chunk);
        std::memset(p, '0', 19 - len);
        std::memcpy(p + 19 - len, chunk, len);
        p += 19;
    }
    return static_cast<size_t>(p - buf);
}

// Seconds with seven decimals, from a count of ticks.
void put_seconds(TextBuffer& out, __int128 ticks) {
    char* p = out.room(48);
    if (ticks < 0) *p++ = '-';
    const unsigned __int128 a = ticks < 0 ? 0 - static_cast<unsigned __int128>(ticks) : ticks;
    // 64-bit division where it fits (always, for nanoseconds): the 128-bit one is a call.
    const uint64_t whole = a <= UINT64_MAX ? static_cast<uint64_t>(a) / 10000000 : static_cast<uint64_t>(a / 10000000);
    p = std::to_chars(p, p + 24, whole).ptr;
    *p++ = '.';
    out.commit(put7(p, static_cast<uint32_t>(a - static_cast<unsigned __int128>(whole) * 10000000)));
}

void put_duration(TextBuffer& out, int64_t v, Unit unit) {
    __int128 ticks = 0;
    int64_t rem;
    switch (unit) {
        case Unit::S: ticks = static_cast<__int128>(v) * 10000000; break;
        case Unit::MS: ticks = static_cast<__int128>(v) * 10000; break;
        case Unit::US: ticks = static_cast<__int128>(v) * 10; break;
        case Unit::NS: ticks = floor_div(v, 100, rem); break;
    }
    put_seconds(out, ticks);
}

void put_decimal(TextBuffer& out, const uint8_t* raw, int scale) {
    __int128 v;
    std::memcpy(&v, raw, 16);  // little-endian two's complement, as the host
    const unsigned __int128 a = v < 0 ? 0 - static_cast<unsigned __int128>(v) : v;
    char digits[48];
    const size_t n = u128_digits(digits, a);
    char* p = out.room(n + 8 + static_cast<size_t>(std::abs(scale)));
    if (v < 0) *p++ = '-';
    if (scale <= 0) {
        std::memcpy(p, digits, n);
        p += n;
        if (a != 0) {
            std::memset(p, '0', static_cast<size_t>(-scale));
            p -= scale;
        }
    } else if (n <= static_cast<size_t>(scale)) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<size_t>(scale) - n);
        p += static_cast<size_t>(scale) - n;
        std::memcpy(p, digits, n);
        p += n;
    } else {
        const size_t whole = n - static_cast<size_t>(scale);
        std::memcpy(p, digits, whole);
        p += whole;
        *p++ = '.';
        std::memcpy(p, digits + whole, static_cast<size_t>(scale));
        p += scale;
    }
    out.commit(p);
}

// ---- preparing ------------------------------------------------------------------------

[[noreturn]] void unsupported(const std::string& name, const std::string& format) {
    throw UnsupportedColumn("column '" + name + "' has Arrow type '" + format + "', which has no text rendering");
}

[[noreturn]] void malformed(const std::string& name, const char* what) {
    throw std::invalid_argument("column '" + name + "' is not a well-formed Arrow array: " + what);
}

bool int_format(const std::string& f, Ints& ints) {
    if (f.size() != 1) return false;
    switch (f[0]) {
        case 'c': ints.width = 1, ints.is_signed = true; return true;
        case 'C': ints.width = 1, ints.is_signed = false; return true;
        case 's': ints.width = 2, ints.is_signed = true; return true;
        case 'S': ints.width = 2, ints.is_signed = false; return true;
        case 'i': ints.width = 4, ints.is_signed = true; return true;
        case 'I': ints.width = 4, ints.is_signed = false; return true;
        case 'l': ints.width = 8, ints.is_signed = true; return true;
        case 'L': ints.width = 8, ints.is_signed = false; return true;
    }
    return false;
}

bool unit_of(char c, Unit& unit) {
    switch (c) {
        case 's': unit = Unit::S; return true;
        case 'm': unit = Unit::MS; return true;
        case 'u': unit = Unit::US; return true;
        case 'n': unit = Unit::NS; return true;
    }
    return false;
}

Bits validity_of(const ArrowArray& a) {
    Bits b;
    if (a.null_count != 0 && a.n_buffers > 0 && a.buffers && a.buffers[0]) b.bits = static_cast<const uint8_t*>(a.buffers[0]);
    b.offset = a.offset;
    return b;
}

// The buffer at k, which must be there when the array has values.
const void* buffer(const ArrowArray& a, int64_t k, const std::string& name) {
    if (a.n_buffers <= k || !a.buffers) malformed(name, "a buffer is missing");
    const void* b = a.buffers[k];
    if (!b && a.length > 0) malformed(name, "a buffer is null");
    return b;
}

// A text array ('u', 'U', 'vu'); false for another format.
bool texts_of(const std::string& f, const ArrowArray& a, const std::string& name, Texts& t) {
    if (f == "u" || f == "U") {
        t.layout = f == "u" ? Texts::OFFSETS32 : Texts::OFFSETS64;
        if (a.n_buffers != 3 || !a.buffers) malformed(name, "a text array has three buffers");
        t.offsets = buffer(a, 1, name);
        t.data = static_cast<const char*>(a.buffers[2]);
        if (!t.data) t.data = "";
    } else if (f == "vu") {
        t.layout = Texts::VIEWS;
        if (a.n_buffers < 3 || !a.buffers) malformed(name, "a text view array has at least three buffers");
        t.offsets = buffer(a, 1, name);
        t.buffers = reinterpret_cast<const char* const*>(a.buffers + 2);
    } else {
        return false;
    }
    t.validity = validity_of(a);
    t.offset = a.offset;
    return true;
}

void check_length(const ArrowArray& a, int64_t needed, const std::string& name) {
    if (a.length < needed || a.offset < 0) malformed(name, "the array is shorter than the batch");
}

ColumnView prepare_column(const ArrowSchema& s, const ArrowArray& a, int64_t rows, const TextOptions& o) {
    const std::string name = s.name ? s.name : "";
    const std::string f = s.format ? s.format : "";
    check_length(a, rows, name);
    ColumnView c;
    c.validity = validity_of(a);
    c.offset = a.offset;
    c.json_text = std::find(o.json_columns.begin(), o.json_columns.end(), name) != o.json_columns.end();
    Unit unit = Unit::NS;

    if (s.dictionary) {
        if (!a.dictionary) malformed(name, "the dictionary is missing");
        const std::string vf = s.dictionary->format ? s.dictionary->format : "";
        if (!int_format(f, c.ints) || !texts_of(vf, *a.dictionary, name, c.texts))
            unsupported(name, "dictionary<values=" + vf + ", indices=" + f + ">");
        c.kind = Kind::DICTIONARY;
        c.ints.data = static_cast<const uint8_t*>(buffer(a, 1, name));
        c.ints.offset = a.offset;
        c.dictionary_length = a.dictionary->length;
        c.rendered.assign(static_cast<size_t>(std::max<int64_t>(c.dictionary_length, 0)), {0, NOT_RENDERED});
        return c;
    }
    if (f == "n") {
        c.kind = Kind::NULLS;
        c.validity.bits = nullptr;
        return c;
    }
    if (f == "b" || f == "f" || f == "g") {
        c.kind = f == "b" ? Kind::BOOL : f == "f" ? Kind::FLOAT32 : Kind::FLOAT64;
        c.values = static_cast<const uint8_t*>(buffer(a, 1, name));
        return c;
    }
    if (int_format(f, c.ints)) {
        c.kind = Kind::INT;
        c.ints.data = static_cast<const uint8_t*>(buffer(a, 1, name));
        c.ints.offset = a.offset;
        return c;
    }
    if (texts_of(f, a, name, c.texts)) {
        c.kind = Kind::TEXT;
        return c;
    }
    if (f.size() >= 4 && f.compare(0, 2, "ts") == 0 && f[3] == ':' && unit_of(f[2], unit)) {
        c.kind = Kind::TIMESTAMP;
        c.unit = unit;
        c.zoned = f.size() > 4;
        c.values = static_cast<const uint8_t*>(buffer(a, 1, name));
        return c;
    }
    if (f.size() == 3 && f.compare(0, 2, "tD") == 0 && unit_of(f[2], unit)) {
        c.kind = Kind::DURATION;
        c.unit = unit;
        c.values = static_cast<const uint8_t*>(buffer(a, 1, name));
        return c;
    }
    if (f.compare(0, 2, "d:") == 0) {
        // d:precision,scale[,bit width]: 128 bits is the only width read.
        int precision = 0, scale = 0, width = 128;
        const char* p = f.c_str() + 2;
        const char* end = f.c_str() + f.size();
        auto r = std::from_chars(p, end, precision);
        bool ok = r.ec == std::errc() && r.ptr < end && *r.ptr == ',';
        if (ok) {
            r = std::from_chars(r.ptr + 1, end, scale);
            ok = r.ec == std::errc();
        }
        if (ok && r.ptr < end) {
            ok = *r.ptr == ',';
            if (ok) r = std::from_chars(r.ptr + 1, end, width);
            ok = ok && r.ec == std::errc() && r.ptr == end;
        }
        if (!ok || width != 128) unsupported(name, f);
        c.kind = Kind::DECIMAL;
        c.scale = scale;
        c.values = static_cast<const uint8_t*>(buffer(a, 1, name));
        return c;
    }
    if (f == "+l" || f == "+L") {
        if (s.n_children != 1 || a.n_children != 1 || !s.children || !a.children || !s.children[0] ||
            !a.children[0])
            malformed(name, "a list has one child");
        const ArrowSchema& is = *s.children[0];
        const ArrowArray& ia = *a.children[0];
        const std::string itf = is.format ? is.format : "";
        c.list64 = f == "+L";
        c.list_offsets = buffer(a, 1, name);
        if (!is.dictionary && int_format(itf, c.ints)) {
            c.kind = Kind::INT_LIST;
            c.ints.data = static_cast<const uint8_t*>(buffer(ia, 1, name));
            c.ints.offset = ia.offset;
            c.item_validity = validity_of(ia);
        } else if (!is.dictionary && texts_of(itf, ia, name, c.texts)) {
            c.kind = Kind::TEXT_LIST;
            c.item_validity = c.texts.validity;
        } else {
            unsupported(name, f + "<" + itf + ">");
        }
        return c;
    }
    unsupported(name, f);
}

// ---- Timesketch lines -------------------------------------------------------------------------

int64_t dictionary_index(const ColumnView& c, int64_t i) {
    const int64_t at = c.ints.at(i);
    if (at < 0 || at >= c.dictionary_length)  // an unsigned index past 2^63 reads negative
        throw std::invalid_argument("dictionary index " + std::to_string(at) + " out of range in a column of the batch");
    return at;
}

// The escaped JSON text of a dictionary entry, rendered once per batch (the
// rows' cells share it): its span in the column's cache.
std::pair<uint64_t, uint64_t> dictionary_entry(ColumnView& c, int64_t at, Renderer& r) {
    auto& span = c.rendered[static_cast<size_t>(at)];
    if (span.second == NOT_RENDERED) {
        span.first = c.cache.size();
        if (c.texts.validity.get(at)) r.text(c.cache, c.texts.at(at), c.json_text);
        else r.null_cell(c.cache);
        span.second = c.cache.size() - span.first;
        c.cache.room(PAD);  // so that every entry can be read at the padded width
    }
    return span;
}

// A part of a Timesketch message: a text still to escape, or one escaped
// already (a dictionary entry's, a number's digits).
struct MessagePart {
    std::string_view raw;
    const char* ready = nullptr;
    size_t ready_len = 0;
    char digits[24];
    bool empty() const { return ready ? ready_len == 0 : raw.empty(); }
};

// The cell as a part of the message, as a cast to text shows it: texts,
// dictionary entries, integers and flags. False, the part empty, for a null,
// an absent column or a column of another kind.
bool message_part(PreparedBatch& b, int column, int64_t i, Renderer& r, MessagePart& part) {
    part.raw = {};
    part.ready = nullptr;
    if (column < 0) return false;
    ColumnView& c = b.columns[static_cast<size_t>(column)];
    if (c.kind == Kind::NULLS || !c.validity.get(i)) return false;
    switch (c.kind) {
        case Kind::TEXT: part.raw = c.texts.at(i); return true;
        case Kind::DICTIONARY: {
            const int64_t at = dictionary_index(c, i);
            if (!c.texts.validity.get(at)) return false;
            if (c.json_text) {  // its cache holds the JSON text itself, not a string
                part.raw = c.texts.at(at);
                return true;
            }
            const auto span = dictionary_entry(c, at, r);
            part.ready = c.cache.data() + span.first + 1;  // inside the quotes
            part.ready_len = span.second - 2;
            return true;
        }
        case Kind::INT: {
            const int64_t v = c.ints.at(i);
            const auto end = c.ints.is_signed ? std::to_chars(part.digits, part.digits + 24, v)
                                              : std::to_chars(part.digits, part.digits + 24, static_cast<uint64_t>(v));
            part.ready = part.digits;
            part.ready_len = static_cast<size_t>(end.ptr - part.digits);
            return true;
        }
        case Kind::BOOL: {
            const int64_t k = c.offset + i;
            part.raw = (c.values[k >> 3] >> (k & 7)) & 1 ? "true" : "false";
            return true;
        }
        default: return false;
    }
}

// The message as a JSON string: "PROCESS (PID) OPERATION PATH: RESULT", the
// process its name, then " (pid)" where the pid is not null; operation and
// path joined by a blank where both are there; ": RESULT" where the result
// is not empty; "event" for a line with nothing to say. Written straight
// into out, dictionary entries as already escaped for their cells.
void put_message(PreparedBatch& b, int64_t i, Renderer& r, TextBuffer& out) {
    MessagePart name, pid, op, path, result;
    message_part(b, b.process_name, i, r, name);
    const bool has_pid = message_part(b, b.pid, i, r, pid);
    message_part(b, b.operation, i, r, op);
    message_part(b, b.path, i, r, path);
    message_part(b, b.result, i, r, result);
    auto put = [&](const MessagePart& part) {
        if (part.ready) out.put(part.ready, part.ready_len);
        else r.escaped(out, part.raw);
    };
    out.put('"');
    const bool who = !name.empty() || has_pid;
    put(name);
    if (has_pid) {
        out.put(" (", 2);
        put(pid);
        out.put(')');
    }
    const bool what = !op.empty() || !path.empty();
    if (what) {
        if (who) out.put(' ');
        put(op);
        if (!op.empty() && !path.empty()) out.put(' ');
        const size_t at = out.size();
        put(path);
        if (!path.empty() && !path.ready && !b.columns[static_cast<size_t>(b.path)].json_text) {
            b.path_escaped_at = at;
            b.path_escaped_len = out.size() - at;
        }
    }
    if (!result.empty()) {
        out.put(": ", 2);
        put(result);
    } else if (!who && !what) {
        out.put("event", 5);
    }
    out.put('"');
}

// Microseconds since 1970 of a time in its unit, floored.
__int128 microseconds(int64_t v, Unit unit) {
    int64_t rem;
    switch (unit) {
        case Unit::S: return static_cast<__int128>(v) * 1000000;
        case Unit::MS: return static_cast<__int128>(v) * 1000;
        case Unit::US: return v;
        case Unit::NS: return floor_div(v, 1000, rem);
    }
    return v;
}

void put_int128(TextBuffer& out, __int128 v) {
    char* p = out.room(48);
    if (v >= INT64_MIN && v <= INT64_MAX) {  // always, for nanoseconds: the 128-bit division is a call
        out.commit(std::to_chars(p, p + 24, static_cast<int64_t>(v)).ptr);
        return;
    }
    if (v < 0) *p++ = '-';
    const unsigned __int128 a = v < 0 ? 0 - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    out.commit(p + u128_digits(p, a));
}

// The members a Timesketch line starts with, its object opened.
void sketch_head(PreparedBatch& b, int64_t i, bool row_valid, Renderer& r, int tz, TextBuffer& out) {
    b.path_escaped_at = std::string::npos;
    out.put("{\"message\":", 11);
    if (row_valid) put_message(b, i, r, out);
    else out.put("\"event\"", 7);
    out.put(",\"datetime\":", 12);
    ColumnView* t = b.time >= 0 ? &b.columns[static_cast<size_t>(b.time)] : nullptr;
    int64_t v = 0;
    const bool known = row_valid && t && t->validity.get(i);
    if (known) {
        std::memcpy(&v, t->values + 8 * (t->offset + i), 8);
        r.time(out, *t, v, tz);
    } else {
        out.put("null", 4);
    }
    static constexpr std::string_view DESC = ",\"timestamp_desc\":\"Event Time\",\"timestamp\":";
    out.put(DESC);
    if (known) put_int128(out, microseconds(v, t->unit));
    else out.put("null", 4);
}

}  // namespace

// ---- the writer ---------------------------------------------------------------------------

TextWriter::TextWriter(TextOptions options) : options_(std::move(options)) {
    timesketch_ = options_.format == TextFormat::TIMESKETCH;
    if (timesketch_) options_.format = TextFormat::JSONL;
    const int tz = options_.tz_offset_seconds;
    if (tz == 0) {
        designator_ = "Z";
    } else {
        const unsigned a = tz < 0 ? 0u - static_cast<unsigned>(tz) : static_cast<unsigned>(tz);
        char buf[24];
        char* p = buf;
        *p++ = tz < 0 ? '-' : '+';
        if (a / 3600 < 100) p = put2(p, a / 3600);
        else p = std::to_chars(p, p + 8, a / 3600).ptr;
        *p++ = ':';
        p = put2(p, a / 60 % 60);
        if (a % 60) {
            *p++ = ':';
            p = put2(p, a % 60);
        }
        designator_.assign(buf, p);
    }

    const TextFormat f = options_.format;
    for (unsigned c = 0; c < 256; ++c) {
        uint8_t k = PLAIN;
        if (c >= 0x80) k = HIGH;
        else if (f == TextFormat::JSONL) k = (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) ? REWRITE : PLAIN;
        else if (f == TextFormat::CELLS) k = (c < 0x20 || c == 0x7F) ? REWRITE : PLAIN;
        else if (c == '"') k = QUOTES | REWRITE;
        else if (c == ',' || c == '\n') k = QUOTES;
        else if (c == '\r') k = options_.terminal ? REWRITE : QUOTES;
        else if (options_.terminal && ((c < 0x20 && c != '\t') || c == 0x7F)) k = REWRITE;
        classes_[c] = k;
    }
}

std::string TextWriter::header(const std::vector<std::string>& names) const {
    if (options_.format != TextFormat::CSV) return "";
    Renderer r(options_, classes_, designator_);
    TextBuffer out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.put(',');
        r.csv_text(out, names[i]);
    }
    if (names.size() == 1 && names[0].empty()) out.put("\"\"", 2);
    out.put('\n');
    return std::string(out.view());
}

TextBatch TextWriter::prepare(const ArrowSchema& schema, const ArrowArray& array) const {
    if (!schema.format || std::string(schema.format) != "+s")
        throw std::invalid_argument("a record batch is a struct array, not '" +
                                    std::string(schema.format ? schema.format : "") + "'");
    if (schema.n_children != array.n_children)
        throw std::invalid_argument("the batch's schema and array have different columns");
    if (schema.n_children > 0 && (!schema.children || !array.children))
        throw std::invalid_argument("the batch's columns are missing");
    auto p = std::make_unique<PreparedBatch>();
    p->length = array.length;
    p->offset = array.offset;
    p->validity = validity_of(array);
    const int64_t rows = array.offset + array.length;
    if (array.length < 0 || array.offset < 0) throw std::invalid_argument("the batch has a negative length");
    for (int64_t k = 0; k < schema.n_children; ++k) {
        if (!schema.children[k] || !array.children[k]) throw std::invalid_argument("a column is missing");
        p->columns.push_back(prepare_column(*schema.children[k], *array.children[k], rows, options_));
    }

    const TextFormat f = options_.format;
    const Renderer r(options_, classes_, designator_);
    if (timesketch_) {
        p->timesketch = true;
        for (int k = 0; k < static_cast<int>(p->columns.size()); ++k) {
            const char* name = schema.children[k]->name;
            const std::string_view n = name ? name : "";
            for (auto [wanted, at] : {std::pair<std::string_view, int*>{"process_name", &p->process_name},
                                      {"pid", &p->pid}, {"operation", &p->operation}, {"path", &p->path},
                                      {"result", &p->result}, {"timestamp", &p->time}})
                if (n == wanted && *at < 0) *at = k;
        }
        if (p->time >= 0) {
            // Its times become the line's own; no other kind has them.
            if (p->columns[static_cast<size_t>(p->time)].kind != Kind::TIMESTAMP)
                throw UnsupportedColumn("column 'timestamp' has Arrow type '" +
                                        std::string(schema.children[p->time]->format) +
                                        "': Timesketch lines take their times from a timestamp column");
            p->columns[static_cast<size_t>(p->time)].hidden = true;
        }
    }
    const bool aligned = f == TextFormat::CELLS && !options_.widths.empty();
    if (aligned && options_.widths.size() != p->columns.size())
        throw std::invalid_argument("a table needs one width per column");
    for (size_t k = 0; k < p->columns.size(); ++k) {
        ColumnView& c = p->columns[k];
        if (aligned) {
            if (k) c.prefix = "  ";
        } else if (f == TextFormat::JSONL) {
            TextBuffer out;
            out.put(k || timesketch_ ? ',' : '{');  // a Timesketch line opens with its message
            const ArrowSchema& s = *schema.children[static_cast<int64_t>(k)];
            r.json_string(out, s.name ? s.name : "");
            out.put(':');
            c.prefix = std::string(out.view());
        } else if (k) {
            c.prefix = f == TextFormat::CSV ? "," : "\x1f";
        }
        c.prefix_len = c.prefix.size();
        c.prefix.resize(std::max(c.prefix_len, PAD), '\0');
    }
    if (f == TextFormat::JSONL) p->row_end = p->columns.empty() && !timesketch_ ? "{}\n" : "}\n";
    else p->row_end = f == TextFormat::CSV || aligned ? "\n" : "\x1e";
    p->row_end_len = p->row_end.size();
    p->row_end.resize(PAD, '\0');
    return TextBatch(std::move(p));
}

void TextWriter::render(TextBatch& batch, TextBuffer& out) const {
    PreparedBatch& b = *batch.p_;
    Renderer r(options_, classes_, designator_);
    const TextFormat f = options_.format;
    const bool json = f == TextFormat::JSONL;
    const int tz = options_.tz_offset_seconds;
    // A row of one empty CSV cell would be a blank line, which readers skip.
    const bool lone_csv_cell = f == TextFormat::CSV && b.columns.size() == 1;
    out.room(static_cast<size_t>(b.length) * (b.columns.size() * 12 + 4));
    // A short piece copied at the padded width: one move instead of a call.
    auto put_padded = [&out](const char* padded, size_t len) {
        if (len <= PAD) {
            char* p = out.room(PAD);
            std::memcpy(p, padded, PAD);
            out.commit(p + len);
        } else {
            out.put(padded, len);
        }
    };
    const std::vector<int>& widths = options_.widths;
    const bool aligned = f == TextFormat::CELLS && !widths.empty();
    for (int64_t row = 0; row < b.length; ++row) {
        const int64_t i = b.offset + row;
        const bool row_valid = b.validity.get(row);
        if (b.timesketch) sketch_head(b, i, row_valid, r, tz, out);
        size_t column = 0;
        for (ColumnView& c : b.columns) {
            if (c.hidden) continue;
            put_padded(c.prefix.data(), c.prefix_len);
            const size_t before = out.size();
            const size_t at = column++;
            if (!row_valid || c.kind == Kind::NULLS || !c.validity.get(i)) {
                r.null_cell(out);
            } else {
                switch (c.kind) {
                    case Kind::NULLS: break;
                    case Kind::BOOL: {
                        const int64_t k = c.offset + i;
                        if ((c.values[k >> 3] >> (k & 7)) & 1) out.put("true", 4);
                        else out.put("false", 5);
                        break;
                    }
                    case Kind::INT:
                        if (c.ints.is_signed) put_number(out, c.ints.at(i));
                        else put_number(out, static_cast<uint64_t>(c.ints.at(i)));
                        break;
                    case Kind::FLOAT32: {
                        float v;
                        std::memcpy(&v, c.values + 4 * (c.offset + i), 4);
                        put_float(out, r, v);
                        break;
                    }
                    case Kind::FLOAT64: {
                        double v;
                        std::memcpy(&v, c.values + 8 * (c.offset + i), 8);
                        put_float(out, r, v);
                        break;
                    }
                    case Kind::TEXT:
                        if (b.path_escaped_at != std::string::npos && &c == &b.columns[static_cast<size_t>(b.path)]) {
                            // Escaped once, in the message.
                            const size_t len = b.path_escaped_len;
                            char* p = out.room(len + 2);
                            *p = '"';
                            std::memcpy(p + 1, out.data() + b.path_escaped_at, len);
                            p[len + 1] = '"';
                            out.commit(p + len + 2);
                        } else {
                            r.text(out, c.texts.at(i), c.json_text);
                        }
                        break;
                    case Kind::DICTIONARY: {
                        const auto span = dictionary_entry(c, dictionary_index(c, i), r);
                        put_padded(c.cache.data() + span.first, span.second);
                        break;
                    }
                    case Kind::TIMESTAMP: {
                        int64_t v;
                        std::memcpy(&v, c.values + 8 * (c.offset + i), 8);
                        r.time(out, c, v, tz);
                        break;
                    }
                    case Kind::DURATION: {
                        int64_t v;
                        std::memcpy(&v, c.values + 8 * (c.offset + i), 8);
                        put_duration(out, v, c.unit);
                        break;
                    }
                    case Kind::DECIMAL: put_decimal(out, c.values + 16 * (c.offset + i), c.scale); break;
                    case Kind::INT_LIST: {
                        int64_t begin, end;
                        c.list_span(i, begin, end);
                        if (json) out.put('[');
                        for (int64_t k = begin; k < end; ++k) {
                            if (k > begin) out.put(json ? ',' : ' ');
                            if (!c.item_validity.get(k)) r.null_cell(out);
                            else if (!json) put_hex(out, static_cast<uint64_t>(c.ints.at(k)));
                            else if (c.ints.is_signed) put_number(out, c.ints.at(k));
                            else put_number(out, static_cast<uint64_t>(c.ints.at(k)));
                        }
                        if (json) out.put(']');
                        break;
                    }
                    case Kind::TEXT_LIST: {
                        int64_t begin, end;
                        c.list_span(i, begin, end);
                        if (json) {
                            out.put('[');
                            for (int64_t k = begin; k < end; ++k) {
                                if (k > begin) out.put(',');
                                if (c.item_validity.get(k)) r.json_string(out, c.texts.at(k));
                                else r.null_cell(out);
                            }
                            out.put(']');
                            break;
                        }
                        // Frames one a line in CSV (names hold blanks), between bars in a table.
                        std::string& joined = r.join();
                        joined.clear();
                        for (int64_t k = begin; k < end; ++k) {
                            if (k > begin) joined += f == TextFormat::CSV ? "\n" : " | ";
                            if (c.item_validity.get(k)) joined.append(c.texts.at(k));
                        }
                        r.text(out, joined, false);
                        break;
                    }
                }
            }
            if (lone_csv_cell && out.size() == before) out.put("\"\"", 2);
            if (aligned) align_cell(out, before, widths[at], at < options_.right.size() && options_.right[at]);
        }
        if (aligned) {
            // No blanks at a line's end: the last cell's padding and empty cells.
            size_t end = out.size();
            while (end > 0 && out.data()[end - 1] == ' ') --end;
            out.commit(const_cast<char*>(out.data()) + end);
        }
        put_padded(b.row_end.data(), b.row_end_len);
    }
}
