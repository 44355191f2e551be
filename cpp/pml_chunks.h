// Batch output in compact chunks: the form the binding turns into Python
// objects, rendered on a second thread for large batches while the calling
// thread takes the chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pml_batch_sink.h"
#include "pml_filter_core.h"

// Batch output in compact form, a run of events at a time. After its
// event_index (implied by its request position), each event has one value per
// further output field, in output order: an 8-byte cell, the tag in the low 3
// bits and a payload above; an INTEGER_SLOT, WIDE_INTEGER or WIDE_UNSIGNED cell
// is followed by a second cell holding the value, a DETAIL_MEMBERS cell by two
// values (key, value) per member. Texts and stack addresses are stored in the
// order of their cells, so a cell carries only their length.
struct RenderedChunk {
    enum Tag : uint8_t {
        NONE,       // no value for this field: it keeps its default
        SLOT,       // the object of slot <payload>, made earlier in the same call
        TEXT_SLOT,  // a text of <payload> bytes, whose object becomes the next slot
        TEXT,       // a text of <payload> bytes
        ASCII,      // a text of <payload> bytes, all ASCII
        DETAIL,     // the detail JSON object text, of <payload> bytes
        INTEGER,    // a signed integer of up to 61 bits
        OTHER,      // payload: an Other value, then for FRAMES, DETAIL_MEMBERS and TEXTS a count from bit 3 up
    };
    enum Other : uint8_t {
        FLAG_FALSE,
        FLAG_TRUE,
        INTEGER_SLOT,   // a signed integer, whose object becomes the next slot
        WIDE_INTEGER,   // a signed integer of 64 bits
        WIDE_UNSIGNED,  // an unsigned integer of 64 bits
        FRAMES,         // stack addresses
        DETAIL_MEMBERS, // a detail object
        TEXTS           // a list: one text cell per item follows
    };
    static constexpr int TAG_BITS = 3;

    size_t first = 0;   // request position of the first event
    size_t events = 0;
    std::vector<uint64_t> cells;
    std::string text;
    std::vector<uint64_t> frames;
};

// Receives a batch as RenderedChunks, in request order, on the calling thread.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // Output names by position: "event_index", then the canonical field names.
    virtual void begin(size_t event_count, const std::vector<std::string>& names) = 0;
    virtual void chunk(const RenderedChunk& chunk) = 0;
    // Whether details come as DETAIL_MEMBERS rather than DETAIL texts.
    virtual bool takes_detail_members() const { return false; }
};

// Runs render (batch reading into the given sink) and hands its output to
// sink as chunks, in request order, on the calling thread. With second_thread
// render runs on another thread meanwhile. Failures reach the caller either
// way. With damaged, damaged events (event_damage) are left out of the chunks
// and listed there, in request order, once every chunk has been handed over.
void render_in_chunks(const std::function<void(BatchSink&)>& render, ChunkSink& sink, bool second_thread,
                      std::vector<DamagedRecord>* damaged = nullptr);
