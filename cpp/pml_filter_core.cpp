/*
 * Decodes event records straight from the capture buffer and runs a filter tree over slices of
 * them. worker_tree reads each header into one reused EventData and calls eval_tree, which walks
 * the nodes and hands leaves to eval_tree_rule or to the memo in op_answer. Texts such as path or
 * detail are decoded when a rule first needs them and kept in EventData until the next record, so
 * its flags must be cleared for each record. Decoding paths and details is charged to a
 * RecordBudget, which throws when overlapping records would cause endless rereading. ColumnForm
 * selects between filter and display text.
 */
#include "pml_filter_core.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_errors.h"
#include "pml_format.h"
#include "pml_preprocess.h"

// The block is a u16 length followed by that many bytes, placed rel bytes after the event's start.
// With an event at 1000 and rel 200, the length is at 1200 and the data at 1202. A rel of 0, a
// zero length or a block past the buffer returns x as constructed.
ExtraDetails locate_extra_details(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                  uint32_t rel) {
    ExtraDetails x;
    if (rel == 0) return x;
    const int64_t pos = event_offset + rel;
    if (!range_ok(pos, 2, buf_len)) return x;
    const uint16_t len = rd_u16(buf + pos);
    if (len == 0 || !range_ok(pos + 2, len, buf_len)) return x;
    x.data = buf + pos + 2;
    x.size = len;
    // Counts from the data to the end of the buffer, so it can be larger than size. It is capped
    // because the field is 32 bits wide while the buffer may be longer.
    const int64_t avail = buf_len - pos - 2;
    x.available = avail > INT_MAX ? INT_MAX : static_cast<int32_t>(avail);
    return x;
}

// The size a record claims, cut to what the buffer holds. An event at 9900 in a buffer of 10000
// costs at most 100, even if details_size says 4 GB. An offset outside the buffer costs 0.
int64_t record_bytes_without_extra(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                                   uint32_t details_size, int pvoid_size) {
    const int64_t claimed = EVT_HEADER_SIZE + static_cast<int64_t>(stacktrace_depth) * pvoid_size + details_size;
    // Only bytes that exist can be decoded: a size that lies costs nothing more.
    const int64_t present = event_offset >= 0 && event_offset < buf_len ? buf_len - event_offset : 0;
    return std::min(claimed, present);
}

