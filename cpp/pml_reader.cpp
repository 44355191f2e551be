#include "pml_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "pml_errors.h"
#include "pml_recover.h"
#include "pml_utils.h"

// ---------------------------------------------------------------- MmapFile

MmapFile::MmapFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        fd_ = -1;
        throw CaptureFailure(CaptureFailure::UNREADABLE, "Cannot open file: " + path);
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw CaptureFailure(CaptureFailure::UNREADABLE, "Cannot stat file: " + path);
    }
    size_ = static_cast<int64_t>(st.st_size);
    if (size_ <= 0) {
        ::close(fd_);
        fd_ = -1;
        throw CaptureFailure(CaptureFailure::UNREADABLE, "File is empty: " + path);
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
        ::close(fd_);
        fd_ = -1;
        throw CaptureFailure(CaptureFailure::UNREADABLE, "Cannot mmap file: " + path);
    }
    data_ = static_cast<const uint8_t*>(p);
}

void MmapFile::release_pages(int64_t offset, int64_t length) const {
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    if (!data_ || page <= 0 || !range_ok(offset, static_cast<uint64_t>(length), size_)) return;
    const int64_t first = (offset + page - 1) / page * page;  // whole pages inside the range only
    const int64_t last = (offset + length) / page * page;
    if (last > first) ::madvise(const_cast<uint8_t*>(data_) + first, static_cast<size_t>(last - first), MADV_DONTNEED);
}

MmapFile::~MmapFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    if (fd_ != -1) ::close(fd_);
}

// ------------------------------------------------------------ StringsTable

// The strings table is read on demand: only the strings that the process
// table names are converted, each distinct string offset once, so a huge
// claimed count costs nothing while every lookup answers as a full table would.
// Every text handed out is charged to a budget in proportion to the file's
// size: overlapping records can name one long string from millions of fields,
// and once the budget is spent every further text is empty.
class StringsTable {
public:
    void assign(const uint8_t* base, int64_t region, uint32_t count, uint64_t text_budget) {
        base_ = base;
        region_ = region;
        count_ = count;
        text_budget_ = text_budget;
        by_offset_.clear();
    }

    // String number idx; empty when idx is not below the count.
    const std::string& at(uint32_t idx) {
        static const std::string empty;
        if (idx >= count_ || text_budget_ == 0) return empty;
        int64_t entry = 4 + 4 * static_cast<int64_t>(idx);
        uint32_t off = range_ok(entry, 4, region_) ? rd_u32(base_ + entry) : 0;
        auto it = by_offset_.find(off);
        if (it == by_offset_.end()) it = by_offset_.emplace(off, read_at(off)).first;
        if (it->second.size() > text_budget_) {
            text_budget_ = 0;
            return empty;
        }
        text_budget_ -= it->second.size();
        return it->second;
    }

private:
    std::string read_at(uint32_t off) const {
        int64_t o = off;
        if (!range_ok(o, 4, region_)) return std::string();
        uint32_t n = rd_u32(base_ + o);
        if (n == 0 || !range_ok(o + 4, n, region_)) return std::string();
        int bytes = static_cast<int>(std::min<uint32_t>(n, INT_MAX - 1));
        return read_utf16le_bounded(base_ + o + 4, bytes);
    }

    const uint8_t* base_ = nullptr;
    int64_t region_ = 0;
    uint32_t count_ = 0;
    uint64_t text_budget_ = 0;
    std::unordered_map<uint32_t, std::string> by_offset_;
};

// ----------------------------------------------------------------- helpers

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string rstrip(const std::string& s) {
    size_t e = s.size();
    while (e > 0 && is_ws(s[e - 1])) --e;
    return s.substr(0, e);
}

