// Registry detail: the request fields come from the detail record, the
// results from the key and value information records that the completed call
// left in the extra details.
#include <climits>
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_enums.h"
#include "pml_filter_core.h"
#include "pml_utils.h"

namespace {

enum : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// Entry limit of a string list when nothing bounds it.
constexpr int32_t NO_ENTRY_LIMIT = INT32_MAX;
// Value enumeration leaves out string-list entries longer than this.
constexpr int32_t ENUM_ENTRY_LIMIT = 48;

// Fixed fields are read from a fresh cursor, so a field the block does not
// hold in full reads as 0 whatever was read before.
uint32_t u32_at(DetailReader r, int32_t off) {
    r.pos = 0;
    r.skip(off);
    return r.u32();
}

uint16_t u16_at(DetailReader r, int32_t off) {
    r.pos = 0;
    r.skip(off);
    return r.u16();
}

struct RegDetailCtx {
    DetailReader& dr;  // the detail bytes, after the key path descriptor
    const uint8_t* extra_data;
    int32_t extra_size;       // 0 when there are no extra details
    int32_t extra_buf_avail;  // bytes from the first extra byte to the end of the file; -1 when absent
    bool path_is_ascii;
    int32_t path_count;
    uint16_t operation;

    int32_t path_bytes() const { return path_is_ascii ? path_count : 2 * path_count; }
    uint32_t detail_u32(int32_t off) const { return u32_at(dr, off); }
    DetailReader extra() const { return DetailReader(extra_data, extra_size); }
    // The detail bytes after the key path that starts at path_at.
    DetailReader after_path(int32_t path_at) const {
        DetailReader r(dr.data, dr.size);
        r.skip(static_cast<int64_t>(path_at) + path_bytes());
        return r;
    }
};

std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    if (tn) return tn;
    return "<Unknown: " + std::to_string(rtype) + ">";
}

std::string hex_bytes(const uint8_t* p, int32_t n) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        out += DIGITS[p[i] >> 4];
        out += DIGITS[p[i] & 0xF];
    }
    return out;
}

// Entries of a REG_MULTI_SZ list joined by ", ". An empty entry inside the
// list keeps its place as an empty item; an entry over the limit is left out
// but still separates its neighbours.
std::string multi_sz_text(const uint8_t* p, int32_t units, int32_t limit) {
    std::string result;
    int32_t start = 0;
    for (int32_t i = 0; i <= units; ++i) {
        if (i < units && rd_u16(p + 2 * static_cast<size_t>(i)) != 0) continue;
        const int32_t k = i - start;
        if (k > limit) {
            if (!result.empty()) result += ", ";
        } else if (k > 0) {
            if (!result.empty()) result += ", ";
            result += utf16le_to_utf8(p + 2 * static_cast<size_t>(start), k);
        } else if (i + 1 < units && !result.empty()) {
            result += ", ";
        }
        start = i + 1;
    }
    while (result.size() >= 2 && result.compare(result.size() - 2, 2, ", ") == 0)
        result.resize(result.size() - 2);
    return result;
}

// "Data" of a value of reg_type, length bytes at the cursor; nothing when the
// type is not shown or the bytes are not there.
void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, uint32_t length,
                   int32_t multi_sz_entry_limit) {
    const int64_t left = static_cast<int64_t>(dr.size) - dr.pos;
    const uint8_t* at = dr.data + dr.pos;
    switch (reg_type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            if (length > left) return;
            jb.add_str("Data", utf16le_to_utf8(at, static_cast<int>(length / 2)));
            dr.skip(length);
            return;
        case REG_BINARY: {
            // A length beyond the signed range shows nothing rather than everything.
            const int64_t want = static_cast<int32_t>(length);
            const int64_t n = want < left ? want : left;
            if (n <= 0) return;
            jb.add_str("Data", hex_bytes(at, static_cast<int32_t>(n)));
            dr.skip(n);
            return;
        }
        case REG_DWORD:
            if (length >= 4) jb.add_uint("Data", dr.u32());
            return;
        case REG_MULTI_SZ:
            if (length > left) return;
            jb.add_str("Data", multi_sz_text(at, static_cast<int32_t>(length / 2), multi_sz_entry_limit));
            dr.skip(length);
            return;
        case REG_QWORD:
            if (length >= 8) jb.add_str("Data", "");
            return;
        default:
            // Known types without a text form show nothing; unknown ones an empty text.
            if (reg_type > REG_QWORD) jb.add_str("Data", "");
            return;
    }
}

