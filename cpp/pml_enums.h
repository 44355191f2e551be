// Windows numbers found in detail records, as the detail column shows them.
// Name functions give a constant text, or null when the value has none (the
// caller decides the fallback). Formatters turn access masks, create options,
// share modes, attributes, page protections, I/O flags and security
// identifiers into text. All are pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>

const char* reg_type_name(uint32_t typ);
const char* reg_key_info_class_name(uint32_t cls);
const char* reg_disposition_name(uint32_t d);
const char* reg_set_info_class_name(uint32_t c);
const char* fs_disposition_name(uint32_t d);
const char* fs_open_result_name(uint32_t r);
const char* sync_type_name(uint32_t t);

// File or directory access mask; "None 0x%x" when no name applies.
std::string format_file_desired_access(uint32_t mask);
// Create options; empty for 0, "0x%x" when no option is known.
std::string format_file_options(uint32_t opts);
// "None" for 0; "0x%x" when none of read, write, delete is set.
std::string format_file_share_mode(uint32_t mode);
// Attribute letters without separators; "n/a" for 0.
std::string format_file_attributes(uint32_t attr);
// Section page protection, already masked to its low 10 bits.
std::string format_section_page_protection(uint32_t prot);
// Registry key access mask, generic bits expanded first.
std::string get_reg_access_mask_string(uint32_t mask);
// I/O request flags; empty when none is set.
std::string get_io_flags_string(uint32_t flags);
// Well-known account name or "S-r-a-s..." text of sid_len bytes at sid;
// empty when the bytes are too few for what the identifier declares.
std::string format_sid_name(const uint8_t* sid, int sid_len);
