// The reader facade: owns the parsed capture and the name tables, answers the
// small queries (counts, processes, system details) and runs batch reading and
// filtering over the mapped records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <variant>

#include "pml_consts.h"
#include "pml_reader.h"

// One rendered field value: 0 text (UTF-8), 1 integer, 2 flag, 3 stack addresses.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
// The rendered fields of one event, in output order.
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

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

    // The selected fields of each requested event, in request order.
    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;

private:
    std::unique_ptr<PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};

// Texts of the system details, exposed for their own sake.
std::string format_operating_system(const PmlHeader& h);
std::string format_memory_size(uint64_t ram_bytes);
