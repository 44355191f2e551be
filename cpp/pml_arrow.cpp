/*
 * Turns a column batch into the C structures of the Arrow C Data Interface: a schema tree and an
 * array tree, each a struct with one child per column in the same order. Every node points into an
 * owner object on the heap, kept in private_data, that holds its texts or buffers until the
 * release callback frees it. Buffers are handed out in place; only flags are repacked.
 * export_schema reads the batch and export_batch moves its columns away, so the schema has to be
 * exported first.
 */
#include "pml_arrow.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// ---- schemas ------------------------------------------------------------------

struct SchemaOwner {
    // The node's format and name point into these strings, so the owner must stay where it was
    // allocated.
    std::string format, name;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
};

// Releases a node of either structure: its children and dictionary (each
// released first), then what its owner holds.
template <class Node, class Owner>
void release_node(Node* node) {
    auto* owner = static_cast<Owner*>(node->private_data);
    for (Node* child : owner->children) {
        // A consumer may have moved a child out, which leaves its release null; then only the
        // struct is deleted.
        if (child->release) child->release(child);
        delete child;
    }
    if (owner->dictionary) {
        if (owner->dictionary->release) owner->dictionary->release(owner->dictionary);
        delete owner->dictionary;
    }
    // For an array this drops one hold on the column, whose storage goes with the last holder. The
    // node itself is left to whoever allocated it.
    delete owner;
    node->release = nullptr;
}

// A schema node whose texts and children its release frees.
void make_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags,
                 std::vector<ArrowSchema*> children = {}, ArrowSchema* dictionary = nullptr) {
    auto* owner = new SchemaOwner{std::move(format), std::move(name), std::move(children), dictionary};
    out->format = owner->format.c_str();
    out->name = owner->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = static_cast<int64_t>(owner->children.size());
    out->children = owner->children.empty() ? nullptr : owner->children.data();
    out->dictionary = owner->dictionary;
    out->release = release_node<ArrowSchema, SchemaOwner>;
    out->private_data = owner;
}

ArrowSchema* new_schema(std::string format, std::string name, int64_t flags, std::vector<ArrowSchema*> children = {},
                        ArrowSchema* dictionary = nullptr) {
    auto* s = new ArrowSchema();
    make_schema(s, std::move(format), std::move(name), flags, std::move(children), dictionary);
    return s;
}

ArrowSchema* column_schema(const Column& c) {
    const int64_t nullable = ARROW_FLAG_NULLABLE;
    // The codes must agree with the buffers column_array hands out: U and +L promise 64-bit
    // offsets, u promises 32-bit ones, and i makes a dictionary's indices int32.
    switch (c.kind) {
        case ColumnKind::U16: return new_schema("S", c.name, nullable);
        case ColumnKind::U32: return new_schema("I", c.name, nullable);
        case ColumnKind::TIMESTAMP: return new_schema("tsn:UTC", c.name, nullable);
        case ColumnKind::DURATION: return new_schema("tDn", c.name, nullable);
        case ColumnKind::BOOL: return new_schema("b", c.name, nullable);
        case ColumnKind::STRING: return new_schema("U", c.name, nullable);
        case ColumnKind::DICTIONARY: return new_schema("i", c.name, nullable, {}, new_schema("u", "", nullable));
        case ColumnKind::U64_LIST: return new_schema("+L", c.name, nullable, {new_schema("L", "item", nullable)});
        case ColumnKind::STRING_LIST: return new_schema("+L", c.name, nullable, {new_schema("u", "item", nullable)});
    }
    return nullptr;
}

// ---- arrays -------------------------------------------------------------------

struct ArrayOwner {
    std::shared_ptr<Column> column;  // shared by a column's array and its dictionary or items
    std::vector<uint8_t> bits;       // flags packed one bit each
    // ArrowArray::buffers points at this vector's storage, so it must not grow once new_array has
    // run.
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
};

// Consumers may read a data buffer even when it holds no value.
const void* data_of(const void* p) {
    static const uint64_t empty = 0;
    return p ? p : &empty;
}