// The extra block is found through its own offset and may lie anywhere after the event, so it is
// counted separately. That offset is a header field, which is why the header check has to come
// before the read.
int64_t record_bytes(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                     uint32_t details_size, int pvoid_size) {
    int64_t n = record_bytes_without_extra(buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (event_header_ok(event_offset, buf_len))
        n += locate_extra_details(buf, buf_len, event_offset, rd_u32(buf + event_offset + EVT_EXTRA_DETAILS_OFFSET))
                 .size;
    return n;
}

namespace {

// Far above what any call reads from a well-formed capture, where each record
// is read at most a few times; the floor covers batches that repeat indices.
constexpr int64_t RECORD_BYTES_PER_FILE_BYTE = 8;
// 16 MiB, granted on top of the share that grows with the file: a capture of 2 MiB gets 16 + 8 * 2
// = 32 MiB.
constexpr int64_t RECORD_BYTES_FLOOR = 16ll << 20;

}  // namespace

// A negative size counts as 0, which leaves the floor.
RecordBudget::RecordBudget(int64_t file_size)
    : left_(RECORD_BYTES_FLOOR + RECORD_BYTES_PER_FILE_BYTE * std::max<int64_t>(file_size, 0)) {}

// Spending exactly the whole budget is still allowed. The amount is taken off before the test, so
// after a throw the budget stays negative and later charges throw too.
void RecordBudget::charge(int64_t bytes) {
    left_ -= bytes;
    if (left_ < 0)
        throw CaptureFailure(CaptureFailure::OVERLAPPING_RECORDS,
                             "Corrupt PML: event records overlap; decoding them would read the file " +
                                 std::to_string(RECORD_BYTES_PER_FILE_BYTE) + " times over");
}

// Charges the current record of a batch up to the wanted part, each part once per index. The parts
// are ordered, so having paid for WITH_EXTRA covers the smaller one. Asking for the smaller part
// first and WITH_EXTRA later adds just the extra block.
void BatchCharges::charge(Part want) {
    if (charged_ >= want) return;
    // The flags are built on the first charge, two per index between the smallest and largest
    // valid one. Indices 7, 5 and 9 give first_ = 5 and 10 flags; index 7 then uses flags 4 and 5.
    if (paid_.empty()) {
        // Indices outside the capture fail before they are charged.
        int64_t lo = count_ - 1, hi = 0;
        for (const int64_t i : indices_) {
            if (i < 0 || i >= count_) continue;
            lo = std::min(lo, i);
            hi = std::max(hi, i);
        }
        first_ = lo;
        paid_.assign(2 * static_cast<size_t>(hi - lo + 1), false);
    }
    const size_t at = 2 * static_cast<size_t>(index_ - first_);
    int64_t bytes = 0;
    // An index that occurs again in the batch finds its flag set and adds 0 bytes.
    if (!paid_[at]) {
        paid_[at] = true;
        bytes += record_bytes_without_extra(buf_len_, offset_, header_->stacktrace_depth, header_->details_size,
                                            pvoid_size_);
    }
    // The odd flag stands for the extra block, the even one before it for the rest of the record.
    if (want == WITH_EXTRA && !paid_[at + 1]) {
        paid_[at + 1] = true;
        bytes += locate_extra_details(buf_, buf_len_, offset_, header_->extra_details_offset).size;
    }
    // One call for both parts, so a throw here leaves charged_ at its old value.
    budget_.charge(bytes);
    charged_ = want;
}

// ------------------------------------------------------------------- paths

namespace {

// Appends the described string whose descriptor is the u16 at desc_off and
// whose text starts at text_off; nothing for a zero length or a text past the block.
void append_described(std::string& out, const uint8_t* detail, int64_t size, int64_t desc_off, int64_t text_off) {
    // On every early return out keeps its old content; callers use that to see whether anything
    // was added.
    if (!range_ok(desc_off, 2, size)) return;
    const uint16_t info = rd_u16(detail + desc_off);
    // The one u16 carries both the character count and whether the text is ASCII.
    const int count = path_char_count(info);
    if (count == 0) return;
    append_pml_string(out, detail, text_off, size, path_is_ascii(info), count);
}

// The descriptor comes first in the block, while the start of the key path depends on the
// operation.
void registry_path_into(std::string& out, const uint8_t* detail, int64_t detail_size, uint16_t operation) {
    if (detail_size < 2) return;
    append_described(out, detail, detail_size, 0, registry_key_path_at(operation));
}

// The descriptor's place depends on the pointer size of the capture, and the text begins 4 bytes
// after it. Only a directory control with sub-operation 1 goes on to add a pattern, and only if a
// path was found.
void filesystem_path_into(std::string& out, const uint8_t* detail, int64_t detail_size, uint16_t operation,
                          int pvoid_size) {
    const int64_t desc_off = fs_detail_path_descriptor(pvoid_size);
    if (detail_size < desc_off + 4) return;
    const size_t start = out.size();
    append_described(out, detail, detail_size, desc_off, desc_off + 4);
    if (operation != FSOP_DIRECTORY_CONTROL || detail[0] != 1 || out.size() == start) return;

    // A directory query names its file-name pattern right after the path; the
    // pattern's text follows its descriptor without padding.
    const int64_t pat_desc = desc_off + 4 + described_bytes(rd_u16(detail + desc_off));
    // Remembered so that the backslash added next can be taken back if no pattern follows.
    const size_t path_end = out.size();
    if (out.back() != '\\') out.push_back('\\');
    const size_t pattern_start = out.size();
    append_described(out, detail, detail_size, pat_desc, pat_desc + 2);
    if (out.size() == pattern_start) out.resize(path_end);  // no pattern: the bare path
}

void process_path_into(std::string& out, const uint8_t* detail, int64_t detail_size, uint16_t operation,
                       int pvoid_size) {
    // The bytes at 44 and 45 are lengths of data stored before the path, so they push its text
    // back: with 28 and 12 it starts at 52 + 40 = 92. The minimum of 52 keeps those bytes and the
    // descriptor at 46 readable.
    if (operation == PROC_DEFINED || operation == PROC_CREATE) {
        if (detail_size >= 52)
            append_described(out, detail, detail_size, 46, 52 + static_cast<int64_t>(detail[44]) + detail[45]);
    } else if (operation == PROC_LOAD_IMAGE) {
        // With 8-byte pointers the descriptor is at 12 and the text at 16; with 4-byte pointers
        // they are at 8 and 12.
        if (detail_size >= pvoid_size + 8) append_described(out, detail, detail_size, pvoid_size + 4, pvoid_size + 8);
    }
}


}  // namespace

int registry_skip_bytes(uint16_t operation) {
    static constexpr uint8_t SKIP[21] = {6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,
                                         0, 2, 0, 2,  0,  0,  0,  6,  6,  6};
    // The bound must match the length of SKIP. Operations from 21 up get 0 instead of a read past
    // the array.
    return operation < 21 ? SKIP[operation] : 0;
}

// Four numbers of up to three digits and three dots make 15 characters, which fit with the
// terminator.
std::string format_ipv4(const uint8_t* raw) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", raw[0], raw[1], raw[2], raw[3]);
    return buf;
}