std::string strip(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Reads fields of a table record under the rule that a field counts only when
// it lies wholly inside the table's region; anything else reads as 0.
struct RegionReader {
    const uint8_t* base;
    int64_t region;

    bool fits(int64_t off, uint64_t len) const { return range_ok(off, len, region); }
    uint32_t u32(int64_t off) const { return fits(off, 4) ? rd_u32(base + off) : 0; }
    uint64_t u64(int64_t off) const { return fits(off, 8) ? rd_u64(base + off) : 0; }
    uint64_t ptr(int64_t off, int p) const { return p == 8 ? u64(off) : u32(off); }
};

constexpr uint32_t MAX_PROCESSES = 1000000;
constexpr uint32_t MAX_MODULES = 100000;
constexpr uint32_t MAX_HOSTS = 1000000;
constexpr uint32_t MAX_PORTS = 1000000;
// Bytes of process and module text per byte of file, and a floor for small
// files whose processes share long strings; far above any real capture.
constexpr uint64_t TEXT_BYTES_PER_FILE_BYTE = 16;
constexpr uint64_t TEXT_BYTES_FLOOR = 16ull << 20;

}  // namespace

// --------------------------------------------------------------- PmlReader

PmlReader::PmlReader(const std::string& file_path, bool recover) : recover_(recover) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    parse_header();
    parse_event_offsets();
    StringsTable strings;
    parse_strings_table(strings);
    parse_process_table(strings);
    parse_hostnames_and_ports();
}

PmlReader::~PmlReader() = default;

void PmlReader::close() {
    mmap_.reset();
    event_offsets_.clear();
    event_offsets_.shrink_to_fit();
    processes_.clear();
    process_by_index_.clear();
    hostnames_.clear();
    ports_.clear();
}

void PmlReader::table_state(const char* table, const char* state, const char* refusal) {
    health_.tables.emplace_back(table, state);
    if (refusal && !recover_ && std::strcmp(state, "ok") != 0) throw CaptureFailure(CaptureFailure::RECOVERABLE, refusal);
}

const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    if (!process_by_index_.empty())
        return process_index < process_by_index_.size() ? process_by_index_[process_index] : nullptr;
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::parse_header() {
    const uint8_t* d = mmap_->data();
    if (mmap_->size() < PmlHeader::SIZE)
        throw CaptureFailure(CaptureFailure::UNREADABLE, "File too small to contain a valid PML header.");
    if (std::memcmp(d, "PML_", 4) != 0)
        throw CaptureFailure(CaptureFailure::UNREADABLE, "Not a PML capture file (signature missing).");
    PmlHeader& h = header_;
    h.version = rd_u32(d + pml_header::VERSION);
    if (h.version != 9)
        throw CaptureFailure(CaptureFailure::UNREADABLE, "PML version " + std::to_string(h.version) +
                                 " is not supported (only v9).");
    h.is_64bit = rd_u32(d + pml_header::IS_64BIT) != 0;
    h.computer_name = read_utf16le_fixed(d + pml_header::COMPUTER_NAME, pml_header::COMPUTER_NAME_UNITS);
    h.system_root = read_utf16le_fixed(d + pml_header::SYSTEM_ROOT, pml_header::SYSTEM_ROOT_UNITS);
    h.number_of_events = rd_u32(d + pml_header::NUMBER_OF_EVENTS);
    h.events_offset = rd_u64(d + pml_header::EVENTS_OFFSET);
    h.events_offsets_array_offset = rd_u64(d + pml_header::EVENT_OFFSETS_ARRAY);
    h.process_table_offset = rd_u64(d + pml_header::PROCESS_TABLE);
    h.strings_table_offset = rd_u64(d + pml_header::STRINGS_TABLE);
    h.icon_table_offset = rd_u64(d + pml_header::ICON_TABLE);
    h.windows_major_number = rd_u32(d + pml_header::WINDOWS_MAJOR);
    h.windows_minor_number = rd_u32(d + pml_header::WINDOWS_MINOR);
    h.windows_build_number = rd_u32(d + pml_header::WINDOWS_BUILD);
    h.windows_build_number_after_decimal = rd_u32(d + pml_header::WINDOWS_BUILD_AFTER_DECIMAL);
    h.service_pack_name = read_utf16le_fixed(d + pml_header::SERVICE_PACK, pml_header::SERVICE_PACK_UNITS);
    h.number_of_logical_processors = rd_u32(d + pml_header::LOGICAL_PROCESSORS);
    h.ram_memory_size = rd_u64(d + pml_header::RAM_SIZE);
    h.header_size = rd_u64(d + pml_header::HEADER_SIZE);
    h.hosts_and_ports_tables_offset = rd_u64(d + pml_header::HOSTS_AND_PORTS);

    health_.declared_events = h.number_of_events;
    const bool closed = h.events_offset != 0 && h.events_offsets_array_offset != 0 &&
                        h.process_table_offset != 0 && h.strings_table_offset != 0 && h.icon_table_offset != 0;
    const bool intact = h.hosts_and_ports_tables_offset != 0 && h.header_size == static_cast<uint64_t>(PmlHeader::SIZE);
    health_.closed_cleanly = closed && intact;
    if (recover_) return;
    if (!closed) throw CaptureFailure(CaptureFailure::RECOVERABLE, "PML was not closed cleanly during capture and is corrupt.");
    if (!intact) throw CaptureFailure(CaptureFailure::RECOVERABLE, "PML is corrupt and cannot be opened.");
}

