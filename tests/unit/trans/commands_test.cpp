/*
 * Checks the table of wire commands, which gives request codes their names and handler classes for
 * the central manager and the node daemon. The first two tests walk the rows themselves for order,
 * pairing and the complete set the central manager serves; the others go through the lookup
 * functions, by daemon or by code alone. Handlers are compared as class names in text, so a class
 * renamed in the table must be renamed here too.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "trans/Commands.h"

namespace {

// Makes a null pointer comparable and printable: a std::string cannot be built from null, and
// comparing the pointers themselves would test addresses instead of text.
std::string text(const char* s) { return s ? s : "<none>"; }

TEST(WireCommands, TheTableIsOrderedAndWithinTheCommandTableSize) {
    const WireCommand* rows = wire_commands();
    // Fatal because the last check reads row count - 1, which would be row -1 in an empty table.
    ASSERT_GT(wire_command_count(), 0);
    for (int i = 0; i < wire_command_count(); ++i) {
        EXPECT_GE(rows[i].code, 0);
        EXPECT_LT(rows[i].code, COMMAND_TABLE_SIZE);
        if (i > 0) {
            // Strictly less, so a code that appears twice fails as well as one out of order.
            EXPECT_LT(rows[i - 1].code, rows[i].code) << "row " << i;
        }
        // A registered name always comes with its handler class.
        EXPECT_EQ(rows[i].cm_name == nullptr, rows[i].cm_handler == nullptr) << rows[i].code;
        EXPECT_EQ(rows[i].nd_name == nullptr, rows[i].nd_handler == nullptr) << rows[i].code;
        // Compares addresses: the lookup has to return the table's own row, not a copy or another
        // row with equal contents.
        EXPECT_EQ(wire_command(rows[i].code), &rows[i]);
    }
    // With the codes ascending the last row has the highest one, so adding a higher command means
    // raising MAX_COMMAND_CODE with it.
    EXPECT_EQ(rows[wire_command_count() - 1].code, MAX_COMMAND_CODE);
}

// The central manager's table must give every request it serves to the
// handler class that its command driver instance is built for.
TEST(WireCommands, CentralManagerServesExactlyItsHandlerClasses) {
    const std::map<int, std::string> expected = {
        {7, "JobNewCommand"},
        {8, "JobRemovedCommand"},
        {9, "JobStartedCommand"},
        {10, "JobCompletedCommand"},
        {11, "JobRejectedCommand"},
        {12, "JobVacatedCommand"},
        {14, "GetActiveScheddsInboundTransaction"},
        {18, "QueryClusters"},
        {19, "ScheddInfoInboundTransaction"},
        {20, "StartdInfoInboundTransaction"},
        {21, "CleanMachCommand"},
        {22, "ScheddResetCommand"},
        {23, "ScheddInfoCommand"},
        {24, "ScheddShutdownCommand"},
        {27, "StartdShutdownCommand"},
        {31, "QueryJobs"},
        {147, "QueryJobs"},
        {32, "QueryMachines"},
        {35, "ModifyJobInboundTransaction"},
        {38, "PrioCommand"},
        {39, "RemoveCommand"},
        {40, "HoldCommand"},
        {41, "OrderUserCommand"},
        {42, "OrderJobCommand"},
        {82, "DaemonInfoInboundTransaction"},
        {84, "StartCommand"},
        {90, "StepLimitInboundTransaction"},
        {93, "CmCkptUpdateInboundTransaction"},
        {95, "PreemptJobInboundTransaction"},
        {98, "JobPreemptedInboundTransaction"},
        {99, "JobResumedInboundTransaction"},
        {114, "JobStartingInboundTransaction"},
        {119, "QueryClassesInboundTransaction"},
        {120, "SendAllAdaptersInboundTransaction"},
        {123, "MakeReservationInboundTransaction"},
        {124, "ChangeReservationInboundTransaction"},
        {125, "RemoveReservationInboundTransaction"},
        {126, "JobBindInboundTransaction"},
        {127, "QueryReservationsInboundTransaction"},
        {132, "ReservationSyncInboundTransaction"},
        {134, "RunSchedulerInboundTransaction"},
        {143, "MoveJobInboundTransaction"},
        {150, "QueryVexmesh"},
        {153, "SendFairShareDataInboundTransaction"},
        {154, "QueryFairShareInboundTransaction"},
        {155, "FairShareOrderInboundTransaction"},
        {156, "MoveSpoolJobsInboundTransaction"},
        {169, "SendCMDaemonsRunsHereInboundTransaction"},
    };
    std::map<int, std::string> served;
    std::set<std::string> classes;
    int nd_codes = 0;
    for (int i = 0; i < wire_command_count(); ++i) {
        const WireCommand& row = wire_commands()[i];
        // Rows without a central manager handler are left out, so served can be compared with
        // expected as a whole; a missing, extra or changed entry fails alike.
        if (row.cm_handler) {
            served[row.code] = row.cm_handler;
            classes.insert(row.cm_handler);
        }
        if (row.nd_name) ++nd_codes;
    }
    EXPECT_EQ(served, expected);
    EXPECT_EQ(served.size(), 48u);
    // One fewer than the 48 codes, because 31 and 147 are both served by QueryJobs.
    EXPECT_EQ(classes.size(), 47u);
    EXPECT_EQ(nd_codes, 40);
}

TEST(WireCommands, NamesByDaemon) {
    using T = CommandTable;
    // A null name and handler mean that the daemon does not serve the code. The rows show that
    // neither key is enough alone: code 31 has a different handler in each daemon, and the name
    // ScheddInfo belongs to codes 19 and 23 with different handlers.
    struct Case {
        int32_t code;
        T table;
        const char* name;
        const char* handler;
    } cases[] = {
        {31, T::CentralManager, "QueryJobs", "QueryJobs"},
        {147, T::CentralManager, "QueryJobSchedd", "QueryJobs"},
        {31, T::NodeDaemon, "queryJobs", "QueryJobInboundTransaction"},
        {19, T::CentralManager, "ScheddInfo", "ScheddInfoInboundTransaction"},
        {23, T::CentralManager, "ScheddInfo", "ScheddInfoCommand"},
        {21, T::CentralManager, "CleanMachCmd", "CleanMachCommand"},
        {153, T::CentralManager, "sendFairShareData", "SendFairShareDataInboundTransaction"},
        {3, T::NodeDaemon, "JobStart", "JobStartInboundTransaction"},
        {90, T::NodeDaemon, "StepLimitCmd", "StepLimitCommand"},
        {156, T::NodeDaemon, "MoveSpoolJobsCmd", "MoveSpoolJobsInboundTransaction"},
        // Not served by that daemon.
        {3, T::CentralManager, nullptr, nullptr},
        {50, T::CentralManager, nullptr, nullptr},
        {7, T::NodeDaemon, nullptr, nullptr},
        // Outside the numbering.
        {1, T::CentralManager, nullptr, nullptr},
        {-1, T::NodeDaemon, nullptr, nullptr},
        {170, T::CentralManager, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(command_name(c.code, c.table)), text(c.name)) << c.code;
        EXPECT_EQ(text(command_handler(c.code, c.table)), text(c.handler)) << c.code;
    }
}

// Without a table argument the lookup falls through from the central manager's name to the node
// daemon's, then to the sending class, and ends in null; a code as far out as 100000 must give
// null too.
TEST(WireCommands, LogNamePrefersTheRegisteredNamesThenTheSender) {
    struct Case {
        int32_t code;
        const char* name;
    } cases[] = {
        {0, "EOTCmd"},            // sent by every queue, served by nobody's table
        {3, "JobStart"},          // node daemon's name before the sending class
        {20, "StartdInfo"},
        {35, "ModifyJob"},        // central manager's name first
        {133, "JobTerminateCommand"},
        {60, nullptr},            // a code with neither
        {1, nullptr},
        {100000, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(text(command_name(c.code)), text(c.name)) << c.code;
}

}  // namespace
