/*
 * Turns the raw detail bytes of one file system event into the members of a flat JSON object. The
 * entry point at the end splits the block into a sub-operation byte, a fixed I/O block and a
 * described path, keeps their positions in a context and runs the first table row that matches the
 * operation. The chosen handler reads little-endian fields through bounded cursors, from the I/O
 * block, from the bytes after the path or from the extra data, and adds members in the order they
 * are shown. Handlers pass nothing to each other; only the CreateFile one keeps state, a
 * per-thread cache of member texts.
 */
#include "pml_detail_filesystem.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "pml_detail.h"
#include "pml_enums.h"
#include "pml_filter_core.h"
#include "pml_utils.h"

namespace {

// Matches every sub-operation in the dispatch table. Sub-operations are read as one unsigned byte,
// 0 to 255, so -1 cannot be mistaken for a real one.
constexpr int16_t FS_ANY_SUB_OP = -1;
// Splits the shared lock and unlock operation: this value also shows the two lock flags, any other
// value shows only the range.
constexpr uint8_t FS_SUB_OP_LOCK_FILE = 1;
// The one control code whose buffer lengths are shown along with its name.
constexpr uint32_t FSCTL_PIPE_TRANSCEIVE = 0x11C017;
// The most directory entries one query shows.
constexpr int FS_MAX_LISTED_NAMES = 6;

// One row of a lookup table. Whether code is an exact value or a bit mask depends on the function
// the table is passed to: text_of compares it, join_set_bits tests it. A null text may stand only
// in tables used with text_of, because join_set_bits appends the text without a test.
struct CodeText {
    uint32_t code;
    const char* text;  // null: known code shown like an unknown one
};

// Linear search in which the first match wins. A missing code and a row with a null text both give
// null, so callers need one test before they fall back to printing the number.
template <size_t N>
const char* text_of(const CodeText (&table)[N], uint32_t code) {
    for (const CodeText& e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

// The texts of every entry with a bit set in value, in table order.
template <size_t N>
std::string join_set_bits(const CodeText (&table)[N], uint32_t value) {
    // Bits without a row are dropped, so a nonzero value can still give an empty text and each
    // caller chooses its own fallback. With SECURITY_INFORMATION, 0x5 gives "Owner, DACL" and
    // 0x200 gives "".
    std::string out;
    for (const CodeText& e : table) {
        if (value & e.code) {
            if (!out.empty()) out += ", ";
            out += e.text;
        }
    }
    return out;
}

// The attribute makes the compiler check the arguments against the format, as it does for printf.
std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
    char buf[96];
    va_list args;
    va_start(args, fmt);
    // Output longer than 95 characters would be cut here, still terminated. The longest format in
    // use, the one for unknown control codes, needs about 50.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// The cursor moved to off; past the end every read gives 0.
DetailReader at(DetailReader r, int32_t off) {
    // r is a copy, so the caller's cursor stays put and several fields can be picked from one
    // base. off counts from r's current position, not from the start of its data.
    r.skip(off);
    return r;
}

// Offsets that move with the pointer size are given for 4 and for 8.
int32_t by_ptr(const FsDetailCtx& ctx, int32_t off4, int32_t off8) { return ctx.pvoid_size == 8 ? off8 : off4; }

// Writes a quoted decimal, where add_uint writes a bare JSON number. Swapping one for the other
// changes the member's type for whoever parses the text.
void add_dec(JsonBuilder& out, const char* key, uint64_t v) { out.add_str(key, std::to_string(v)); }
// The signed form, for values where a set top bit means negative: 0xFFFFFFFFFFFFFFFF is written as
// "-1".
void add_sdec(JsonBuilder& out, const char* key, int64_t v) { out.add_str(key, std::to_string(v)); }

// Values of a three-bit field. 0 has no row because handle_fs_read_write leaves the member out for
// it; 6 and 7 have none and are shown in hex.
constexpr CodeText IO_PRIORITIES[] = {
    {1, "Very Low"}, {2, "Low"}, {3, "Normal"}, {4, "High"}, {5, "Critical"},
};

// Bit masks for join_set_bits; the row order is the order of the names in the text.
constexpr CodeText SECURITY_INFORMATION[] = {
    {0x1, "Owner"},
    {0x2, "Group"},
    {0x4, "DACL"},
    {0x8, "SACL"},
    {0x10, "Label"},
    {0x20, "Attribute"},
    {0x40, "Scope"},
    {0x80, "Process Trust Label"},
    {0x100, "Access Filter"},
    {0x1000, "Backup"},
    {0x2000, "Protected DACL"},
    {0x4000, "Protected SACL"},
    {0x10000, "Unprotected DACL"},
    {0x20000, "Unprotected SACL"},
};

// The same six classes have a row in DIR_ENTRY_LAYOUTS. A class added only here gets its name
// shown, but its entries are listed only once it has a layout row too.
constexpr CodeText FILE_INFO_CLASSES[] = {
    {1, "FileDirectoryInformation"},
    {2, "FileFullDirectoryInformation"},
    {3, "FileBothDirectoryInformation"},
    {12, "FileNamesInformation"},
    {37, "FileIdBothDirectoryInformation"},
    {38, "FileIdFullDirectoryInformation"},
};

constexpr CodeText NOTIFY_FILTERS[] = {
    {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},
    {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
    {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},
    {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
    {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},
    {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
    {0x40, "FILE_NOTIFY_CHANGE_CREATION"},
    {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
    {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},
    {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
    {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
};

// Not in bit order: the order is what the column shows.
constexpr CodeText FS_ATTRIBUTES[] = {
    {0x2, "Case Preserved"},
    {0x1, "Case Sensitive"},
    {0x4, "Unicode"},
    {0x8, "ACLs"},
    {0x10, "Compression"},
    {0x40000, "Named Streams"},
    {0x20000, "EFS"},
    {0x10000, "Object IDs"},
    {0x80, "Reparse Points"},
    {0x40, "Sparse Files"},
    {0x20, "Quotas"},
    {0x200000, "Transactions"},
};

constexpr CodeText DEVICE_CHARACTERISTICS[] = {
    {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"}, {0x8, "Write-Once"},
    {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
};

// Exact values, not bits: a type outside 1 to 45 is shown in hex by the handler, so 46 becomes
// "0x2e".
constexpr CodeText DEVICE_TYPES[] = {
    {1, "Beep"},
    {2, "CD-ROM"},
    {3, "CD-ROM File System"},
    {4, "Controller"},
    {5, "Datalink"},
    {6, "DFS"},
    {7, "Disk"},
    {8, "Disk File System"},
    {9, "File System"},
    {10, "Inport Port"},
    {11, "Keyboard"},
    {12, "Mailslot"},
    {13, "MIDI In"},
    {14, "MIDI Out"},
    {15, "Mouse"},
    {16, "Multi UNC Provider"},
    {17, "Named Pipe"},
    {18, "Network"},
    {19, "Network Browser"},
    {20, "Network File System"},
    {21, "NULL"},
    {22, "Parallel Port"},
    {23, "Physical Netcard"},
    {24, "Printer"},
    {25, "Scanner"},
    {26, "Serial Mouse Port"},
    {27, "Serial Port"},
    {28, "Screen"},
    {29, "Sound"},
    {30, "Streams"},
    {31, "Tape"},
    {32, "Tape File System"},
    {33, "Transport"},
    {34, "Unknown"},
    {35, "Video"},
    {36, "Virtual Disk"},
    {37, "Wave In"},
    {38, "Wave Out"},
    {39, "8042 Port"},
    {40, "Network Redirector"},
    {41, "Battery"},
    {42, "Bus Extender"},
    {43, "Filter"},
    {44, "Human Interface Device"},
    {45, "ACPI"},
};

// Exact codes, each listed once, so the row order has no effect. A row with a null text takes the
// same path as an absent code and is shown split into device, function and method.
constexpr CodeText CONTROL_CODES[] = {
    {0x10003C, nullptr},
    {0x11C017, "FSCTL_PIPE_TRANSCEIVE"},
    {0x1401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
    {0x1401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
    {0x1401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
    {0x1401C4, "FSCTL_LMR_GET_HINT_SIZE"},
    {0x1401F0, nullptr},
    {0x140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
    {0x144064, nullptr},
    {0x4D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x4D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
    {0x4D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x4D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
    {0x4D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
    {0x4D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
    {0x6D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
    {0x6D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
    {0x6D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
    {0x6D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
    {0x60194, "FSCTL_DFS_GET_REFERRALS"},
    {0x90028, "FSCTL_IS_VOLUME_MOUNTED"},
    {0x90078, "FSCTL_IS_VOLUME_DIRTY"},
    {0x900A4, "FSCTL_SET_REPARSE_POINT"},
    {0x900A8, "FSCTL_GET_REPARSE_POINT"},
    {0x900BB, "FSCTL_READ_USN_JOURNAL"},
    {0x900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
    {0x900C4, "FSCTL_SET_SPARSE"},
    {0x900D7, "FSCTL_SET_ENCRYPTION"},
    {0x900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
    {0x900EB, "FSCTL_READ_FILE_USN_DATA"},
    {0x900F4, "FSCTL_QUERY_USN_JOURNAL"},
    {0x90194, nullptr},
    {0x90240, "FSCTL_REQUEST_OPLOCK"},
    {0x940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
    {0x9C040, "FSCTL_SET_COMPRESSION"},
};

// Where the name length and the name sit in one directory entry of a class.
struct DirEntryLayout {
    // Compared with the class requested in the I/O block.
    uint32_t info_class;
    // This offset and the next count from the start of the entry, not from the start of the extra
    // data.
    int32_t name_length_at;
    int32_t name_at;
    // Bytes that must remain before the name length may be read. It covers the fields up to and
    // including that length, not the name itself.
    int32_t fixed_size;
};

// The walk reads the name length without a further check, so name_length_at + 4 must not exceed
// fixed_size in any row: 8 + 4 = 12 for the first, 60 + 4 = 64 for the others. name_at may lie
// beyond fixed_size, as 94 does for class 3, because extra_text checks the bounds of the name
// itself.
constexpr DirEntryLayout DIR_ENTRY_LAYOUTS[] = {
    {12, 8, 12, 12},  // names only: the fixed part ends with the name length
    {1, 60, 64, 64},
    {2, 60, 68, 64},
    {38, 60, 80, 64},
    {3, 60, 94, 64},
    {37, 60, 104, 64},
};

// The four times of a basic, network-open or all-information block.
void emit_times(DetailReader& in, JsonBuilder& out, int tz, bool allow_epoch) {
    // The keys stand in the order of the times in the data, and each pass takes 8 bytes. The
    // cursor is the caller's own, so it ends 32 bytes further on, at the field after the times.
    static const char* const keys[] = {"CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime"};
    for (const char* key : keys) out.add_str(key, format_filetime_local(in.u64(), tz, allow_epoch));
}

// UTF-16LE text of byte_len bytes at off in the extra data; empty when they
// do not all lie inside it.
std::string extra_text(const FsDetailCtx& ctx, int64_t off, int64_t byte_len) {
    // A length of zero or less is turned away first, as the unsigned cast would make a negative
    // one huge. Once the range fits the extra data, the length also fits an int. An odd last byte
    // is dropped by the division.
    if (byte_len <= 0 || !range_ok(off, static_cast<uint64_t>(byte_len), ctx.extra_size)) return std::string();
    return utf16le_to_utf8(ctx.extra_data + off, static_cast<int>(byte_len / 2));
}

}  // namespace

// ---- I/O operations -------------------------------------------------------

void handle_fs_read_write(const FsDetailCtx& ctx, JsonBuilder& out) {
    const DetailReader io = ctx.io();
    const uint32_t request = at(io, 4).u32();
    // Keeps the low byte and bits 21 to 23, leaving out bits 17 to 19, which hold the priority. A
    // request of 0x060043 gives flags 0x43 and priority 3, "Normal".
    const uint32_t io_flags = request & 0xE000FF;
    const uint32_t priority = (request >> 17) & 7;
    // The requested length, kept only when the extra data is too short to replace it.
    uint32_t length = at(io, 12).u32();
    const int64_t offset = at(io, by_ptr(ctx, 20, 28)).i64();
    // The extra details hold what was actually transferred.
    if (ctx.extra_size >= 4) length = ctx.extra().u32();

    add_sdec(out, "Offset", offset);
    add_dec(out, "Length", length);
    if (io_flags != 0) {
        const std::string flags = get_io_flags_string(io_flags);
        if (!flags.empty()) out.add_str("I/O Flags", flags);
    }
    // Priority 0 adds no member; 6 and 7 have no name and appear as "0x6" and "0x7".
    if (priority != 0) {
        if (const char* name = text_of(IO_PRIORITIES, priority))
            out.add_str("Priority", name);
        else
            out.add_hex("Priority", priority);
    }
}

// The members of a CreateFile's text by the values they are made of: an open's
// flags repeat across a capture, and each set is written once per thread.
// Bounded: a damaged capture may hold any number of sets.
class CreateFileTexts {
public:
    // One finished run of members, without the braces, in the form JsonBuilder::add_written takes
    // back.
    struct Text {
        std::string members;
        // Replaying must raise the builder's member count as well, or a member added afterwards
        // would get no separator.
        int32_t count;
    };
    // Use the result before the next keep, which may replace the whole map.
    const Text* find(std::string_view key) { return by_key_.find(key); }
    void keep(std::string_view key, std::string_view members, int32_t count) {
        // A full cache is dropped as a whole instead of evicting single entries, so memory stays
        // bounded and the texts in use are simply built again. The caller stores a key only after
        // find has missed it.
        if (by_key_.size() >= MAX_KEYS) by_key_ = TextMap<Text>();
        by_key_.insert(key, Text{std::string(members), count});
    }

private:
    // Counts for each thread separately, since every thread has its own cache.
    static constexpr size_t MAX_KEYS = 4096;
    TextMap<Text> by_key_;
};

// Appends the value's bytes in host order. Each type has a fixed width, so neighbouring fields
// cannot run into each other. T must be a plain type without padding, whose bytes could differ
// between equal values.
template <class T>
void pack(std::string& key, T value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void write_fs_create_file(const FsDetailCtx& ctx, JsonBuilder& out, uint32_t access, uint8_t sid_len,
                          const DetailReader& sid, uint32_t create, uint16_t attributes, uint16_t share,
                          uint32_t allocation);

// Collects the values first and then either copies the members from the cache or has
// write_fs_create_file build them. The access mask, the identifier length and the identifier
// follow the path; the remaining request fields come from the I/O block.
void handle_fs_create_file(const FsDetailCtx& ctx, JsonBuilder& out) {
    const DetailReader ap = ctx.after_path();
    const uint32_t access = at(ap, 0).u32();
    const uint8_t sid_len = at(ap, 4).u8();
    const DetailReader sid = at(ap, 8);

    const DetailReader io = ctx.io();
    const uint32_t create = at(io, by_ptr(ctx, 16, 20)).u32();
    // Attributes and share mode are neighbouring 16-bit fields, so both offsets move together with
    // the pointer size.
    const uint16_t attributes = at(io, by_ptr(ctx, 20, 28)).u16();
    const uint16_t share = at(io, by_ptr(ctx, 22, 30)).u16();
    const uint32_t allocation = at(io, by_ptr(ctx, 36, 52)).u32();
    // The cache works only on an empty text builder. A recording builder has no text to copy, and
    // in an object with earlier members the new run would begin with ", " and the count would
    // include those members.
    if (!out.writes_text() || !out.is_empty())
        return write_fs_create_file(ctx, out, access, sid_len, sid, create, attributes, share, allocation);

    // The key holds every value the text is made of.
    thread_local CreateFileTexts texts;
    // Kept between calls so that its buffer is reused; it must be cleared before each use, as pack
    // only appends.
    thread_local std::string key;
    key.clear();
    pack(key, access);
    pack(key, create);
    pack(key, attributes);
    pack(key, share);
    // An open shows "n/a" whatever this field holds, so it is zeroed in the key and opens that
    // differ only here share one entry.
    pack(key, (create >> 24) == 1 ? 0u : allocation);
    pack(key, sid_len);
    // The length is already in the key and tells which of the two branches follows, so a key with
    // an identifier cannot equal one with an open result.
    if (sid_len != 0) {
        // A truncated identifier adds no member, so the key notes only that it was incomplete and
        // leaves its bytes out.
        const bool whole = sid.has(sid_len);
        pack(key, whole);
        if (whole) key.append(reinterpret_cast<const char*>(sid.data + sid.pos), sid_len);
    } else {
        // Presence is packed apart from the value: without extra data there is no OpenResult
        // member at all, while a result of 0 does get one.
        pack(key, ctx.extra_size >= 4);
        pack(key, ctx.extra_size >= 4 ? ctx.extra().u32() : 0u);
    }
    if (const CreateFileTexts::Text* known = texts.find(key)) return out.add_written(known->members, known->count);
    // Taken after the constructor has written the opening brace, so the kept run starts at the
    // first key.
    const size_t mark = out.mark();
    write_fs_create_file(ctx, out, access, sid_len, sid, create, attributes, share, allocation);
    // The object was empty before the call, so the builder's total is exactly the number of
    // members in this run.
    texts.keep(key, out.written_since(mark), out.count());
}

// Builds the members from its arguments and the extra data. Any further value read here must also
// go into the key in handle_fs_create_file, or an event would be given the text cached for a
// different one.
void write_fs_create_file(const FsDetailCtx& ctx, JsonBuilder& out, uint32_t access, uint8_t sid_len,
                          const DetailReader& sid, uint32_t create, uint16_t attributes, uint16_t share,
                          uint32_t allocation) {
    // One field carries both: the top byte is the disposition and the low 24 bits are the options.
    // 0x01000060 gives disposition 1 and options 0x60.
    const uint32_t disposition = create >> 24;
    const uint32_t options = create & 0xFFFFFF;

    out.add_str("Desired Access", format_file_desired_access(access));
    const char* disp_name = fs_disposition_name(disposition);
    out.add_str("Disposition", disp_name ? std::string(disp_name) : std::to_string(disposition));
    out.add_str("Options", format_file_options(options));
    out.add_str("Attributes", format_file_attributes(attributes));
    out.add_str("ShareMode", format_file_share_mode(share));
    // The JSON type of this member varies: a string for an open, a bare number for the other
    // dispositions.
    if (disposition == 1)  // Open: nothing is allocated
        out.add_str("AllocationSize", "n/a");
    else
        out.add_uint("AllocationSize", allocation);

    if (sid_len != 0) {
        // An impersonated open: the identifier takes the place of the open result.
        if (sid.has(sid_len)) {
            // An identifier that yields no name is left out, as is one that does not fit in the
            // data; neither case falls back to the open result.
            const std::string who = format_sid_name(sid.data + sid.pos, sid_len);
            if (!who.empty()) out.add_str("Impersonating", who);
        }
    } else if (ctx.extra_size >= 4) {
        // Unlike the identifier, a result without a name still gets a member, so an unknown result
        // can be told from a missing one.
        const char* result = fs_open_result_name(ctx.extra().u32());
        out.add_str("OpenResult", result ? result : "<unknown>");
    }
}

void handle_fs_create_file_mapping(const FsDetailCtx& ctx, JsonBuilder& out) {
    const DetailReader io = ctx.io();
    const uint32_t sync = at(io, 12).u32();
    // Keeps the low ten bits; when those are all zero the member is left out. An unnamed sync type
    // is still shown, as "SyncType7" for 7.
    const uint32_t protection = at(io, 20).u32() & 0x3FF;
    const char* sync_name = sync_type_name(sync);
    out.add_str("SyncType", sync_name ? std::string(sync_name) : printf_text("SyncType%u", sync));
    if (protection != 0) out.add_str("PageProtection", format_section_page_protection(protection));
}

// The extra data is decoded with the same 52-byte layout as a network-open query, so a change to
// that handler changes this operation too.
void handle_fs_query_open(const FsDetailCtx& ctx, JsonBuilder& out) { handle_fs_query_network_open_info(ctx, out); }

void handle_fs_mdl_complete(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader r = at(ctx.io(), 12);
    if (!r.has(ctx.pvoid_size)) return;
    // Only the branch chosen by the pointer size is evaluated, so a single read takes place; the
    // 4-byte value is widened to 64 bits.
    out.add_hex("MDL", ctx.pvoid_size == 8 ? r.u64() : r.u32());
}

void handle_fs_check_if_possible(const FsDetailCtx& ctx, JsonBuilder& out) {
    const DetailReader io = ctx.io();
    // The last field ends at 36 + 4 = 40. In a shorter block the reads would give zeros, which
    // would look like a real range and "Write".
    if (io.size < 40) return;
    const int64_t offset = at(io, 12).i64();
    const int64_t length = at(io, 20).i64();
    const uint32_t flag = at(io, 36).u32();
    out.add_str("Operation", flag == 1 ? "Read" : "Write");
    add_sdec(out, "Offset", offset);
    add_sdec(out, "Length", length);
}

void handle_fs_acquire_mod_write(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader ap = ctx.after_path();
    if (ap.has(4)) add_dec(out, "EndingOffset", ap.u32());
}

void handle_fs_lock_unlock(const FsDetailCtx& ctx, JsonBuilder& out) {
    const DetailReader io = ctx.io();
    // Enters the offsets as a number: the range start is at 3p + 4 and the flags at 4p + 12. That
    // gives 16 and 28 for 4-byte pointers, 28 and 44 for 8-byte ones.
    const int32_t p = ctx.pvoid_size;
    bool fail_immediately = false;
    bool exclusive = false;
    // The two one-byte flags must both fit, hence 4p + 14, or 30 and 46 bytes. In a shorter block
    // both stay false.
    if (io.size >= 4 * p + 14) {
        DetailReader r = at(io, 4 * p + 12);
        fail_immediately = r.u8() != 0;
        exclusive = r.u8() != 0;
    }
    const int64_t offset = io.size >= 3 * p + 12 ? at(io, 3 * p + 4).i64() : 0;
    // The length is stored after the path, not beside the offset; it reads as 0 when fewer than 8
    // bytes are left.
    const int64_t length = ctx.after_path().i64();

    const bool lock = ctx.sub_op == FS_SUB_OP_LOCK_FILE;
    if (lock) out.add_bool_str("Exclusive", exclusive);
    add_sdec(out, "Offset", offset);
    add_sdec(out, "Length", length);
    if (lock) out.add_bool_str("Fail Immediately", fail_immediately);
}

// ---- information classes --------------------------------------------------

void emit_basic_info(DetailReader& in, JsonBuilder& out, int tz_offset_seconds, bool allow_epoch) {
    // Takes 36 bytes, four times of 8 and attributes of 4, so callers check for that many first.
    // Missing bytes would read as zeros and show up as real values.
    emit_times(in, out, tz_offset_seconds, allow_epoch);
    out.add_str("FileAttributes", format_file_attributes(in.u32()));
}

void handle_fs_set_basic_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader ap = ctx.after_path();
    // A zero time in a request means "leave unchanged"; it is shown as a date.
    if (ap.has(36)) emit_basic_info(ap, out, ctx.tz_offset_seconds, true);
}

void handle_fs_set_allocation(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader ap = ctx.after_path();
    if (ap.has(8)) add_sdec(out, "AllocationSize", ap.i64());
}

void handle_fs_set_eof(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader ap = ctx.after_path();
    if (ap.has(8)) add_sdec(out, "EndOfFile", ap.i64());
}

void handle_fs_set_rename_link(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader ap = ctx.after_path();
    if (!ap.has(1)) return;
    out.add_bool_str("ReplaceIfExists", ap.u8() != 0);
    // One byte of the flag slot is already read, and the slot and the handle are one pointer wide
    // each. Skipping 2 * 8 - 1 = 15 bytes puts the name length at 16; with 4-byte pointers, 7
    // bytes put it at 8.
    ap.skip(2 * static_cast<int64_t>(ctx.pvoid_size) - 1);  // rest of the flag slot, root handle
    // The flag member is already written, so a block that ends early shows ReplaceIfExists without
    // a target.
    if (!ap.has(4)) return;
    const uint32_t name_len = ap.u32();
    if (name_len == 0 || !ap.has(name_len)) return;
    std::string name = utf16le_to_utf8(ap.data + ap.pos, static_cast<int>(name_len / 2));

    // A relative target names a file in the directory of the event's own path.
    if (!name.empty() && name[0] != '\\') {
        // Replaces the last component of the event's path: "b.txt" on an event for C:\dir\a.txt
        // becomes C:\dir\b.txt. If the path has no backslash, the name is shown as it was given.
        const std::string path = read_pml_string(ctx.detail_data, ctx.path_start_pos, ctx.detail_size,
                                                 ctx.path_is_ascii, ctx.path_count);
        const size_t slash = path.rfind('\\');
        if (slash != std::string::npos) name = path.substr(0, slash + 1) + name;
    }
    out.add_str("FileName", name);
}

void handle_fs_set_disposition(const FsDetailCtx& ctx, JsonBuilder& out) {
    // Written without a size check: with nothing after the path the read gives 0 and the member
    // says "False".
    out.add_bool_str("Delete", ctx.after_path().u8() != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& ctx, JsonBuilder& out) {
    // The extended form is a 32-bit set of flags of which only bit 0 is shown: 0x3 gives "True",
    // 0x2 gives "False".
    out.add_bool_str("Delete", (ctx.after_path().u32() & 0x1) != 0);
}

void handle_fs_query_basic_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 36) return;
    DetailReader x = ctx.extra();
    // These are times read from a file, not requested ones, so a zero time is shown as "n/a".
    emit_basic_info(x, out, ctx.tz_offset_seconds, false);
}

void handle_fs_query_all_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 56) return;
    DetailReader x = ctx.extra();
    emit_times(x, out, ctx.tz_offset_seconds, false);
    out.add_str("FileAttributes", format_file_attributes(x.u32()));
    // Steps over four bytes so that the sizes are read at 40 and 48, which adds up to the 56 bytes
    // tested above.
    x.skip(4);
    add_dec(out, "AllocationSize", x.u64());
    add_dec(out, "EndOfFile", x.u64());
}

void handle_fs_query_standard_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 18) return;
    // Sequential reads: with 18 or 19 bytes the link count is missing and the
    // two flags come from the bytes where it would have started.
    DetailReader x = ctx.extra();
    add_dec(out, "AllocationSize", x.u64());
    add_dec(out, "EndOfFile", x.u64());
    add_dec(out, "NumberOfLinks", x.u32());
    out.add_bool_str("DeletePending", x.u8() != 0);
    out.add_bool_str("Directory", x.u8() != 0);
}

void handle_fs_query_internal_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 8) return;
    out.add_hex("IndexNumber", ctx.extra().u64());
}

void handle_fs_query_network_open_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 52) return;
    // Here the sizes come before the attributes and there is no gap, 32 + 16 + 4 = 52 bytes, so
    // the order of reads cannot be shared with handle_fs_query_all_info.
    DetailReader x = ctx.extra();
    emit_times(x, out, ctx.tz_offset_seconds, false);
    add_dec(out, "AllocationSize", x.u64());
    add_dec(out, "EndOfFile", x.u64());
    out.add_str("FileAttributes", format_file_attributes(x.u32()));
}

void handle_fs_query_name_info(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 4) return;
    // Held as a signed 64-bit value, so that a stored length of 2^31 or more stays positive in the
    // comparisons below.
    int64_t n = ctx.extra().u32();
    const int64_t avail = ctx.extra_size - 4;
    if (n == 0 || avail <= 0) return;
    // A cut name is shown as far as it goes: 10 bytes announced with 6 present give three UTF-16
    // units.
    if (n > avail) n = avail;
    // A single byte holds no whole unit; returning here avoids an empty Name member.
    if (n == 1) return;
    out.add_str("Name", utf16le_to_utf8(ctx.extra_data + 4, static_cast<int>(n / 2)));
}

void handle_fs_query_attribute_tag(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 8) return;
    DetailReader x = ctx.extra();
    out.add_str("Attributes", format_file_attributes(x.u32()));
    out.add_str("ReparseTag", printf_text("0x%x", x.u32()));
}

void handle_fs_query_set_security(const FsDetailCtx& ctx, JsonBuilder& out) {
    DetailReader r = at(ctx.io(), 12);
    if (!r.has(4)) return;
    // When no known bit is set there is no member at all, not even a hex value.
    const std::string info = join_set_bits(SECURITY_INFORMATION, r.u32());
    if (!info.empty()) out.add_str("Information", info);
}

// ---- volume, directory and control ----------------------------------------

void handle_fs_query_info_vol(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 17) return;
    DetailReader x = ctx.extra();
    const uint64_t created = x.u64();
    const uint32_t serial = x.u32();
    // Read as signed: a value with the top bit set becomes negative, passes through the choice of
    // n below and ends as an empty label in extra_text.
    const int32_t label_len = static_cast<int32_t>(x.u32());
    const bool supports_objects = x.u8() != 0;

    out.add_str("VolumeCreationTime", format_filetime_local(created, ctx.tz_offset_seconds, true));
    // Two halves of four hex digits each: 0x1234ABCD becomes "1234-ABCD".
    out.add_str("VolumeSerialNumber", printf_text("%04X-%04X", serial >> 16, serial & 0xFFFF));
    out.add_bool_str("SupportsObjects", supports_objects);
    std::string label;
    // The flag read last is at byte 17 - 1 = 16 and the label starts at 18, so one byte between
    // them goes unread.
    const int64_t avail = static_cast<int64_t>(ctx.extra_size) - 18;
    if (label_len != 0 && avail > 0) {
        // A label that runs past the data is cut, not dropped, and rounded down to whole UTF-16
        // units: with 7 bytes present, 6 are used.
        const int64_t n = avail >= label_len ? label_len : avail & ~int64_t{1};
        label = extra_text(ctx, 18, n);
    }
    // Added even when empty, so the member is there for every volume decoded here.
    out.add_str("VolumeLabel", label);
}

void handle_fs_query_size_vol(const FsDetailCtx& ctx, JsonBuilder& out) {
    // The limit is the sum of the four fields, 8 + 8 + 4 + 4, so no read below can come up short
    // and show a false 0.
    if (ctx.extra_size < 24) return;
    DetailReader x = ctx.extra();
    add_dec(out, "TotalAllocationUnits", x.u64());
    add_dec(out, "AvailableAllocationUnits", x.u64());
    add_dec(out, "SectorsPerAllocationUnit", x.u32());
    add_dec(out, "BytesPerSector", x.u32());
}

void handle_fs_query_full_size_vol(const FsDetailCtx& ctx, JsonBuilder& out) {
    // Three 8-byte counts and two 4-byte sizes make 32 bytes; the extra count sets this layout
    // apart from the shorter size query.
    if (ctx.extra_size < 32) return;
    DetailReader x = ctx.extra();
    add_dec(out, "TotalAllocationUnits", x.u64());
    add_dec(out, "CallerAvailableAllocationUnits", x.u64());
    add_dec(out, "ActualAvailableAllocationUnits", x.u64());
    add_dec(out, "SectorsPerAllocationUnit", x.u32());
    add_dec(out, "BytesPerSector", x.u32());
}

void handle_fs_query_device_info_vol(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 8) return;
    DetailReader x = ctx.extra();
    const uint32_t type = x.u32();
    const uint32_t characteristics = x.u32();
    const char* type_name = text_of(DEVICE_TYPES, type);
    out.add_str("DeviceType", type_name ? std::string(type_name) : printf_text("0x%x", type));
    // Unknown bits vanish here, whereas an unknown device type above is still shown in hex.
    const std::string chars = join_set_bits(DEVICE_CHARACTERISTICS, characteristics);
    if (!chars.empty()) out.add_str("Characteristics", chars);
}

void handle_fs_query_attribute_vol(const FsDetailCtx& ctx, JsonBuilder& out) {
    if (ctx.extra_size < 12) return;
    DetailReader x = ctx.extra();
    const uint32_t attributes = x.u32();
    const int32_t max_component = static_cast<int32_t>(x.u32());
    const uint32_t name_len = x.u32();

    std::string attr_text = join_set_bits(FS_ATTRIBUTES, attributes);
    // Collects the bits that have no row, so they are shown in hex after the names. 0x400003 gives
    // "Case Preserved, Case Sensitive, 0x400000", and only a value of 0 gives "n/a".
    uint32_t unnamed = attributes;
    for (const CodeText& e : FS_ATTRIBUTES) unnamed &= ~e.code;
    if (unnamed != 0) {
        if (!attr_text.empty()) attr_text += ", ";
        attr_text += printf_text("0x%x", unnamed);
    }
    out.add_str("FileSystemAttributes", attr_text.empty() ? "n/a" : attr_text);
    add_sdec(out, "MaximumComponentNameLength", max_component);
    // A name that does not fit entirely is left out, unlike the volume label, which is cut to what
    // is there.
    if (name_len != 0 && range_ok(12, name_len, ctx.extra_size))
        out.add_str("FileSystemName", extra_text(ctx, 12, name_len));
}

void handle_fs_notify_change_dir(const FsDetailCtx& ctx, JsonBuilder& out) {
    const uint32_t filter = at(ctx.io(), by_ptr(ctx, 16, 20)).u32();
    const std::string text = join_set_bits(NOTIFY_FILTERS, filter);
    // The hex form appears only when no bit has a name: 0x80 gives "0x80", but 0x81 gives just
    // FILE_NOTIFY_CHANGE_FILE_NAME.
    out.add_str("Filter", text.empty() ? printf_text("0x%x", filter) : text);
}

void handle_fs_sys_dev_ioctl(const FsDetailCtx& ctx, JsonBuilder& out) {
    // The cursor is kept for two reads in a row, the write length at 8 and the read length at 12.
    DetailReader r = at(ctx.io(), 8);
    const uint32_t write_len = r.u32();
    const uint32_t read_len = r.u32();
    const uint32_t code = at(ctx.io(), by_ptr(ctx, 20, 28)).u32();

    // A code without a text is taken apart: bits 16 and up are the device, bits 2 to 13 the
    // function, bits 0 and 1 the method. 0x90194 gives "0x90194 (Device:0x9 Function:101 Method:
    // 0)".
    if (const char* name = text_of(CONTROL_CODES, code))
        out.add_str("Control", name);
    else
        out.add_str("Control", printf_text("0x%x (Device:0x%x Function:%u Method: %u)", code, code >> 16,
                                           (code >> 2) & 0xFFF, code & 3));
    if (code == FSCTL_PIPE_TRANSCEIVE) {
        add_dec(out, "WriteLength", write_len);
        add_dec(out, "ReadLength", read_len);
    }
}

void handle_fs_query_directory(const FsDetailCtx& ctx, JsonBuilder& out) {
    const uint32_t info_class = at(ctx.io(), by_ptr(ctx, 20, 28)).u32();
    if (const char* name = text_of(FILE_INFO_CLASSES, info_class))
        out.add_str("FileInformationClass", name);
    else
        out.add_uint("FileInformationClass", info_class);

    // The search pattern follows the path, its descriptor without padding.
    DetailReader ap = ctx.after_path();
    if (ap.has(2)) {
        uint16_t info = 0;
        ap.read_path_info(info);
        if (path_char_count(info) != 0) {
            const std::string pattern =
                read_pml_string(ctx.detail_data, static_cast<int64_t>(ctx.after_path_pos) + 2, ctx.detail_size,
                                path_is_ascii(info), path_char_count(info));
            if (!pattern.empty()) out.add_str("Filter", pattern);
        }
    }

    const DirEntryLayout* layout = nullptr;
    for (const DirEntryLayout& l : DIR_ENTRY_LAYOUTS)
        if (l.info_class == info_class) layout = &l;
    // Without a layout the entries cannot be walked; the class and the search pattern have already
    // been added.
    if (layout == nullptr || ctx.extra_size <= 0) return;

    // The chain only moves forward and stops at the end of the block, so a
    // hostile offset can neither loop nor lead outside it.
    const int64_t size = ctx.extra_size;
    // 64 bits wide, so adding a 32-bit offset to it cannot wrap around.
    int64_t entry = 0;
    // Counts every entry visited and becomes the key, while listed counts only the names shown. If
    // the second entry has no name, the keys run "1", "3".
    int entry_number = 1;
    int listed = 0;
    // Ensures the offset to the next entry can be read; the larger limit of the layout is tested
    // before the name length is touched.
    while (size - entry >= 8) {
        const uint8_t* p = ctx.extra_data + entry;
        const uint32_t next = rd_u32(p);
        if (size - entry < layout->fixed_size) break;
        const uint32_t name_len = rd_u32(p + layout->name_length_at);
        // A name that runs past the extra data comes back empty. That entry is passed over, and
        // the walk goes on to the next.
        const std::string name = name_len == 0 ? std::string() : extra_text(ctx, entry + layout->name_at, name_len);
        if (!name.empty()) {
            // Tested only when another name is at hand, so entries without a name do not use up
            // the limit.
            if (listed == FS_MAX_LISTED_NAMES) break;
            out.add_str(std::to_string(entry_number).c_str(), name);
            ++listed;
        }
        // An offset of 0 marks the last entry. Any other offset raises entry, so the loop must
        // end.
        if (next == 0 || entry + next >= size) break;
        entry += next;
        ++entry_number;
    }
}

// ---- dispatch ---------------------------------------------------------------

const FsOpEntry fs_handlers[FS_HANDLER_COUNT] = {
    {FSOP_QUERY_VOLUME_INFORMATION, 7, handle_fs_query_full_size_vol},    // QueryFullSizeInformationVolume
    {FSOP_QUERY_VOLUME_INFORMATION, 4, handle_fs_query_device_info_vol},  // QueryDeviceInformationVolume
    {FSOP_QUERY_VOLUME_INFORMATION, 3, handle_fs_query_size_vol},         // QuerySizeInformationVolume
    {FSOP_QUERY_VOLUME_INFORMATION, 5, handle_fs_query_attribute_vol},    // QueryAttributeInformationVolume
    {FSOP_QUERY_VOLUME_INFORMATION, 1, handle_fs_query_info_vol},         // QueryInformationVolume
    {FSOP_DIRECTORY_CONTROL, 1, handle_fs_query_directory},               // QueryDirectory
    {FSOP_DIRECTORY_CONTROL, 2, handle_fs_notify_change_dir},             // NotifyChangeDirectory
    {FSOP_SET_INFORMATION_FILE, 4, handle_fs_set_basic_info},             // SetBasicInformationFile
    {FSOP_SET_INFORMATION_FILE, 19, handle_fs_set_allocation},            // SetAllocationInformationFile
    {FSOP_SET_INFORMATION_FILE, 20, handle_fs_set_eof},                   // SetEndOfFileInformationFile
    {FSOP_SET_INFORMATION_FILE, 10, handle_fs_set_rename_link},           // SetRenameInformationFile
    {FSOP_SET_INFORMATION_FILE, 65, handle_fs_set_rename_link},           // SetRenameInformationEx
    {FSOP_SET_INFORMATION_FILE, 66, handle_fs_set_rename_link},  // SetRenameInformationExBypassAccessCheck
    {FSOP_SET_INFORMATION_FILE, 11, handle_fs_set_rename_link},           // SetLinkInformationFile
    {FSOP_SET_INFORMATION_FILE, 13, handle_fs_set_disposition},           // SetDispositionInformationFile
    {FSOP_SET_INFORMATION_FILE, 64, handle_fs_set_disposition_ex},        // SetDispositionInformationEx
    {FSOP_QUERY_INFORMATION_FILE, 4, handle_fs_query_basic_info},         // QueryBasicInformationFile
    {FSOP_QUERY_INFORMATION_FILE, 18, handle_fs_query_all_info},          // QueryAllInformationFile
    {FSOP_QUERY_INFORMATION_FILE, 5, handle_fs_query_standard_info},      // QueryStandardInformationFile
    {FSOP_QUERY_INFORMATION_FILE, 6, handle_fs_query_internal_info},      // QueryFileInternalInformationFile
    {FSOP_QUERY_INFORMATION_FILE, 34, handle_fs_query_network_open_info}, // QueryNetworkOpenInformationFile
    {FSOP_QUERY_INFORMATION_FILE, 9, handle_fs_query_name_info},          // QueryNameInformationFile
    {FSOP_QUERY_INFORMATION_FILE, 35, handle_fs_query_attribute_tag},     // QueryAttributeTagFile
    {FSOP_READ_FILE, FS_ANY_SUB_OP, handle_fs_read_write},
    {FSOP_WRITE_FILE, FS_ANY_SUB_OP, handle_fs_read_write},
    {FSOP_READ_FILE2, FS_ANY_SUB_OP, handle_fs_read_write},
    {FSOP_WRITE_FILE2, FS_ANY_SUB_OP, handle_fs_read_write},
    {FSOP_CREATE_FILE, FS_ANY_SUB_OP, handle_fs_create_file},
    {FSOP_CREATE_FILE_MAPPING, FS_ANY_SUB_OP, handle_fs_create_file_mapping},
    {FSOP_QUERY_OPEN, FS_ANY_SUB_OP, handle_fs_query_open},
    {FSOP_MDL_WRITE_COMPLETE, FS_ANY_SUB_OP, handle_fs_mdl_complete},
    {FSOP_MDL_READ_COMPLETE, FS_ANY_SUB_OP, handle_fs_mdl_complete},
    {FSOP_CHECK_IF_POSSIBLE, FS_ANY_SUB_OP, handle_fs_check_if_possible},
    {FSOP_ACQUIRE_FOR_MOD_WRITE, FS_ANY_SUB_OP, handle_fs_acquire_mod_write},
    {FSOP_FILE_SYSTEM_CONTROL, FS_ANY_SUB_OP, handle_fs_sys_dev_ioctl},
    {FSOP_DEVICE_IO_CONTROL, FS_ANY_SUB_OP, handle_fs_sys_dev_ioctl},
    {FSOP_LOCK_UNLOCK_FILE, FS_ANY_SUB_OP, handle_fs_lock_unlock},
    {FSOP_QUERY_SECURITY_FILE, FS_ANY_SUB_OP, handle_fs_query_set_security},
    {FSOP_SET_SECURITY_FILE, FS_ANY_SUB_OP, handle_fs_query_set_security},
};

// Adds the members of one event to out and leaves finishing the object to the caller. An operation
// without a row in fs_handlers adds nothing. detail must point to detail_size readable bytes.
void write_filesystem_detail(JsonBuilder& out, const uint8_t* detail, int32_t detail_size, uint16_t operation,
                             const uint8_t* extra_data, int32_t extra_size, int pvoid_size, int tz_offset_seconds) {
    FsDetailCtx ctx{};
    ctx.detail_data = detail;
    ctx.detail_size = detail_size < 0 ? 0 : detail_size;
    ctx.extra_data = extra_data;
    // A null pointer or a negative size becomes size 0, so handlers test only extra_size and need
    // no null check of their own.
    ctx.extra_size = extra_data != nullptr && extra_size > 0 ? extra_size : 0;
    ctx.operation = operation;
    // Expected to be 4 or 8: by_ptr takes anything but 8 as 4, while the lock and rename handlers
    // calculate with the number itself.
    ctx.pvoid_size = pvoid_size;
    ctx.tz_offset_seconds = tz_offset_seconds;

    DetailReader r(detail, ctx.detail_size);
    ctx.sub_op = r.u8();
    // The sub-operation takes the first byte of a four-byte slot, so the I/O block starts at 4.
    // Its length depends on the pointer size, and everything behind it moves along.
    r.skip(3);
    ctx.details_io_offset = r.pos;
    ctx.details_io_size = static_cast<int32_t>(fs_detail_io_size(pvoid_size));
    r.skip(ctx.details_io_size);
    uint16_t info = 0;
    r.read_path_info(info);
    // The path descriptor is followed by two unread bytes before the text begins.
    r.skip(2);
    ctx.path_start_pos = r.pos;
    ctx.path_count = path_char_count(info);
    ctx.path_is_ascii = path_is_ascii(info);
    // Moves by bytes, not characters: 10 characters take 10 bytes as single-byte text and 20 as
    // UTF-16. A count larger than the data stops at its end, and later reads after the path give
    // 0.
    r.skip(ctx.path_is_ascii ? ctx.path_count : 2 * static_cast<int64_t>(ctx.path_count));
    ctx.after_path_pos = r.pos;

    // The first matching row wins, so for one operation a row with a fixed sub-operation would
    // have to stand before a row that accepts any.
    for (const FsOpEntry& row : fs_handlers) {
        if (row.operation == operation && (row.sub_op == FS_ANY_SUB_OP || row.sub_op == ctx.sub_op)) {
            row.handler(ctx, out);
            break;
        }
    }
}
