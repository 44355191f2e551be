// Process detail: process creation and start, thread creation and exit,
// image loads, process exit and statistics. Fields a short block does not
// hold read as 0; strings that do not fit are left out, never cut.
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_filter_core.h"
#include "pml_utils.h"

namespace {

// Adds the described string at the cursor under key and steps past it, when
// it is not empty and fits in the block.
void add_described(DetailReader& dr, JsonBuilder& jb, const char* key, uint16_t info) {
    const int64_t len = described_bytes(info);
    if (len == 0 || !dr.has(len)) return;
    jb.add_str(key, read_pml_string(dr.data, dr.pos, dr.size, path_is_ascii(info), path_char_count(info)));
    dr.skip(len);
}

void handle_process_defined_create(const uint8_t* detail_data, int32_t detail_size, JsonBuilder& jb) {
    DetailReader dr(detail_data, detail_size);
    dr.skip(4);
    jb.add_uint("PID", dr.u32());
    dr.skip(36);
    const uint8_t len_a = dr.u8();
    const uint8_t len_b = dr.u8();
    uint16_t image_info = 0, command_info = 0;
    dr.read_path_info(image_info);
    dr.read_path_info(command_info);
    dr.skip(2 + len_a + len_b);
    if (path_char_count(command_info) == 0) return;
    dr.skip(described_bytes(image_info));  // the image path is the event's path column
    add_described(dr, jb, "Command line", command_info);
}

void handle_thread_create(const uint8_t* detail_data, int32_t detail_size, JsonBuilder& jb) {
    DetailReader dr(detail_data, detail_size);
    jb.add_uint("Thread ID", dr.u32());
}

void handle_thread_exit(const uint8_t* detail_data, int32_t detail_size, uint32_t tid, JsonBuilder& jb) {
    DetailReader dr(detail_data, detail_size);
    // The exiting thread is the one that logged the event.
    jb.add_uint("Thread ID", tid);
    dr.skip(4);
    const uint64_t kernel = dr.u64();
    const uint64_t user = dr.u64();
    jb.add_str("User Time", format_cpu_ticks(user));
    jb.add_str("Kernel Time", format_cpu_ticks(kernel));
}

void handle_load_image(const uint8_t* detail_data, int32_t detail_size, int pvoid_size, JsonBuilder& jb) {
    DetailReader dr(detail_data, detail_size);
    const uint64_t base = pvoid_size == 8 ? dr.u64() : dr.u32();
    const uint32_t size = dr.u32();
    jb.add_hex("Image Base", base);
    jb.add_hex("Image Size", size);
}

// The environment block: NUL-ended UTF-16 entries up to an empty one. Each
// entry is shown on a line of its own, indented under the key.
std::string environment_text(const uint8_t* p, int64_t units) {
    std::string text;
    int64_t i = 0;
    while (i < units) {
        int64_t end = i;
        while (end < units && rd_u16(p + 2 * end) != 0) ++end;
        if (end == i) break;
        const int64_t k = end - i;
        const std::string entry = utf16le_to_utf8(p + 2 * i, k > INT32_MAX ? INT32_MAX : static_cast<int>(k));
        if (!entry.empty()) {
            text += "\n\n\t";
            text += entry;
        }
        i = end + 1;
    }
    return text;
}

void handle_process_start(const uint8_t* detail_data, int32_t detail_size, JsonBuilder& jb) {
    DetailReader dr(detail_data, detail_size);
    jb.add_uint("Parent PID", dr.u32());
    uint16_t command_info = 0, directory_info = 0;
    dr.read_path_info(command_info);
    dr.read_path_info(directory_info);
    const uint32_t env_units = dr.u32();
    add_described(dr, jb, "Command line", command_info);
    add_described(dr, jb, "Current directory", directory_info);
    if (env_units == 0 || !dr.has(2 * static_cast<int64_t>(env_units))) return;
    const std::string env = environment_text(dr.data + dr.pos, env_units);
    if (!env.empty()) jb.add_str("Environment", env);
}

void handle_process_exit_stats(const uint8_t* detail_data, int32_t detail_size, JsonBuilder& jb) {
    DetailReader dr(detail_data, detail_size);
    const uint32_t exit_status = dr.u32();
    const uint64_t kernel = dr.u64();
    const uint64_t user = dr.u64();
    const uint64_t working_set = dr.u64();
    const uint64_t peak_working_set = dr.u64();
    const uint64_t private_bytes = dr.u64();
    const uint64_t peak_private_bytes = dr.u64();
    jb.add_uint("Exit Status", exit_status);
    jb.add_str("User Time", format_profiling_ticks(user));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel));
    jb.add_str("Private Bytes", std::to_string(private_bytes));
    jb.add_str("Peak Private Bytes", std::to_string(peak_private_bytes));
    jb.add_str("Working Set", std::to_string(working_set));
    jb.add_str("Peak Working Set", std::to_string(peak_working_set));
}

}  // namespace

void write_process_detail(JsonBuilder& jb, const uint8_t* detail, int32_t detail_size, uint16_t operation,
                          uint32_t tid, int pvoid_size) {
    switch (operation) {
        case PROC_DEFINED:
        case PROC_CREATE: handle_process_defined_create(detail, detail_size, jb); break;
        case PROC_EXIT:
        case PROC_STATISTICS: handle_process_exit_stats(detail, detail_size, jb); break;
        case PROC_THREAD_CREATE: handle_thread_create(detail, detail_size, jb); break;
        case PROC_THREAD_EXIT: handle_thread_exit(detail, detail_size, tid, jb); break;
        case PROC_LOAD_IMAGE: handle_load_image(detail, detail_size, pvoid_size, jb); break;
        case PROC_START: handle_process_start(detail, detail_size, jb); break;
        default: break;  // thread profile and system statistics have no detail
    }
}