// A UTF-16 name of the extra data whose byte length sits in the 4 bytes
// before it; false when the length is 0 or the name does not fit.
bool extra_name(const RegDetailCtx& c, int32_t name_off, std::string& name) {
    if (c.extra_size < name_off) return false;
    const uint32_t len = u32_at(c.extra(), name_off - 4);
    if (len == 0 || static_cast<int64_t>(name_off) + len > c.extra_size) return false;
    name = utf16le_to_utf8(c.extra_data + name_off, static_cast<int>(len / 2));
    return true;
}

// Whether the key path at path_at names a .default key (any letter case);
// such keys show shorter expandable strings when enumerated.
bool key_path_is_default(const RegDetailCtx& c, int32_t path_at) {
    if (c.path_count == 0 || static_cast<int64_t>(path_at) + c.path_bytes() > c.dr.size) return false;
    const uint8_t* p = c.dr.data + path_at;
    std::string path = c.path_is_ascii ? std::string(reinterpret_cast<const char*>(p), c.path_count)
                                       : utf16le_to_utf8(p, c.path_count);
    for (char& ch : path)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return path.find(".default") != std::string::npos;
}

void add_disposition(JsonBuilder& jb, uint32_t disposition) {
    if (const char* name = reg_disposition_name(disposition)) jb.add_str("Disposition", name);
}

void handle_reg_open_create(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t desired = c.detail_u32(4);
    jb.add_str("Desired Access", get_reg_access_mask_string(desired));
    const DetailReader x = c.extra();
    if (c.extra_size >= 8) {
        const uint32_t granted = u32_at(x, 0);
        // What was granted is only news when the caller asked for the maximum.
        if (desired == 0x2000000 && granted != 0x2000000)
            jb.add_str("Granted Access", get_reg_access_mask_string(granted));
        add_disposition(jb, u32_at(x, 4));
    } else if (c.extra_size >= 4) {
        add_disposition(jb, u32_at(x, 0));
    }
}

// Subkey and value counts of a full or cached key record, shown once the
// block reaches min_size; a value count it does not hold in full reads as 0.
void add_key_counts(const RegDetailCtx& c, JsonBuilder& jb, int32_t min_size, int32_t subkeys_at,
                    int32_t values_at) {
    if (c.extra_size < min_size) return;
    jb.add_uint("SubKeys", u32_at(c.extra(), subkeys_at));
    jb.add_uint("Values", u32_at(c.extra(), values_at));
}

void handle_reg_query_enum_key(const RegDetailCtx& c, JsonBuilder& jb) {
    const bool enumerate = c.operation == REG_ENUM_KEY;
    const std::string length = std::to_string(c.detail_u32(4));
    const uint32_t cls = c.detail_u32(enumerate ? 12 : 8);
    if (enumerate) {
        jb.add_str("Index", std::to_string(c.detail_u32(8)));
    } else {
        const char* query = reg_key_info_class_name(cls);
        if (!query) return;
        jb.add_str("Query", query);
    }
    if (c.extra_size <= 0) {
        if (enumerate || cls <= 7) jb.add_str("Length", length);
        return;
    }
    std::string name;
    switch (cls) {
        case 0:
            if (extra_name(c, 16, name)) jb.add_str("Name", name);
            return;
        case 1:
            if (extra_name(c, 24, name)) jb.add_str("Name", name);
            return;
        case 3:
            if (enumerate && extra_name(c, 4, name)) jb.add_str("Name", name);
            return;
        default: break;
    }
    if (enumerate) {
        jb.add_str("Length", length);
        return;
    }
    const DetailReader x = c.extra();
    switch (cls) {
        case 2: add_key_counts(c, jb, 28, 20, 32); return;
        case 4: add_key_counts(c, jb, 20, 12, 20); return;
        case 5: jb.add_hex("UserFlags", u32_at(x, 0)); return;
        case 7: jb.add_hex("HandleTags", u32_at(x, 0)); return;
        default: return;
    }
}

// Size guess of the data text, which the enumeration name rule counts
// against its budget.
int64_t data_estimate(uint32_t type, uint32_t data_len) {
    switch (type) {
        case REG_BINARY: return 3 * static_cast<int64_t>(data_len);
        case REG_DWORD: return 10;
        case REG_QWORD: return 0;
        default: return data_len > 2 ? data_len / 2 - 1 : 0;
    }
}

