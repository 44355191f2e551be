// Stack frames named after the modules of the event's process, as
// "module.dll+0x1a2b"; an address outside every module stays "0x7ff6...".
// Each process's modules become a sorted table of disjoint address ranges,
// built once, so that naming a frame is one binary search.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_types.h"

class StackResolver {
public:
    // Where modules overlap, an address belongs to the one with the highest
    // base that contains it (the innermost mapping), and among equal bases to
    // the one listed first. Modules without a name or of size 0 own nothing.
    explicit StackResolver(const std::unordered_map<uint32_t, PmlProcessInfo>& processes);

    // Writes the name of addr, as seen by the process of process_index, over out.
    void name(uint32_t process_index, uint64_t addr, std::string& out) const;

private:
    struct Range {
        uint64_t start;  // inclusive
        uint64_t end;    // exclusive
        uint32_t module;  // index into the process's names
    };
    struct Ranges {
        std::vector<Range> ranges;  // sorted, disjoint
        std::vector<std::string> names;  // per owning module: its file name
        std::vector<uint64_t> bases;     // and its base, which offsets count from
    };
    static Ranges build(const std::vector<PmlModuleInfo>& modules);

    std::unordered_map<uint32_t, Ranges> by_process_;
};
