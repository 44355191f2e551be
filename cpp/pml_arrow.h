// Column batches handed over through the Arrow C Data Interface: the two C
// structures of that ABI, and the export of a batch's schema and of its data
// as a struct array whose buffers the batch's columns own, without copying.
#pragma once

#include <cstdint>

#include "pml_columns.h"

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

// The schema of a batch with these columns (names and kinds), as a struct.
void export_schema(const ColumnBatch& batch, ArrowSchema* out);
// The batch as a struct array; the batch's storage moves into it and is freed
// by its release callback.
void export_batch(ColumnBatch&& batch, ArrowArray* out);
