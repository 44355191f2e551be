// The event record and everything that reads one in place: layout constants,
// the per-event view, path and category resolution, and (for the filter) the
// compiled rule and node types with their evaluation.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <exception>

#include "pml_consts.h"
#include "pml_preprocess.h"
#include "pml_regex.h"
#include "pml_types.h"
#include "pml_utils.h"

// ---- event record header: offsets from the record's first byte -------------
constexpr int EVT_PROCESS_INDEX = 0;
constexpr int EVT_THREAD_ID = 4;
constexpr int EVT_EVENT_CLASS = 8;
constexpr int EVT_OPERATION = 12;
constexpr int EVT_DURATION = 20;
constexpr int EVT_DATE_FILETIME = 28;
constexpr int EVT_RESULT = 36;
constexpr int EVT_STACKTRACE_DEPTH = 40;
constexpr int EVT_DETAILS_SIZE = 44;
constexpr int EVT_EXTRA_DETAILS_OFFSET = 48;
constexpr int EVT_HEADER_SIZE = 52;

// The header of one event record, read once.
struct EventHeader {
    uint32_t proc_idx = 0;
    uint32_t tid = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint64_t duration = 0;
    uint64_t filetime = 0;
    uint32_t result_code = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    uint32_t extra_details_offset = 0;

    // No bounds check: only for records whose header lies inside the file.
    void read(const uint8_t* evt) {
        proc_idx = rd_u32(evt + EVT_PROCESS_INDEX);
        tid = rd_u32(evt + EVT_THREAD_ID);
        event_class = rd_u32(evt + EVT_EVENT_CLASS);
        operation = rd_u16(evt + EVT_OPERATION);
        duration = rd_u64(evt + EVT_DURATION);
        filetime = rd_u64(evt + EVT_DATE_FILETIME);
        result_code = rd_u32(evt + EVT_RESULT);
        stacktrace_depth = rd_u16(evt + EVT_STACKTRACE_DEPTH);
        details_size = rd_u32(evt + EVT_DETAILS_SIZE);
        extra_details_offset = rd_u32(evt + EVT_EXTRA_DETAILS_OFFSET);
    }
};

// ---- event classes -----------------------------------------------------------
constexpr uint32_t EC_PROCESS = 1;
constexpr uint32_t EC_REGISTRY = 2;
constexpr uint32_t EC_FILE_SYSTEM = 3;
constexpr uint32_t EC_PROFILING = 4;
constexpr uint32_t EC_NETWORK = 5;

// ---- process and registry operation codes (those the reader names) ---------
enum ProcessOperation : uint16_t {
    PROC_DEFINED = 0,
    PROC_CREATE = 1,
    PROC_EXIT = 2,
    PROC_THREAD_CREATE = 3,
    PROC_THREAD_EXIT = 4,
    PROC_LOAD_IMAGE = 5,
    PROC_START = 7,
    PROC_STATISTICS = 8,
};

enum RegistryOperation : uint16_t {
    REG_OPEN_KEY = 0,
    REG_CREATE_KEY = 1,
    REG_QUERY_KEY = 3,
    REG_SET_VALUE = 4,
    REG_QUERY_VALUE = 5,
    REG_ENUM_VALUE = 6,
    REG_ENUM_KEY = 7,
    REG_SET_INFO_KEY = 8,
    REG_LOAD_KEY = 12,
    REG_RENAME_KEY = 14,
};

// ---- file-system operation codes --------------------------------------------
enum FsOperation : uint16_t {
    FSOP_MDL_WRITE_COMPLETE = 2,
    FSOP_WRITE_FILE2 = 3,
    FSOP_MDL_READ_COMPLETE = 4,
    FSOP_READ_FILE2 = 5,
    FSOP_QUERY_OPEN = 6,
    FSOP_CHECK_IF_POSSIBLE = 7,
    FSOP_ACQUIRE_FOR_MOD_WRITE = 17,
    FSOP_CREATE_FILE_MAPPING = 19,
    FSOP_CREATE_FILE = 20,
    FSOP_READ_FILE = 23,
    FSOP_WRITE_FILE = 24,
    FSOP_QUERY_INFORMATION_FILE = 25,
    FSOP_SET_INFORMATION_FILE = 26,
    FSOP_QUERY_VOLUME_INFORMATION = 30,
    FSOP_SET_VOLUME_INFORMATION = 31,
    FSOP_DIRECTORY_CONTROL = 32,
    FSOP_FILE_SYSTEM_CONTROL = 33,
    FSOP_DEVICE_IO_CONTROL = 34,
    FSOP_LOCK_UNLOCK_FILE = 37,
    FSOP_QUERY_SECURITY_FILE = 40,
    FSOP_SET_SECURITY_FILE = 41,
    FSOP_PLUG_AND_PLAY = 47,
};

