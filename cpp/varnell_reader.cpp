#include "varnell_reader.h"

#include <cstdio>
#include <stdexcept>

#include "pml_detail.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"

VarnellReader::VarnellReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_unique<PmlReader>(file_path);
}

VarnellReader::~VarnellReader() = default;

void VarnellReader::close() {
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
    if (!h.service_pack_name.empty()) name += ", " + h.service_pack_name;
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

std::string format_memory_size(uint64_t ram_bytes) {
    // Two significant digits ("%.2g"), not two decimals: 128 GiB reads 1.3e+02 GB.
    double gib = static_cast<double>(ram_bytes) * 9.313225746154785e-10;
    double hundredths = gib * 100.0;
    // Truncation toward zero; values beyond int64 cannot come from a u64 byte count.
    double truncated = static_cast<double>(static_cast<int64_t>(hundredths)) / 100.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", truncated);
    return buf;
}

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

// ------------------------------------------------------------ batch reading

namespace {

struct SelectedField {
    std::string name;
    int field_id;
};

}  // namespace

std::vector<EventOutput> VarnellReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    std::vector<EventOutput> out;
    if (!reader_ || indices.empty()) return out;

    std::vector<SelectedField> fields;
    fields.reserve(select_fields.size());
    for (const std::string& name : select_fields) {
        const std::string canonical = pml_pre::normalize_field_name(name);
        if (canonical.empty()) throw std::invalid_argument("Unknown field: '" + name + "'");
        if (const FieldMeta* meta = pml_pre::get_field_meta(canonical))
            fields.push_back({canonical, meta->field_id});
    }

    const uint8_t* buf = reader_->mmap_data();
    const int64_t buf_len = reader_->mmap_size();
    const int p = reader_->pvoid_size();
    const std::vector<int64_t>& offsets = reader_->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    ScanContext ctx;
    ctx.buf = buf;
    ctx.buf_len = buf_len;
    ctx.offsets = offsets.data();
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.pvoid_size = p;
    ctx.tz_offset_seconds = tz_offset_seconds;
    static const PmlProcessInfo no_process;
    static const std::string TCP = "TCP", UDP = "UDP";

    out.reserve(indices.size());
    for (const int64_t index : indices) {
        if (index < 0 || index >= count)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(count) + ")");
        const int64_t off = offsets[static_cast<size_t>(index)];
        if (!event_header_ok(off, buf_len))
            throw std::runtime_error("event " + std::to_string(index) + " has invalid offset");
        const uint8_t* evt = buf + off;
        const uint32_t proc_idx = rd_u32(evt + EVT_PROCESS_INDEX);
        const uint32_t tid = rd_u32(evt + EVT_THREAD_ID);
        const uint32_t event_class = rd_u32(evt + EVT_EVENT_CLASS);
        const uint16_t operation = rd_u16(evt + EVT_OPERATION);
        const uint64_t duration = rd_u64(evt + EVT_DURATION);
        const uint64_t filetime = rd_u64(evt + EVT_DATE_FILETIME);
        const uint32_t result = rd_u32(evt + EVT_RESULT);
        const uint16_t depth = rd_u16(evt + EVT_STACKTRACE_DEPTH);
        const uint32_t details_size = rd_u32(evt + EVT_DETAILS_SIZE);
        const uint32_t extra_offset = rd_u32(evt + EVT_EXTRA_DETAILS_OFFSET);
        const int64_t details_off = details_offset_of(off, depth, p);

        int sub_operation = -1;
        if (event_class == EC_FILE_SYSTEM && details_size != 0 && range_ok(details_off, 1, buf_len))
            sub_operation = buf[details_off];
        const std::string* protocol = nullptr;
        if (event_class == EC_NETWORK && details_size >= 2 && range_ok(details_off, 2, buf_len))
            protocol = (buf[details_off] & 4) ? &TCP : &UDP;
        const PmlProcessInfo* proc = reader_->get_process(proc_idx);
        const PmlProcessInfo& pi = proc ? *proc : no_process;

        EventOutput rec;
        rec.reserve(fields.size() + 1);
        rec.emplace_back("event_index", OutputValue(static_cast<int64_t>(index)));
        bool have_path = false, have_category = false, have_detail = false;
        std::string path, category, detail;

        for (const SelectedField& f : fields) {
            OutputValue v;
            switch (f.field_id) {
                case FID_EVENT_INDEX: continue;
                case FID_EVENT_CLASS: v = pml_fmt::format_event_class(event_class); break;
                case FID_OPERATION_REGEX:
                    v = pml_fmt::format_operation(event_class, operation, sub_operation,
                                                  event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation),
                                                  protocol, op_lut_, sub_op_lut_);
                    break;
                case FID_DURATION: v = pml_fmt::format_duration(duration, result, err_lut_); break;
                case FID_TIMESTAMP: v = pml_fmt::format_timestamp(filetime, tz_offset_seconds); break;
                case FID_RESULT_REGEX: v = pml_fmt::format_result(result, err_lut_); break;
                case FID_TID: v = static_cast<int64_t>(tid); break;
                case FID_PROCESS_INDEX: v = static_cast<int64_t>(proc_idx); break;
                case FID_PROCESS_NAME: v = pi.process_name; break;
                case FID_PID: v = static_cast<int64_t>(pi.process_id); break;
                case FID_PARENT_PID: v = static_cast<int64_t>(pi.parent_process_id); break;
                case FID_IMAGE_PATH: v = pi.image_path; break;
                case FID_COMMAND_LINE: v = pi.command_line; break;
                case FID_USER: v = pi.user; break;
                case FID_COMPANY: v = pi.company; break;
                case FID_VERSION: v = pi.version; break;
                case FID_DESCRIPTION: v = pi.description; break;
                case FID_INTEGRITY: v = pi.integrity; break;
                case FID_SESSION: v = static_cast<int64_t>(pi.session_number); break;
                case FID_AUTHENTICATION_ID: v = pml_fmt::format_auth_id(pi.authentication_id); break;
                case FID_VIRTUALIZED:
                    if (pi.is_virtualized <= 1) v = pi.is_virtualized == 1;
                    else v = std::string("n/a");
                    break;
                case FID_IS_64_BIT: v = pi.is_64bit; break;
                case FID_PATH:
                    if (!have_path) {
                        if (event_class == EC_NETWORK && details_size != 0) {
                            path = details_block_ok(details_off, details_size, buf_len)
                                       ? extract_network_path_resolved(buf + details_off, details_size,
                                                                       &reader_->hostnames(), &reader_->ports())
                                       : std::string();
                        } else {
                            path = extract_path(buf, buf_len, off, event_class, operation, depth, details_size, p);
                        }
                        have_path = true;
                    }
                    v = path;
                    break;
                case FID_CATEGORY:
                    if (!have_category) {
                        category = resolve_category_detailed(ctx, buf, buf_len, off, event_class, operation,
                                                             depth, details_size, extra_offset);
                        have_category = true;
                    }
                    v = category;
                    break;
                case FID_DETAIL:
                    if (!have_detail) {
                        detail = extract_detail_json(buf, buf_len, off, event_class, operation, tid, depth,
                                                     details_size, p, tz_offset_seconds);
                        have_detail = true;
                    }
                    v = detail;
                    break;
                case FID_STACKTRACE: {
                    std::vector<uint64_t> frames(depth, 0);
                    for (uint16_t k = 0; k < depth; ++k) {
                        const int64_t at = off + EVT_HEADER_SIZE + static_cast<int64_t>(k) * p;
                        if (range_ok(at, static_cast<uint64_t>(p), buf_len))
                            frames[k] = p == 8 ? rd_u64(buf + at) : rd_u32(buf + at);
                    }
                    v = std::move(frames);
                    break;
                }
                default: continue;
            }
            rec.emplace_back(f.name, std::move(v));
        }
        out.push_back(std::move(rec));
    }
    return out;
}
