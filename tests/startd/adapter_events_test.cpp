// The node's callbacks of the cluster services' adapter events: an adapter
// change asks the next poll to re-read the adapters, once the event is a
// real one; events without a body or with an error number change nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/ProcessTestUtil.h"
#include "core/Startd.h"
#include "thread/Thread.h"

TEST(AdapterEventCallbacks, OnlyAnAdapterChangeWithoutErrorAsksForTheAdaptersToBeReRead) {
    // No cluster-services library: the events here are the test's own.
    ::setenv("QW_CSVK_LIBDIR", "/nonexistent/qw-csvk", 1);
    Startd node(1);
    const int threads_before = Thread::running_threads();
    char why[] = "port table unreadable";
    struct Case {
        const char* name;
        bool null_event;
        uint32_t error_number;
        const char* message;
        bool re_read;
    } cases[] = {
        {"no event", true, 0, nullptr, false},
        {"an error with its text", false, 5, why, false},
        {"an error without a text", false, 7, nullptr, false},
        {"a change", false, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.clear_reconfig_adapters();
        hmn_event_2_t e{};
        e.error_number = c.error_number;
        e.error_message = c.message;
        e.resource_handle = "eth0";
        Startd::hmn_callback_adapter_changed(nullptr, c.null_event ? nullptr : &e, &node);
        EXPECT_TRUE(qwtest::poll_until([&] { return Thread::running_threads() <= threads_before; }, 20000));
        EXPECT_EQ(node.get_reconfig_adapters() != 0, c.re_read);
        // The OpState callback of the same event changes no adapter of a
        // node without a dynamic machine, and ends.
        Startd::hmn_callback_opstate_changed(nullptr, c.null_event ? nullptr : &e, &node);
    }
    // Without the library the node has no dynamic machine and no
    // subscription.
    node.setup_hmn_subscription();
    EXPECT_EQ(node.hmnSubscriptionActive(), 0);
    EXPECT_EQ(node.dynamicMachine(), nullptr);
    ::unsetenv("QW_CSVK_LIBDIR");
}