// Writes all eight groups with leading zeros and never shortens a run of zeros, so each address
// has exactly one spelling of 39 characters.
std::string format_ipv6(const uint8_t* raw) {
    char buf[48];
    char* p = buf;
    for (int g = 0; g < 8; ++g)
        p += std::snprintf(p, sizeof buf - static_cast<size_t>(p - buf), g ? ":%02x%02x" : "%02x%02x",
                           raw[2 * g], raw[2 * g + 1]);
    return buf;
}

namespace {

// Covers the flags at 0, two 16-byte addresses at 8 and 24, and two u16 ports at 40 and 42. One
// check against it makes all the fixed reads of the network functions valid.
constexpr int64_t NET_ENDPOINTS_SIZE = 44;

std::string endpoint_address(const uint8_t* detail, int off, bool ipv4) {
    return ipv4 ? format_ipv4(detail + off) : format_ipv6(detail + off);
}

}  // namespace

// Passing no tables yields plain numbers, which is the form extract_path_into uses.
std::string extract_network_path(const uint8_t* detail, int64_t detail_size) {
    return extract_network_path_resolved(detail, detail_size, nullptr, nullptr);
}

// Each of the four parts is resolved on its own, so a host name may stand next to a numeric port.
// Either table may be null or empty.
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostLut* hostname_lut, const PortLut* port_lut) {
    if (detail_size < NET_ENDPOINTS_SIZE) return std::string();
    const uint16_t flags = rd_u16(detail);
    std::string src, dst;
    if (hostname_lut && !hostname_lut->empty()) {
        // The key is the full 16 bytes of the address field, for IPv4 as well, so the table must
        // be built with the same 16 bytes.
        auto s = hostname_lut->find(std::string(reinterpret_cast<const char*>(detail + 8), 16));
        if (s != hostname_lut->end()) src = s->second;
        auto d = hostname_lut->find(std::string(reinterpret_cast<const char*>(detail + 24), 16));
        if (d != hostname_lut->end()) dst = d->second;
    }
    // Covers both a missing table entry and an empty name. Bit 0 of the flags marks the source as
    // IPv4, bit 1 the destination.
    if (src.empty()) src = endpoint_address(detail, 8, flags & 1);
    if (dst.empty()) dst = endpoint_address(detail, 24, flags & 2);

    const uint32_t tcp = (flags & 4) ? 1 : 0;
    auto port_text = [&](uint16_t port) {
        if (port_lut && !port_lut->empty()) {
            // The protocol is the lowest bit of the key, so the same port can have two names: 443
            // is looked up as 887 for TCP and 886 for UDP.
            auto it = port_lut->find(port * 2u + tcp);
            // A name that is empty falls back to the number, as an empty host name does.
            if (it != port_lut->end() && !it->second.empty()) return it->second;
        }
        return std::to_string(port);
    };
    return src + ":" + port_text(rd_u16(detail + 40)) + " -> " + dst + ":" + port_text(rd_u16(detail + 42));
}

void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                       uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                       int pvoid_size) {
    // Cleared before any return, so a string reused from another event can't keep that event's
    // path. Event classes without a path leave it empty.
    out.clear();
    if (details_size == 0) return;
    const int64_t off = details_offset_of(event_offset, stacktrace_depth, pvoid_size);
    // The details offset depends on the stack depth in the record itself, so the block is checked
    // before a pointer into it is handed to the class functions.
    if (!details_block_ok(off, details_size, buf_len)) return;
    const uint8_t* detail = buf + off;
    switch (event_class) {
        case EC_PROCESS: process_path_into(out, detail, details_size, operation, pvoid_size); break;
        case EC_REGISTRY: registry_path_into(out, detail, details_size, operation); break;
        case EC_FILE_SYSTEM: filesystem_path_into(out, detail, details_size, operation, pvoid_size); break;
        case EC_NETWORK: out = extract_network_path(detail, details_size); break;
        default: break;
    }
}

