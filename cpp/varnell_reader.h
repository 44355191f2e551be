// The reader facade: owns the parsed capture and the name tables, answers the
// small queries (counts, processes, system details) and runs batch reading and
// filtering over the mapped records.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_batch_sink.h"
#include "pml_chunks.h"
#include "pml_close_guard.h"
#include "pml_consts.h"
#include "pml_detail.h"
#include "pml_filter_core.h"
#include "pml_names.h"
#include "pml_plausible.h"
#include "pml_preprocess.h"
#include "pml_reader.h"
#include "pml_regex.h"
#include "pml_stack.h"

// A filter tree as the caller wrote it: AND, OR and NOT over leaves of field,
// operator and value. Owns its whole subtree.
struct RawFilterNode {
    NodeType type = NT_LEAF;
    std::vector<RawFilterNode> children;
    std::string field_name;
    std::string op;
    std::string value_str;
    double value_num = 0;
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
    // A whole number given as one, exactly (value_num may round it); with
    // value_unsigned its bits are those of an unsigned number beyond int64.
    bool value_is_int = false;
    bool value_unsigned = false;
    int64_t value_int = 0;
    // value_int is a count of 100 ns ticks: a FILETIME for the timestamp, a
    // length for the duration. Callers that have worked out the time hand it
    // over as it is instead of as a text to be read again.
    bool value_is_ticks = false;
};

// A filter tree compiled for one reader and time-zone offset, to scan any
// number of index ranges with.
struct CompiledFilter {
    const void* owner = nullptr;  // the reader it was compiled for
    int tz_offset_seconds = 0;    // detail texts show times at this offset
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    int root = -1;
    bool every_event = true;  // no tree: every event matches
    // The event-index and timestamp leaves every match satisfies, which
    // narrow the range to scan.
    struct Bound {
        int field_id = 0;
        int op_id = 0;
        int64_t value = 0;
    };
    std::vector<Bound> bounds;
};

class VarnellReader {
public:
    // With recover, a capture that was not closed cleanly or was cut short
    // opens as well (PmlReader).
    explicit VarnellReader(const std::string& file_path, bool recover = false);
    ~VarnellReader();
    VarnellReader(const VarnellReader&) = delete;
    VarnellReader& operator=(const VarnellReader&) = delete;

    void close();
    // Held by a query for as long as it reads the capture; close() waits for
    // every holder. Not engaged once a close is pending: the query must then
    // answer as on a closed reader.
    CloseGuard::Hold share() const { return guard_.enter(); }
    // What opening found out about the container; nullptr when closed.
    const CaptureHealth* health() const { return reader_ ? &reader_->health() : nullptr; }

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const ProcessTable& process_table() const;

