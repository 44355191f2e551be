// Records that read as events but whose fields cannot be true: a time far from
// the capture's own or beyond what any output holds, a duration longer than
// the capture can span, sizes that run into the next record or lay its parts
// out of order, a process the capture never listed, a path longer than its
// details block. Such events are kept and shown; they are listed as suspect
// so that a report never passes garbage off as evidence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NameTables;
class PmlReader;

// One field of a readable event that cannot be true: the event's index, its
// record's offset, the field ("timestamp", "duration", "sizes", "process",
// "path") and
// what is wrong with it, raw values included (a time no output holds is
// null in the columns; its ticks are here).
struct SuspectRecord {
    int64_t index = 0;
    int64_t offset = 0;
    const char* field = "";
    std::string detail;
};

// The FILETIMEs [first, last] the events of one capture may carry: the
// sampled events' times with the extreme percent at each end left out,
// widened by their span (a week at least), within what a timestamp column
// holds. `sampled` counts the times it was made from; without any it is the
// holdable range alone.
struct TimeWindow {
    uint64_t first = 0;
    uint64_t last = 0;
    int64_t sampled = 0;
};

// How many evenly spaced events the window is made from: the percentiles of
// a thousand samples move by a fraction of a percent, and reading them costs
// a thousand header reads however large the capture.
constexpr int64_t TIME_SAMPLES = 1024;

TimeWindow plausible_time_window(const PmlReader& reader);

// The suspect fields of the readable events of [lo, hi) (within the capture),
// appended to out in index order. Damaged events (event_damage) are not
// looked at: they are reported as damaged. One read of each event's header,
// and of the path descriptor in its details.
void find_suspects(const PmlReader& reader, const NameTables& names, const TimeWindow& window, int64_t lo,
                   int64_t hi, std::vector<SuspectRecord>& out);