// Value full information: name, type, length and the data wherever the data
// offset points, possibly past the extra block (never past the file).
void emit_value_full(const RegDetailCtx& c, JsonBuilder& jb, uint32_t type, const std::string& type_text,
                     const std::string& index_text, bool default_key) {
    const bool enumerate = c.operation == REG_ENUM_VALUE;
    const DetailReader x = c.extra();
    const uint32_t data_off = u32_at(x, 8);
    const uint32_t data_len = u32_at(x, 12);
    const int64_t data_end = static_cast<int64_t>(data_off) + data_len;
    const bool complete = data_end == c.extra_size;
    // Two 0xFF bytes right after the data mark a capture that was cut short.
    const bool tail_mark = c.extra_size - data_end == 2 && x.data[data_end] == 0xFF &&
                           x.data[data_end + 1] == 0xFF;
    bool shown;
    if (data_len == 0 || data_off >= static_cast<uint32_t>(c.extra_size)) {
        shown = false;
    } else if (enumerate && type == REG_MULTI_SZ) {
        shown = true;
    } else if (enumerate && type == REG_EXPAND_SZ) {
        const uint32_t limit = default_key || complete ? 80 : 128;
        shown = data_len <= limit && !tail_mark;
    } else {
        shown = complete || (data_len <= 128 && !(!enumerate && type == REG_EXPAND_SZ && tail_mark));
    }
    const std::string length_text = std::to_string(data_len);

    if (enumerate) {
        std::string name;
        if (extra_name(c, 20, name)) {
            int64_t budget = 80;
            if (type != REG_MULTI_SZ) {
                budget = 200 - (static_cast<int64_t>(type_text.size()) + static_cast<int64_t>(index_text.size()) +
                                static_cast<int64_t>(length_text.size()) + 41 +
                                (shown ? data_estimate(type, data_len) : 0));
            }
            if (static_cast<int64_t>(name.size()) > budget) name.clear();
        }
        jb.add_str("Name", name);
    }
    jb.add_str("Type", type_text);
    jb.add_str("Length", length_text);
    if (!shown) {
        jb.add_str("Data", "");
        return;
    }
    uint32_t wanted = data_len;
    if (c.extra_size >= 24 && static_cast<uint32_t>(c.extra_size - 24) < wanted)
        wanted = static_cast<uint32_t>(c.extra_size - 24);
    int32_t n = static_cast<int32_t>(wanted);
    const int32_t room = (c.extra_buf_avail > 0 ? c.extra_buf_avail : c.extra_size) - static_cast<int32_t>(data_off);
    if (room < n) n = room;
    if (n <= 0) return;
    DetailReader data(c.extra_data + data_off, n);
    read_reg_data(data, jb, type, static_cast<uint32_t>(n), enumerate ? ENUM_ENTRY_LIMIT : NO_ENTRY_LIMIT);
}

void handle_reg_query_enum_value(const RegDetailCtx& c, JsonBuilder& jb) {
    const bool enumerate = c.operation == REG_ENUM_VALUE;
    const uint32_t length = c.detail_u32(4);
    const std::string index_text = std::to_string(enumerate ? c.detail_u32(8) : 0);
    const uint32_t cls = c.detail_u32(enumerate ? 12 : 8);
    const bool default_key = key_path_is_default(c, registry_key_path_at(c.operation));

    if (enumerate) jb.add_str("Index", index_text);
    if (c.extra_size <= 0) {
        jb.add_str("Length", std::to_string(length));
        return;
    }
    if (c.extra_size < 12) return;
    const DetailReader x = c.extra();
    const uint32_t type = u32_at(x, 4);
    const std::string type_text = format_reg_type_str(reg_type_name(type), type);
    if (cls == 1) {
        if (c.extra_size >= 20) emit_value_full(c, jb, type, type_text, index_text, default_key);
        return;
    }
    // Partial information (and whatever other class, read as partial).
    jb.add_str("Type", type_text);
    if (cls != 2 && enumerate) return;
    const uint32_t data_len = u32_at(x, 8);
    jb.add_str("Length", std::to_string(data_len));
    if (data_len >= static_cast<uint32_t>(c.extra_size - 12) || type == REG_MULTI_SZ || data_len <= 192) {
        if (data_len == 0) return;
        DetailReader data = x;
        data.skip(12);
        read_reg_data(data, jb, type, data_len, NO_ENTRY_LIMIT);
    } else {
        jb.add_str("Data", "");
    }
}

