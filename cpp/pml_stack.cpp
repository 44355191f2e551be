/*
 * Turns raw stack addresses into module-relative names. The constructor runs build once per
 * process that lists modules, flattening possibly overlapping modules into sorted, disjoint
 * ranges. After that, name only reads those tables: it finds the process, searches its ranges and
 * formats the result. An unknown process and an address in a gap both end in plain hex.
 */
#include "pml_stack.h"

#include <algorithm>
#include <queue>

namespace {

// Digits come out lowest first and are copied back in reverse: 0x1a fills buf with 'a', '1'. The
// do-while makes zero print as "0x0", and 16 digits hold any 64-bit value.
void append_hex(std::string& out, uint64_t v) {
    static const char HEX[] = "0123456789abcdef";
    char buf[16];
    int n = 0;
    do {
        buf[n++] = HEX[v & 15];
        v >>= 4;
    } while (v);
    out += "0x";
    while (n) out += buf[--n];
}

std::string base_name(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

StackResolver::StackResolver(const std::unordered_map<uint32_t, PmlProcessInfo>& processes) {
    for (const auto& kv : processes)
        if (!kv.second.modules.empty()) by_process_.emplace(kv.first, build(kv.second.modules));
}

StackResolver::Ranges StackResolver::build(const std::vector<PmlModuleInfo>& modules) {
    struct Span {
        uint64_t base, end;
        uint32_t order;
    };
    std::vector<Span> spans;
    std::vector<uint64_t> bounds;
    for (size_t i = 0; i < modules.size(); ++i) {
        const PmlModuleInfo& m = modules[i];
        if (m.size == 0 || base_name(m.path).empty()) continue;
        // A module reaching past the top of the address space ends there.
        const uint64_t end = m.base_address > UINT64_MAX - m.size ? UINT64_MAX : m.base_address + m.size;
        spans.push_back({m.base_address, end, static_cast<uint32_t>(i)});
        bounds.push_back(m.base_address);
        bounds.push_back(end);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.base != b.base ? a.base < b.base : a.order < b.order;
    });
    std::sort(bounds.begin(), bounds.end());
    // Every base is now a bound, so the sweep meets each span's start exactly once as lo; the push
    // loop's equality test relies on this.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    // Sweep the elementary intervals between bounds; the owner of each is the
    // open module of highest base (first listed on a tie).
    auto lower = [](const Span& a, const Span& b) { return a.base != b.base ? a.base < b.base : a.order > b.order; };
    // Only the top is checked for expiry, so an ended span may linger underneath until it
    // surfaces.
    std::priority_queue<Span, std::vector<Span>, decltype(lower)> open(lower);
    Ranges out;
    std::unordered_map<uint32_t, uint32_t> name_of;  // module order to names position
    size_t next = 0;
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
        const uint64_t lo = bounds[b], hi = bounds[b + 1];
        while (next < spans.size() && spans[next].base == lo) open.push(spans[next++]);
        while (!open.empty() && open.top().end <= lo) open.pop();
        if (open.empty()) continue;
        const uint32_t order = open.top().order;
        auto found = name_of.find(order);
        if (found == name_of.end()) {
            found = name_of.emplace(order, static_cast<uint32_t>(out.names.size())).first;
            out.names.push_back(base_name(modules[order].path));
            out.bases.push_back(modules[order].base_address);
        }
        // Bounds of a module that never wins still split the owner's range. With A at
        // 0x1000-0x5000 and a later-listed C at 0x1000-0x2000, A's two pieces rejoin as
        // 0x1000-0x5000.
        if (!out.ranges.empty() && out.ranges.back().module == found->second && out.ranges.back().end == lo)
            out.ranges.back().end = hi;
        else
            out.ranges.push_back({lo, hi, found->second});
    }
    return out;
}

void StackResolver::name(uint32_t process_index, uint64_t addr, std::string& out) const {
    out.clear();
    const auto it = by_process_.find(process_index);
    if (it != by_process_.end()) {
        const std::vector<Range>& ranges = it->second.ranges;
        auto at = std::upper_bound(ranges.begin(), ranges.end(), addr,
                                   [](uint64_t a, const Range& r) { return a < r.start; });
        // upper_bound gives the first range starting after addr, so the candidate is the one
        // before it; the begin test must come first.
        if (at != ranges.begin() && addr < (--at)->end) {
            out = it->second.names[at->module];
            out += '+';
            // Counted from the module's base, not the range's start, since an inner module can
            // split its outer one.
            append_hex(out, addr - it->second.bases[at->module]);
            return;
        }
    }
    append_hex(out, addr);
}
