#include "pml_detail.h"

std::string extract_profiling_detail_json(const uint8_t*, int32_t) { return "{}"; }

std::string extract_network_detail_json(const uint8_t*, int32_t, uint16_t) { return "{}"; }
