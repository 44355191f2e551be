// The words of the filter language and of field selection: field names with
// their aliases, the field registry, operators and event class names, and the
// converters that turn a leaf's value text into the number the scan compares.
// Converters never throw; they report bad text through their sentinels.
#pragma once

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_consts.h"

// The numbers carry meaning: get_field_category sorts a field by the range its id falls in, so a
// new id must lie in the range of its category, or the bounds there must change too. Operation and
// result have two ids each; field_registry holds the REGEX ones, so get_field_meta does not return
// the EXACT ones.
enum FieldId : int {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,
    FID_OPERATION_REGEX = 3,
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,
    FID_RESULT_REGEX = 7,
    FID_TID = 8,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,
    FID_STACKTRACE = 50,
    FID_STACK = 51,  // the stack trace's frames named after their modules
};

enum FieldCategory : int { CAT_DIRECT_HEADER = 0, CAT_PROCESS = 1, CAT_DETAIL = 2, CAT_STACKTRACE = 3 };

enum OpId : int { OP_ID_EQ = 0, OP_ID_NE = 1, OP_ID_LE = 2, OP_ID_GE = 3, OP_ID_REGEX = 4 };

// What field_registry knows of one canonical field. In that table a filterable field allows either
// comparison or regex, not both; one that is not filterable allows neither.
struct FieldMeta {
    int field_id;
    bool filterable;
    bool allows_comparison;
    bool allows_regex;
    // How a value of the field is written in a condition: "text", "int",
    // "class", "duration", "timestamp", "auth", "flag", "stack"; "" for a
    // field that can be read but not filtered on.
    const char* kind;
};