// Host and port names enter in the DISPLAY form of network events only. A filter on the path
// therefore compares with numeric addresses and ports, even where the column shows names.
void resolve_path_into(std::string& out, const ScanContext& ctx, int64_t event_offset, const EventHeader& h,
                       ColumnForm form) {
    if (form == ColumnForm::DISPLAY && h.event_class == EC_NETWORK && h.details_size != 0) {
        const int64_t off = details_offset_of(event_offset, h.stacktrace_depth, ctx.pvoid_size);
        out = details_block_ok(off, h.details_size, ctx.buf_len)
                  ? extract_network_path_resolved(ctx.buf + off, h.details_size, ctx.hostnames, ctx.ports)
                  : std::string();
        return;
    }
    extract_path_into(out, ctx.buf, ctx.buf_len, event_offset, h.event_class, h.operation, h.stacktrace_depth,
                      h.details_size, ctx.pvoid_size);
}

// --------------------------------------------------------- categories, names

namespace {

struct ControlCategory {
    uint32_t code;
    const char* category;
};

// File-system control codes with a category of their own, searched in order.
constexpr ControlCategory FSCTL_CATEGORIES[] = {
    {0x000900BB, "Read Metadata"},  {0x000900C0, "Read Metadata"},  {0x000900EB, "Read Metadata"},
    {0x000900F4, "Read Metadata"},  {0x00090078, "Read Metadata"},  {0x000940CF, "Read Metadata"},
    {0x000900A8, "Read"},           {0x000900A4, "Write Metadata"}, {0x000900C4, "Write Metadata"},
    {0x000900D7, "Write Metadata"}, {0x0009C040, "Write Metadata"},
};


// A missing table and a missing key both give null. The result points into the table, so it is
// valid as long as that entry is.
const std::string* find_name(const NameLut* lut, uint32_t key) {
    if (!lut) return nullptr;
    auto it = lut->find(key);
    return it == lut->end() ? nullptr : &it->second;
}

// Category of a file-system event with a sub-operation, decided by its name.
std::string fs_sub_op_category(const ScanContext& ctx, const uint8_t* detail, int64_t size,
                               uint16_t operation, uint8_t sub, const std::string& base) {
    // Works on the sub-operation's name, so a table that lacks the name leaves the base category
    // in place.
    const std::string* found = find_name(ctx.sub_op_lut, lut_key(operation, sub));
    if (!found) return base;
    const std::string& name = *found;
    const bool disposition = name == "SetDispositionInformationFile";
    const bool disposition_ex = name == "SetDispositionInformationEx";
    if (disposition || disposition_ex) {
        const int64_t desc_off = fs_detail_path_descriptor(ctx.pvoid_size);
        if (size < desc_off + 4) return base;
        // The disposition data follows the path, so its position is the text start plus the byte
        // length of the path.
        const int64_t e = desc_off + 4 + described_bytes(rd_u16(detail + desc_off));
        // The plain form counts any non-zero byte as a request to delete, the Ex form just bit 0
        // of its flags. A value of 2 is therefore a write in the first and keeps the base category
        // in the second.
        if (disposition && e < size && detail[e] != 0) return "Write";
        if (disposition_ex && e + 4 <= size && (detail[e] & 1)) return "Write";
        return base;
    }
    if (name == "SetRenameInformationFile" || name == "SetRenameInformationEx" ||
        name == "SetRenameInformationExBypassAccessCheck" || name == "SetLinkInformationFile")
        return "Write";
    if (name == "QueryDirectory" || name == "NotifyChangeDirectory") return "Read Metadata";
    return base;
}

}  // namespace

namespace {

// An unknown pair of class and operation gives an empty category.
std::string base_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation) {
    const std::string* name = find_name(ctx.category_lut, lut_key(event_class, operation));
    return name ? *name : std::string();
}

}  // namespace

