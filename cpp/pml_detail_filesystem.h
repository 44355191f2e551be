// File-system detail decoding: the record head is parsed once into an
// FsDetailCtx, then the first matching row of fs_handlers adds the members of
// its operation (and sub-operation) to the JSON object.
#pragma once

#include <cstdint>

#include "pml_detail_common.h"

// The parsed head of one file-system detail record. Positions are offsets in
// the detail bytes and never exceed detail_size.
struct FsDetailCtx {
    const uint8_t* detail_data;
    int32_t detail_size;
    const uint8_t* extra_data;  // null when the event has no extra details
    int32_t extra_size;
    uint8_t sub_op;
    uint16_t operation;
    int32_t details_io_offset;
    int32_t details_io_size;  // nominal size, fs_detail_io_size
    bool path_is_ascii;
    int32_t path_count;
    int32_t path_start_pos;
    int32_t after_path_pos;
    int32_t pvoid_size;
    int32_t tz_offset_seconds;

    // The details IO area, cut where the detail bytes end.
    DetailReader io() const {
        const int32_t avail = detail_size - details_io_offset;
        return DetailReader(detail_data + details_io_offset, avail < details_io_size ? avail : details_io_size);
    }
    // The detail bytes from the first byte after the path.
    DetailReader after_path() const {
        return DetailReader(detail_data + after_path_pos, detail_size - after_path_pos);
    }
    DetailReader extra() const { return DetailReader(extra_data, extra_data ? extra_size : 0); }
};

using FsHandler = void (*)(const FsDetailCtx& ctx, JsonBuilder& out);

// One row of the handler table; sub_op -1 matches every sub-operation.
struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;
    FsHandler handler;
};

constexpr int FS_HANDLER_COUNT = 39;
// Searched from the first row; the first match wins.
extern const FsOpEntry fs_handlers[FS_HANDLER_COUNT];

// I/O operations.
void handle_fs_read_write(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_create_file(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_create_file_mapping(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_open(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_mdl_complete(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_check_if_possible(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_acquire_mod_write(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_lock_unlock(const FsDetailCtx& ctx, JsonBuilder& out);

// Information classes: set requests follow the path, query results are in
// the extra details.
void emit_basic_info(DetailReader& in, JsonBuilder& out, int tz_offset_seconds, bool allow_epoch);
void handle_fs_set_basic_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_set_allocation(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_set_eof(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_set_rename_link(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_set_disposition(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_set_disposition_ex(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_basic_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_all_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_standard_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_internal_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_network_open_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_name_info(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_attribute_tag(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_set_security(const FsDetailCtx& ctx, JsonBuilder& out);

// Volume queries, directory operations and control codes.
void handle_fs_query_info_vol(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_size_vol(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_device_info_vol(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_attribute_vol(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_full_size_vol(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_query_directory(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_notify_change_dir(const FsDetailCtx& ctx, JsonBuilder& out);
void handle_fs_sys_dev_ioctl(const FsDetailCtx& ctx, JsonBuilder& out);
