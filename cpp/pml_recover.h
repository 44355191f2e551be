// Finding the event records of a capture whose offsets array is missing or
// cut off (recording interrupted, copy cut short): the records are walked
// from the start of the event area, each one's sizes giving the next.
#pragma once

#include <cstdint>
#include <vector>

#include "pml_types.h"

// Length of the plausible event record at pos, or 0: its header lies before
// end, it names a known event class, its blocks lie before end, and its time
// is a plausible one and, when prev_time is not 0, plausible next to it.
int64_t plausible_record_length(const uint8_t* buf, int64_t end, int64_t pos, int pvoid_size, uint64_t prev_time);

// Offsets of the plausible records from the header's events offset (or the
// end of the header when that is 0) to the end of written data (the first
// table the header places after the events, or the end of the file). On
// garbage the walk resumes at the next plausible record, preferring one that
// the record after it confirms; a record cut short, inside whose claimed
// size a confirmed record starts, is dropped.
std::vector<int64_t> walk_event_records(const uint8_t* buf, int64_t size, const PmlHeader& header, int pvoid_size);
