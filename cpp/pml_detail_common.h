// Shared machinery of the detail decoders: a bounded little-endian cursor,
// the flat JSON object text builder, the described-string reader and the
// time and tick formatters used inside detail texts.
#pragma once

#include <cstdint>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "pml_detail.h"
#include "pml_utils.h"

// Cursor over [data, data + size). Reads that do not fit return 0 and leave
// the cursor where it was, so a narrower read can still succeed there.
struct DetailReader {
    const uint8_t* data;
    int32_t size;
    int32_t pos = 0;

    DetailReader(const uint8_t* d, int32_t s) : data(d), size(s < 0 ? 0 : s) {}

    bool has(int64_t n) const { return n >= 0 && static_cast<int64_t>(pos) + n <= size; }
    void skip(int64_t n) {
        if (n <= 0) return;
        int64_t p = static_cast<int64_t>(pos) + n;
        pos = static_cast<int32_t>(p > size ? size : p);
    }
    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        uint16_t v = rd_u16(data + pos);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        if (!has(4)) return 0;
        uint32_t v = rd_u32(data + pos);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        if (!has(8)) return 0;
        uint64_t v = rd_u64(data + pos);
        pos += 8;
        return v;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    // A PML path descriptor: bit 15 single-byte text, bits 0-14 length in characters.
    void read_path_info(uint16_t& info) { info = u16(); }
};

inline bool path_is_ascii(uint16_t info) { return (info & 0x8000) != 0; }
inline int path_char_count(uint16_t info) { return info & 0x7FFF; }
// Bytes of the text a descriptor describes.
inline int64_t described_bytes(uint16_t info) {
    return path_is_ascii(info) ? path_char_count(info) : 2 * static_cast<int64_t>(path_char_count(info));
}

// Builds one flat JSON object text; members keep the order they were added in.
// Keys are trusted literals and are written as they are, unless said to be
// untrusted; values are escaped. Given a DetailMembers, it records the members
// there instead of writing text.
class JsonBuilder {
public:
    JsonBuilder() {
        buf_.reserve(160);  // most detail texts fit: one allocation
        buf_ += '{';
    }
    explicit JsonBuilder(DetailMembers& members) : members_(&members) { members.clear(); }

    void add_str(const char* key, std::string_view value) {
        if (members_) return record_text(key, value);
        key_text(key);
        put_string(value);
    }
    void add_uint(const char* key, uint64_t value) {
        if (members_) return record_number(key, value);
        key_text(key);
        put_number(value);
    }
    void add_hex(const char* key, uint64_t value) {
        char tmp[24] = {'0', 'x'};
        const char* end = std::to_chars(tmp + 2, tmp + sizeof tmp, value, 16).ptr;
        add_str(key, std::string_view(tmp, static_cast<size_t>(end - tmp)));
    }
    void add_bool_str(const char* key, bool flag) { add_str(key, flag ? "True" : "False"); }
    // The same with a key from the file, escaped like a value.
    void add_str_untrusted_key(std::string_view key, std::string_view value) {
        if (members_) return record_text(key, value);
        untrusted_key_text(key);
        put_string(value);
    }
    void add_uint_untrusted_key(std::string_view key, uint64_t value) {
        if (members_) return record_number(key, value);
        untrusted_key_text(key);
        put_number(value);
    }
    // Replaying members: a decoder whose text is a function of a few values
    // keeps the members it wrote (written_since a mark taken while the object
    // was still empty) and gives them back for the same values. Text only.
    bool writes_text() const { return members_ == nullptr; }
    bool is_empty() const { return count_ == 0; }
    size_t mark() const { return buf_.size(); }
    std::string_view written_since(size_t mark) const { return std::string_view(buf_).substr(mark); }
    int32_t count() const { return count_; }
    void add_written(std::string_view members, int32_t count) {
        buf_.append(members);
        count_ += count;
    }
    // The finished text; the builder is spent.
    std::string build() {
        buf_ += '}';
        return std::move(buf_);
    }

    static void escape(std::string& out, std::string_view s) {
        // Runs of bytes that need no escape are copied whole.
        const char* p = s.data();
        const char* const end = p + s.size();
        while (p < end) {
            const char* run = p;
            while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
            out.append(run, static_cast<size_t>(p - run));
            if (p == end) break;
            const unsigned char c = static_cast<unsigned char>(*p++);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {  // the other control characters
                    static const char HEX[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                    out.append(esc, sizeof esc);
                }
            }
        }
    }

private:
    void separate() {
        if (count_ > 0) buf_ += ", ";
        ++count_;
    }
    void key_text(const char* key) {
        separate();
        buf_ += '"';
        buf_ += key;
        buf_ += "\": ";
    }
    void untrusted_key_text(std::string_view key) {
        separate();
        buf_ += '"';
        escape(buf_, key);
        buf_ += "\": ";
    }
    void put_number(uint64_t value) {
        char tmp[24];
        buf_.append(tmp, static_cast<size_t>(std::to_chars(tmp, tmp + sizeof tmp, value).ptr - tmp));
    }
    void put_string(std::string_view value) {
        buf_ += '"';
        escape(buf_, value);
        buf_ += '"';
    }
    void record_key(std::string_view key, DetailMembers::Member& m) {
        m.key_at = members_->text.size();
        m.key_size = key.size();
        members_->text.append(key);
    }
    void record_text(std::string_view key, std::string_view value) {
        DetailMembers::Member m{};
        record_key(key, m);
        m.value_at = members_->text.size();
        m.value_size = value.size();
        members_->text.append(value);
        members_->members.push_back(m);
    }
    void record_number(std::string_view key, uint64_t value) {
        DetailMembers::Member m{};
        record_key(key, m);
        m.number = value;
        m.is_number = true;
        members_->members.push_back(m);
    }

    std::string buf_;
    int32_t count_ = 0;
    DetailMembers* members_ = nullptr;
};

// A described string of char_count characters (bytes when is_ascii, else
// UTF-16LE units) at data + offset; empty when it would pass max_bytes.
std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                            int char_count);
// The same text appended to out; returns false (appending nothing) when it
// would pass max_bytes.
bool append_pml_string(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                       int char_count);

// "M/D/YYYY h:mm:ss AM" of a FILETIME shifted by tz_offset_seconds; "n/a" for
// 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch);

// Ticks of 100 ns as seconds with seven decimals: "1.0000000".
std::string format_cpu_ticks(uint64_t ticks);
// format_cpu_ticks + " seconds".
std::string format_profiling_ticks(uint64_t ticks);