namespace pml_pre {

// Folds each byte with tolower before mixing it in, as CaseInsensitiveEqual does before comparing:
// keys that compare equal must hash equal, or a lookup could miss them. The unsigned product may
// wrap, which does a hash no harm.
struct CaseInsensitiveHash {
    size_t operator()(const std::string& s) const {
        uint64_t h = 0;
        for (unsigned char c : s) h = h * 31 + static_cast<unsigned char>(std::tolower(c));
        return static_cast<size_t>(h);
    }
};

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

using CIMap = std::unordered_map<std::string, int, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIStrMap = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIMetaMap = std::unordered_map<std::string, FieldMeta, CaseInsensitiveHash, CaseInsensitiveEqual>;

// ---- constant tables -----------------------------------------------------------

inline const CIStrMap& field_name_aliases() {
    // Each value here must be a key of field_registry, or a known name would have no metadata.
    // Canonical names are listed as their own aliases because normalize_field_name knows names
    // only through this table.
    static const CIStrMap table = {
        {"event_index", "event_index"},
        {"event_class", "event_class"}, {"event class", "event_class"}, {"eventclass", "event_class"},
        {"operation", "operation"},
        {"duration", "duration"},
        {"timestamp", "timestamp"}, {"date_filetime", "timestamp"}, {"date", "timestamp"},
        {"time", "timestamp"}, {"datetime", "timestamp"}, {"date and time", "timestamp"},
        {"date_and_time", "timestamp"},
        {"result", "result"},
        {"tid", "tid"}, {"thread_id", "tid"}, {"thread id", "tid"},
        {"process_index", "process_index"},
        {"process_name", "process_name"}, {"processname", "process_name"}, {"process name", "process_name"},
        {"pid", "pid"}, {"process_id", "pid"},
        {"parent_pid", "parent_pid"}, {"parent pid", "parent_pid"}, {"parentpid", "parent_pid"},
        {"image_path", "image_path"}, {"imagepath", "image_path"}, {"image path", "image_path"},
        {"command_line", "command_line"}, {"commandline", "command_line"}, {"command line", "command_line"},
        {"user", "user"},
        {"company", "company"},
        {"version", "version"},
        {"description", "description"},
        {"integrity", "integrity"},
        {"session", "session"},
        {"authentication_id", "authentication_id"}, {"authenticationid", "authentication_id"},
        {"authentication id", "authentication_id"},
        {"virtualized", "virtualized"},
        {"is_64_bit", "is_64_bit"}, {"is_process_64bit", "is_64_bit"}, {"architecture", "is_64_bit"},
        {"path", "path"},
        {"category", "category"},
        {"detail", "detail"}, {"details", "detail"},
        {"stacktrace", "stacktrace"}, {"stack trace", "stacktrace"},
        {"stack", "stack"},
    };
    return table;
}

inline const CIMetaMap& field_registry() {
    // {field id, filterable, allows comparison, allows regex, kind}, in field id order
    static const CIMetaMap table = {
        {"event_index", {FID_EVENT_INDEX, true, true, false, "int"}},
        {"event_class", {FID_EVENT_CLASS, true, true, false, "class"}},
        {"operation", {FID_OPERATION_REGEX, true, false, true, "text"}},
        {"duration", {FID_DURATION, true, true, false, "duration"}},
        {"timestamp", {FID_TIMESTAMP, true, true, false, "timestamp"}},
        {"result", {FID_RESULT_REGEX, true, false, true, "text"}},
        {"tid", {FID_TID, true, true, false, "int"}},
        {"process_index", {FID_PROCESS_INDEX, true, true, false, "int"}},
        {"process_name", {FID_PROCESS_NAME, true, false, true, "text"}},
        {"pid", {FID_PID, true, true, false, "int"}},
        {"parent_pid", {FID_PARENT_PID, true, true, false, "int"}},
        {"image_path", {FID_IMAGE_PATH, true, false, true, "text"}},
        {"command_line", {FID_COMMAND_LINE, true, false, true, "text"}},
        {"user", {FID_USER, true, false, true, "text"}},
        {"company", {FID_COMPANY, true, false, true, "text"}},
        {"version", {FID_VERSION, true, false, true, "text"}},
        {"description", {FID_DESCRIPTION, true, false, true, "text"}},
        {"integrity", {FID_INTEGRITY, true, false, true, "text"}},
        {"session", {FID_SESSION, true, true, false, "int"}},
        {"authentication_id", {FID_AUTHENTICATION_ID, true, true, false, "auth"}},
        {"virtualized", {FID_VIRTUALIZED, true, true, false, "flag"}},
        {"is_64_bit", {FID_IS_64_BIT, true, true, false, "flag"}},
        {"path", {FID_PATH, true, false, true, "text"}},
        {"category", {FID_CATEGORY, true, false, true, "text"}},
        {"detail", {FID_DETAIL, true, false, true, "text"}},
        {"stacktrace", {FID_STACKTRACE, false, false, false, "stack"}},
        {"stack", {FID_STACK, false, false, false, ""}},
    };
    return table;
}

inline const CIMap& operator_aliases() {
    static const CIMap table = {
        {"==", OP_ID_EQ}, {"is", OP_ID_EQ}, {"equals", OP_ID_EQ},
        {"!=", OP_ID_NE}, {"is_not", OP_ID_NE}, {"not_equals", OP_ID_NE},
        {"<=", OP_ID_LE}, {"le", OP_ID_LE}, {"less_equal", OP_ID_LE},
        {">=", OP_ID_GE}, {"ge", OP_ID_GE}, {"more_equal", OP_ID_GE},
        {"regex", OP_ID_REGEX},
    };
    return table;
}

inline const CIMap& event_class_name_to_value() {
    static const CIMap table = {
        {"UNKNOWN", 0}, {"PROCESS", 1}, {"REGISTRY", 2}, {"FILE SYSTEM", 3},
        {"FILE_SYSTEM", 3}, {"PROFILING", 4}, {"NETWORK", 5},
    };
    return table;
}

// ---- text helpers ----------------------------------------------------------------

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the half-open range [b, e) from both ends; in text of blanks only, b reaches e and the
// result is empty.
inline std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// The reverse name maps make their keys with this function and NameTables looks names up through
// it: both sides must fold alike, or a stored name would not be found.
inline std::string to_upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

inline std::string to_lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An empty result means the name is unknown. " Process Name " becomes "process name", which the
// table turns into "process_name".
inline std::string normalize_field_name(const std::string& name) {
    const auto& aliases = field_name_aliases();
    auto it = aliases.find(to_lower(trim(name)));
    return it == aliases.end() ? std::string() : it->second;
}

// -1 for an unknown operator, a value no OpId has. " IS_NOT " becomes "is_not" and gives OP_ID_NE.
inline int parse_operator(const std::string& op) {
    const auto& ops = operator_aliases();
    auto it = ops.find(to_lower(trim(op)));
    return it == ops.end() ? -1 : it->second;
}

// Expects a name that normalize_field_name has returned: an alias such as "thread_id" gives null
// here. The pointer leads into a static table, so the caller must not free it.
inline const FieldMeta* get_field_meta(const std::string& canonical_name) {
    const auto& reg = field_registry();
    auto it = reg.find(canonical_name);
    return it == reg.end() ? nullptr : &it->second;
}

// Goes by the ranges of FieldId: 26 (user) lies in 20 to 34 and is a process field. An id outside
// the three ranges, even one no field has, such as 15, comes out as CAT_STACKTRACE.
inline FieldCategory get_field_category(int field_id) {
    if (field_id >= 0 && field_id <= 8) return CAT_DIRECT_HEADER;
    if (field_id >= 20 && field_id <= 34) return CAT_PROCESS;
    if (field_id >= 40 && field_id <= 42) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

// Recognises a pattern that is just a name between anchors and returns the name, which can then be
// looked up instead of matched: "^CreateFile$" gives "CreateFile". "^Create.*$" gives nullopt, and
// so does "^$", which the size test refuses.
inline std::optional<std::string> is_exact_regex(const std::string& pattern) {
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    std::string name = pattern.substr(1, pattern.size() - 2);
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == ' ')) return std::nullopt;
    return name;
}

