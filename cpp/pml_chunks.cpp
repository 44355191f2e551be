#include "pml_chunks.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "pml_utils.h"

namespace {

struct RenderCancelled {};

// Where the recorder's finished chunks go. put() takes the chunk's contents
// and leaves it empty, its storage ready to be filled again where possible.
class ChunkOut {
public:
    virtual ~ChunkOut() = default;
    virtual void begin(size_t event_count, const std::vector<std::string>& names) = 0;
    virtual void put(RenderedChunk& chunk) = 0;
};

void clear_chunk(RenderedChunk& chunk) {
    chunk.first = 0;
    chunk.events = 0;
    chunk.cells.clear();
    chunk.text.clear();
    chunk.frames.clear();
}

// Hands each chunk to the sink on the rendering thread itself.
class DirectOut : public ChunkOut {
public:
    explicit DirectOut(ChunkSink& sink) : sink_(sink) {}
    void begin(size_t event_count, const std::vector<std::string>& names) override { sink_.begin(event_count, names); }
    void put(RenderedChunk& chunk) override {
        sink_.chunk(chunk);
        clear_chunk(chunk);
    }

private:
    ChunkSink& sink_;
};

// Chunks passed from the rendering thread to the calling thread, at most a
// few at a time so that a large batch never sits rendered twice in memory.
class ChunkQueue : public ChunkOut {
public:
    void begin(size_t event_count, const std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> lock(m_);
        event_count_ = event_count;
        names_ = names;
    }
    void put(RenderedChunk& chunk) override {
        {
            std::unique_lock<std::mutex> lock(m_);
            room_.wait(lock, [&] { return q_.size() < MAX_WAITING || cancelled_; });
            if (cancelled_) throw RenderCancelled();
            q_.push_back(std::move(chunk));
            ready_.notify_one();
            // Chunks the calling thread is done with come back here, so that
            // their storage is refilled instead of asking for fresh memory.
            if (free_.empty()) {
                chunk = RenderedChunk();
                return;
            }
            chunk = std::move(free_.back());
            free_.pop_back();
        }
        clear_chunk(chunk);
    }
    // False once every chunk has been taken; rethrows the renderer's failure then.
    bool get(RenderedChunk& out) {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [&] { return !q_.empty() || done_; });
        if (q_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        out = std::move(q_.front());
        q_.pop_front();
        room_.notify_one();
        return true;
    }
    void recycle(RenderedChunk&& chunk) {
        std::lock_guard<std::mutex> lock(m_);
        if (free_.size() < MAX_WAITING + 2) free_.push_back(std::move(chunk));
    }
    void finish(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        error_ = error;
        ready_.notify_all();
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(m_);
        cancelled_ = true;
        room_.notify_all();
    }
    // Set before the first chunk is queued, and not changed after.
    size_t event_count() const { return event_count_; }
    const std::vector<std::string>& names() const { return names_; }

private:
    static constexpr size_t MAX_WAITING = 4;
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::deque<RenderedChunk> q_;
    std::vector<RenderedChunk> free_;
    bool done_ = false, cancelled_ = false;
    std::exception_ptr error_;
    size_t event_count_ = 0;
    std::vector<std::string> names_;
};


// Turns the renderer's sink calls into chunks. A text given once for a key,
// and a recurring text, becomes a numbered slot: the sink makes its object
// once and finds it again by number.
class RecordingSink : public BatchSink {
public:
    using Tag = RenderedChunk::Tag;
    RecordingSink(ChunkOut& out, bool detail_members, std::vector<DamagedRecord>* damaged)
        : out_(out), detail_members_(detail_members), damaged_(damaged) {}

