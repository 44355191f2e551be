// Display names of the numbers an event record carries: operations (by event
// class), file-system sub-operations, result codes and base categories. Each
// builder returns a fresh map; the owner keeps it and only ever reads it, so
// any number of threads may share one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

using NameLut = std::unordered_map<uint32_t, std::string>;

// Packs two numbers into one table key; low never exceeds 16 bits in practice.
constexpr uint32_t lut_key(uint32_t high, uint32_t low) {
    return (high << 16) | low;
}

// Key lut_key(event class, operation code).
NameLut build_operation_lut();
// Key lut_key(operation code, sub-operation byte); the event class is not part of it.
NameLut build_sub_operation_lut();
// Key: the result code itself. 0x103 maps to an empty name, which is a hit.
NameLut build_error_lut();
// Key lut_key(event class, operation code); operations without a base category are absent.
NameLut build_category_lut();