// Returns the pattern unchanged when no character in it is special in a regular expression, so
// that it can be searched for as plain text. "notepad" passes; "notepad.exe" does not, because its
// dot matches more than a dot.
inline std::optional<std::string> is_plain_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    for (char c : pattern) {
        switch (c) {
            case '$': case '(': case ')': case '*': case '+': case '.': case '?':
            case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
                return std::nullopt;
            default:
                break;
        }
    }
    return pattern;
}

// ASCII lower case of a byte, by table: std::tolower goes through the locale.
inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Folds ASCII letters only; other bytes must match exactly. For "abcabd" and "ABD", last is 3: the
// try at 0 fails on its third byte, the one at 3 succeeds.
inline bool ci_contains(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return true;
    // Also keeps the unsigned subtraction for last from wrapping round to a huge bound.
    if (haystack.size() < needle.size()) return false;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(haystack.data());
    const unsigned char* n = reinterpret_cast<const unsigned char*>(needle.data());
    const size_t nn = needle.size();
    const size_t last = haystack.size() - nn;
    const unsigned char first = ascii_lower(n[0]);
    for (size_t i = 0; i <= last; ++i) {
        if (ascii_lower(h[i]) != first) continue;
        size_t j = 1;
        while (j < nn && ascii_lower(h[i + j]) == ascii_lower(n[j])) ++j;
        if (j == nn) return true;
    }
    return false;
}

// ---- value converters ----------------------------------------------------------------

inline int convert_event_class(const std::string& text) {
    // Names are tried first, then a number: "Registry" gives 2 through the table, "5" gives 5
    // through stoi. A number is returned as read, whether or not the table has it.
    const auto& names = event_class_name_to_value();
    auto it = names.find(trim(text));
    if (it != names.end()) return it->second;
    try {
        return std::stoi(text);
    } catch (...) {
        return -1;
    }
}

