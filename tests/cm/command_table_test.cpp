// The central manager's command table: every registration, its name as the
// system's numbering gives it, and the shared entries.
#include <gtest/gtest.h>

#include <set>

#include "requests/NegotiatorCmd.h"
#include "daemon/NetProcess.h"
#include "trans/Commands.h"

namespace {

TEST(NegotiatorCommandTable, RegistersEveryCodeUnderItsNumberingName) {
    NetProcess process(1);
    EXPECT_EQ(register_negotiator_commands(process), 49);
    NetCommandTable* table = process.commandTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->registered(), 48);

    int numbered = 0;
    for (int i = 0; i < wire_command_count(); ++i) {
        const WireCommand& w = wire_commands()[i];
        const CommandEntry* e = table->find(w.code);
        if (w.cm_name) {
            ++numbered;
            ASSERT_NE(e, nullptr) << "code " << w.code;
            EXPECT_STREQ(e->name.chars(), w.cm_name) << "code " << w.code;
        } else {
            EXPECT_EQ(e, nullptr) << "code " << w.code << " is not the central manager's";
        }
    }
    EXPECT_EQ(numbered, 48);
}

TEST(NegotiatorCommandTable, SharedEntries) {
    NetProcess process(1);
    register_negotiator_commands(process);
    NetCommandTable* t = process.commandTable();
    // One driver serves the job query of users and of scheduling daemons.
    EXPECT_EQ(t->find(31)->run, t->find(147)->run);
    EXPECT_STREQ(t->find(147)->name.chars(), "QueryJobSchedd");
    // Two codes under one name with different handlers.
    EXPECT_STREQ(t->find(19)->name.chars(), "ScheddInfo");
    EXPECT_STREQ(t->find(23)->name.chars(), "ScheddInfo");
    EXPECT_NE(t->find(19)->run, t->find(23)->run);
    // Names are case-exact.
    EXPECT_STREQ(t->find(153)->name.chars(), "sendFairShareData");
}

// Over the Unix-domain socket, a local user other than root and the
// daemon's user may send the requests of commands and the programming
// interface, and nothing that only the daemons send.
TEST(NegotiatorCommandTable, OnlyUserRequestsAreOpenToLocalUsers) {
    NetProcess process(1);
    register_negotiator_commands(process);
    NetCommandTable* t = process.commandTable();
    // 21, the clean-machine request, is qwcancel -f's too (the handler
    // keeps it to administrators).
    const std::set<int> user = {14, 18, 21, 31, 32, 35, 38, 39, 40, 41, 42, 82, 84, 95, 119,
                                123, 124, 125, 126, 127, 134, 143, 147, 150, 154, 155};
    int open = 0;
    for (int code = 0; code < t->size(); ++code) {
        const CommandEntry* e = t->find(code);
        if (!e) continue;
        EXPECT_EQ(e->local_users, user.count(code) == 1) << "code " << code << " " << e->name.chars();
        open += e->local_users;
    }
    EXPECT_EQ(open, static_cast<int>(user.size()));
    // Among the closed ones: job intake, step reports, machine and daemon
    // updates, shutdown notices.
    for (int code : {7, 8, 9, 10, 11, 12, 114, 19, 20, 22, 23, 24, 27, 120, 153, 169})
        EXPECT_FALSE(t->find(code)->local_users) << "code " << code;
}

}  // namespace
