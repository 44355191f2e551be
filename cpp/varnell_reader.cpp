/*
 * Answers queries on one open capture: it renders chosen fields of events into a sink, and
 * compiles filter trees and scans ranges of events with them on several threads. A filter goes
 * from preprocess_leaf, which checks and converts a leaf, through convert_tree_recursive into a
 * CompiledFilter; scan_range then narrows the range and run_filter divides what is left among
 * workers. Both paths read the mapped file in place, so it must stay open while they run: the scan
 * entry points take a hold on the close guard, while render_events_batch, scan_range and
 * run_filter take none and rely on their caller.
 */
#include "varnell_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "pml_detail.h"
#include "pml_errors.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_regex.h"

VarnellReader::VarnellReader(const std::string& file_path, bool recover) {
    reader_ = std::make_unique<PmlReader>(file_path, recover);
}

VarnellReader::~VarnellReader() = default;

// The guard comes first because running queries read the mapping that reader_->close() gives up.
// Afterwards reader_ is null, which the simple accessors below answer with zero, false or an empty
// table; a second call finds nothing left to release.
void VarnellReader::close() {
    guard_.close_and_wait();  // new queries are turned away; the running ones finish
    if (!reader_) return;
    reader_->close();
    reader_.reset();
}

uint32_t VarnellReader::event_count() const { return reader_ ? reader_->event_count() : 0; }

uint32_t VarnellReader::process_count() const {
    return reader_ ? static_cast<uint32_t>(reader_->process_table().size()) : 0;
}

bool VarnellReader::is_64bit() const { return reader_ ? reader_->is_64bit() : false; }

int VarnellReader::pvoid_size() const { return reader_ ? reader_->pvoid_size() : 0; }

const ProcessTable& VarnellReader::process_table() const {
    static const ProcessTable empty;
    return reader_ ? reader_->process_table() : empty;
}

// Needs an open reader, as reader_ is used unchecked. The context points into the reader and into
// names_ and owns neither, so it must not be kept beyond the query that built it.
ScanContext VarnellReader::scan_context(int tz_offset_seconds) const {
    ScanContext ctx;
    ctx.buf = reader_->mmap_data();
    ctx.buf_len = reader_->mmap_size();
    ctx.offsets = reader_->event_offsets_data();
    ctx.op_lut = &names_.operations();
    ctx.sub_op_lut = &names_.sub_operations();
    ctx.err_lut = &names_.results();
    ctx.category_lut = &names_.categories();
    ctx.pvoid_size = reader_->pvoid_size();
    ctx.tz_offset_seconds = tz_offset_seconds;
    ctx.hostnames = &reader_->hostnames();
    ctx.ports = &reader_->ports();
    return ctx;
}

