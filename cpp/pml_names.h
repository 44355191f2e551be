// The name tables one reader uses: operations, sub-operations, results and
// categories, built once; and the reverse maps from a name to its codes,
// made on the first filter that names an operation or a result exactly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pml_consts.h"
#include "pml_preprocess.h"

class NameTables {
public:
    NameTables();

    const NameLut& operations() const { return op_lut_; }
    const NameLut& sub_operations() const { return sub_op_lut_; }
    const NameLut& results() const { return err_lut_; }
    const NameLut& categories() const { return cat_lut_; }

    // Whether the duration of an event with this result is shown (results
    // whose name is empty hide it).
    bool duration_shown(uint32_t result_code) const;

    // The (event class, operation) of an operation name, any case, with "_"
    // standing for a blank; null when no operation has it.
    const std::pair<uint32_t, uint32_t>* operation_named(const std::string& name) const;
    // The codes of a result name, any case (one name may stand for several).
    const std::vector<uint32_t>* results_named(const std::string& name) const;

private:
    void ensure_reverse_maps() const;

    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
    std::vector<uint32_t> unnamed_results_;
    // Two Python threads may filter at once with the interpreter lock released.
    mutable std::once_flag reverse_maps_once_;
    mutable pml_pre::OpNameMap op_name_to_value_;
    mutable pml_pre::ResultNameMap result_name_to_code_;
};
