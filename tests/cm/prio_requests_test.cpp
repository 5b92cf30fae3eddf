// The priority request's new priority from the old: a set value or an
// adjustment, held to 0..100.
#include <gtest/gtest.h>

#include "requests/PrioRequests.h"
#include "model/PrioParms.h"
#include "stream/NetStream.h"

namespace {

TEST(PrioRequest, NewPriorityIsHeldToItsRange) {
    struct Case {
        int32_t kind, value, old;
        int expected;
    } cases[] = {
        {QW_PRIO_ADJUST, -30, 20, 0}, {QW_PRIO_ADJUST, 90, 50, 100}, {QW_PRIO_SET, 150, 10, 100},
        {QW_PRIO_SET, 40, 90, 40},    {QW_PRIO_ADJUST, 5, 50, 55},   {QW_PRIO_ADJUST, 2147483647, 100, 100},
        {QW_PRIO_SET, -5, 50, 0},
    };
    QwStream stream;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PrioCommand cmd(stream, nullptr);
        cmd.request_flags = c.kind;
        cmd.request_value = c.value;
        EXPECT_EQ(cmd.calc_new_prio(c.old), c.expected);
    }
}

}  // namespace
