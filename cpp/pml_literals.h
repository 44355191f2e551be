// Many literal texts matched at once over Arrow string columns: which groups
// (the rules of a hunt) have one of their required texts in a row. Built once
// from (column, text, kind, group) patterns; each column's texts go into one
// multi-pattern database, and each distinct value of a column is scanned once
// (a dictionary's entries, or the repeats a column holds). Matching reads only
// the arrays' buffers and needs no interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pml_arrow.h"

enum class LiteralKind : uint8_t { CONTAINS, STARTS, ENDS, EQUALS };

struct LiteralPattern {
    uint32_t column = 0;
    std::string text;  // bytes as the column holds them: callers fold case beforehand
    LiteralKind kind = LiteralKind::CONTAINS;
    uint32_t group = 0;
};

// A column the matcher cannot read (its Arrow type), or patterns it cannot build.
class LiteralError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One Arrow array of texts: utf8, large utf8, or a dictionary of either with
// integer indices. Points into the array's buffers, which must outlive it.
class StringColumn {
public:
    StringColumn(const ArrowSchema& schema, const ArrowArray& array);
    int64_t length() const { return length_; }
    bool dictionary() const { return dict_ != nullptr; }
    // Row i's dictionary entry, or -1 when the row is null (dictionaries only).
    int64_t index(int64_t i) const;
    // The text of row i (of entry i of the dictionary when entry is set); false when null.
    bool text(int64_t i, std::string_view& out) const;
    bool entry_text(int64_t i, std::string_view& out) const { return dict_->text(i, out); }
    int64_t entries() const { return dict_ ? dict_->length_ : 0; }

private:
    StringColumn() = default;
    int64_t length_ = 0, offset_ = 0;
    const uint8_t* validity_ = nullptr;
    const void* offsets_ = nullptr;
    const char* data_ = nullptr;
    bool large_ = false;
    int index_width_ = 0;  // dictionaries: bytes of an index
    bool index_signed_ = false;
    std::unique_ptr<StringColumn> dict_;
};

// Pairs (row, output), ordered by output and by row within an output: each
// output's candidate rows, once each.
struct LiteralMatches {
    std::vector<uint32_t> rows;
    std::vector<uint32_t> groups;
};

class LiteralMatcher {
public:
    // Without outputs, each group is an output of its own. With them, output
    // o is found in a row that holds a text of every group outputs[o] lists
    // (an "and" of groups, each an "or" of its texts).
    explicit LiteralMatcher(const std::vector<LiteralPattern>& patterns,
                            const std::vector<std::vector<uint32_t>>& outputs = {});
    ~LiteralMatcher();
    LiteralMatcher(const LiteralMatcher&) = delete;
    LiteralMatcher& operator=(const LiteralMatcher&) = delete;

    uint32_t columns() const { return static_cast<uint32_t>(columns_.size()); }
    uint32_t groups() const { return outputs_ ? static_cast<uint32_t>(need_.size()) : groups_; }
    size_t patterns() const { return pattern_count_; }
    // columns[c] may be null: a column without patterns, or none given.
    // All given columns hold `length` rows.
    LiteralMatches match(const std::vector<const StringColumn*>& columns, int64_t length) const;

    struct Column;   // one column's database and what its texts mean
    struct Worker;   // per-thread state

private:
    void match_rows(const std::vector<const StringColumn*>& columns, int64_t begin, int64_t end,
                    Worker& w) const;

    std::vector<std::unique_ptr<Column>> columns_;
    uint32_t groups_ = 0;
    bool outputs_ = false;
    std::vector<std::vector<uint32_t>> outputs_of_group_;  // with outputs: the outputs a group serves
    std::vector<uint32_t> need_;                          // with outputs: the groups each needs
    size_t pattern_count_ = 0;
};