    // Whether the duration of an event with this result is shown (results
    // without a name hide it).
    bool duration_shown(uint32_t result_code) const;
    // Indices of the events that satisfy the tree (every index without one), ascending.
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                       int num_threads) const;

    // The selected fields of each requested event, in request order.
    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;
    // Damaged events (event_damage) of [lo, hi), or among indices (those
    // outside the capture are not events and are left to the reader), in
    // order; nothing when closed.
    std::vector<DamagedRecord> damaged_events(int64_t lo, int64_t hi) const;
    std::vector<DamagedRecord> damaged_among(const std::vector<int64_t>& indices) const;
    // Readable events of [lo, hi) with fields that cannot be true
    // (pml_plausible), in index order; nothing when closed.
    std::vector<SuspectRecord> suspect_events(int64_t lo, int64_t hi) const;
    // The times this capture's events may plausibly carry, made once from a
    // sample of its events; the caller holds share().
    const TimeWindow& time_window() const;
    // filter_events over [lo, hi) that leaves out the damaged events it meets
    // and lists them in `damaged`: the one scan of the reading paths, so that
    // counting, finding and reading agree on which events exist.
    std::vector<int64_t> scan_events(const RawFilterNode* filter_tree, int tz_offset_seconds, int64_t lo,
                                     int64_t hi, int num_threads, std::vector<DamagedRecord>& damaged) const;
    // The tree compiled once, for scans of many ranges (process conditions
    // are resolved against this reader's process table).
    CompiledFilter compile_filter(const RawFilterNode* filter_tree, int tz_offset_seconds) const;
    // scan_events with a filter compiled by this reader (std::invalid_argument otherwise).
    std::vector<int64_t> scan_compiled(const CompiledFilter& filter, int64_t lo, int64_t hi, int num_threads,
                                       std::vector<DamagedRecord>& damaged) const;

    // The same output handed to a sink as it is rendered: output names first
    // ("event_index", then the canonical names), then each event's fields.
    void render_events_batch(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                             int tz_offset_seconds, BatchSink& sink) const;
    // The same output in compact chunks (pml_chunks). With second_thread the
    // rendering runs on another thread while the calling thread takes the
    // chunks: for large batches whose sink has work of its own (building
    // Python objects). Failures reach the caller either way.
    // With damaged, damaged events are left out and listed there instead.
    void render_events_chunks(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                              int tz_offset_seconds, ChunkSink& sink, bool second_thread,
                              std::vector<DamagedRecord>* damaged = nullptr) const;

    // The endpoints of each requested network event as numbers ("10.0.0.5:49152
    // -> 93.184.216.34:443"), as filters see them; "" for other events and for
    // records that cannot be read. Display paths name hosts and services instead.
    std::vector<std::string> numeric_network_paths(const std::vector<int64_t>& indices) const;
    // Columns as the filter sees them, of an event a sink was handed (its
    // record offset and header, the record not damaged); the caller holds
    // share(). The network path with endpoints as numbers (false, out
    // untouched, for an event of another class), and the category before the
    // display refines it, a function of the class and operation alone.
    bool numeric_network_path(int64_t offset, const EventHeader& header, std::string& out) const;
    std::string filter_category(int64_t offset, const EventHeader& header) const;

    struct PreprocessedLeaf {
        int field_id = 0;
        int op_id = 0;
        int64_t int_value = 0;
        std::string str_value;
        Regex regex;
        bool has_regex = false;
        // An exact operation name also fixes the event class; an exact result
        // name may stand for several codes.
        uint32_t exact_event_class = 0;
        std::vector<uint32_t> exact_codes;
    };

private:
    // The resolvers' view of the open capture and the name tables.
    ScanContext scan_context(int tz_offset_seconds) const;
    void preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const;
    int convert_tree_recursive(const RawFilterNode& node, int tz_offset_seconds, std::vector<TreeRule>& rules_out,
                               std::vector<TreeNode>& nodes_out, std::vector<PreprocessedLeaf>& leaves,
                               bool on_and_chain) const;
    // The indices of an OR of "process_index == N" leaves only; false for any other node.
    bool process_index_set(const RawFilterNode& node, int tz_offset_seconds, std::vector<uint32_t>& set) const;
    void build_process_mask(int field_id, int op_id, const std::string& str_value, int64_t int_value,
                            bool is_regex, TreeRule& rule) const;
    std::vector<int64_t> run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                    int root_index, int64_t lo, int64_t hi, int num_threads,
                                    int tz_offset_seconds, std::vector<DamagedRecord>* damaged = nullptr) const;
    CompiledFilter compile_held(const RawFilterNode* filter_tree, int tz_offset_seconds) const;
    std::vector<int64_t> scan_range(const CompiledFilter& filter, int64_t lo, int64_t hi, int num_threads,
                                    std::vector<DamagedRecord>* damaged) const;
    int64_t bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;
    int64_t bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;

    mutable std::once_flag window_once_;
    mutable TimeWindow window_;
    // Built on the first read of the stack field; readers on several threads share it.
    const StackResolver& stack_resolver() const;
    mutable std::once_flag stack_once_;
    mutable std::unique_ptr<StackResolver> stacks_;
    // Queries and scans hold it while they read the capture; close() waits
    // for them instead of unmapping under them.
    CloseGuard guard_;
    std::unique_ptr<PmlReader> reader_;
    NameTables names_;
};

// Texts of the system details, exposed for their own sake.
std::string format_operating_system(const PmlHeader& h);
std::string format_memory_size(uint64_t ram_bytes);