std::string resolve_category(const ScanContext& ctx, int64_t event_offset, const EventHeader& h, ColumnForm form) {
    const uint32_t event_class = h.event_class;
    const uint16_t operation = h.operation;
    std::string result = base_category(ctx, event_class, operation);
    // The filter works with the table's category alone. What follows refines it for display and
    // needs the record's details.
    if (form == ColumnForm::FILTER) return result;
    const uint8_t* buf = ctx.buf;
    const int64_t buf_len = ctx.buf_len;
    const uint16_t stacktrace_depth = h.stacktrace_depth;
    const uint32_t details_size = h.details_size;
    const uint32_t extra_details_offset = h.extra_details_offset;
    const int p = ctx.pvoid_size;
    const int64_t off = details_offset_of(event_offset, stacktrace_depth, p);
    if (!details_block_ok(off, details_size, buf_len)) return result;
    const uint8_t* detail = buf + off;
    const int64_t size = details_size;
    const ExtraDetails extra = locate_extra_details(buf, buf_len, event_offset, extra_details_offset);

    if (event_class == EC_REGISTRY) {
        // A key that was newly created is a write, even under RegOpenKey.
        if (extra.data && (operation == REG_OPEN_KEY || operation == REG_CREATE_KEY) && extra.size >= 8 &&
            rd_u32(extra.data + 4) == 1)
            return "Write";
        return result;
    }
    if (event_class != EC_FILE_SYSTEM) return result;

    const uint8_t sub = detail[0];
    // Sub-operations are settled by name and return here; a value of 0 goes on to the tests by
    // operation.
    if (sub != 0 && fs_has_sub_op(operation))
        return fs_sub_op_category(ctx, detail, size, operation, sub, result);
    if (operation == FSOP_CREATE_FILE) {
        if (extra.data && extra.size >= 4) {
            const uint32_t c = rd_u32(extra.data);  // open result: superseded, created, overwritten
            // The outcome outranks the request: an OpenIf that ended as opened (1) keeps the base
            // category, while without an outcome the same request counts as a write below.
            return (c == 0 || c == 2 || c == 3) ? "Write" : result;
        }
        const int64_t at = p == 8 ? 27 : 23;  // create disposition: top byte of the options word
        if (size < at + 1) return result;
        const uint8_t d = detail[at];
        // Of the known dispositions, 1 (Open) is the one that can't create or change a file; it
        // and unknown values keep the base category.
        return (d == 0 || d == 2 || d == 3 || d == 4 || d == 5) ? "Write" : result;
    }
    // The code sits at 32 or 24 depending on the pointer size; the minimum of 40 covers both
    // reads. Codes without a row keep the base category.
    if (operation == FSOP_FILE_SYSTEM_CONTROL && size >= 40) {
        const uint32_t code = rd_u32(detail + (p == 8 ? 32 : 24));
        for (const ControlCategory& c : FSCTL_CATEGORIES)
            if (c.code == code) return c.category;
    }
    return result;
}

// Collects what a name needs beyond class and operation. An event without details returns the
// defaults, because the bytes at its details offset belong to something else.
OperationParts operation_parts(const ScanContext& ctx, int64_t event_offset, const EventHeader& h, ColumnForm form) {
    // Static, because OperationParts carries a pointer to one of them that must outlive this call.
    static const std::string TCP = "TCP", UDP = "UDP";
    OperationParts parts;
    if (h.details_size == 0) return parts;
    const int64_t off = details_offset_of(event_offset, h.stacktrace_depth, ctx.pvoid_size);
    if (h.event_class == EC_FILE_SYSTEM && range_ok(off, 1, ctx.buf_len)) {
        parts.has_sub_ops = fs_has_sub_op(h.operation);
        const uint8_t sub = ctx.buf[off + FS_DETAIL_SUB_OPERATION];
        // The filter names only a non-zero sub-operation of an operation that has them.
        if (form == ColumnForm::DISPLAY || (parts.has_sub_ops && sub != 0)) parts.sub_operation = sub;
    } else if (h.event_class == EC_NETWORK && h.details_size >= 2 && range_ok(off, 2, ctx.buf_len)) {
        parts.protocol = (ctx.buf[off] & 4) ? &TCP : &UDP;
    }
    return parts;
}

// op_lut and sub_op_lut are dereferenced without a test, so both must be set in the context,
// unlike category_lut, which may be null.
std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const OperationParts& parts) {
    return pml_fmt::format_operation(event_class, operation, parts.sub_operation, parts.has_sub_ops, parts.protocol,
                                     *ctx.op_lut, *ctx.sub_op_lut);
}