    void begin(size_t event_count, const std::vector<std::string>& names) override {
        fields_ = names.size();
        known_.resize(fields_);
        out_.begin(event_count, names);
        reserve();
    }
    void begin_event() override { next_field_ = 1; }
    void event_index(size_t request_pos, int64_t) override {
        if (chunk_.events == 0) chunk_.first = request_pos;
    }
    void text(size_t field, std::string_view value, TextKind kind, uint64_t key) override {
        at_field(field);
        switch (kind) {
            case BY_KEY:
                known_[field].set(key, new_slot());
                return text_cell(RenderedChunk::TEXT_SLOT, value);
            case REPEATED: return shared_text(texts_, value, MAX_TEXT_SLOTS);
            case ASCII: return text_cell(RenderedChunk::ASCII, value);
            case DETAIL: return text_cell(RenderedChunk::DETAIL, value);
        }
    }
    bool reuse(size_t field, uint64_t key) override {
        const uint32_t* slot = known_[field].find(key);
        if (!slot) return false;
        put(field, RenderedChunk::SLOT, *slot);
        return true;
    }
    void integer(size_t field, int64_t value) override {
        if (value >= -(INT64_C(1) << 60) && value < (INT64_C(1) << 60)) {
            put(field, RenderedChunk::INTEGER, static_cast<uint64_t>(value));
        } else {
            put(field, RenderedChunk::OTHER, RenderedChunk::WIDE_INTEGER);
            chunk_.cells.push_back(static_cast<uint64_t>(value));
        }
    }
    void integer_by_key(size_t field, int64_t value, uint64_t key) override {
        if (reuse(field, key)) return;
        known_[field].set(key, new_slot());
        put(field, RenderedChunk::OTHER, RenderedChunk::INTEGER_SLOT);
        chunk_.cells.push_back(static_cast<uint64_t>(value));
    }
    void flag(size_t field, bool value) override {
        put(field, RenderedChunk::OTHER, value ? RenderedChunk::FLAG_TRUE : RenderedChunk::FLAG_FALSE);
    }
    void frames(size_t field, const std::vector<uint64_t>& values) override {
        put(field, RenderedChunk::OTHER, RenderedChunk::FRAMES | values.size() << RenderedChunk::TAG_BITS);
        chunk_.frames.insert(chunk_.frames.end(), values.begin(), values.end());
    }
    void texts(size_t field, const std::vector<std::string>& values) override {
        put(field, RenderedChunk::OTHER, RenderedChunk::TEXTS | values.size() << RenderedChunk::TAG_BITS);
        for (const std::string& v : values) shared_text(texts_, v, MAX_TEXT_SLOTS);
    }
    bool takes_detail_members() const override { return detail_members_; }
    void detail_members(size_t field, const DetailMembers& members) override {
        put(field, RenderedChunk::OTHER,
            RenderedChunk::DETAIL_MEMBERS | members.members.size() << RenderedChunk::TAG_BITS);
        for (const DetailMembers::Member& m : members.members) {
            // The decoders use a few dozen keys, and many values are short
            // recurring texts ("Normal", "Generic Read"): one object each.
            shared_text(detail_keys_, members.key(m), MAX_DETAIL_SLOTS);
            if (!m.is_number) {
                if (m.value_size <= SHORT_VALUE) shared_text(detail_values_, members.value(m), MAX_DETAIL_SLOTS);
                else text_cell(RenderedChunk::TEXT, members.value(m));
            } else if (m.number < (UINT64_C(1) << 60)) {
                cell(RenderedChunk::INTEGER, m.number);
            } else {
                cell(RenderedChunk::OTHER, RenderedChunk::WIDE_UNSIGNED);
                chunk_.cells.push_back(m.number);
            }
        }
    }
    bool skips_damaged() const override { return damaged_ != nullptr; }
    void damaged(int64_t index, int64_t offset, const char* reason) override {
        // A chunk's events follow each other in the request: the next one
        // starts a chunk of its own. (Damaged events are few.)
        flush();
        damaged_->push_back({index, offset, reason});
    }
    void end_event() override {
        fill_to(fields_);
        ++chunk_.events;
        if (chunk_.events >= CHUNK_EVENTS || chunk_.text.size() >= CHUNK_TEXT) flush();
    }
    void flush() {
        if (chunk_.events == 0) return;
        out_.put(chunk_);
        if (chunk_.cells.capacity() == 0) reserve();
    }

private:
    static constexpr size_t CHUNK_EVENTS = 1024;      // a chunk stays within the caches both threads share
    static constexpr size_t CHUNK_TEXT = 4u << 20;    // and long texts (details) end it sooner
    static constexpr size_t MAX_TEXT_SLOTS = 1 << 16;
    static constexpr size_t SHORT_VALUE = 24;
    static constexpr size_t MAX_DETAIL_SLOTS = 1 << 12;  // per map: keys from the file must not grow it without end

