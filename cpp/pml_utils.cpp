#include "pml_utils.h"

std::string utf16le_to_utf8(const uint8_t* data, int char_count) {
    std::string out;
    if (char_count <= 0) return out;
    out.reserve(static_cast<size_t>(char_count));
    for (int i = 0; i < char_count; ++i) {
        uint32_t c = rd_u16(data + 2 * static_cast<size_t>(i));
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count) {
            uint32_t d = rd_u16(data + 2 * static_cast<size_t>(i + 1));
            if (d >= 0xDC00 && d <= 0xDFFF) {
                uint32_t cp = ((c - 0xD800) << 10) + (d - 0xDC00) + 0x10000;
                out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                ++i;
                continue;
            }
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

static int count_units(const uint8_t* data, int max_units) {
    int n = 0;
    while (n < max_units && rd_u16(data + 2 * static_cast<size_t>(n)) != 0) ++n;
    return n;
}

std::string read_utf16le_fixed(const uint8_t* data, int max_bytes) {
    if (max_bytes <= 0) return std::string();
    return utf16le_to_utf8(data, count_units(data, max_bytes / 2));
}

std::string read_utf16le_bounded(const uint8_t* data, int byte_count) {
    if (byte_count <= 0) return std::string();
    return utf16le_to_utf8(data, count_units(data, byte_count / 2));
}
