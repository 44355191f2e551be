// Records of the PML container: the file header, processes and their modules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PmlHeader {
    static constexpr int64_t SIZE = 936;

    uint32_t version = 0;
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string path;
    std::string version;
    std::string company;
    std::string description;
    uint32_t timestamp = 0;
};

struct PmlProcessInfo {
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    std::string integrity;
    std::string user;
    std::string process_name;
    std::string image_path;
    std::string command_line;
    std::string company;
    std::string version;
    std::string description;
    std::vector<PmlModuleInfo> modules;
};