// Seconds as 100-ns ticks; -1 when no number can be read or it is out of range.
// A plain decimal ("0.0000021", "12.5") is read digit by digit, exactly, like
// the durations the reader prints: through a double, 2.1e-6 * 10^7 would
// truncate to 20 ticks. Other number forms (exponents) go through a double,
// rounded to the nearest tick.
inline int64_t convert_duration_to_ticks(const std::string& text) {
    double seconds;
    size_t used = 0;
    try {
        // stod decides whether there is a number and, through used, where it ends; the scan below
        // stays within that part, so text after the number is ignored. Leading white space counts
        // in used and has to be skipped again.
        seconds = std::stod(text, &used);
    } catch (...) {
        return -1;
    }
    size_t i = 0;
    while (i < used && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < used && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    bool plain = true;
    uint64_t whole = 0, fraction = 0;
    int fraction_digits = 0;
    bool seen_dot = false;
    for (; i < used && plain; ++i) {
        const char c = text[i];
        if (c == '.' && !seen_dot) {
            seen_dot = true;
        } else if (c >= '0' && c <= '9') {
            if (!seen_dot) {
                if (whole > 922337203684ULL) return -1;  // beyond int64 ticks
                whole = whole * 10 + static_cast<uint64_t>(c - '0');
            } else if (fraction_digits < 7) {
                // Digits past the seventh are worth less than a tick and are dropped, not rounded:
                // "0.00000019" gives 1 tick.
                fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
                ++fraction_digits;
            }
        } else {
            // An exponent, a hexadecimal form or a word such as "inf", which stod accepts too; the
            // digits gathered so far are not used.
            plain = false;
        }
    }
    if (plain) {
        // Pads the fraction to seven digits, which makes it ticks: "12.5" has the fraction 5 with
        // one digit, padded to 5000000, and gives 12 * 10000000 + 5000000 = 125000000.
        for (; fraction_digits < 7; ++fraction_digits) fraction *= 10;
        const uint64_t ticks = whole * 10000000ULL + fraction;
        if (ticks > static_cast<uint64_t>(INT64_MAX)) return -1;
        return negative ? -static_cast<int64_t>(ticks) : static_cast<int64_t>(ticks);
    }
    // "1e-3" comes here and gives 10000 ticks.
    const double ticks = std::nearbyint(seconds * 10000000.0);
    // NaN, infinities and values past int64 cannot be converted without undefined behaviour.
    if (!std::isfinite(ticks) || ticks >= 9.2233720368547758e18 || ticks <= -9.2233720368547758e18)
        return -1;
    return static_cast<int64_t>(ticks);
}

// Decimal, or hexadecimal after "0x": "0x1F" gives 31, while "010" is decimal 10. -1 when no
// number can be read or it does not fit in 64 bits.
inline int64_t convert_int(const std::string& text) {
    const std::string t = trim(text);
    try {
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
            return static_cast<int64_t>(std::stoull(t, nullptr, 16));
        return std::stoll(t);
    } catch (...) {
        return -1;
    }
}

// Reads "high:low", both halves hexadecimal, into one 64-bit number: "1:2" gives 0x100000002. Text
// without a colon goes to convert_int and is decimal unless it starts with "0x", so "0:3e7" and
// "999" are the same id.
inline int64_t convert_authentication_id(const std::string& text) {
    const std::string t = trim(text);
    const size_t colon = t.find(':');
    if (colon == std::string::npos) return convert_int(t);
    try {
        const uint64_t high = std::stoull(t.substr(0, colon), nullptr, 16);
        const uint64_t low = std::stoull(t.substr(colon + 1), nullptr, 16);
        return static_cast<int64_t>((high << 32) | low);
    } catch (...) {
        return -1;
    }
}

// Has three answers: 1, 0, and -1 for text that is neither, such as "yes". Test for -1 before
// using the result as a truth value, since it would count as true.
inline int convert_bool(const std::string& text) {
    const std::string t = to_upper(trim(text));
    if (t == "TRUE" || t == "1") return 1;
    if (t == "FALSE" || t == "0") return 0;
    return -1;
}

// A local time at tz_offset_seconds east of UTC, "YYYY-MM-DDTHH:MM:SS[.fffffff]";
// 0 when it cannot be read.
inline uint64_t convert_timestamp_to_filetime(const std::string& text, int tz_offset_seconds) {
    std::istringstream in(text);
    // Keeps the digit grouping of a global locale out of the numbers read here.
    in.imbue(std::locale::classic());
    int year, month, day, hour, minute, second;
    char sep;
    in >> year >> sep >> month >> sep >> day;
    if (!in) return 0;
    // "2024-01-15 10:30:45": a blank is the date/time separator, not something
    // to skip (skipping it would take the hour's first digit as the separator).
    size_t time_start = std::string::npos;
    // Looks at the next character without taking it. After a date without a time there is none:
    // the reads that follow fail and the result is 0.
    const int next = in.peek();
    if (next != std::char_traits<char>::eof() && is_blank(static_cast<char>(next))) {
        in >> std::ws;
        time_start = static_cast<size_t>(in.tellg());
    } else {
        in >> sep;
    }
    in >> hour >> sep >> minute >> sep >> second;
    if (in.fail()) return 0;

    // Fraction: the digits after the first "." of the time part, read exactly
    // (a double would lose ticks: ".0000057" must be 57 ticks, not 56).
    int64_t fraction_ticks = 0;
    // The search for the dot starts at the time part, so dots in the date are passed over: in
    // "2024.01.15 10:30:45.5" it starts at index 11.
    const size_t t_pos = time_start != std::string::npos ? time_start : text.find('T');
    if (t_pos != std::string::npos) {
        const size_t dot = text.find('.', t_pos);
        if (dot != std::string::npos) {
            // The first digit is worth a tenth of a second, 1000000 ticks, and each next one a
            // tenth of that: ".25" gives 2000000 + 500000. After the seventh digit scale is 0 and
            // the loop stops.
            int64_t scale = 1000000;
            for (size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
                if (scale == 0) break;
                fraction_ticks += (text[i] - '0') * scale;
                scale /= 10;
            }
        }
    }

    std::tm tm{};
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    // timegm takes the fields as UTC, whatever the machine's own zone; the caller's offset is
    // taken off below.
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) return 0;
    int64_t secs, ticks, total;
    // Clocks east of UTC are ahead of it, so the offset is subtracted: 10:30:00 at 3600 is
    // 09:30:00 UTC. Each step is checked because signed overflow is undefined; on overflow the
    // answer is 0.
    if (__builtin_sub_overflow(static_cast<int64_t>(t), static_cast<int64_t>(tz_offset_seconds), &secs) ||
        __builtin_mul_overflow(secs, static_cast<int64_t>(10000000), &ticks) ||
        __builtin_add_overflow(ticks, fraction_ticks, &total))
        return 0;
    // Moves the count from 1970 to 1601, where a FILETIME starts; 1970-01-01T00:00:00 at offset 0
    // gives this constant itself. Between those years total is negative, and the unsigned sum
    // wraps round to the right value.
    return static_cast<uint64_t>(total) + 116444736000000000ULL;
}

