/*
 * Turns numeric values from Windows event records into column text, using constant tables. Plain
 * values go through name_of, which needs an exact match and gives null without one. Flag masks go
 * through walk_flags, which takes names off a copy of the mask in table order, so the order of
 * rows decides which names win and how the text reads. The formatters add what the tables don't
 * cover: whole-mask names, expanded generic rights, texts for zero and hex fallbacks.
 * format_sid_name parses bytes instead and picks its table by authority and sub-authority count.
 */
#include "pml_enums.h"

#include <cstddef>
#include <cstdio>

#include "pml_utils.h"

namespace {

// In tables for name_of the value is compared whole. In tables for walk_flags it is a mask and
// must not be 0, because a zero mask would match whatever is left, even nothing.
struct ValueText {
    uint32_t value;
    // Points to a string literal, so it stays valid for the whole run and callers may keep the
    // pointer.
    const char* text;
};

// Linear search in which the first match wins. Taking the array by reference lets the compiler
// deduce N, so a table can grow without a separate length to keep in step.
template <size_t N>
const char* name_of(const ValueText (&table)[N], uint32_t value) {
    for (const ValueText& e : table)
        if (e.value == value) return e.text;
    return nullptr;
}

// The separator goes in front of a text unless out is still empty, so a list neither starts nor
// ends with one. The formatters here start from an empty string.
void append(std::string& out, const char* text, const char* sep) {
    if (!out.empty()) out += sep;
    out += text;
}

// Appends the text of every entry whose bits are all still in *remaining and
// clears those bits, so a combined entry earlier in the table hides the
// single-bit entries it covers. Returns whether anything matched.
template <size_t N>
bool walk_flags(const ValueText (&table)[N], uint32_t* remaining, std::string& out,
                const char* sep) {
    bool matched = false;
    for (const ValueText& e : table) {
        // All bits of the entry must be left, not just some. With REG_ACCESS_BITS and 0x2001F, the
        // entry 0xF003F fails, 0x2001F matches and leaves 0, and the later Read, Write and
        // single-bit entries find nothing.
        if ((*remaining & e.value) == e.value) {
            append(out, e.text, sep);
            *remaining &= ~e.value;
            matched = true;
        }
    }
    // Bits without an entry stay in *remaining. The callers here don't look at them, so unnamed
    // bits vanish from the text as soon as one name matched.
    return matched;
}

// fmt must hold exactly one conversion for an unsigned int. The longest one used, "None 0x%x",
// needs at most 15 characters and the terminator.
std::string hex_text(const char* fmt, uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

constexpr ValueText REG_TYPES[] = {
    {0, "REG_NONE"},
    {1, "REG_SZ"},
    {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},
    {4, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},
    {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

constexpr ValueText REG_KEY_INFO_CLASSES[] = {
    {0, "Basic"},
    {1, "Node"},
    {2, "Full"},
    {3, "Name"},
    {4, "Cached"},
    {5, "Flags"},
    {6, "Virtualization"},
    {7, "HandleTags"},
    {8, "Trust"},
    {9, "Layer"},
};

// Starts at 1, so a disposition of 0 gives null. resolve_category tests for the same 1 when it
// shows a newly created key as a write.
constexpr ValueText REG_DISPOSITIONS[] = {
    {1, "REG_CREATED_NEW_KEY"},
    {2, "REG_OPENED_EXISTING_KEY"},
};

// Classes 2 to 4 have no row, so reg_set_info_class_name returns null for them.
constexpr ValueText REG_SET_INFO_CLASSES[] = {
    {0, "KeyWriteTimeInformation"},
    {1, "KeyWow64FlagsInformation"},
    {5, "KeySetHandleTagsInformation"},
};

constexpr ValueText FS_DISPOSITIONS[] = {
    {0, "Supersede"},
    {1, "Open"},
    {2, "Create"},
    {3, "OpenIf"},
    {4, "Overwrite"},
    {5, "OverwriteIf"},
};

// Numbered differently from FS_DISPOSITIONS, which holds what the open asked for: 3 is Overwritten
// here but OpenIf there, so the two tables can't stand in for each other.
constexpr ValueText FS_OPEN_RESULTS[] = {
    {0, "Superseded"},
    {1, "Opened"},
    {2, "Created"},
    {3, "Overwritten"},
    {4, "Exists"},
    {5, "DoesNotExist"},
};

constexpr ValueText SYNC_TYPES[] = {
    {0, "SyncTypeOther"},
    {1, "SyncTypeCreateSection"},
    {2, "SyncTypeCloseSection"},
};

// Masks that are named as a whole, tested by equality before any walk.
constexpr ValueText FILE_ACCESS_WHOLE[] = {
    {0x1F01FF, "All Access"},
    {0xC0000000, "Generic Read/Write"},
    {0x12019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x1200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x120089, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x120116, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x1200A0, "Generic Execute"},
    {0x10000000, "Generic All"},
};

// Walked when FILE_ACCESS_WHOLE has no exact match. A combined mask must stay ahead of the single
// bits it contains: once 0x1 has been taken off, 0x120089 can no longer match in full.
constexpr ValueText FILE_ACCESS_BITS[] = {
    {0xC0000000, "Generic Read/Write"},
    {0x12019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x1200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x10000000, "Generic All"},
    {0x2000000, "Maximum Allowed"},
    {0x1000000, "Access System Security"},
    {0x1F01FF, "All Access"},
    {0x120116, "Generic Write"},
    {0x120089, "Generic Read"},
    {0x1200A0, "Generic Execute"},
    {0x1, "Read Data/List Directory"},
    {0x2, "Write Data/Add File"},
    {0x4, "Append Data/Add Subdirectory/Create Pipe Instance"},
    {0x8, "Read EA"},
    {0x10, "Write EA"},
    {0x20, "Execute/Traverse"},
    {0x40, "Delete Child"},
    {0x80, "Read Attributes"},
    {0x100, "Write Attributes"},
    {0x10000, "Delete"},
    {0x20000, "Read Control"},
    {0x40000, "Write DAC"},
    {0x80000, "Write Owner"},
    {0x100000, "Synchronize"},
};

// The generic bits have no entry: they are expanded into specific rights first.
constexpr ValueText REG_ACCESS_BITS[] = {
    {0xF003F, "All Access"},
    {0x2001F, "Read/Write"},
    {0x20019, "Read"},
    {0x20006, "Write"},
    {0x1, "Query Value"},
    {0x2, "Set Value"},
    {0x4, "Create Sub Key"},
    {0x8, "Enumerate Sub Keys"},
    {0x10, "Notify"},
    {0x20, "Create Link"},
    {0x300, "WOW64_Res"},
    {0x200, "WOW64_32Key"},
    {0x100, "WOW64_64Key"},
    {0x10000, "Delete"},
    {0x20000, "Read Control"},
    {0x40000, "Write DAC"},
    {0x80000, "Write Owner"},
    {0x100000, "Synchronize"},
    {0x1000000, "Access System Security"},
    {0x2000000, "Maximum Allowed"},
};

// Each generic right grants these specific key rights.
struct GenericExpansion {
    uint32_t generic;
    // Bits added to the mask. Each set is also a combined row of REG_ACCESS_BITS, so a mask with a
    // generic bit is certain to get a name.
    uint32_t rights;
};

// Execute grants the same rights as read, so either of them alone prints as Read.
constexpr GenericExpansion REG_GENERIC_RIGHTS[] = {
    {0x80000000, 0x20019},  // read
    {0x40000000, 0x20006},  // write
    {0x20000000, 0x20019},  // execute
    {0x10000000, 0xF003F},  // all
};

// The last two sit out of bit order; the order is what the column shows.
constexpr ValueText CREATE_OPTIONS[] = {
    {0x1, "Directory"},
    {0x2, "Write Through"},
    {0x4, "Sequential Access"},
    {0x8, "No Buffering"},
    {0x10, "Synchronous IO Alert"},
    {0x20, "Synchronous IO Non-Alert"},
    {0x40, "Non-Directory File"},
    {0x80, "Create Tree Connection"},
    {0x100, "Complete If Oplocked"},
    {0x200, "No EA Knowledge"},
    {0x400, "Open for Recovery"},
    {0x800, "Random Access"},
    {0x1000, "Delete On Close"},
    {0x2000, "Open By ID"},
    {0x4000, "Open For Backup"},
    {0x8000, "No Compression"},
    {0x100000, "Reserve OpFilter"},
    {0x200000, "Open Reparse Point"},
    {0x400000, "Open No Recall"},
    {0x800000, "Open For Free Space Query"},
    {0x10000, "Open Requiring Oplock"},
    {0x20000, "Disallow Exclusive"},
};

constexpr ValueText SHARE_MODES[] = {
    {0x1, "Read"},
    {0x2, "Write"},
    {0x4, "Delete"},
};

// Single letters first, then the longer marks; T is bit 0x40, not 0x100.
constexpr ValueText FILE_ATTRIBUTES[] = {
    {0x1, "R"},
    {0x2, "H"},
    {0x4, "S"},
    {0x10, "D"},
    {0x20, "A"},
    {0x40, "T"},
    {0x800, "C"},
    {0x1000, "O"},
    {0x4000, "E"},
    {0x80, "N"},
    {0x2000, "NCI"},
    {0x200, "SF"},
    {0x400, "RP"},
};

// Executable protections win by the first set bit; the others need an exact low byte.
constexpr ValueText PAGE_EXECUTE_BITS[] = {
    {0x10, "PAGE_EXECUTE"},
    {0x20, "PAGE_EXECUTE_READ"},
    {0x40, "PAGE_EXECUTE_READWRITE"},
    {0x80, "PAGE_EXECUTE_WRITECOPY"},
};

// Compared with the whole low byte, so two of these bits together have no name: 0x06 goes to the
// hex fallback.
constexpr ValueText PAGE_PLAIN[] = {
    {0x1, "PAGE_NOACCESS"},
    {0x2, "PAGE_READONLY"},
    {0x4, "PAGE_READWRITE"},
    {0x8, "PAGE_WRITECOPY"},
};

// Lies outside the low byte, so it doesn't disturb the exact lookup in PAGE_PLAIN and can be added
// as a suffix.
constexpr uint32_t PAGE_NOCACHE = 0x200;

// 0x2 and 0x40 are separate rows, so flags of 0x42 show both "Paging I/O" and "Synchronous Paging
// I/O".
constexpr ValueText IO_FLAGS[] = {
    {0x1, "Non-cached"},
    {0x2, "Paging I/O"},
    {0x40, "Synchronous Paging I/O"},
    {0x400000, "Write Through"},
};

// Security identifiers with one sub-authority under authority 5.
constexpr ValueText NT_AUTHORITY_NAMES[] = {
    {2, "NT AUTHORITY\\NETWORK"},
    {3, "NT AUTHORITY\\BATCH"},
    {4, "NT AUTHORITY\\INTERACTIVE"},
    {6, "NT AUTHORITY\\SERVICE"},
    {7, "NT AUTHORITY\\ANONYMOUS LOGON"},
    {10, "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
    {11, "NT AUTHORITY\\Authenticated Users"},
    {13, "NT AUTHORITY\\TERMINAL SERVER USER"},
    {14, "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
    {18, "NT AUTHORITY\\SYSTEM"},
    {19, "NT AUTHORITY\\LOCAL SERVICE"},
    {20, "NT AUTHORITY\\NETWORK SERVICE"},
};

// Authority 5, two sub-authorities: 32 (the built-in domain), then these.
constexpr ValueText BUILTIN_NAMES[] = {
    {544, "BUILTIN\\Administrators"},
    {545, "BUILTIN\\Users"},
    {546, "BUILTIN\\Guests"},
    {547, "BUILTIN\\Power Users"},
    {548, "BUILTIN\\Account Operators"},
    {549, "BUILTIN\\Server Operators"},
    {550, "BUILTIN\\Print Operators"},
    {551, "BUILTIN\\Backup Operators"},
    {552, "BUILTIN\\Replicators"},
    {554, "BUILTIN\\Pre-Windows 2000 Compatible Access"},
    {555, "BUILTIN\\Remote Desktop Users"},
    {556, "BUILTIN\\Network Configuration Operators"},
};

// Authority 16, one sub-authority: the integrity levels.
constexpr ValueText MANDATORY_LABEL_NAMES[] = {
    {0x1000, "Mandatory Label\\Untrusted Mandatory Level"},
    {0x2000, "Mandatory Label\\Low Mandatory Level"},
    {0x3000, "Mandatory Label\\Medium Mandatory Level"},
    {0x4000, "Mandatory Label\\High Mandatory Level"},
    {0x5000, "Mandatory Label\\System Mandatory Level"},
    {0x7000, "Mandatory Label\\Protected Process Mandatory Level"},
};

constexpr uint64_t SID_AUTHORITY_NT = 5;
constexpr uint64_t SID_AUTHORITY_MANDATORY_LABEL = 16;
// The first of two sub-authorities; the second then selects the row in BUILTIN_NAMES, as in
// S-1-5-32-544 for the administrators.
constexpr uint32_t SID_BUILTIN_DOMAIN = 32;

}  // namespace

const char* reg_type_name(uint32_t typ) { return name_of(REG_TYPES, typ); }
const char* reg_key_info_class_name(uint32_t cls) { return name_of(REG_KEY_INFO_CLASSES, cls); }
const char* reg_disposition_name(uint32_t d) { return name_of(REG_DISPOSITIONS, d); }
const char* reg_set_info_class_name(uint32_t c) { return name_of(REG_SET_INFO_CLASSES, c); }
const char* fs_disposition_name(uint32_t d) { return name_of(FS_DISPOSITIONS, d); }
const char* fs_open_result_name(uint32_t r) { return name_of(FS_OPEN_RESULTS, r); }
const char* sync_type_name(uint32_t t) { return name_of(SYNC_TYPES, t); }

std::string format_file_desired_access(uint32_t mask) {
    // Exact names come first because the walk would split them: 0x1F01FF would lose 0x12019F as
    // "Generic Read/Write" and go on with "Execute/Traverse", "Delete Child" and others instead of
    // reading "All Access".
    if (const char* whole = name_of(FILE_ACCESS_WHOLE, mask)) return whole;
    std::string out;
    uint32_t remaining = mask;
    // A mask of 0 matches no entry and gives "None 0x0".
    if (!walk_flags(FILE_ACCESS_BITS, &remaining, out, ", ")) return hex_text("None 0x%x", mask);
    return out;
}

// Expansion has to come before the walk. 0x80000000 becomes 0x80020019 and prints "Read";
// 0xC0000000 gains 0x2001F and prints "Read/Write". The generic bits stay in the mask but produce
// no text.
std::string get_reg_access_mask_string(uint32_t mask) {
    uint32_t expanded = mask;
    for (const GenericExpansion& g : REG_GENERIC_RIGHTS)
        if (mask & g.generic) expanded |= g.rights;
    std::string out;
    uint32_t remaining = expanded;
    // Reached by masks without a generic bit, since an expanded one always matches, so the number
    // printed equals the caller's mask.
    if (!walk_flags(REG_ACCESS_BITS, &remaining, out, ", ")) return hex_text("None 0x%x", expanded);
    return out;
}

// Options are listed in table order: 0x60 gives "Synchronous IO Non-Alert, Non-Directory File".
std::string format_file_options(uint32_t opts) {
    std::string out;
    uint32_t remaining = opts;
    if (!walk_flags(CREATE_OPTIONS, &remaining, out, ", "))
        return opts == 0 ? std::string() : hex_text("0x%x", opts);
    return out;
}

std::string format_file_share_mode(uint32_t mode) {
    // Without this test, 0 would reach the hex fallback and print "0x0".
    if (mode == 0) return "None";
    std::string out;
    uint32_t remaining = mode;
    if (!walk_flags(SHARE_MODES, &remaining, out, ", ")) return hex_text("0x%x", mode);
    return out;
}

// The empty separator makes the marks run together in table order: 0x21 gives "RA" and 0x2020
// gives "ANCI".
std::string format_file_attributes(uint32_t attr) {
    if (attr == 0) return "n/a";
    std::string out;
    uint32_t remaining = attr;
    if (!walk_flags(FILE_ATTRIBUTES, &remaining, out, "")) return hex_text("0x%x", attr);
    return out;
}

// An execute bit decides the name whatever else is set, so 0x24 gives PAGE_EXECUTE_READ. Otherwise
// the low byte is looked up: 0x204 finds 0x04 and gives "PAGE_READWRITE|PAGE_NOCACHE".
std::string format_section_page_protection(uint32_t prot) {
    const char* text = nullptr;
    for (const ValueText& e : PAGE_EXECUTE_BITS) {
        if (prot & e.value) {
            text = e.text;
            break;
        }
    }
    if (text == nullptr) text = name_of(PAGE_PLAIN, prot & 0xFF);
    // The raw value already shows the no-cache bit, so no suffix follows. Three digits cover the
    // 10 bits a caller passes.
    if (text == nullptr) return hex_text("0x%03x", prot);
    std::string out = text;
    if (prot & PAGE_NOCACHE) out += "|PAGE_NOCACHE";
    return out;
}

std::string get_io_flags_string(uint32_t flags) {
    std::string out;
    uint32_t remaining = flags;
    // The result is ignored on purpose of the contract: flags without a known bit give an empty
    // text, not a number.
    walk_flags(IO_FLAGS, &remaining, out, ", ");
    return out;
}

// The layout is a revision byte, a count byte, six authority bytes and then count sub-authorities
// of four bytes each. Identifiers whose shape or number has no table row are spelled out in
// digits.
std::string format_sid_name(const uint8_t* sid, int sid_len) {
    if (sid == nullptr || sid_len < 8) return std::string();
    const uint32_t revision = sid[0];
    const uint32_t count = sid[1];
    // The count comes from the data, so it is checked before sub() may read anything: a count of 2
    // needs 16 bytes. Bytes past the declared end are ignored.
    if (static_cast<int64_t>(sid_len) < 8 + 4 * static_cast<int64_t>(count)) return std::string();

    uint64_t authority = 0;
    // The authority is stored high byte first: the bytes 0 0 0 0 0 5 give 5.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    // The caller must keep i below count, since the length check covers no more than that.
    auto sub = [sid](uint32_t i) { return rd_u32(sid + 8 + 4 * static_cast<size_t>(i)); };

    const char* name = nullptr;
    // The count belongs to the test: it makes sub(0) readable and keeps longer identifiers that
    // merely start alike from taking a name. S-1-5-18 finds NT AUTHORITY\\SYSTEM here.
    if (authority == SID_AUTHORITY_NT && count == 1)
        name = name_of(NT_AUTHORITY_NAMES, sub(0));
    else if (authority == SID_AUTHORITY_NT && count == 2 && sub(0) == SID_BUILTIN_DOMAIN)
        name = name_of(BUILTIN_NAMES, sub(1));
    else if (authority == SID_AUTHORITY_MANDATORY_LABEL && count == 1)
        name = name_of(MANDATORY_LABEL_NAMES, sub(0));
    if (name != nullptr) return name;

    // Every declared sub-authority is printed, even past eight: the length
    // check above guarantees they all lie inside the given bytes, and cutting
    // them off would make distinct identifiers print alike.
    char buf[32];
    // At most 21 characters, with a revision of 255 and a 48-bit authority of 15 digits, so the
    // text can't be cut off.
    std::snprintf(buf, sizeof buf, "S-%u-%llu", revision, static_cast<unsigned long long>(authority));
    std::string out = buf;
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "-%u", sub(i));
        out += buf;
    }
    return out;
}