// The head of a file-system details block: the sub-operation byte, padding,
// the I/O parameters, then the path's descriptor (u16) and its text.
constexpr int FS_DETAIL_SUB_OPERATION = 0;
constexpr int FS_DETAIL_IO = 4;
inline int64_t fs_detail_io_size(int pvoid_size) { return 5 * static_cast<int64_t>(pvoid_size) + 20; }
inline int64_t fs_detail_path_descriptor(int pvoid_size) { return FS_DETAIL_IO + fs_detail_io_size(pvoid_size); }

// The seven operations that carry a sub-operation.
inline bool fs_has_sub_op(uint16_t op) {
    switch (op) {
        case FSOP_QUERY_INFORMATION_FILE:
        case FSOP_SET_INFORMATION_FILE:
        case FSOP_QUERY_VOLUME_INFORMATION:
        case FSOP_SET_VOLUME_INFORMATION:
        case FSOP_DIRECTORY_CONTROL:
        case FSOP_LOCK_UNLOCK_FILE:
        case FSOP_PLUG_AND_PLAY:
            return true;
        default:
            return false;
    }
}

// Little-endian header field of sz bytes (2, 4 or 8; any other width is 0).
// No bounds check: only used on records whose header lies inside the file.
inline uint64_t read_header_field(const uint8_t* evt, int off, int sz) {
    switch (sz) {
        case 2: return rd_u16(evt + off);
        case 4: return rd_u32(evt + off);
        case 8: return rd_u64(evt + off);
        default: return 0;
    }
}

// ---- locating the parts of a record ------------------------------------------
inline bool event_header_ok(int64_t event_offset, int64_t buf_len) {
    return range_ok(event_offset, EVT_HEADER_SIZE, buf_len);
}

inline int64_t details_offset_of(int64_t event_offset, uint16_t stacktrace_depth, int pvoid_size) {
    return event_offset + EVT_HEADER_SIZE + static_cast<int64_t>(stacktrace_depth) * pvoid_size;
}

// The details block [off, off + size) when it is non-empty and inside the file.
inline bool details_block_ok(int64_t details_offset, uint32_t details_size, int64_t buf_len) {
    return details_size != 0 && range_ok(details_offset, details_size, buf_len);
}

// Why the record at event_offset cannot be read as an event, or nullptr when it
// can: its header lies outside the file, or it names no known event class
// (an offset into the middle of another record, or garbage). Every reading
// path above the native reader skips such an event and reports this reason.
inline const char* event_damage(const uint8_t* buf, int64_t buf_len, int64_t event_offset) {
    if (!event_header_ok(event_offset, buf_len)) return "offset outside the file";
    const uint32_t event_class = rd_u32(buf + event_offset + EVT_EVENT_CLASS);
    if (event_class < EC_PROCESS || event_class > EC_NETWORK) return "unknown event class";
    return nullptr;
}

// One event that cannot be read as an event: its index, its record's offset
// in the file, and why (event_damage).
struct DamagedRecord {
    int64_t index = 0;
    int64_t offset = 0;
    const char* reason = "";
};

struct ExtraDetails {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t available = -1;  // bytes from data to the end of the file
};

// The extra-details block at event_offset + extra_details_offset (the header's
// value at EVT_EXTRA_DETAILS_OFFSET; 0 means none).
ExtraDetails locate_extra_details(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                  uint32_t extra_details_offset);