void handle_reg_set_value(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t type = c.detail_u32(4);
    const uint32_t data_len = c.detail_u32(8);
    const uint16_t captured = u16_at(c.dr, 12);
    const char* type_name = reg_type_name(type);
    jb.add_str("Type", format_reg_type_str(type_name, type));
    jb.add_str("Length", std::to_string(data_len));
    if (!type_name) return;
    const uint32_t n = captured < data_len ? captured : data_len;
    // The captured bytes are in the extra details when there are any, else after the key path.
    DetailReader data = c.extra_size > 0 ? c.extra() : c.after_path(registry_key_path_at(c.operation));
    if (n != 0 && data.has(1)) {
        read_reg_data(data, jb, type, n, NO_ENTRY_LIMIT);
    } else if (data_len != 0) {
        jb.add_str("Data", "");
    }
}

void handle_reg_set_info_key(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t cls = c.detail_u32(4);
    const uint16_t length = u16_at(c.dr, 12);
    const char* name = reg_set_info_class_name(cls);
    jb.add_str("KeySetInformationClass", name ? name : "<Unknown>");
    jb.add_uint("Length", length);
    if (length == 0) return;
    DetailReader value = c.extra_size > 0 ? c.extra() : c.after_path(registry_key_path_at(c.operation));
    if (!value.has(1)) return;
    switch (cls) {
        case 0: jb.add_uint("LastWriteTime", value.u64()); return;
        case 1: jb.add_uint("Wow64Flags", value.u32()); return;
        case 5: jb.add_uint("HandleTags", value.u32()); return;
        default: return;
    }
}

// RegLoadKey and RegRenameKey: one more described string after the key path,
// whose descriptor sits at offset 2. Without it the detail stays empty.
void handle_reg_second_string(const RegDetailCtx& c, JsonBuilder& jb, const char* key) {
    if (c.dr.size < 4) return;
    const uint16_t info = u16_at(c.dr, 2);
    const int count = path_char_count(info);
    if (count == 0) return;
    const DetailReader r = c.after_path(registry_key_path_at(c.operation));
    const uint8_t* at = r.data + r.pos;
    if (path_is_ascii(info)) {
        // Taken as it is: trailing zero bytes stay.
        if (r.has(count)) jb.add_str(key, std::string(reinterpret_cast<const char*>(at), count));
    } else if (r.has(2 * static_cast<int64_t>(count))) {
        jb.add_str(key, utf16le_to_utf8(at, count));
    }
}

void handle_reg_load_key(const RegDetailCtx& c, JsonBuilder& jb) { handle_reg_second_string(c, jb, "Hive Path"); }

void handle_reg_rename_key(const RegDetailCtx& c, JsonBuilder& jb) { handle_reg_second_string(c, jb, "New Name"); }

}  // namespace

void write_registry_detail(JsonBuilder& jb, const uint8_t* detail, int32_t detail_size, uint16_t operation,
                           const uint8_t* extra_data, int32_t extra_size, int32_t extra_available) {
    DetailReader dr(detail, detail_size);
    uint16_t info = 0;
    if (dr.has(2)) dr.read_path_info(info);
    const bool has_extra = extra_data != nullptr && extra_size > 0;
    const RegDetailCtx ctx{dr,
                           has_extra ? extra_data : nullptr,
                           has_extra ? extra_size : 0,
                           has_extra ? extra_available : -1,
                           path_is_ascii(info),
                           path_char_count(info),
                           operation};
    switch (operation) {
        case REG_OPEN_KEY:
        case REG_CREATE_KEY: handle_reg_open_create(ctx, jb); break;
        case REG_QUERY_KEY:
        case REG_ENUM_KEY: handle_reg_query_enum_key(ctx, jb); break;
        case REG_SET_VALUE: handle_reg_set_value(ctx, jb); break;
        case REG_QUERY_VALUE:
        case REG_ENUM_VALUE: handle_reg_query_enum_value(ctx, jb); break;
        case REG_SET_INFO_KEY: handle_reg_set_info_key(ctx, jb); break;
        case REG_LOAD_KEY: handle_reg_load_key(ctx, jb); break;
        case REG_RENAME_KEY: handle_reg_rename_key(ctx, jb); break;
        default: break;
    }
}
