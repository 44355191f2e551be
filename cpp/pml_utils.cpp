/*
 * Converts UTF-16LE text to UTF-8 and escapes bytes that are not valid UTF-8. The fixed and
 * bounded readers first count the units before a zero, then share the one converter,
 * append_utf16le_as_utf8. On the UTF-8 side utf8_sequence_length alone decides what is well
 * formed, and append_utf8_escaping_invalid walks a text with it. No state is kept between calls;
 * the UTF-16 functions trust the count they are given, so callers must have checked that the bytes
 * are there.
 */
#include "pml_utils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void append_utf16le_as_utf8(std::string& out, const uint8_t* data, int char_count) {
    if (char_count <= 0) return;
    const size_t start = out.size();
    // Reserving the worst case lets both loops write through a raw pointer unchecked. A surrogate
    // pair fits too: 4 bytes out of the 6 its two units reserve.
    out.resize(start + 3 * static_cast<size_t>(char_count));  // a unit never takes more than 3 bytes
    char* const base = &out[0];
    char* p = base + start;
    int i = 0;
#if defined(__SSE2__)
    // Paths are mostly ASCII: eight units at a time while they are.
    const __m128i non_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= char_count; i += 8) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * static_cast<size_t>(i)));
        const __m128i plain = _mm_cmpeq_epi16(_mm_and_si128(u, non_ascii), zero);
        // A zero unit passes the ASCII mask but ends the text, so a block holding one is left to
        // the loop below.
        const __m128i nul = _mm_cmpeq_epi16(u, zero);
        if (_mm_movemask_epi8(_mm_andnot_si128(nul, plain)) != 0xFFFF) break;
        // The units are below 0x80 here, so the saturating pack changes no value.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(u, u));
        p += 8;
    }
#endif
    for (; i < char_count; ++i) {
        const uint32_t c = rd_u16(data + 2 * static_cast<size_t>(i));
        if (c < 0x80) {
            if (c == 0) break;
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // The bound keeps the load of unit i + 1 inside the input when a high surrogate comes
            // last.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count) {
                const uint32_t d = rd_u16(data + 2 * static_cast<size_t>(i + 1));
                if (d >= 0xDC00 && d <= 0xDFFF) {
                    // D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600, written F0 9F 98
                    // 80.
                    const uint32_t cp = ((c - 0xD800) << 10) + (d - 0xDC00) + 0x10000;
                    *p++ = static_cast<char>(0xF0 | (cp >> 18));
                    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                    ++i;
                    continue;
                }
            }
            // Any other unit, unpaired surrogates included, as it is.
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<size_t>(p - base));
}

std::string utf16le_to_utf8(const uint8_t* data, int char_count) {
    std::string out;
    append_utf16le_as_utf8(out, data, char_count);
    return out;
}

static int count_units(const uint8_t* data, int max_units) {
    int n = 0;
    while (n < max_units && rd_u16(data + 2 * static_cast<size_t>(n)) != 0) ++n;
    return n;
}

// Counting first sizes the output by the text, not the field: ten units in a 520-unit field
// reserve 30 bytes, not 1560.
std::string read_utf16le_fixed(const uint8_t* data, int max_bytes) {
    if (max_bytes <= 0) return std::string();
    return utf16le_to_utf8(data, count_units(data, max_bytes / 2));
}

std::string read_utf16le_bounded(const uint8_t* data, int byte_count) {
    if (byte_count <= 0) return std::string();
    return utf16le_to_utf8(data, count_units(data, byte_count / 2));
}

// i must be below s.size(), as the byte there is read before any length check.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const size_t left = s.size() - i;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        // E0 needs a second byte from A0, or the form is overlong; ED stops at 9F, which refuses
        // encoded surrogates, those append_utf16le_as_utf8 writes included.
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return b(i + 1) >= lo && b(i + 1) <= hi && (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        // F0 from 90 rules out overlong forms; F4 up to 8F keeps within U+10FFFF.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return b(i + 1) >= lo && b(i + 1) <= hi && (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80
                   ? 4
                   : 0;
    }
    return 0;
}

void append_utf8_escaping_invalid(std::string& out, std::string_view s, const char* escape_prefix) {
    // Texts are nearly always ASCII: eight bytes at a time while they are.
    size_t i = 0;
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    // Leaves i at the first malformed byte or the end, so a valid text is copied by one append.
    while (i < s.size()) {
        const size_t n = utf8_sequence_length(s, i);
        if (n == 0) break;
        i += n;
    }
    out.append(s.data(), i);
    static const char HEX[] = "0123456789abcdef";
    while (i < s.size()) {
        const size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            // One byte is escaped and the next judged afresh: E2 82 41 with the prefix \x becomes
            // \xe2\x82A.
            const unsigned char c = static_cast<unsigned char>(s[i]);
            out += escape_prefix;
            out += HEX[c >> 4];
            out += HEX[c & 15];
            i += 1;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
}
