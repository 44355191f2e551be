#define PCRE2_CODE_UNIT_WIDTH 8
#include "pml_regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace {

// Bounds on a single search: enough for any sane filter over paths of 32,767
// characters, small enough that a pathological pattern fails in well under a
// second instead of hanging the scan.
constexpr uint32_t MATCH_LIMIT = 10000000;
// Bounds nested backtracking in the interpreter; JIT matching ignores this and the heap limit, and
// is held by the match limit and its own stack.
constexpr uint32_t DEPTH_LIMIT = 1000000;
// PCRE2 takes this in KiB: 256 * 1024 KiB is 256 MiB.
constexpr PCRE2_SIZE HEAP_LIMIT_KIB = 256 * 1024;
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 8 * 1024 * 1024;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "unknown error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

// Per-thread matching state, shared by every pattern the thread searches with.
struct Scratch {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    Scratch() {
        data = pcre2_match_data_create(1, nullptr);  // a match/no-match answer needs one pair
        context = pcre2_match_context_create(nullptr);
        jit_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
        // A throwing constructor never runs its destructor, so whatever was created must be freed
        // here.
        if (!data || !context || !jit_stack) {
            release();
            throw std::bad_alloc();
        }
        pcre2_set_match_limit(context, MATCH_LIMIT);
        pcre2_set_depth_limit(context, DEPTH_LIMIT);
        pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~Scratch() { release(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    void release() {
        if (data) pcre2_match_data_free(data);
        if (context) pcre2_match_context_free(context);
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        data = nullptr;
        context = nullptr;
        jit_stack = nullptr;
    }
};

Scratch& thread_scratch() {
    // Built on the thread's first search and freed at thread exit; if construction throws, the
    // next search tries again.
    thread_local Scratch scratch;
    return scratch;
}

}  // namespace

Regex::Regex(const std::string& pattern) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) throw std::bad_alloc();
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    // Without PCRE2_UTF, matching is by byte: a dot consumes one byte of a multibyte character.
    // DOLLAR_ENDONLY keeps $ from matching before a final newline.
    const uint32_t options = PCRE2_CASELESS | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS |
                             PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &error, &offset, cc);
    // Freed before the result is checked, so the error path does not leak it.
    pcre2_compile_context_free(cc);
    if (!code)
        throw std::runtime_error("Invalid regular expression '" + pattern + "': " + pcre2_message(error) +
                                 " at offset " + std::to_string(offset));
    // Without JIT (unsupported platform, no executable memory) the interpreter still answers.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = std::shared_ptr<void>(code, [](void* c) { pcre2_code_free(static_cast<pcre2_code*>(c)); });
}

bool Regex::search(const char* text, size_t len) const {
    if (!code_) return false;
    Scratch& s = thread_scratch();
    const int rc = pcre2_match(static_cast<const pcre2_code*>(code_.get()), reinterpret_cast<PCRE2_SPTR>(text),
                               len, 0, 0, s.data, s.context);
    if (rc >= 0) return true;  // 0: matched, the one-pair vector was merely too small
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Exhausted limits blame the pattern; other codes get a general failure.
    switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT:
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_JIT_STACKLIMIT:
            throw std::runtime_error("Regular expression too costly to match (" + pcre2_message(rc) +
                                     "); simplify the pattern");
        default:
            throw std::runtime_error("Regular expression match failed: " + pcre2_message(rc));
    }
}