const std::string& process_text(const PmlProcessInfo& pi, int fid) {
    // Gives fields that aren't texts something to refer to, as the function returns a reference.
    static const std::string none;
    switch (fid) {
        case FID_PROCESS_NAME: return pi.process_name;
        case FID_IMAGE_PATH: return pi.image_path;
        case FID_COMMAND_LINE: return pi.command_line;
        case FID_USER: return pi.user;
        case FID_COMPANY: return pi.company;
        case FID_VERSION: return pi.version;
        case FID_DESCRIPTION: return pi.description;
        case FID_INTEGRITY: return pi.integrity;
        default: return none;
    }
}

// Returns 0 for a field that isn't a number, so callers must know beforehand that fid is numeric.
int64_t process_number(const PmlProcessInfo& pi, int fid) {
    switch (fid) {
        case FID_PID: return pi.process_id;
        case FID_PARENT_PID: return pi.parent_process_id;
        case FID_SESSION: return pi.session_number;
        case FID_AUTHENTICATION_ID: return static_cast<int64_t>(pi.authentication_id);
        case FID_VIRTUALIZED: return pi.is_virtualized;
        case FID_IS_64_BIT: return pi.is_64bit ? 1 : 0;
        default: return 0;
    }
}

// Maps a field to its offset in the event header and its width in bytes, the two numbers a header
// comparison needs. Built once, on first use.
const std::unordered_map<int, std::pair<int, int>>& header_field_spec() {
    static const std::unordered_map<int, std::pair<int, int>> table = {
        {FID_EVENT_CLASS, {EVT_EVENT_CLASS, 4}}, {FID_OPERATION_EXACT, {EVT_OPERATION, 2}},
        {FID_DURATION, {EVT_DURATION, 8}},       {FID_TIMESTAMP, {EVT_DATE_FILETIME, 8}},
        {FID_RESULT_EXACT, {EVT_RESULT, 4}},     {FID_TID, {EVT_THREAD_ID, 4}},
    };
    return table;
}

// ------------------------------------------------------------- the scan core

int compute_thread_count(int64_t range_size, int requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : hw;
    }
    const int64_t by_size = std::max<int64_t>(1, range_size / MIN_EVENTS_PER_THREAD);
    n = std::min({n, static_cast<int64_t>(MAX_THREADS), by_size, range_size});
    // An empty range brings n down to 0; callers still get one thread.
    return static_cast<int>(std::max<int64_t>(1, n));
}

namespace {

// Compares as unsigned numbers. An operator it doesn't know lets the event through.
bool compare(uint64_t value, int op_id, uint64_t target) {
    switch (op_id) {
        case OP_ID_EQ: return value == target;
        case OP_ID_NE: return value != target;
        case OP_ID_LE: return value <= target;
        case OP_ID_GE: return value >= target;
        default: return true;
    }
}

// Plain substrings skip the regex engine. An empty one matches every text, and a text shorter than
// the pattern is rejected before the search.
bool test_text(const TreeRule& rule, const std::string& text) {
    if (rule.is_substr) {
        if (rule.plain_substr.empty()) return true;
        if (text.size() < rule.plain_substr.size()) return false;
        return pml_pre::ci_contains(text, rule.plain_substr);
    }
    return rule.regex.search(text);
}

// The sparse list must be sorted for the binary search, and when empty it rejects every process.
// An empty dense mask means the opposite, no restriction, while an index past a non-empty one is
// rejected.
bool process_mask_allows(const TreeRule& rule, uint32_t proc_idx) {
    if (rule.proc_mask_is_sparse)
        return std::binary_search(rule.proc_mask_sparse.begin(), rule.proc_mask_sparse.end(), proc_idx);
    if (rule.proc_mask_data.empty()) return true;
    return proc_idx < rule.proc_mask_data.size() && rule.proc_mask_data[proc_idx] != 0;
}

}  // namespace

// Path and detail rules share one charge per event. The flag can be set through a const reference
// because it is mutable, as are the cached texts, so an EventData must not be shared between
// threads.
static void charge_record(const ScanContext& ctx, const EventData& ed) {
    if (ed.record_charged || !ed.budget) return;
    ed.budget->charge(record_bytes(ctx.buf, ctx.buf_len, ed.event_offset, ed.stacktrace_depth, ed.details_size,
                                   ctx.pvoid_size));
    ed.record_charged = true;
}

