#include "pml_detail.h"

std::string extract_process_detail_json(const uint8_t*, int32_t, uint16_t, uint32_t, int) { return "{}"; }
