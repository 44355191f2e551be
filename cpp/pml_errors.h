// Failures of reading a capture that callers act on by their kind. The
// message is the text the format fixes; the kind says what it means, so that
// nobody has to match the text.
#pragma once

#include <stdexcept>
#include <string>

class CaptureFailure : public std::runtime_error {
public:
    enum Kind {
        UNREADABLE,           // not a capture this reader can open
        RECOVERABLE,          // not closed cleanly or damaged: recovery may read its events
        OVERLAPPING_RECORDS,  // decoding would read the same bytes over and over
        INVALID_OFFSET,       // an event whose record lies outside the file
    };
    CaptureFailure(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    // "unreadable", "recoverable", "overlapping records", "invalid offset".
    const char* kind_name() const {
        switch (kind_) {
            case RECOVERABLE: return "recoverable";
            case OVERLAPPING_RECORDS: return "overlapping records";
            case INVALID_OFFSET: return "invalid offset";
            default: return "unreadable";
        }
    }

private:
    Kind kind_;
};