// ---- how much of the file a call may read ----------------------------------------
// Bytes of the record at event_offset that its texts are made from: header,
// stack, details and extra details. Records of a well-formed capture do not
// overlap, so over distinct events these add up to no more than the file.
int64_t record_bytes(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                     uint32_t details_size, int pvoid_size);
// The same without the extra details, which only the detail texts read. Both
// count only bytes inside the file, whatever sizes the record claims.
int64_t record_bytes_without_extra(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                                   uint32_t details_size, int pvoid_size);

// The record bytes that one batch read, or one scan thread, may turn into
// texts: a multiple of the file's size. Without it, overlapping records let
// each of millions of events decode the same megabytes.
class RecordBudget {
public:
    explicit RecordBudget(int64_t file_size);
    // Throws std::runtime_error once the budget is spent.
    void charge(int64_t bytes);

private:
    int64_t left_;
};

// What one batch read pays its budget for the events it renders: an event's
// record once, its extra details once more when a detail text reads them.
// An event the request names again costs nothing more: the caller is charged
// for what they asked for, not for what the file claims.
class BatchCharges {
public:
    enum Part : uint8_t { NOTHING, RECORD, WITH_EXTRA };
    BatchCharges(const uint8_t* buf, int64_t buf_len, int pvoid_size, const std::vector<int64_t>& indices,
                 int64_t event_count)
        : buf_(buf), buf_len_(buf_len), pvoid_size_(pvoid_size), indices_(indices), count_(event_count),
          budget_(buf_len) {}
    // The event about to be rendered (index inside the capture, header read).
    void next(int64_t index, int64_t offset, const EventHeader& header) {
        index_ = index;
        offset_ = offset;
        header_ = &header;
        charged_ = NOTHING;
    }
    // Throws once the budget is spent (RecordBudget).
    void charge(Part want);

private:
    const uint8_t* buf_;
    int64_t buf_len_;
    int pvoid_size_;
    const std::vector<int64_t>& indices_;
    int64_t count_;
    RecordBudget budget_;
    // Two per event index (record, extra details), made on first use and
    // spanning only the indices asked for: a window of a large capture needs
    // a few kilobytes, not a bit for every event of the file.
    std::vector<bool> paid_;
    int64_t first_ = 0;
    int64_t index_ = 0, offset_ = 0;
    const EventHeader* header_ = nullptr;
    Part charged_ = NOTHING;
};

// ---- the per-event view of the filter scan ------------------------------------
// Per scan thread: for each name key, one answer per filter leaf (-1: not yet
// known). Bounded: a damaged capture can make any number of keys.
struct OpAnswers {
    static constexpr size_t MAX_KEYS = 4096;
    std::unordered_map<uint64_t, std::vector<int8_t>> by_key;
};

struct EventData : EventHeader {
    int64_t event_index = 0;
    const uint8_t* evt = nullptr;
    int64_t event_offset = 0;
    // Texts made on first use; each is valid only while its flag is set.
    mutable bool op_name_resolved = false;
    mutable std::string op_name;
    mutable bool result_name_resolved = false;
    mutable std::string result_name;
    mutable bool path_resolved = false;
    mutable std::string path;
    mutable bool category_resolved = false;
    mutable std::string category;
    mutable bool detail_resolved = false;
    mutable std::string detail_json;
    RecordBudget* budget = nullptr;  // charged once per event, by its first path or detail text
    mutable bool record_charged = false;
    // The answers of operation tests by what names the operation (class, code,
    // sub-operation, protocol): a capture has few names and millions of events.
    OpAnswers* op_answers = nullptr;
    mutable std::vector<int8_t>* op_row = nullptr;  // this event's answers; null until first asked
};

using HostLut = std::unordered_map<std::string, std::string>;
using PortLut = std::unordered_map<uint32_t, std::string>;

// Read-only context of the resolvers, shared by every scan thread.
struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    const NameLut* op_lut = nullptr;
    const NameLut* sub_op_lut = nullptr;
    const NameLut* err_lut = nullptr;
    const NameLut* category_lut = nullptr;
    int pvoid_size = 8;
    int tz_offset_seconds = 0;
    // Names of hosts and services, for network paths as batch reading shows them.
    const HostLut* hostnames = nullptr;
    const PortLut* ports = nullptr;
};

// Batch reading and the filter do not show every column alike (operation,
// path, category): the form a resolver gives is its parameter.
enum class ColumnForm { DISPLAY, FILTER };

