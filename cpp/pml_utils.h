// Byte-level helpers shared by every parser: unaligned little-endian loads,
// overflow-safe range checks, and UTF-16LE to UTF-8 conversion.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

inline uint16_t rd_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // x86-64 is little-endian; memcpy keeps it alignment-safe
    return v;
}

inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// True when [off, off + len) lies inside [0, size). Never overflows, whatever
// the operands: hostile files put offsets near 2^63 and 2^64.
inline bool range_ok(int64_t off, uint64_t len, int64_t size) {
    if (off < 0 || size < 0 || off > size) return false;
    return len <= static_cast<uint64_t>(size - off);
}

// A date and time of day from seconds since 1970-01-01 (floored, so that
// times before 1970 fall on the right day).
struct CivilTime {
    int64_t year;
    unsigned month, day;
    int64_t second_of_day;
};
inline CivilTime civil_from_seconds(int64_t seconds);

// Days since 1970-01-01 to a proleptic Gregorian date (era-based method,
// exact for every day count).
inline void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    year = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    if (month <= 2) ++year;
}

inline CivilTime civil_from_seconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t sod = seconds % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    CivilTime c;
    civil_from_days(days, c.year, c.month, c.day);
    c.second_of_day = sod;
    return c;
}

// Converts up to char_count UTF-16LE code units, stopping at the first zero
// unit. Unpaired surrogates are encoded as they are (three bytes each).
std::string utf16le_to_utf8(const uint8_t* data, int char_count);
// The same conversion appended to out (no allocation when out has room).
void append_utf16le_as_utf8(std::string& out, const uint8_t* data, int char_count);

// Fixed-width text field: at most max_bytes / 2 units, ends at a zero unit.
std::string read_utf16le_fixed(const uint8_t* data, int max_bytes);

// Length-prefixed text: byte_count / 2 units (odd byte ignored), ends at a zero unit.
std::string read_utf16le_bounded(const uint8_t* data, int byte_count);

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (the same bytes Python's strict decoder refuses).
size_t utf8_sequence_length(std::string_view s, size_t i);
// s appended to out with each byte that is not part of well-formed UTF-8
// written as escape_prefix and two hexadecimal digits: "\\x" gives what
// Python's "backslashreplace" shows, "\\\\x" the same once read as JSON.
void append_utf8_escaping_invalid(std::string& out, std::string_view s, const char* escape_prefix);

// Open-addressing hash maps for the hot paths of batch reading, where keys are
// few and lookups run for every event. Keys are never removed. Key is uint64_t
// (found by value) or std::string (found by any string_view).
struct U64Hash {
    uint64_t operator()(uint64_t key) const {
        const uint64_t h = key * 0x9E3779B97F4A7C15ULL;
        return h ^ (h >> 32);
    }
};

struct TextHash {
    // Eight bytes a step: these texts are paths of some fifty bytes.
    uint64_t operator()(std::string_view text) const {
        const char* p = text.data();
        size_t n = text.size();
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
        while (n >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
            h ^= h >> 32;
            p += 8;
            n -= 8;
        }
        uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
        return h ^ (h >> 29);
    }
};

template <class Key, class V, class Hash>
class OpenMap {
public:
    template <class Probe>
    V* find(const Probe& key) {
        if (slots_.empty()) return nullptr;
        const uint64_t h = Hash()(key);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.hash == h && s.key == key) return &s.value;
        }
    }
    // key must not be present.
    template <class Probe>
    void insert(const Probe& key, V value) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(Hash()(key), Key(key), std::move(value));
    }
    size_t size() const { return used_; }
    template <class F>
    void for_each(F f) {
        for (Slot& s : slots_)
            if (s.used) f(s.value);
    }

private:
    struct Slot {
        uint64_t hash = 0;
        Key key{};
        V value{};
        bool used = false;
    };
    void place(uint64_t h, Key key, V value) {
        size_t i = h & (slots_.size() - 1);
        while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = Slot{h, std::move(key), std::move(value), true};
        ++used_;
    }
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        used_ = 0;
        for (Slot& s : old)
            if (s.used) place(s.hash, std::move(s.key), std::move(s.value));
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

template <class V>
using U64Map = OpenMap<uint64_t, V, U64Hash>;
template <class V>
using TextMap = OpenMap<std::string, V, TextHash>;

// Numbers by key (slots, dictionary entries), for one field: small keys
// (process indices) index a table directly, others hash.
class KeySlots {
public:
    const uint32_t* find(uint64_t key) {
        if (key < DENSE) return key < dense_.size() && dense_[key] != ABSENT ? &dense_[key] : nullptr;
        return map_.find(key);
    }
    void set(uint64_t key, uint32_t slot) {
        if (key < DENSE) {
            if (key >= dense_.size()) dense_.resize(static_cast<size_t>(key) + 1, ABSENT);
            dense_[key] = slot;
        } else if (uint32_t* found = map_.find(key)) {
            *found = slot;
        } else {
            map_.insert(key, slot);
        }
    }

private:
    static constexpr uint64_t DENSE = 1 << 16;
    static constexpr uint32_t ABSENT = UINT32_MAX;
    std::vector<uint32_t> dense_;
    U64Map<uint32_t> map_;
};