// Text rules resolve their column on first use, and later rules on the same event reuse it. An
// unknown rule type passes the event.
bool eval_tree_rule(const TreeRule& rule, const ScanContext& ctx, const EventData& ed) {
    switch (rule.type) {
        case RT_HEADER_CMP: {
            // An offset of -1 stands for the event's index, which isn't stored in the header.
            const uint64_t value = rule.field_offset == -1
                                       ? static_cast<uint64_t>(ed.event_index)
                                       : read_header_field(ed.evt, rule.field_offset, rule.field_size);
            return compare(value, rule.op_id, rule.int_value);
        }
        case RT_PROCESS_MASK: return process_mask_allows(rule, ed.proc_idx);
        case RT_OP_REGEX:
            if (!ed.op_name_resolved) {
                ed.op_name = resolve_op_name(ctx, ed.event_class, ed.operation,
                                             operation_parts(ctx, ed.event_offset, ed, ColumnForm::FILTER));
                ed.op_name_resolved = true;
            }
            return test_text(rule, ed.op_name);
        case RT_RESULT_REGEX:
            if (!ed.result_name_resolved) {
                ed.result_name = pml_fmt::format_result(ed.result_code, *ctx.err_lut);
                ed.result_name_resolved = true;
            }
            return test_text(rule, ed.result_name);
        case RT_PATH_REGEX:
            if (!ed.path_resolved) {
                // Charged before decoding, so the budget throws before the work is done rather
                // than after.
                charge_record(ctx, ed);
                resolve_path_into(ed.path, ctx, ed.event_offset, ed, ColumnForm::FILTER);
                ed.path_resolved = true;
            }
            return test_text(rule, ed.path);
        case RT_CATEGORY_REGEX:
            if (!ed.category_resolved) {
                // Not charged: in the FILTER form the category is a table lookup that reads
                // nothing from the record.
                ed.category = resolve_category(ctx, ed.event_offset, ed, ColumnForm::FILTER);
                ed.category_resolved = true;
            }
            return test_text(rule, ed.category);
        case RT_DETAIL_REGEX:
            if (!ed.detail_resolved) {
                charge_record(ctx, ed);
                ed.detail_json = extract_detail_json(ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class,
                                                     ed.operation, ed.tid, ed.stacktrace_depth, ed.details_size,
                                                     ctx.pvoid_size, ctx.tz_offset_seconds);
                ed.detail_resolved = true;
            }
            return test_text(rule, ed.detail_json);
        default: return true;
    }
}

namespace {

// An operation test answered once per operation name key and leaf.
bool op_answer(const TreeRule& rule, int rule_idx, size_t rule_count, const ScanContext& ctx,
               const EventData& ed) {
    // The row is found once per event; further operation rules on the same event reuse the
    // pointer.
    if (!ed.op_row) {
        const OperationParts parts = operation_parts(ctx, ed.event_offset, ed, ColumnForm::FILTER);
        const uint64_t protocol = parts.protocol ? (parts.protocol->front() == 'T' ? 1 : 2) : 0;
        // Packs everything the name depends on into separate bit ranges: class from bit 32,
        // operation from 16, sub-operation plus one from 4, then the flag and the protocol.
        // Sub-operation 1 with has_sub_ops and no protocol gives 0x24 in the low 16 bits.
        const uint64_t key = (static_cast<uint64_t>(ed.event_class) << 32) |
                             (static_cast<uint64_t>(ed.operation) << 16) |
                             (static_cast<uint64_t>(parts.sub_operation + 1) << 4) |
                             (static_cast<uint64_t>(parts.has_sub_ops) << 2) | protocol;
        OpAnswers& memo = *ed.op_answers;
        auto it = memo.by_key.find(key);
        if (it == memo.by_key.end()) {
            // Dropping everything bounds the memory and costs just a recomputation. No row is in
            // use at this point, since op_row is still null for this event.
            if (memo.by_key.size() >= OpAnswers::MAX_KEYS) memo.by_key.clear();
            // One slot per rule: -1 means not asked yet, 0 no and 1 yes. The rule list must stay
            // the same as long as the memo lives, because slots go by rule index.
            it = memo.by_key.emplace(key, std::vector<int8_t>(rule_count, -1)).first;
        }
        ed.op_row = &it->second;
    }
    int8_t& answer = (*ed.op_row)[static_cast<size_t>(rule_idx)];
    // The regex runs once per key and rule; later events with the same key don't even build the
    // name.
    if (answer < 0) {
        if (!ed.op_name_resolved) {
            ed.op_name = resolve_op_name(ctx, ed.event_class, ed.operation,
                                         operation_parts(ctx, ed.event_offset, ed, ColumnForm::FILTER));
            ed.op_name_resolved = true;
        }
        answer = test_text(rule, ed.op_name) ? 1 : 0;
    }
    return answer != 0;
}

}  // namespace

