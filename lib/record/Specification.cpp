/*
 * Translates between specification numbers and names by binary search over two sorted copies of
 * the table that the header's row macro expands to. Both lookups go through index(), which sorts
 * the copies on first use and afterwards only reads them.
 */
#include "record/Specification.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct SpecificationRow {
    QW_Specification spec;
    const char* name;
};

#define QW_SPECIFICATION_ROW(id, number, text) {id, text},
const SpecificationRow rows[] = {QW_SPECIFICATION_TABLE(QW_SPECIFICATION_ROW)};
#undef QW_SPECIFICATION_ROW

// The table sorted by number and by name, built once.
struct Index {
    // Members initialise in declaration order, so by_number must stay declared before by_name,
    // which copies it.
    std::vector<SpecificationRow> by_number;
    std::vector<SpecificationRow> by_name;
    Index() : by_number(std::begin(rows), std::end(rows)), by_name(by_number) {
        std::sort(by_number.begin(), by_number.end(),
                  [](const SpecificationRow& a, const SpecificationRow& b) { return a.spec < b.spec; });
        std::sort(by_name.begin(), by_name.end(), [](const SpecificationRow& a, const SpecificationRow& b) {
            return std::strcmp(a.name, b.name) < 0;
        });
    }
};

const Index& index() {
    // A function-local static is built once even when threads race to the first lookup.
    static const Index built;
    return built;
}

}  // namespace

const char* specification_name(QW_Specification spec) {
    const std::vector<SpecificationRow>& rows = index().by_number;
    auto it = std::lower_bound(rows.begin(), rows.end(), spec,
                               [](const SpecificationRow& row, QW_Specification s) { return row.spec < s; });
    if (it != rows.end() && it->spec == spec) return it->name;
    return "UnknownSpecification";
}

bool specification_from_name(const char* name, QW_Specification& spec) {
    if (!name) return false;
    const std::vector<SpecificationRow>& rows = index().by_name;
    auto it = std::lower_bound(rows.begin(), rows.end(), name, [](const SpecificationRow& row, const char* n) {
        return std::strcmp(row.name, n) < 0;
    });
    // An absent name lands on the next greater row or the end, so the end is tested before the row
    // is read.
    if (it == rows.end() || std::strcmp(it->name, name) != 0) return false;
    spec = it->spec;
    return true;
}
