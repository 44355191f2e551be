// What batch reading hands its output to: a sink that takes each event's
// fields in output order, and the plain sink that collects them as records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pml_detail.h"
#include "pml_filter_core.h"

// Receives batch-reading output field by field, in output order: the facade
// collects it into EventOutput records, or into compact chunks for the
// binding. `field` is the position in the output names given to begin().
class BatchSink {
public:
    // What a text is: ASCII known to be ASCII only; BY_KEY the same text
    // whenever key is (within one call); REPEATED a text that tends to recur
    // (paths, categories); DETAIL the detail JSON object text.
    enum TextKind { ASCII, BY_KEY, REPEATED, DETAIL };

    virtual ~BatchSink() = default;
    virtual void begin(size_t event_count, const std::vector<std::string>& names) = 0;
    virtual void begin_event() = 0;
    // The event_index field of the event at position request_pos of the request.
    virtual void event_index(size_t request_pos, int64_t index) {
        (void)request_pos;
        integer(0, index);
    }
    virtual void text(size_t field, std::string_view value, TextKind kind, uint64_t key) = 0;
    // Places again the BY_KEY text given earlier for this field and key, if the
    // sink kept it; false when the text must be given.
    virtual bool reuse(size_t field, uint64_t key) {
        (void)field;
        (void)key;
        return false;
    }
    virtual void integer(size_t field, int64_t value) = 0;
    // An integer that is the same whenever key is (within one call).
    virtual void integer_by_key(size_t field, int64_t value, uint64_t key) {
        (void)key;
        integer(field, value);
    }
    virtual void flag(size_t field, bool value) = 0;
    virtual void frames(size_t field, const std::vector<uint64_t>& values) = 0;
    // A list of texts (named stack frames); those that recur become shared objects.
    virtual void texts(size_t field, const std::vector<std::string>& values) = 0;
    // A sink that takes the detail as members gets them instead of its text.
    virtual bool takes_detail_members() const { return false; }
    virtual void detail_members(size_t field, const DetailMembers& members) {
        (void)field;
        (void)members;
    }
    virtual void end_event() = 0;
    // The event's record header and offset, given after its event_index, for
    // sinks that take values of their own from the record.
    virtual void record(const EventHeader& header, int64_t offset) {
        (void)header;
        (void)offset;
    }
    // A sink that shows the process fields of an event whose process is not
    // in the table as missing (null) gets unknown() for each, where the plain
    // reader shows empty texts and zeros.
    virtual bool marks_unknown_process() const { return false; }
    virtual void unknown(size_t field) { (void)field; }
    // A sink that skips damaged events (see event_damage) gets each through
    // damaged() instead of a failure, and no other call for it.
    virtual bool skips_damaged() const { return false; }
    virtual void damaged(int64_t index, int64_t offset, const char* reason) {
        (void)index;
        (void)offset;
        (void)reason;
    }
};

// One rendered field value: 0 text (UTF-8), 1 integer, 2 flag, 3 stack addresses, 4 texts.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>, std::vector<std::string>>;
// The rendered fields of one event, in output order.
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

// Collects the output of one batch into EventOutput records.
class VectorSink : public BatchSink {
public:
    explicit VectorSink(std::vector<EventOutput>& out) : out_(out) {}
    void begin(size_t event_count, const std::vector<std::string>& names) override {
        names_ = &names;
        out_.reserve(event_count);
    }
    void begin_event() override {
        out_.emplace_back();
        out_.back().reserve(names_->size());
    }
    void text(size_t field, std::string_view value, TextKind, uint64_t) override {
        put(field, std::string(value));
    }
    void integer(size_t field, int64_t value) override { put(field, value); }
    void flag(size_t field, bool value) override { put(field, value); }
    void frames(size_t field, const std::vector<uint64_t>& values) override { put(field, values); }
    void texts(size_t field, const std::vector<std::string>& values) override { put(field, values); }
    void end_event() override {}

private:
    void put(size_t field, OutputValue value) { out_.back().emplace_back((*names_)[field], std::move(value)); }
    std::vector<EventOutput>& out_;
    const std::vector<std::string>* names_ = nullptr;
};