// Recurses through node indices, so the nodes must not form a cycle. A node index out of range
// passes the event.
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, const EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& node = nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_AND:
            // Stops at the first child that decides, here and in NT_OR, so cheap tests placed
            // first can spare decoding a path or detail. Without children, AND is true and OR is
            // false.
            for (int child : node.children)
                if (!eval_tree(nodes, rules, child, ctx, ed)) return false;
            return true;
        case NT_OR:
            for (int child : node.children)
                if (eval_tree(nodes, rules, child, ctx, ed)) return true;
            return false;
        case NT_NOT:
            // Looks at the first child only. A child index out of range counts as true and so
            // turns into false here.
            return node.children.empty() ? true : !eval_tree(nodes, rules, node.children[0], ctx, ed);
        case NT_LEAF: {
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules.size()) return true;
            const TreeRule& rule = rules[static_cast<size_t>(node.rule_idx)];
            // Gives the same answer as eval_tree_rule, which is used when the caller supplies no
            // memo.
            if (rule.type == RT_OP_REGEX && ed.op_answers) return op_answer(rule, node.rule_idx, rules.size(), ctx, ed);
            return eval_tree_rule(rule, ctx, ed);
        }
        default: return true;
    }
}

// Scans the indices from lo up to but not including hi, so the results come out in ascending
// order. Everything it changes is local or in wr, which lets several workers share the context,
// nodes and rules.
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr) {
    try {
        // Capped, so a large slice with few matches doesn't reserve room for all its events.
        wr.results.reserve(static_cast<size_t>(std::min<int64_t>(wr.hi - wr.lo, 65536)));
        // One object for the whole slice, so its strings keep their capacity from record to
        // record.
        EventData ed;
        // Each worker gets a budget sized for the whole file, so no counter is shared between
        // threads.
        RecordBudget budget(ctx.buf_len);
        ed.budget = &budget;
        OpAnswers op_answers;
        ed.op_answers = &op_answers;
        constexpr int64_t AHEAD = 8;  // records are scattered: fetch their headers early
        for (int64_t i = wr.lo; i < wr.hi; ++i) {
            // The offset comes from the data, so it is checked before an address is formed from
            // it.
            if (i + AHEAD < wr.hi && event_header_ok(ctx.offsets[i + AHEAD], ctx.buf_len))
                __builtin_prefetch(ctx.buf + ctx.offsets[i + AHEAD] + EVT_DETAILS_SIZE);
            const int64_t off = ctx.offsets[i];
            // Damaged records never reach the filter. With report_damage they are listed with a
            // reason; otherwise those with a bad header are skipped silently.
            if (wr.report_damage) {
                if (const char* reason = event_damage(ctx.buf, ctx.buf_len, off)) {
                    wr.damaged.push_back(DamagedRecord{i, off, reason});
                    continue;
                }
            } else if (!event_header_ok(off, ctx.buf_len)) {
                continue;
            }
            const uint8_t* evt = ctx.buf + off;
            ed.event_index = i;
            ed.event_offset = off;
            ed.evt = evt;
            ed.read(evt);
            // Without this reset, rules would test the texts of the previous record and this one
            // would not be charged.
            ed.op_name_resolved = ed.result_name_resolved = ed.path_resolved = false;
            ed.category_resolved = ed.detail_resolved = ed.record_charged = false;
            // A row left from the previous record would answer for that record's operation.
            ed.op_row = nullptr;
            if (eval_tree(nodes, rules, root_idx, ctx, ed)) wr.results.push_back(i);
        }
    } catch (...) {
        // Kept with the slice and raised on the calling thread after the join:
        // an exception leaving a thread would end the process.
        wr.error = std::current_exception();
    }
}
