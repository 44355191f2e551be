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

// Where the header keeps each field: byte offsets from the file's start.
// Texts are UTF-16LE in fixed fields of the given number of units.
namespace pml_header {
constexpr int VERSION = 0x004;
constexpr int IS_64BIT = 0x008;
constexpr int COMPUTER_NAME = 0x00C, COMPUTER_NAME_UNITS = 32;
constexpr int SYSTEM_ROOT = 0x02C, SYSTEM_ROOT_UNITS = 520;
constexpr int NUMBER_OF_EVENTS = 0x234;
constexpr int EVENTS_OFFSET = 0x240;
constexpr int EVENT_OFFSETS_ARRAY = 0x248;
constexpr int PROCESS_TABLE = 0x250;
constexpr int STRINGS_TABLE = 0x258;
constexpr int ICON_TABLE = 0x260;
constexpr int WINDOWS_MAJOR = 0x274;
constexpr int WINDOWS_MINOR = 0x278;
constexpr int WINDOWS_BUILD = 0x27C;
constexpr int WINDOWS_BUILD_AFTER_DECIMAL = 0x280;
constexpr int SERVICE_PACK = 0x284, SERVICE_PACK_UNITS = 50;
constexpr int LOGICAL_PROCESSORS = 0x38C;
constexpr int RAM_SIZE = 0x390;
constexpr int HEADER_SIZE = 0x398;
constexpr int HOSTS_AND_PORTS = 0x3A0;
}  // namespace pml_header

// An entry of the event offsets array: the offset's low 32 bits, then a byte
// whose lowest bit is its bit 32.
constexpr int EVENT_OFFSET_ENTRY_SIZE = 5;

// A process record: offsets from its start. Texts are string-table indices
// (u32); the module count follows at MODULE_COUNT plus one pointer.
namespace pml_process_record {
constexpr int INDEX = 0, PID = 4, PARENT_PID = 8, PARENT_INDEX = 12, AUTHENTICATION_ID = 16, SESSION = 24;
constexpr int START_TIME = 32, END_TIME = 40, VIRTUALIZED = 48, IS_64BIT = 52;
constexpr int INTEGRITY = 56, USER = 60, PROCESS_NAME = 64, IMAGE_PATH = 68, COMMAND_LINE = 72;
constexpr int COMPANY = 76, VERSION = 80, DESCRIPTION = 84;
constexpr int MODULE_COUNT = 96;
}  // namespace pml_process_record

// A module record, of 2 pointers + 48 bytes: offsets from its start after its
// two pointers (an unused one, then the base address).
namespace pml_module_record {
constexpr int SIZE = 0, PATH = 4, VERSION = 8, COMPANY = 12, DESCRIPTION = 16, TIMESTAMP = 20;
constexpr int FIXED_BYTES = 48;
}  // namespace pml_module_record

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