namespace {

// The state of the table region [start, end): it must lie inside the file and
// hold more than 4 bytes. Checked in unsigned terms so that no offset wraps.
const char* region_state(uint64_t start, uint64_t end, int64_t file_size) {
    if (start == 0 || end == 0) return "missing";
    if (start > static_cast<uint64_t>(INT64_MAX) || end > static_cast<uint64_t>(file_size)) return "truncated";
    if (end <= start || end - start <= 4) return "implausible";
    return "ok";
}

}  // namespace

void PmlReader::parse_event_offsets() {
    const uint64_t off = header_.events_offsets_array_offset;
    const uint32_t count = header_.number_of_events;
    const int64_t size = mmap_->size();
    const char* state = off == 0 ? "missing"
                        : off > static_cast<uint64_t>(INT64_MAX) || !range_ok(static_cast<int64_t>(off), uint64_t{EVENT_OFFSET_ENTRY_SIZE} * count, size)
                            ? "truncated"
                            : "ok";
    table_state("event offsets", state, "Event offsets array extends beyond file.");
    if (std::strcmp(state, "ok") != 0) {
        event_offsets_ = walk_event_records(mmap_->data(), size, header_, pvoid_size());
        header_.number_of_events = static_cast<uint32_t>(event_offsets_.size());
        health_.recovered = true;
        return;
    }
    event_offsets_.resize(count);
    const uint8_t* p = mmap_->data() + off;
    for (uint32_t i = 0; i < count; ++i, p += EVENT_OFFSET_ENTRY_SIZE)
        event_offsets_[i] = static_cast<int64_t>(rd_u32(p)) + (static_cast<int64_t>(p[4] & 1) << 32);
    // The array now lives in event_offsets_: its mapped pages need not stay resident.
    mmap_->release_pages(static_cast<int64_t>(off), int64_t{EVENT_OFFSET_ENTRY_SIZE} * count);
}

void PmlReader::parse_strings_table(StringsTable& strings) {
    const uint64_t start = header_.strings_table_offset, end = header_.icon_table_offset;
    const char* state = region_state(start, end, mmap_->size());
    table_state("strings table", state, "Invalid strings table region.");
    if (std::strcmp(state, "ok") != 0) return;  // recovering: every text is empty
    const RegionReader r{mmap_->data() + start, static_cast<int64_t>(end - start)};
    const uint64_t budget = TEXT_BYTES_FLOOR + TEXT_BYTES_PER_FILE_BYTE * static_cast<uint64_t>(mmap_->size());
    strings.assign(r.base, r.region, r.u32(0), budget);
}

