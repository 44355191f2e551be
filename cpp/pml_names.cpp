/*
 * Translates between codes and names in both directions. The constructor fills the four tables and
 * collects the result codes without a name, so duration_shown searches that list alone. Both name
 * lookups pass through ensure_reverse_maps first, and the pointers they return lead into this
 * object's maps.
 */
#include "pml_names.h"

#include <algorithm>

NameTables::NameTables()
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    for (const auto& kv : err_lut_)
        if (kv.second.empty()) unnamed_results_.push_back(kv.first);
}

bool NameTables::duration_shown(uint32_t result_code) const {
    return std::find(unnamed_results_.begin(), unnamed_results_.end(), result_code) == unnamed_results_.end();
}

void NameTables::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}

const std::pair<uint32_t, uint32_t>* NameTables::operation_named(const std::string& name) const {
    ensure_reverse_maps();
    std::string key = pml_pre::to_upper(name);
    auto it = op_name_to_value_.find(key);
    if (it == op_name_to_value_.end()) {
        // Both spellings of a name are keys, so this second try serves names that mix blanks and
        // underscores.
        std::replace(key.begin(), key.end(), ' ', '_');
        it = op_name_to_value_.find(key);
    }
    return it == op_name_to_value_.end() ? nullptr : &it->second;
}

const std::vector<uint32_t>* NameTables::results_named(const std::string& name) const {
    ensure_reverse_maps();
    auto it = result_name_to_code_.find(pml_pre::to_upper(name));
    return it == result_name_to_code_.end() ? nullptr : &it->second;
}
