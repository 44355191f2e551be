// The reader facade: owns the parsed capture and the name tables, answers the
// small queries (counts, processes, system details) and runs batch reading and
// filtering over the mapped records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_reader.h"

class VarnellReader {
public:
    explicit VarnellReader(const std::string& file_path);
    ~VarnellReader();
    VarnellReader(const VarnellReader&) = delete;
    VarnellReader& operator=(const VarnellReader&) = delete;

    void close();

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const ProcessTable& process_table() const;

private:
    std::unique_ptr<PmlReader> reader_;
};

// Texts of the system details, exposed for their own sake.
std::string format_operating_system(const PmlHeader& h);
std::string format_memory_size(uint64_t ram_bytes);
