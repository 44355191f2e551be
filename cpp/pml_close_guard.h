// Lets queries read a mapped capture while close() waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Lets queries read the capture while close() waits for the running ones.
// Once a close is pending no new query gets in (it answers as on a closed
// reader), so close() waits for one query at most per thread, however many
// threads keep asking.
class CloseGuard {
public:
    // Engaged (true) while the query may read the capture.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(const CloseGuard* guard) : guard_(guard) {}
        Hold(Hold&& other) noexcept : guard_(other.guard_) { other.guard_ = nullptr; }
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (guard_) guard_->leave();
        }
        explicit operator bool() const { return guard_ != nullptr; }

    private:
        const CloseGuard* guard_ = nullptr;
    };

    Hold enter() const;
    // Turns every later enter() away, then waits for the holds given out.
    void close_and_wait();

private:
    void leave() const;
    mutable std::mutex m_;
    mutable std::condition_variable idle_;
    mutable int64_t active_ = 0;
    bool closing_ = false;
};