// ---- reverse name maps -------------------------------------------------------------------

using OpNameMap = std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>;
// A few names stand for two result codes; both are kept, in ascending order.
using ResultNameMap = std::unordered_map<std::string, std::vector<uint32_t>>;

// Stores each name in upper case with its blanks and, where that differs, with "_" in their place,
// so "LOAD IMAGE" and "LOAD_IMAGE" lead to the same pair. Assignment keeps one pair per name, the
// one visited last.
inline OpNameMap build_op_name_to_value(const NameLut& op_lut) {
    OpNameMap out;
    for (const auto& kv : op_lut) {
        // The table's key holds the event class above the low 16 bits and the operation within
        // them: 0x00030014 splits into class 3 and operation 20.
        const std::pair<uint32_t, uint32_t> value{kv.first >> 16, kv.first & 0xFFFF};
        const std::string upper = to_upper(kv.second);
        out[upper] = value;
        std::string underscored = upper;
        for (char& c : underscored)
            if (c == ' ') c = '_';
        if (underscored != upper) out[underscored] = value;
    }
    return out;
}

// Turns the table round under upper-case names, the form results_named looks up. Codes that share
// a name are gathered, not replaced, and results with an empty name are left out, so no lookup
// leads to them.
inline ResultNameMap build_result_name_to_code(const NameLut& err_lut) {
    ResultNameMap out;
    for (const auto& kv : err_lut)
        if (!kv.second.empty()) out[to_upper(kv.second)].push_back(kv.first);
    // Codes were added in the order the table was walked, so the ascending order promised for
    // ResultNameMap comes from this sort.
    for (auto& kv : out) std::sort(kv.second.begin(), kv.second.end());
    return out;
}

}  // namespace pml_pre
