// The one regular-expression engine of the filter: PCRE2 (8-bit) with JIT,
// compiled with ECMAScript-compatible options, case-insensitive (ASCII), and
// used to search. Owns compiling, matching, match limits and their errors.
#pragma once

#include <memory>
#include <string>

class Regex {
public:
    Regex() = default;  // empty: matches nothing, compiled() is false

    // Throws std::runtime_error with PCRE2's message and the offset when the
    // pattern does not compile.
    explicit Regex(const std::string& pattern);

    bool compiled() const { return code_ != nullptr; }

    // True when the pattern matches anywhere in [text, text + len). Thread-safe:
    // copies share the compiled code and each thread matches with its own
    // scratch space. Throws std::runtime_error when a match or resource limit
    // is hit instead of running away.
    bool search(const char* text, size_t len) const;
    bool search(const std::string& text) const { return search(text.data(), text.size()); }

private:
    std::shared_ptr<void> code_;  // pcre2_code_8, shared by copies
};
