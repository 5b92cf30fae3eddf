// The node's performance record refuses a value no field takes, and frees
// it like every other record does (a peer's record naming unknown fields
// must not leak at every request).
#include <gtest/gtest.h>

#include "model/PerfData.h"
#include "record/Element.h"

namespace {

struct CountedValue : public IntegerElement {
    explicit CountedValue(int* freed) : IntegerElement(7), freed_(freed) {}
    ~CountedValue() override { ++*freed_; }
    int* freed_;
};

TEST(PerfDataRecord, RefusedValuesAreFreed) {
    struct Case {
        const char* what;
        QW_Specification spec;
        int stored;
    } cases[] = {
        {"unknown specification", static_cast<QW_Specification>(1936028160), 0},
        {"a field of the record", QW_PerfJobsStatus1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int freed = 0;
        StartdPerfData record;
        Context& as_record = record;
        EXPECT_EQ(as_record.insert(c.spec, new CountedValue(&freed)), c.stored);
        EXPECT_EQ(freed, 1);
    }
}

}  // namespace