void PmlReader::parse_process_table(StringsTable& strings) {
    const uint64_t start = header_.process_table_offset, end = header_.strings_table_offset;
    const char* state = region_state(start, end, mmap_->size());
    const bool sound = std::strcmp(state, "ok") == 0;
    if (sound && rd_u32(mmap_->data() + start) > MAX_PROCESSES) {  // the region holds more than 4 bytes
        table_state("process table", "implausible", "Corrupt PML: process count too large");
        return;
    }
    table_state("process table", state, "Invalid process table region.");
    if (!sound) return;  // recovering: no processes
    const RegionReader r{mmap_->data() + start, static_cast<int64_t>(end - start)};
    const uint32_t count = r.u32(0);
    if (count == 0) return;

    // Every entry that names a process index stores a whole record under it and
    // the last one in array order wins. Entries that share a record offset (all
    // entries past the region's end read offset 0) describe the same record, so
    // each index is parsed once, from the offset of its last entry.
    std::unordered_map<uint32_t, int64_t> last_offset_for_index;
    const int64_t first_entry = 4 + 4 * static_cast<int64_t>(count);
    for (uint32_t k = 0; k < count; ++k) {
        const int64_t o = r.u32(first_entry + 4 * static_cast<int64_t>(k));
        if (o >= r.region) continue;
        last_offset_for_index[r.u32(o)] = o;
    }

    // Parsed in ascending process index, so that the caps below always fall
    // on the same processes.
    std::vector<std::pair<uint32_t, int64_t>> records(last_offset_for_index.begin(), last_offset_for_index.end());
    std::sort(records.begin(), records.end());

    namespace R = pml_process_record;
    namespace M = pml_module_record;
    const int p = pvoid_size();
    const int64_t module_size = 2 * p + pml_module_record::FIXED_BYTES;
    // Records of distinct processes may overlap, so each may claim the rest of
    // the region; all of them together get no more module records than the
    // region could hold side by side. A process that would pass that total
    // gets no modules, as one that claims more than the per-process limit.
    int64_t modules_left = r.region / module_size + 1;
    processes_.reserve(records.size());
    for (const auto& entry : records) {
        const int64_t o = entry.second;
        PmlProcessInfo pi;
        pi.process_index = r.u32(o + R::INDEX);
        pi.process_id = r.u32(o + R::PID);
        pi.parent_process_id = r.u32(o + R::PARENT_PID);
        pi.parent_process_index = r.u32(o + R::PARENT_INDEX);
        pi.authentication_id = r.u64(o + R::AUTHENTICATION_ID);
        pi.session_number = r.u32(o + R::SESSION);
        pi.start_time = r.u64(o + R::START_TIME);
        pi.end_time = r.u64(o + R::END_TIME);
        pi.is_virtualized = r.u32(o + R::VIRTUALIZED);
        pi.is_64bit = r.u32(o + R::IS_64BIT) != 0;
        pi.integrity = rstrip(strings.at(r.u32(o + R::INTEGRITY)));
        pi.user = rstrip(strings.at(r.u32(o + R::USER)));
        pi.process_name = rstrip(strings.at(r.u32(o + R::PROCESS_NAME)));
        pi.image_path = rstrip(strings.at(r.u32(o + R::IMAGE_PATH)));
        pi.command_line = strip(strings.at(r.u32(o + R::COMMAND_LINE)));
        pi.company = rstrip(strings.at(r.u32(o + R::COMPANY)));
        pi.version = rstrip(strings.at(r.u32(o + R::VERSION)));
        pi.description = rstrip(strings.at(r.u32(o + R::DESCRIPTION)));

        const int64_t count_off = o + R::MODULE_COUNT + p;
        const uint32_t module_count = r.u32(count_off);
        // Records that would start at or past the region's end are not
        // produced: a claimed count must not outgrow the bytes present.
        const int64_t first = count_off + 4;
        const int64_t present = first >= r.region ? 0 : (r.region - first + module_size - 1) / module_size;
        const int64_t n = std::min<int64_t>(module_count, present);
        if (r.fits(count_off, 4) && module_count <= MAX_MODULES && n <= modules_left) {
            modules_left -= n;
            pi.modules.reserve(static_cast<size_t>(n));
            for (int64_t j = 0; j < n; ++j) {
                const int64_t m = first + j * module_size;
                PmlModuleInfo mi;
                mi.base_address = r.ptr(m + p, p);
                mi.size = r.u32(m + 2 * p + M::SIZE);
                mi.path = strings.at(r.u32(m + 2 * p + M::PATH));
                mi.version = strings.at(r.u32(m + 2 * p + M::VERSION));
                mi.company = strings.at(r.u32(m + 2 * p + M::COMPANY));
                mi.description = strings.at(r.u32(m + 2 * p + M::DESCRIPTION));
                mi.timestamp = r.u32(m + 2 * p + M::TIMESTAMP);
                pi.modules.push_back(std::move(mi));
            }
        }
        processes_[pi.process_index] = std::move(pi);
    }

    uint32_t max_index = 0;
    for (const auto& kv : processes_) max_index = std::max(max_index, kv.first);
    if (static_cast<uint64_t>(max_index) < 4 * static_cast<uint64_t>(processes_.size()) + 4096) {
        process_by_index_.assign(static_cast<size_t>(max_index) + 1, nullptr);
        for (const auto& kv : processes_) process_by_index_[kv.first] = &kv.second;
    }
}