// ---- paths --------------------------------------------------------------------
// The event's path into out, reusing its storage. The display form names
// network hosts and services where the capture knows them; the filter form
// keeps their numbers.
void resolve_path_into(std::string& out, const ScanContext& ctx, int64_t event_offset, const EventHeader& h,
                       ColumnForm form);
// The path from the details block, network endpoints as numbers.
void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                       uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                       int pvoid_size);
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostLut* hostname_lut, const PortLut* port_lut);

int registry_skip_bytes(uint16_t operation);
// Where a registry event's key path text starts in its details block: after
// its descriptor (u16) and the operation's fixed fields.
inline int registry_key_path_at(uint16_t operation) { return 2 + registry_skip_bytes(operation); }
std::string extract_network_path(const uint8_t* detail, int64_t detail_size);
std::string format_ipv4(const uint8_t* raw);
std::string format_ipv6(const uint8_t* raw);

// ---- categories and names -------------------------------------------------------
// The category: the display form refines the base category of the class and
// operation by the event's details (a CreateFile that writes is "Write").
std::string resolve_category(const ScanContext& ctx, int64_t event_offset, const EventHeader& h, ColumnForm form);

// What names an event's operation besides its class and code (format_operation):
// the sub-operation (-1 for none) and the network protocol. The filter form
// leaves out a sub-operation of 0.
struct OperationParts {
    int sub_operation = -1;
    bool has_sub_ops = false;
    const std::string* protocol = nullptr;  // "TCP", "UDP" or null
};
OperationParts operation_parts(const ScanContext& ctx, int64_t event_offset, const EventHeader& h, ColumnForm form);
std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const OperationParts& parts);

// ---- process columns ---------------------------------------------------------------
// Fields that are values of the event's process: its texts and its numbers.
const std::string& process_text(const PmlProcessInfo& pi, int field_id);
int64_t process_number(const PmlProcessInfo& pi, int field_id);

// The header fields a leaf compares directly: field id to offset and width.
const std::unordered_map<int, std::pair<int, int>>& header_field_spec();

// ---- the compiled filter ----------------------------------------------------------
constexpr int RT_HEADER_CMP = 0;
constexpr int RT_PROCESS_MASK = 1;
constexpr int RT_OP_REGEX = 2;
constexpr int RT_RESULT_REGEX = 3;
constexpr int RT_PATH_REGEX = 4;
constexpr int RT_ALWAYS_TRUE = 5;
constexpr int RT_CATEGORY_REGEX = 6;
constexpr int RT_DETAIL_REGEX = 7;

// Nodes of a filter tree, as the caller writes it and as it is compiled;
// leaves compare with the vocabulary's operators (OpId).
enum NodeType : int { NT_AND = 0, NT_OR = 1, NT_LEAF = 2, NT_NOT = 3 };

constexpr int MAX_THREADS = 64;
constexpr int64_t MIN_EVENTS_PER_THREAD = 200000;

struct TreeRule {
    int type = RT_ALWAYS_TRUE;
    int field_offset = 0;  // header offset, or -1 for the event index
    int field_size = 0;
    int op_id = 0;
    uint64_t int_value = 0;
    Regex regex;
    bool has_regex = false;
    bool is_substr = false;
    std::string plain_substr;
    // Process condition: one byte per process index when the indices are
    // compact; otherwise the sorted matching indices (same answers, memory in
    // proportion to the process table rather than to the largest index).
    std::vector<uint8_t> proc_mask_data;
    std::vector<uint32_t> proc_mask_sparse;
    bool proc_mask_is_sparse = false;
};

struct TreeNode {
    NodeType type = NT_AND;
    int rule_idx = 0;
    std::vector<int> children;
};

struct WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
    std::exception_ptr error;  // a failure inside the worker, raised after the join
    // With report_damage, damaged events (event_damage) are skipped and listed
    // in damaged; otherwise only events whose header lies outside the file are.
    bool report_damage = false;
    std::vector<DamagedRecord> damaged;
};

int compute_thread_count(int64_t range_size, int requested);

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr);

bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, const EventData& ed);

bool eval_tree_rule(const TreeRule& rule, const ScanContext& ctx, const EventData& ed);
