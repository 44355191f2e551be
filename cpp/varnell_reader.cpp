#include "varnell_reader.h"

#include <cstdio>

VarnellReader::VarnellReader(const std::string& file_path) {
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
