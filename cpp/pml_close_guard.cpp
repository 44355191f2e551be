/*
 * Counts running queries under one mutex, so that a close first bars new ones, then sleeps until
 * the last has left.
 */
#include "pml_close_guard.h"

CloseGuard::Hold CloseGuard::enter() const {
    std::lock_guard<std::mutex> lock(m_);
    if (closing_) return Hold();
    ++active_;
    return Hold(this);
}

void CloseGuard::leave() const {
    std::lock_guard<std::mutex> lock(m_);
    if (--active_ == 0) idle_.notify_all();
}

void CloseGuard::close_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    closing_ = true;
    idle_.wait(lock, [&] { return active_ == 0; });
}