    uint32_t new_slot() { return next_slot_++; }
    void cell(Tag tag, uint64_t payload) { chunk_.cells.push_back(tag | payload << RenderedChunk::TAG_BITS); }
    void text_cell(Tag tag, std::string_view value) {
        cell(tag, value.size());
        chunk_.text.append(value);
    }
    // One slot per distinct text while the map has room.
    void shared_text(TextMap<uint32_t>& map, std::string_view value, size_t room) {
        if (const uint32_t* slot = map.find(value)) return cell(RenderedChunk::SLOT, *slot);
        if (map.size() >= room) return text_cell(RenderedChunk::TEXT, value);
        map.insert(value, new_slot());
        text_cell(RenderedChunk::TEXT_SLOT, value);
    }
    // Fields without a value (event_index asked for again) keep their default.
    void fill_to(size_t field) {
        for (; next_field_ < field; ++next_field_) chunk_.cells.push_back(RenderedChunk::NONE);
    }
    // The next cell is field's: each field at most once, in output order,
    // since the cells carry no field numbers.
    void at_field(size_t field) {
        if (field < next_field_ || field >= fields_) throw std::logic_error("batch fields rendered out of order");
        fill_to(field);
        next_field_ = field + 1;
    }
    void put(size_t field, Tag tag, uint64_t payload) {
        at_field(field);
        cell(tag, payload);
    }
    // A chunk's storage, sized once: growing it cell by cell would copy it over and over.
    void reserve() {
        chunk_.cells.reserve(CHUNK_EVENTS * (fields_ + 1));
        chunk_.text.reserve(CHUNK_EVENTS * 16 * fields_);
    }

    ChunkOut& out_;
    RenderedChunk chunk_;
    size_t fields_ = 0;
    size_t next_field_ = 1;
    uint32_t next_slot_ = 0;
    std::vector<KeySlots> known_;
    TextMap<uint32_t> texts_;
    bool detail_members_;
    std::vector<DamagedRecord>* damaged_;  // filled on the rendering thread
    TextMap<uint32_t> detail_keys_, detail_values_;
};

}  // namespace

void render_in_chunks(const std::function<void(BatchSink&)>& render, ChunkSink& sink, bool second_thread,
                      std::vector<DamagedRecord>* damaged) {
    if (!second_thread) {
        DirectOut out(sink);
        RecordingSink recorder(out, sink.takes_detail_members(), damaged);
        render(recorder);
        recorder.flush();
        return;
    }
    ChunkQueue queue;
    RecordingSink recorder(queue, sink.takes_detail_members(), damaged);
    std::thread worker([&] {
        try {
            render(recorder);
            recorder.flush();
            queue.finish(nullptr);
        } catch (const RenderCancelled&) {
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    });
    // Whatever ends this call, the worker stops and is joined first.
    struct Join {
        ChunkQueue& queue;
        std::thread& worker;
        ~Join() {
            queue.cancel();
            worker.join();
        }
    } join{queue, worker};

    RenderedChunk chunk;
    bool begun = false;
    while (queue.get(chunk)) {
        if (!begun) {
            sink.begin(queue.event_count(), queue.names());
            begun = true;
        }
        sink.chunk(chunk);
        queue.recycle(std::move(chunk));
        chunk = RenderedChunk();
    }
}