void PmlReader::parse_hostnames_and_ports() {
    // Defects here never refuse the file; their kind is only reported.
    table_state("hostnames and ports", read_hostnames_and_ports(), nullptr);
}

const char* PmlReader::read_hostnames_and_ports() {
    const uint64_t start = header_.hosts_and_ports_tables_offset;
    const int64_t size = mmap_->size();
    if (start == 0) return "missing";
    if (start > static_cast<uint64_t>(size)) return "truncated";
    const int64_t region = size - static_cast<int64_t>(start);
    if (region <= 4) return "truncated";
    const uint8_t* base = mmap_->data() + start;
    auto fits = [region](int64_t off, uint64_t len) { return range_ok(off, len, region); };

    const uint32_t host_count = rd_u32(base);
    if (host_count > MAX_HOSTS) return "implausible";
    bool cut = false;
    int64_t pos = 4;
    for (uint32_t i = 0; i < host_count; ++i) {
        cut = true;  // until the record is whole
        if (!fits(pos, 16)) break;
        std::string key(reinterpret_cast<const char*>(base + pos), 16);
        pos += 16;
        if (!fits(pos, 4)) break;
        const uint32_t n = rd_u32(base + pos);
        if (!fits(pos + 4, n)) { pos += 4; break; }
        hostnames_[std::move(key)] =
            read_utf16le_bounded(base + pos + 4, static_cast<int>(std::min<uint32_t>(n, INT_MAX - 1)));
        pos += 4 + static_cast<int64_t>(n);
        cut = false;
    }

    if (!fits(pos, 4)) return "truncated";
    const uint32_t port_count = rd_u32(base + pos);
    if (port_count > MAX_PORTS) return "implausible";
    pos += 4;
    for (uint32_t i = 0; i < port_count; ++i) {
        if (!fits(pos, 8)) return "truncated";
        const uint32_t port = rd_u16(base + pos);
        const bool tcp = rd_u16(base + pos + 2) != 0;
        const uint32_t n = rd_u32(base + pos + 4);
        if (!fits(pos + 8, n)) return "truncated";
        ports_[port * 2 + (tcp ? 1 : 0)] =
            read_utf16le_bounded(base + pos + 8, static_cast<int>(std::min<uint32_t>(n, INT_MAX - 1)));
        pos += 8 + static_cast<int64_t>(n);
    }
    return cut ? "truncated" : "ok";
}