// Versions 10 and 11 of Windows both report 10.0, so the build decides: 19045 reads Windows 10,
// 22631 reads Windows 11. Pairs not listed show their plain numbers, as in "Windows 5.1".
std::string format_operating_system(const PmlHeader& h) {
    const uint32_t major = h.windows_major_number, minor = h.windows_minor_number;
    std::string name;
    if (major == 6 && minor == 0) name = "Windows Vista";
    else if (major == 6 && minor == 1) name = "Windows 7";
    else if (major == 6 && minor == 2) name = "Windows 8";
    else if (major == 6 && minor == 3) name = "Windows 8.1";
    else if (major == 10 && minor == 0)
        name = h.windows_build_number >= 22000 ? "Windows 11" : "Windows 10";
    else name = "Windows " + std::to_string(major) + "." + std::to_string(minor);
    // With a service pack the parts join as "Windows 7, Service Pack 1 (build 7601.17514)";
    // without one the comma goes too.
    if (!h.service_pack_name.empty()) name += ", " + h.service_pack_name;
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

// The factor is 2^-30, so the unit is the GiB though the label says GB. 17000000000 bytes are
// 15.83 after truncation to hundredths, and "%.2g" then rounds that to "16 GB".
std::string format_memory_size(uint64_t ram_bytes) {
    // Two significant digits ("%.2g"), not two decimals: 128 GiB reads 1.3e+02 GB.
    double gib = static_cast<double>(ram_bytes) * 9.313225746154785e-10;
    double hundredths = gib * 100.0;
    // Truncation toward zero; values beyond int64 cannot come from a u64 byte count.
    double truncated = static_cast<double>(static_cast<int64_t>(hundredths)) / 100.0;
    // The largest byte count gives "1.7e+10 GB", well within the buffer.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", truncated);
    return buf;
}

// A closed reader gives an empty map, not the keys with empty values.
std::unordered_map<std::string, std::string> VarnellReader::system_details() const {
    std::unordered_map<std::string, std::string> out;
    if (!reader_) return out;
    const PmlHeader& h = reader_->header();
    out["Computer Name"] = h.computer_name;
    out["Operating System"] = format_operating_system(h);
    out["System Root"] = h.system_root;
    out["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    out["Memory (RAM)"] = format_memory_size(h.ram_memory_size);
    out["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return out;
}

bool VarnellReader::duration_shown(uint32_t result_code) const { return names_.duration_shown(result_code); }

// ------------------------------------------------------------ batch reading

void VarnellReader::render_events_chunks(const std::vector<int64_t>& indices,
                                         const std::vector<std::string>& select_fields, int tz_offset_seconds,
                                         ChunkSink& sink, bool second_thread,
                                         std::vector<DamagedRecord>* damaged) const {
    // The lambda refers to this call's arguments, so it must not be run after render_in_chunks has
    // returned.
    render_in_chunks([&](BatchSink& out) { render_events_batch(indices, select_fields, tz_offset_seconds, out); },
                     sink, second_thread, damaged);
}

// The result runs parallel to indices. An entry stays empty for an index out of range, a damaged
// record or an event of another class; nothing is thrown for these, unlike in render_events_batch.
std::vector<std::string> VarnellReader::numeric_network_paths(const std::vector<int64_t>& indices) const {
    std::vector<std::string> out(indices.size());
    const CloseGuard::Hold held = share();
    if (!held || !reader_) return out;
    const uint8_t* buf = reader_->mmap_data();
    const int64_t buf_len = reader_->mmap_size();
    const auto& offsets = reader_->event_offsets();
    for (size_t i = 0; i < indices.size(); ++i) {
        const int64_t index = indices[i];
        if (index < 0 || index >= static_cast<int64_t>(offsets.size())) continue;
        const int64_t off = offsets[static_cast<size_t>(index)];
        // Comes before h.read and the path lookup, since both read the record's bytes.
        if (event_damage(buf, buf_len, off) != nullptr) continue;
        EventHeader h;
        h.read(buf + off);
        numeric_network_path(off, h, out[i]);
    }
    return out;
}

// Returns false and leaves out untouched for other event classes. The path is resolved in the
// FILTER form, where rendering asks for DISPLAY. The caller must have checked the record at
// offset.
bool VarnellReader::numeric_network_path(int64_t offset, const EventHeader& header, std::string& out) const {
    if (header.event_class != EC_NETWORK) return false;
    resolve_path_into(out, scan_context(0), offset, header, ColumnForm::FILTER);
    return true;
}

std::string VarnellReader::filter_category(int64_t offset, const EventHeader& header) const {
    return resolve_category(scan_context(0), offset, header, ColumnForm::FILTER);
}

std::vector<EventOutput> VarnellReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    std::vector<EventOutput> out;
    VectorSink sink(out);
    render_events_batch(indices, select_fields, tz_offset_seconds, sink);
    return out;
}

// Rows follow the order of the request, repeated indices included, with one begin_event and
// end_event pair for each event that is not skipped. A closed reader or an empty request returns
// before the sink is touched and before field names are looked at. No hold is taken here, so the
// caller must keep the reader open.
void VarnellReader::render_events_batch(const std::vector<int64_t>& indices,
                                        const std::vector<std::string>& select_fields, int tz_offset_seconds,
                                        BatchSink& sink) const {
    if (!reader_ || indices.empty()) return;

    // Output names by position: event_index first, then each accepted field.
    std::vector<std::string> names{"event_index"};
    // names and field_ids grow in step: the position in them is the column number passed to the
    // sink. Position 0 is the event index, which is why the field loop below starts at 1.
    std::vector<int> field_ids{FID_EVENT_INDEX};
    for (const std::string& name : select_fields) {
        const std::string canonical = pml_pre::normalize_field_name(name);
        if (canonical.empty()) throw std::invalid_argument("Unknown field: '" + name + "'");
        // A name that normalizes but has no metadata is left out of the output without an error;
        // one that does not normalize has thrown above.
        if (const FieldMeta* meta = pml_pre::get_field_meta(canonical)) {
            names.push_back(canonical);
            field_ids.push_back(meta->field_id);
        }
    }

    const uint8_t* buf = reader_->mmap_data();
    const int64_t buf_len = reader_->mmap_size();
    const int p = reader_->pvoid_size();
    const std::vector<int64_t>& offsets = reader_->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    const ScanContext ctx = scan_context(tz_offset_seconds);
    // Stands in for a process the table does not hold, so that pi can be a reference in either
    // case: its texts are empty and its numbers zero.
    static const PmlProcessInfo no_process;

    // The fields read from the event's process, not its record.
    auto is_process_field = [](int id) {
        // The process index belongs to the process category but is stored in the event record, so
        // it needs no lookup and is shown even when the process is unknown.
        return pml_pre::get_field_category(id) == CAT_PROCESS && id != FID_PROCESS_INDEX;
    };
    const bool need_process = std::any_of(field_ids.begin(), field_ids.end(), is_process_field);
    const bool marks_unknown = sink.marks_unknown_process();
    BatchCharges charges(buf, buf_len, p, indices, count);
    // Called after the field names are checked, so a bad name throws before the sink has received
    // anything.
    sink.begin(indices.size(), names);
    // Declared outside the loop so that their memory is reused from event to event.
    std::string path, category, detail, scratch;
    std::vector<uint64_t> frames;
    std::vector<std::string> frame_names;
    const StackResolver* stacks = nullptr;
    DetailMembers members;
    const bool members_wanted = sink.takes_detail_members();
    const bool skip_damaged = sink.skips_damaged();
    char text[pml_fmt::TEXT_MAX];
    pml_fmt::TimestampWriter timestamps(tz_offset_seconds);
    constexpr size_t AHEAD = 8;  // records are scattered: fetch their headers early
    for (size_t request_pos = 0; request_pos < indices.size(); ++request_pos) {
        // This index has not had its turn at the range check below, so it is tested here too,
        // along with its offset. A bad one is merely not fetched early; the error comes when the
        // loop reaches it.
        if (request_pos + AHEAD < indices.size()) {
            const int64_t ahead = indices[request_pos + AHEAD];
            if (ahead >= 0 && ahead < count && event_header_ok(offsets[static_cast<size_t>(ahead)], buf_len))
                __builtin_prefetch(buf + offsets[static_cast<size_t>(ahead)] + EVT_DETAILS_SIZE);
        }
        const int64_t index = indices[request_pos];
        // Events before the bad index have already gone to the sink when this throws.
        if (index < 0 || index >= count)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(count) + ")");
        const int64_t off = offsets[static_cast<size_t>(index)];
        // A sink that skips damage gets the full check, and a damaged record is reported in place
        // of a row. For other sinks only the header has to fit in the file, so later reads of the
        // record's body need checks of their own.
        if (skip_damaged) {
            if (const char* damage = event_damage(buf, buf_len, off)) {
                sink.damaged(index, off, damage);
                continue;
            }
        } else if (!event_header_ok(off, buf_len)) {
            throw CaptureFailure(CaptureFailure::INVALID_OFFSET,
                                 "event " + std::to_string(index) + " has invalid offset");
        }
        const uint8_t* evt = buf + off;
        EventHeader h;
        h.read(evt);
        const uint32_t proc_idx = h.proc_idx;
        // Null either when the table lacks the process or when no requested field needs it.
        const PmlProcessInfo* proc = need_process ? reader_->get_process(proc_idx) : nullptr;
        const PmlProcessInfo& pi = proc ? *proc : no_process;

        sink.begin_event();
        // request_pos also counts skipped events, so it is the position in the request and not the
        // number of the row.
        sink.event_index(request_pos, index);
        sink.record(h, off);
        charges.next(index, off, h);
        bool have_path = false, have_category = false, have_detail = false;
        // Texts that depend only on the process are the same for its index.
        auto process_text = [&](size_t i, const std::string& value) {
            // reuse() is tried first, and the text is handed over under the same key only when
            // that fails. Whatever is sent BY_KEY must therefore depend on its key alone, or a
            // later event would show the wrong text.
            if (!sink.reuse(i, proc_idx)) sink.text(i, value, BatchSink::BY_KEY, proc_idx);
        };

        // Also true when no process field was requested, which does no harm: the loop tests it
        // together with is_process_field.
        const bool unknown_process = proc == nullptr && marks_unknown;
        for (size_t i = 1; i < field_ids.size(); ++i) {
            const int fid = field_ids[i];
            if (unknown_process && is_process_field(fid)) {
                sink.unknown(i);
                continue;
            }
            switch (fid) {
                // Already delivered by sink.event_index().
                case FID_EVENT_INDEX: break;
                case FID_EVENT_CLASS:
                    if (sink.reuse(i, h.event_class)) break;
                    sink.text(i, pml_fmt::format_event_class(h.event_class), BatchSink::BY_KEY, h.event_class);
                    break;
                case FID_OPERATION_REGEX: {
                    // In the key below, the class starts at bit 32, the operation at bit 16, the
                    // sub-operation plus one at bit 2, and the protocol takes bits 0 and 1. Adding
                    // one turns a sub-operation of -1 into 0. Class 3, operation 5, sub-operation
                    // 2 and a protocol starting with T give 0x30005000D.
                    const OperationParts parts = operation_parts(ctx, off, h, ColumnForm::DISPLAY);
                    // The name is a function of these four numbers.
                    const uint64_t key = (static_cast<uint64_t>(h.event_class) << 32) |
                                         (static_cast<uint64_t>(h.operation) << 16) |
                                         (static_cast<uint64_t>(parts.sub_operation + 1) << 2) |
                                         (parts.protocol == nullptr ? 0 : (*parts.protocol)[0] == 'T' ? 1 : 2);
                    if (sink.reuse(i, key)) break;
                    scratch = resolve_op_name(ctx, h.event_class, h.operation, parts);
                    sink.text(i, scratch, BatchSink::BY_KEY, key);
                    break;
                }
                // The view points into the shared buffer text, which the next duration or
                // timestamp overwrites, so the sink must be done with it when text() returns.
                case FID_DURATION:
                    sink.text(i,
                              std::string_view(text, pml_fmt::write_duration(text, h.duration,
                                                                            !duration_shown(h.result_code))),
                              BatchSink::ASCII, 0);
                    break;
                case FID_TIMESTAMP:
                    sink.text(i, std::string_view(text, timestamps.write(text, h.filetime)), BatchSink::ASCII, 0);
                    break;
                case FID_RESULT_REGEX: {
                    if (sink.reuse(i, h.result_code)) break;
                    sink.text(i, pml_fmt::format_result(h.result_code, names_.results()), BatchSink::BY_KEY,
                              h.result_code);
                    break;
                }
                case FID_TID: sink.integer(i, h.tid); break;
                case FID_PROCESS_INDEX: sink.integer(i, proc_idx); break;
                case FID_PROCESS_NAME:
                case FID_IMAGE_PATH:
                case FID_COMMAND_LINE:
                case FID_USER:
                case FID_COMPANY:
                case FID_VERSION:
                case FID_DESCRIPTION:
                // The lambda hides the free function of the same name, hence the leading ::.
                case FID_INTEGRITY: process_text(i, ::process_text(pi, fid)); break;
                case FID_PID:
                case FID_PARENT_PID:
                // These numbers belong to the process, so the process index serves as their key.
                case FID_SESSION: sink.integer_by_key(i, process_number(pi, fid), proc_idx); break;
                case FID_AUTHENTICATION_ID: process_text(i, pml_fmt::format_auth_id(pi.authentication_id)); break;
                case FID_VIRTUALIZED:
                    // Only 0 and 1 are read as a flag; any other stored value shows "n/a".
                    if (pi.is_virtualized <= 1) sink.flag(i, pi.is_virtualized == 1);
                    else sink.text(i, "n/a", BatchSink::REPEATED, 0);
                    break;
                case FID_IS_64_BIT: sink.flag(i, pi.is_64bit); break;
                case FID_PATH:
                    // A field requested twice is resolved and charged once per event; category and
                    // detail work alike.
                    if (!have_path) {
                        charges.charge(BatchCharges::RECORD);
                        resolve_path_into(path, ctx, off, h, ColumnForm::DISPLAY);
                        have_path = true;
                    }
                    sink.text(i, path, BatchSink::REPEATED, 0);
                    break;
                case FID_CATEGORY:
                    if (!have_category) {
                        category = resolve_category(ctx, off, h, ColumnForm::DISPLAY);
                        have_category = true;
                    }
                    sink.text(i, category, BatchSink::REPEATED, 0);
                    break;
                case FID_DETAIL:
                    if (!have_detail) {
                        charges.charge(BatchCharges::WITH_EXTRA);
                        // The detail is extracted in one form only: as members for a sink that
                        // takes them, else as JSON text.
                        if (members_wanted)
                            extract_detail_members(members, buf, buf_len, off, h.event_class, h.operation, h.tid,
                                                   h.stacktrace_depth, h.details_size, p, tz_offset_seconds);
                        else
                            detail = extract_detail_json(buf, buf_len, off, h.event_class, h.operation, h.tid,
                                                         h.stacktrace_depth, h.details_size, p, tz_offset_seconds);
                        have_detail = true;
                    }
                    if (members_wanted) sink.detail_members(i, members);
                    else sink.text(i, detail, BatchSink::DETAIL, 0);
                    break;
                case FID_STACKTRACE:
                case FID_STACK: {
                    charges.charge(BatchCharges::RECORD);
                    const uint16_t depth = h.stacktrace_depth;
                    // Frames start right after the event header, each one pointer wide: with
                    // 4-byte pointers, frame 2 lies 8 bytes past it. The entries start at 0, and a
                    // frame that would lie beyond the end of the file keeps that value.
                    frames.assign(depth, 0);
                    for (uint16_t k = 0; k < depth; ++k) {
                        const int64_t at = off + EVT_HEADER_SIZE + static_cast<int64_t>(k) * p;
                        // Checked frame by frame because the depth comes from the record and, for
                        // sinks that do not skip damage, just the header has been checked.
                        if (range_ok(at, static_cast<uint64_t>(p), buf_len))
                            frames[k] = p == 8 ? rd_u64(buf + at) : rd_u32(buf + at);
                    }
                    if (fid == FID_STACKTRACE) {
                        sink.frames(i, frames);
                        break;
                    }
                    // Fetched at the first stack column that needs names, so batches without one
                    // never build the resolver.
                    if (!stacks) stacks = &stack_resolver();
                    frame_names.resize(depth);
                    for (uint16_t k = 0; k < depth; ++k) stacks->name(proc_idx, frames[k], frame_names[k]);
                    sink.texts(i, frame_names);
                    break;
                }
                default: break;
            }
        }
        sink.end_event();
    }
}

// ------------------------------------------------------ filter compilation

const StackResolver& VarnellReader::stack_resolver() const {
    // Threads may get here together: call_once lets one build the resolver while the others wait.
    // The reader must be open, since its process table is used unchecked.
    std::call_once(stack_once_, [this] { stacks_ = std::make_unique<StackResolver>(reader_->process_table()); });
    return *stacks_;
}

namespace {

// A number from the caller, truncated toward zero; false when it has no int64 value.
bool truncate_number(double v, int64_t& out) {
    // The bounds differ on purpose: 2^63 has no int64 value but -2^63 has one. The test has to
    // come before the cast, which is undefined for values out of range, infinities and NaN.
    if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) return false;
    out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

// Turns one raw leaf into a field, an operator and either a number or a pattern. The name and
// operator are checked before the value is read, and each failure throws std::invalid_argument
// with the caller's own text. Patterns that spell out a known operation or result become number
// comparisons, so field_id and op_id may differ from what the caller named.
void VarnellReader::preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const {
    const std::string& name = node.field_name;
    const std::string canonical = pml_pre::normalize_field_name(name);
    const FieldMeta* meta = canonical.empty() ? nullptr : pml_pre::get_field_meta(canonical);
    if (!meta) throw std::invalid_argument("Unknown field: '" + name + "'");
    if (!meta->filterable) throw std::invalid_argument("Field '" + name + "' is not filterable");
    const int op = pml_pre::parse_operator(node.op);
    if (op < 0) throw std::invalid_argument("Unknown operator: '" + node.op + "'");
    // Patterns and comparisons are allowed separately for each field, so an operator can be known
    // and still be refused here.
    if ((op == OP_ID_REGEX && !meta->allows_regex) || (op != OP_ID_REGEX && !meta->allows_comparison))
        throw std::invalid_argument("Operator '" + node.op + "' not supported for '" + name + "'");

    leaf.field_id = meta->field_id;
    leaf.op_id = op;
    leaf.int_value = 0;
    leaf.has_regex = false;
    std::string value = node.value_str;
    int64_t number = 0;
    // Gives the conversions below a text to work on when the caller sent a bare number: 12.7
    // becomes "12". A text that came with the number is kept, as it may be more exact.
    if (node.value_is_num && value.empty() && truncate_number(node.value_num, number))
        value = std::to_string(number);

    // A tick count skips text parsing and the time zone. A timestamp must be at least 1, in line
    // with the text conversion below, where 0 means failure; a duration may be 0.
    if (node.value_is_ticks) {
        const bool timestamp = meta->field_id == FID_TIMESTAMP;
        if (!timestamp && meta->field_id != FID_DURATION)
            throw std::invalid_argument("Field '" + name + "' takes no tick count");
        if (node.value_int < (timestamp ? 1 : 0))
            throw std::invalid_argument(std::string(timestamp ? "Invalid timestamp" : "Invalid duration") +
                                        ": " + std::to_string(node.value_int) + " ticks");
        leaf.int_value = node.value_int;
        return;
    }

    auto make_pattern = [&] {
        // The source text is kept beside the compiled pattern: build_process_mask compiles it
        // again, and convert_tree_recursive looks in it for a plain substring.
        leaf.str_value = value;
        leaf.regex = Regex(value);
        leaf.has_regex = true;
    };

    switch (meta->field_id) {
        case FID_OPERATION_REGEX: {
            // A pattern that matches exactly one known name becomes a comparison of class and
            // operation number, which needs no name lookup per event. An unknown name stays a
            // pattern.
            if (auto exact = pml_pre::is_exact_regex(value)) {
                if (const auto* found = names_.operation_named(*exact)) {
                    leaf.field_id = FID_OPERATION_EXACT;
                    leaf.op_id = OP_ID_EQ;
                    leaf.int_value = found->second;
                    leaf.exact_event_class = found->first;
                    return;
                }
            }
            make_pattern();
            return;
        }
        case FID_RESULT_REGEX: {
            if (auto exact = pml_pre::is_exact_regex(value)) {
                if (const auto* codes = names_.results_named(*exact)) {
                    leaf.field_id = FID_RESULT_EXACT;
                    leaf.op_id = OP_ID_EQ;
                    // exact_codes carries the full list that convert_tree_recursive compiles;
                    // int_value holds just the first code.
                    leaf.int_value = codes->front();
                    leaf.exact_codes = *codes;
                    return;
                }
            }
            make_pattern();
            return;
        }
        case FID_EVENT_CLASS: {
            const int ec = pml_pre::convert_event_class(value);
            if (ec < 0) throw std::invalid_argument("Unknown event_class: '" + value + "'");
            leaf.int_value = ec;
            return;
        }
        case FID_DURATION: {
            // -1 marks failure on both paths, so negative durations and values too large for int64
            // end in the same error.
            int64_t ticks = -1;
            // A tick is 100 ns, hence the factor of ten million: 0.5 seconds gives 5000000 ticks.
            if (node.value_is_num) {
                // A binary float cannot hold the decimal the caller wrote
                // (21e-7 is a hair below it): take the nearest tick.
                if (!truncate_number(std::nearbyint(node.value_num * 10000000.0), ticks)) ticks = -1;
            } else {
                ticks = pml_pre::convert_duration_to_ticks(value);
            }
            if (ticks < 0) throw std::invalid_argument("Invalid duration: '" + value + "'");
            leaf.int_value = ticks;
            return;
        }
        case FID_TIMESTAMP: {
            // The offset matters here because a written time is local to the caller's zone, while
            // records hold filetimes.
            const uint64_t ft = pml_pre::convert_timestamp_to_filetime(value, tz_offset_seconds);
            if (ft == 0) throw std::invalid_argument("Invalid timestamp: '" + value + "'");
            leaf.int_value = static_cast<int64_t>(ft);
            return;
        }
        case FID_EVENT_INDEX:
        case FID_PROCESS_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION: {
            // A signed integer is taken as it is; one flagged unsigned goes through its text, so
            // that convert_int decides whether it fits.
            if (node.value_is_int && !node.value_unsigned) {
                leaf.int_value = node.value_int;
                return;
            }
            // Numbers are read from their exact decimal text: 2^63 - 1 has no double.
            const int64_t v = pml_pre::convert_int(value);
            // convert_int answers -1 for failure, so that result counts as a number only when the
            // text is exactly "-1".
            if (v == -1 && value != "-1")
                throw std::invalid_argument("Invalid integer for '" + canonical + "': '" + value + "'");
            leaf.int_value = v;
            return;
        }
        case FID_AUTHENTICATION_ID:
            // A 64-bit id, compared by its bits.
            leaf.int_value = node.value_is_int ? node.value_int : pml_pre::convert_authentication_id(value);
            return;
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT: {
            int b;
            // The number is tested before any truncation, so 0.5 counts as true although value
            // holds "0" by now.
            if (node.value_is_bool) b = node.value_bool ? 1 : 0;
            else if (node.value_is_num) b = node.value_num != 0 ? 1 : 0;
            else b = pml_pre::convert_bool(value);
            if (b < 0) throw std::invalid_argument("Invalid bool for '" + canonical + "': '" + value + "'");
            leaf.int_value = b;
            return;
        }
        default:
            // The remaining fields are texts and are matched by pattern.
            make_pattern();
            return;
    }
}

// Tests the condition once per process instead of once per event, leaving the rule with a table of
// matching process indices. str_value counts for patterns only, op_id and int_value for
// comparisons only.
void VarnellReader::build_process_mask(int field_id, int op_id, const std::string& str_value, int64_t int_value,
                                       bool is_regex, TreeRule& rule) const {
    const ProcessTable& table = process_table();
    if (table.empty()) return;  // no mask: the rule holds for every event
    uint32_t max_index = 0;
    // The whole table counts here, not just the matches, as this is what decides between the two
    // mask forms.
    for (const auto& kv : table) max_index = std::max(max_index, kv.first);
    Regex re;
    if (is_regex) re = Regex(str_value);

    std::vector<uint32_t> matching;
    for (const auto& kv : table) {
        const PmlProcessInfo& pi = kv.second;
        bool hit;
        if (is_regex) {
            hit = re.search(process_text(pi, field_id));
        } else {
            const int64_t v = process_number(pi, field_id);
            switch (op_id) {
                case OP_ID_EQ: hit = v == int_value; break;
                case OP_ID_NE: hit = v != int_value; break;
                case OP_ID_LE: hit = v <= int_value; break;
                case OP_ID_GE: hit = v >= int_value; break;
                default: hit = false;
            }
        }
        if (hit) matching.push_back(kv.first);
    }
    // A byte per index when the indices are compact; the sorted list otherwise,
    // so that one process stored under 0xFFFFFFFF cannot cost 4 GiB.
    if (static_cast<uint64_t>(max_index) + 1 <= 4 * static_cast<uint64_t>(table.size()) + 4096) {
        // The test above allows four bytes per process plus 4096. For 100 processes the limit is
        // 4496: a highest index of 4000 gives a byte mask, 5000 a list. The sum is taken in 64
        // bits, since 0xFFFFFFFF + 1 would wrap to 0 in 32.
        rule.proc_mask_data.assign(static_cast<size_t>(max_index) + 1, 0);
        for (uint32_t idx : matching) rule.proc_mask_data[idx] = 1;
    } else {
        std::sort(matching.begin(), matching.end());
        rule.proc_mask_sparse = std::move(matching);
        // The flag is needed besides the list: an empty list means that no process matches, while
        // no mask at all means that the rule holds for every event.
        rule.proc_mask_is_sparse = true;
    }
}

// Recognizes an OR made up entirely of process_index equality leaves and gathers their values, so
// that a long choice of processes becomes one lookup. On false the set may be partly filled and
// must be dropped.
bool VarnellReader::process_index_set(const RawFilterNode& node, int tz_offset_seconds,
                                      std::vector<uint32_t>& set) const {
    if (node.children.size() < 2) return false;
    for (const RawFilterNode& child : node.children) {
        if (child.type != NT_LEAF) return false;
        if (pml_pre::normalize_field_name(child.field_name) != "process_index") return false;
        PreprocessedLeaf leaf;
        // Throws for a bad value just as the ordinary path would. When this function returns
        // false, the caller compiles the same children again.
        preprocess_leaf(child, tz_offset_seconds, leaf);
        if (leaf.op_id != OP_ID_EQ) return false;
        // A value no 32-bit index can hold matches nothing.
        if (leaf.int_value >= 0 && leaf.int_value <= static_cast<int64_t>(UINT32_MAX))
            set.push_back(static_cast<uint32_t>(leaf.int_value));
    }
    // Sorted because index_set_mask takes the last element as the largest index.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return true;
}

namespace {

// A set of process indices as a mask: a byte per index when they are compact,
// else the sorted list (an empty list matches nothing).
void index_set_mask(std::vector<uint32_t> set, TreeRule& rule) {
    // The set must be sorted, and the empty test has to come first because back() needs an
    // element. {4, 9} gives ten bytes with 4 and 9 set; {4, 5000} goes beyond 4 * 2 + 4096 and
    // stays a list.
    if (!set.empty() && static_cast<uint64_t>(set.back()) + 1 <= 4 * static_cast<uint64_t>(set.size()) + 4096) {
        rule.proc_mask_data.assign(static_cast<size_t>(set.back()) + 1, 0);
        for (uint32_t idx : set) rule.proc_mask_data[idx] = 1;
    } else {
        rule.proc_mask_sparse = std::move(set);
        rule.proc_mask_is_sparse = true;
    }
}

// A comparison of size bytes at offset in the event record with a fixed value.
TreeRule header_rule(int offset, int size, int op_id, uint64_t value) {
    TreeRule r;
    r.type = RT_HEADER_CMP;
    r.field_offset = offset;
    r.field_size = size;
    r.op_id = op_id;
    r.int_value = value;
    return r;
}

// Rules and nodes refer to each other by position, so both indices are taken before the pushes.
// Entries must not be moved or removed afterwards.
int add_leaf(TreeRule rule, std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes) {
    const int index = static_cast<int>(nodes.size());
    TreeNode node;
    node.type = NT_LEAF;
    node.rule_idx = static_cast<int>(rules.size());
    rules.push_back(std::move(rule));
    nodes.push_back(std::move(node));
    return index;
}

// Several header comparisons joined under one AND or OR node.
int add_combined(NodeType type, std::vector<TreeRule> parts, std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes) {
    // A single comparison needs no joining node.
    if (parts.size() == 1) return add_leaf(std::move(parts[0]), rules, nodes);
    const int index = static_cast<int>(nodes.size());
    // The parent's place is taken before its children's: with three nodes present it becomes 3 and
    // two leaves become 4 and 5. It is written by index later because add_leaf may reallocate the
    // vector and leave a reference dangling.
    nodes.emplace_back();
    std::vector<int> children;
    for (TreeRule& part : parts) children.push_back(add_leaf(std::move(part), rules, nodes));
    nodes[static_cast<size_t>(index)].type = type;
    nodes[static_cast<size_t>(index)].children = std::move(children);
    return index;
}

}  // namespace

// Compiles a subtree by appending to rules_out and nodes_out, and returns the index of its top
// node. on_and_chain is true while every node above is an AND, so leaves collects conditions that
// each matching event must meet.
int VarnellReader::convert_tree_recursive(const RawFilterNode& node, int tz_offset_seconds,
                                          std::vector<TreeRule>& rules_out, std::vector<TreeNode>& nodes_out,
                                          std::vector<PreprocessedLeaf>& leaves, bool on_and_chain) const {
    const int index = static_cast<int>(nodes_out.size());
    if (node.type == NT_LEAF) {
        PreprocessedLeaf leaf;
        preprocess_leaf(node, tz_offset_seconds, leaf);
        // Under an OR or a NOT an event can match without meeting this leaf, so such leaves must
        // not reach the bounds that narrow a scan.
        if (on_and_chain) leaves.push_back(leaf);
        const int fid = leaf.field_id;

        if (fid == FID_OPERATION_EXACT) {
            // Both the event class and the operation number must match.
            return add_combined(NT_AND,
                                {header_rule(EVT_EVENT_CLASS, 4, OP_ID_EQ, leaf.exact_event_class),
                                 header_rule(EVT_OPERATION, 2, OP_ID_EQ, static_cast<uint64_t>(leaf.int_value))},
                                rules_out, nodes_out);
        }
        if (fid == FID_RESULT_EXACT) {
            // A name that stands for two codes matches either.
            std::vector<TreeRule> parts;
            for (uint32_t code : leaf.exact_codes) parts.push_back(header_rule(EVT_RESULT, 4, OP_ID_EQ, code));
            return add_combined(NT_OR, std::move(parts), rules_out, nodes_out);
        }

        TreeRule rule;
        auto pattern_rule = [&](int type) {
            rule.type = type;
            // A pattern that amounts to a plain substring is stored as that text, and the rule
            // then carries no regex.
            if (auto plain = pml_pre::is_plain_substring(leaf.str_value)) {
                rule.is_substr = true;
                rule.plain_substr = *plain;
            } else {
                rule.regex = leaf.regex;
                rule.has_regex = true;
            }
        };
        const auto& spec = header_field_spec();
        if (fid == FID_OPERATION_REGEX && leaf.has_regex) {
            pattern_rule(RT_OP_REGEX);
        } else if (fid == FID_RESULT_REGEX && leaf.has_regex) {
            pattern_rule(RT_RESULT_REGEX);
        } else if (fid == FID_EVENT_INDEX) {
            // The index of an event is not a field of its record, so the rule has offset -1 and
            // size 0 in place of a location.
            rule = header_rule(-1, 0, leaf.op_id, static_cast<uint64_t>(leaf.int_value));
        } else if (fid == FID_PROCESS_INDEX) {
            // The record's own index, whether or not the process table holds it.
            rule = header_rule(EVT_PROCESS_INDEX, 4, leaf.op_id, static_cast<uint64_t>(leaf.int_value));
        } else if (fid >= 0 && fid <= 8 && spec.count(fid)) {
            // The pair gives the field's offset and its width in the record.
            const auto& f = spec.at(fid);
            rule = header_rule(f.first, f.second, leaf.op_id, static_cast<uint64_t>(leaf.int_value));
        } else if (fid >= FID_PROCESS_NAME && fid <= FID_IS_64_BIT) {
            // The record holds just the process index, so conditions on the process itself are
            // settled now against the process table.
            rule.type = RT_PROCESS_MASK;
            build_process_mask(fid, leaf.op_id, leaf.str_value, leaf.int_value, leaf.has_regex, rule);
        } else if (fid == FID_PATH && leaf.has_regex) {
            pattern_rule(RT_PATH_REGEX);
        } else if (fid == FID_CATEGORY && leaf.has_regex) {
            pattern_rule(RT_CATEGORY_REGEX);
        } else if (fid == FID_DETAIL && leaf.has_regex) {
            pattern_rule(RT_DETAIL_REGEX);
        }
        return add_leaf(std::move(rule), rules_out, nodes_out);
    }

    // Tried before a node is reserved, since success replaces the whole OR with one leaf: 200
    // chosen processes cost one rule instead of 200.
    if (node.type == NT_OR) {
        std::vector<uint32_t> set;
        if (process_index_set(node, tz_offset_seconds, set)) {
            TreeRule rule;
            rule.type = RT_PROCESS_MASK;
            index_set_mask(std::move(set), rule);
            return add_leaf(std::move(rule), rules_out, nodes_out);
        }
    }
    nodes_out.emplace_back();  // placeholder, written once the children are compiled
    std::vector<int> children;
    if (node.type == NT_NOT) {
        // A NOT takes its first child and ignores others. The chain ends here, because a negated
        // condition must not narrow the range.
        if (!node.children.empty())
            children.push_back(convert_tree_recursive(node.children[0], tz_offset_seconds, rules_out, nodes_out,
                                                      leaves, false));
    } else {
        // The chain passes through AND nodes only: in AND(a, OR(b, c)) just a is collected.
        const bool chain = on_and_chain && node.type == NT_AND;
        for (const RawFilterNode& child : node.children)
            children.push_back(
                convert_tree_recursive(child, tz_offset_seconds, rules_out, nodes_out, leaves, chain));
    }
    // The reference is taken only now because the recursion grows nodes_out and would have
    // invalidated an earlier one.
    TreeNode& out = nodes_out[static_cast<size_t>(index)];
    out.type = node.type;  // AND, OR or NOT: the same node types
    out.children = std::move(children);
    return index;
}

// ------------------------------------------------------------ filter scan

namespace {

// The first index of [lo, hi) whose event does not satisfy `before` (events
// in non-decreasing timestamp order); an unreadable event counts as before.
template <class Before>
int64_t bisect_timestamps(const PmlReader* reader, int64_t lo, int64_t hi, Before before) {
    if (!reader) return lo;
    const uint8_t* buf = reader->mmap_data();
    const int64_t len = reader->mmap_size();
    const int64_t* offsets = reader->event_offsets_data();
    while (lo < hi) {
        // Written this way so that the sum cannot overflow, as lo + hi could.
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t off = offsets[mid];
        if (!event_header_ok(off, len) || before(rd_u64(buf + off + EVT_DATE_FILETIME))) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace

// With times 10, 20, 20, 30 and threshold 20 this returns 1, while bisect_gt_timestamp returns 3;
// together they enclose the equal events. When no event qualifies the answer is hi. The range must
// lie within the capture.
int64_t VarnellReader::bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const {
    return bisect_timestamps(reader_.get(), lo, hi, [threshold](uint64_t t) { return t < threshold; });
}

int64_t VarnellReader::bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const {
    return bisect_timestamps(reader_.get(), lo, hi, [threshold](uint64_t t) { return t <= threshold; });
}

// Scans [lo, hi), clipped to the capture, and returns the matching indices in ascending order,
// because the slices are ascending and are joined in order. When damaged is given, the workers
// report unreadable records there.
std::vector<int64_t> VarnellReader::run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                               int root_index, int64_t lo, int64_t hi, int num_threads,
                                               int tz_offset_seconds, std::vector<DamagedRecord>* damaged) const {
    std::vector<int64_t> out;
    if (!reader_) return out;
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, static_cast<int64_t>(reader_->event_offsets().size()));
    if (lo >= hi) return out;
    // Without rules each index matches and no record has to be read. When damage is asked for the
    // records must be visited, so the workers run even with no rules.
    if (rules.empty() && !damaged) {
        out.reserve(static_cast<size_t>(hi - lo));
        for (int64_t i = lo; i < hi; ++i) out.push_back(i);
        return out;
    }

    const ScanContext ctx = scan_context(tz_offset_seconds);
    const int n = compute_thread_count(hi - lo, num_threads);
    // Sized once and not resized while threads run, since each worker writes to its own element
    // through a reference.
    std::vector<WorkerResult> slices(static_cast<size_t>(n));
    // Ten events on three threads give chunks of 3: [0, 3), [3, 6) and [6, 10). The last slice
    // takes the remainder, so no event is lost or scanned twice.
    const int64_t chunk = (hi - lo) / n;
    for (int t = 0; t < n; ++t) {
        slices[t].lo = lo + t * chunk;
        slices[t].hi = t == n - 1 ? hi : lo + (t + 1) * chunk;
        slices[t].report_damage = damaged != nullptr;
    }
    if (n == 1) {
        worker_tree(ctx, nodes, rules, root_index, slices[0]);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(n));
        try {
            for (int t = 0; t < n; ++t)
                threads.emplace_back(worker_tree, std::cref(ctx), std::cref(nodes), std::cref(rules), root_index,
                                     std::ref(slices[t]));
        } catch (...) {
            // Destroying a thread that is still joinable ends the program, and the started workers
            // still write into slices, which is about to go out of scope.
            for (std::thread& th : threads) th.join();  // never leave a started worker behind
            throw;
        }
        for (std::thread& th : threads) th.join();
    }
    size_t total = 0;
    for (const WorkerResult& wr : slices) {
        // Looked at after all workers have ended; the earliest slice with an error wins. The
        // results are joined in a second loop, so on failure damaged is left as the caller passed
        // it.
        if (wr.error) std::rethrow_exception(wr.error);
        total += wr.results.size();
    }
    out.reserve(total);
    for (const WorkerResult& wr : slices) {
        out.insert(out.end(), wr.results.begin(), wr.results.end());
        if (damaged) damaged->insert(damaged->end(), wr.damaged.begin(), wr.damaged.end());
    }
    return out;
}

std::vector<int64_t> VarnellReader::filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                                  int num_threads) const {
    const CloseGuard::Hold held = share();  // keeps close() from unmapping under the scan
    if (!held) return {};
    // The upper limit is just a large number that scan_range clips to the event count.
    return scan_range(compile_held(filter_tree, tz_offset_seconds), 0, INT64_MAX, num_threads, nullptr);
}

std::vector<int64_t> VarnellReader::scan_events(const RawFilterNode* filter_tree, int tz_offset_seconds, int64_t lo,
                                                int64_t hi, int num_threads,
                                                std::vector<DamagedRecord>& damaged) const {
    // One hold covers both compiling and scanning, so the reader cannot be closed between the two
    // steps.
    const CloseGuard::Hold held = share();
    if (!held) return {};
    return scan_range(compile_held(filter_tree, tz_offset_seconds), lo, hi, num_threads, &damaged);
}

CompiledFilter VarnellReader::compile_filter(const RawFilterNode* filter_tree, int tz_offset_seconds) const {
    const CloseGuard::Hold held = share();
    if (!held) return CompiledFilter();  // scans of a closed reader find nothing anyway
    return compile_held(filter_tree, tz_offset_seconds);
}

std::vector<int64_t> VarnellReader::scan_compiled(const CompiledFilter& filter, int64_t lo, int64_t hi,
                                                  int num_threads, std::vector<DamagedRecord>& damaged) const {
    // Asked before the owner check, so a closed reader gives an empty result whichever filter is
    // passed.
    const CloseGuard::Hold held = share();
    if (!held) return {};
    // Process masks hold the process indices of the capture they were compiled for and would
    // select other processes elsewhere.
    if (filter.owner != this)
        throw std::invalid_argument("the filter was compiled for another capture");
    return scan_range(filter, lo, hi, num_threads, &damaged);
}

// The returned indices are dropped; only the damage list is wanted, and asking for it makes
// run_filter visit each record in the range.
std::vector<DamagedRecord> VarnellReader::damaged_events(int64_t lo, int64_t hi) const {
    std::vector<DamagedRecord> out;
    const CloseGuard::Hold held = share();
    if (!held || !reader_) return out;
    // The scan without a filter: its threads, and the one predicate.
    run_filter({}, {}, -1, lo, hi, 0, 0, &out);
    return out;
}

const TimeWindow& VarnellReader::time_window() const {
    // Computed once from the whole capture, so that every range is judged by the same window. The
    // reader must be open.
    std::call_once(window_once_, [this] { window_ = plausible_time_window(*reader_); });
    return window_;
}

std::vector<SuspectRecord> VarnellReader::suspect_events(int64_t lo, int64_t hi) const {
    std::vector<SuspectRecord> out;
    const CloseGuard::Hold held = share();
    if (!held || !reader_) return out;
    // Fetched before the threads start, so that they share a finished value.
    const TimeWindow& window = time_window();
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, static_cast<int64_t>(reader_->event_offsets().size()));
    if (lo >= hi) return out;
    // Slices as the scan cuts them, each on its own thread, joined in order.
    const int n = compute_thread_count(hi - lo, 0);
    std::vector<std::vector<SuspectRecord>> slices(static_cast<size_t>(n));
    // A slot per slice lets each thread store its error without a lock.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    const int64_t chunk = (hi - lo) / n;
    auto run = [&](int t) {
        // An exception that left a thread's function would end the program, so it is kept here and
        // rethrown after the join.
        try {
            find_suspects(*reader_, names_, window, lo + t * chunk, t == n - 1 ? hi : lo + (t + 1) * chunk,
                          slices[static_cast<size_t>(t)]);
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        // Starts at 1 because the calling thread takes slice 0 itself: four slices need three new
        // threads.
        for (int t = 1; t < n; ++t) threads.emplace_back(run, t);
    } catch (...) {
        for (std::thread& th : threads) th.join();
        throw;
    }
    // Cannot throw, as run catches everything, so the joins below are reached.
    run(0);
    for (std::thread& th : threads) th.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    for (std::vector<SuspectRecord>& slice : slices)
        out.insert(out.end(), std::make_move_iterator(slice.begin()), std::make_move_iterator(slice.end()));
    return out;
}

// Keeps the order and the repeats of the request and passes over indices out of range. All records
// are checked on the calling thread.
std::vector<DamagedRecord> VarnellReader::damaged_among(const std::vector<int64_t>& indices) const {
    std::vector<DamagedRecord> out;
    const CloseGuard::Hold held = share();
    if (!held || !reader_) return out;
    const uint8_t* buf = reader_->mmap_data();
    const int64_t len = reader_->mmap_size();
    const std::vector<int64_t>& offsets = reader_->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    for (const int64_t i : indices) {
        if (i < 0 || i >= count) continue;
        const int64_t off = offsets[static_cast<size_t>(i)];
        if (const char* reason = event_damage(buf, len, off)) out.push_back(DamagedRecord{i, off, reason});
    }
    return out;
}

CompiledFilter VarnellReader::compile_held(const RawFilterNode* filter_tree, int tz_offset_seconds) const {
    CompiledFilter out;
    out.owner = this;
    out.tz_offset_seconds = tz_offset_seconds;
    // Nothing to scan, nothing to compile: an empty capture answers any tree.
    if (!filter_tree || !reader_ || reader_->event_count() == 0) return out;
    // Not reached by the early return above: there the filter keeps its initial state, and
    // scan_range takes the whole range without consulting rules.
    out.every_event = false;
    std::vector<PreprocessedLeaf> leaves;
    // The root starts on the AND chain, so a filter that is a single leaf can narrow the scan too.
    out.root = convert_tree_recursive(*filter_tree, tz_offset_seconds, out.rules, out.nodes, leaves, true);
    // Of the collected leaves, these two kinds can be turned into a range of positions. They
    // remain in the rules as well, so the bounds save work and do not replace a test.
    for (const PreprocessedLeaf& leaf : leaves)
        if (leaf.field_id == FID_TIMESTAMP || leaf.field_id == FID_EVENT_INDEX)
            out.bounds.push_back({leaf.field_id, leaf.op_id, leaf.int_value});
    return out;
}

// The common end of all scans with a filter: clips the range, narrows it by the filter's bounds
// and hands the rest to run_filter. The caller must hold the guard.
std::vector<int64_t> VarnellReader::scan_range(const CompiledFilter& filter, int64_t lo, int64_t hi,
                                               int num_threads, std::vector<DamagedRecord>* damaged) const {
    std::vector<int64_t> out;
    if (!reader_ || reader_->event_count() == 0) return out;
    const int64_t count = static_cast<int64_t>(reader_->event_offsets().size());
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, count);
    if (filter.every_event) {
        if (damaged) return run_filter({}, {}, -1, lo, hi, num_threads, 0, damaged);
        // Clipping can leave lo above hi, for instance when lo is 50 in a capture of ten events.
        // Without the max, the negative difference would become a huge unsigned size.
        out.reserve(static_cast<size_t>(std::max<int64_t>(hi - lo, 0)));
        for (int64_t i = lo; i < hi; ++i) out.push_back(i);
        return out;
    }

    // Narrow [lo, hi) with the event-index and timestamp leaves every match satisfies.
    for (const CompiledFilter::Bound& leaf : filter.bounds) {
        // Bisection relies on the events being stored in non-decreasing time order. Other
        // operators, such as "not equal", fall through and leave the range as it is.
        if (leaf.field_id == FID_TIMESTAMP) {
            const uint64_t v = static_cast<uint64_t>(leaf.value);
            if (leaf.op_id == OP_ID_EQ) {
                lo = bisect_ge_timestamp(lo, hi, v);
                // Searches from the new lo, so for times 10, 20, 20, 30 an equality with 20 leaves
                // [1, 3).
                hi = bisect_gt_timestamp(lo, hi, v);
            } else if (leaf.op_id == OP_ID_GE) {
                lo = bisect_ge_timestamp(lo, hi, v);
            } else if (leaf.op_id == OP_ID_LE) {
                hi = bisect_gt_timestamp(lo, hi, v);
            }
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            const int64_t v = leaf.value;
            // hi = min(hi, v + 1) without computing v + 1 when v is the largest int64.
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE) lo = std::max(lo, v);
            // Equality with 7 turns [0, 100) into [7, 8). A negative value works as well: "at most
            // -1" sets hi to 0 and leaves nothing.
            if ((leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE) && v < hi) hi = v + 1;
        }
    }
    // Conditions that contradict each other end here, before any thread is started.
    if (lo >= hi) return out;
    // The rules still run on the narrowed range, as the bounds cover just part of the filter.
    // Damage is likewise reported for this range only.
    return run_filter(filter.rules, filter.nodes, filter.root, lo, hi, num_threads, filter.tz_offset_seconds,
                      damaged);
}
