// The PML container: maps a capture read-only and parses, all at once, the
// header, the event offsets array, the strings and process tables and the
// hostnames and ports tables. Built whole or not at all; read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_types.h"

class MmapFile {
public:
    explicit MmapFile(const std::string& path);
    ~MmapFile();
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    // Drops the resident pages of [offset, offset + length) that are no longer
    // needed; they are read from the file again if touched.
    void release_pages(int64_t offset, int64_t length) const;

private:
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int fd_ = -1;
};

using ProcessTable = std::unordered_map<uint32_t, PmlProcessInfo>;
using HostnameTable = std::unordered_map<std::string, std::string>;  // 16-byte address key
using PortTable = std::unordered_map<uint32_t, std::string>;         // port * 2 + is_tcp

class StringsTable;

// What opening found out about the container: for a report on a damaged
// capture. Each table is "ok", "missing", "truncated" or "implausible".
struct CaptureHealth {
    bool closed_cleanly = true;
    bool recovered = false;      // the event offsets were found by walking the records
    uint32_t declared_events = 0;  // the header's event count
    std::vector<std::pair<std::string, std::string>> tables;  // (table, state), in file order
};

class PmlReader {
public:
    // With recover, a capture that was not closed cleanly or was cut short
    // opens too: the tables that are sound are used, the others left empty,
    // and without a usable offsets array the event records are walked.
    explicit PmlReader(const std::string& file_path, bool recover = false);
    ~PmlReader();
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    void close();

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
    bool is_64bit() const { return header_.is_64bit; }
    int pvoid_size() const { return header_.is_64bit ? 8 : 4; }

    const uint8_t* mmap_data() const { return mmap_ ? mmap_->data() : nullptr; }
    int64_t mmap_size() const { return mmap_ ? mmap_->size() : 0; }

    const std::vector<int64_t>& event_offsets() const { return event_offsets_; }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }

    const ProcessTable& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;

    const HostnameTable& hostnames() const { return hostnames_; }
    const PortTable& ports() const { return ports_; }

    const CaptureHealth& health() const { return health_; }

private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table(StringsTable& strings);
    void parse_process_table(StringsTable& strings);
    void parse_hostnames_and_ports();
    const char* read_hostnames_and_ports();  // the table's state
    // Notes a table's state; a refusal unless recovering or the state is "ok".
    void table_state(const char* table, const char* state, const char* refusal);

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    ProcessTable processes_;
    HostnameTable hostnames_;
    PortTable ports_;
    bool recover_ = false;
    CaptureHealth health_;
    // Direct lookup of processes by index when the indices are compact (the
    // usual case): every event asks for its process.
    std::vector<const PmlProcessInfo*> process_by_index_;
};