// Takes over the owner, whose buffers, children and dictionary must be filled in first: their
// counts and addresses are read here.
ArrowArray* new_array(ArrayOwner* owner, int64_t length, int64_t null_count) {
    auto* a = new ArrowArray();
    a->length = length;
    a->null_count = null_count;
    a->offset = 0;
    a->n_buffers = static_cast<int64_t>(owner->buffers.size());
    a->n_children = static_cast<int64_t>(owner->children.size());
    a->buffers = owner->buffers.data();
    a->children = owner->children.empty() ? nullptr : owner->children.data();
    a->dictionary = owner->dictionary;
    a->release = release_node<ArrowArray, ArrayOwner>;
    a->private_data = owner;
    return a;
}

ArrowArray* column_array(std::shared_ptr<Column> c) {
    auto* owner = new ArrayOwner();
    owner->column = c;
    // A null validity buffer means that no value is missing, which the interface allows only with
    // a null count of 0.
    const void* validity = c->null_count ? c->validity.data() : nullptr;
    switch (c->kind) {
        case ColumnKind::U16:
        case ColumnKind::U32:
        case ColumnKind::TIMESTAMP:
        case ColumnKind::DURATION:
        case ColumnKind::DICTIONARY:
            owner->buffers = {validity, data_of(c->values.data())};
            break;
        case ColumnKind::BOOL:
            // Rounded up to whole bytes, lowest bit first: 9 flags take 2 bytes, and flag 8 is bit
            // 0 of the second.
            owner->bits.assign(static_cast<size_t>((c->length + 7) / 8), 0);
            for (int64_t i = 0; i < c->length; ++i)
                if (c->values[static_cast<size_t>(i)]) owner->bits[static_cast<size_t>(i / 8)] |= 1u << (i % 8);
            owner->buffers = {validity, data_of(owner->bits.data())};
            break;
        case ColumnKind::STRING:
            owner->buffers = {validity, c->offsets.data(), data_of(c->chars.data())};
            break;
        case ColumnKind::U64_LIST: {
            owner->buffers = {validity, c->offsets.data()};
            auto* items = new ArrayOwner();
            items->column = c;
            items->buffers = {nullptr, data_of(c->items.data())};
            // The child's length is the number of items over all lists, not the number of rows.
            owner->children = {new_array(items, static_cast<int64_t>(c->items.size()), 0)};
            break;
        }
        case ColumnKind::STRING_LIST: {
            owner->buffers = {validity, c->offsets.data()};
            auto* items = new ArrayOwner();
            items->column = c;
            items->buffers = {nullptr, c->dict_offsets.data(), data_of(c->dict_chars.data())};
            // n texts have n + 1 offsets: 0, 3, 7 bound two texts. The starting offset must be
            // there even for no texts, or the length would be -1.
            owner->children = {new_array(items, static_cast<int64_t>(c->dict_offsets.size() - 1), 0)};
            break;
        }
    }
    if (c->kind == ColumnKind::DICTIONARY) {
        auto* dict = new ArrayOwner();
        dict->column = c;
        dict->buffers = {nullptr, c->dict_offsets.data(), data_of(c->dict_chars.data())};
        // The texts come from the same shared column as the indices, so either may be released
        // first.
        owner->dictionary = new_array(dict, static_cast<int64_t>(c->dict_offsets.size() - 1), 0);
    }
    return new_array(owner, c->length, c->null_count);
}

}  // namespace

void export_schema(const ColumnBatch& batch, ArrowSchema* out) {
    std::vector<ArrowSchema*> children;
    for (const Column& c : batch.columns) children.push_back(column_schema(c));
    make_schema(out, "+s", "", 0, std::move(children));
}

void export_batch(ColumnBatch&& batch, ArrowArray* out) {
    auto* owner = new ArrayOwner();
    owner->buffers = {nullptr};
    for (Column& c : batch.columns) owner->children.push_back(column_array(std::make_shared<Column>(std::move(c))));
    ArrowArray* made = new_array(owner, batch.length, 0);
    *out = *made;  // the struct's fields move to out; its owner stays with them
    // Frees the shell only; calling its release would destroy the owner that out now points to.
    delete made;
}
