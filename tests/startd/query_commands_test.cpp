// The node daemon's queries over a stream pair: the job query (31) and the
// performance-data query (82), with the steps of a starter table of the
// test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orders/StartdCommands.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "daemon/NetConnection.h"
#include "model/Machine.h"
#include "model/PerfData.h"
#include "model/RequestParms.h"
#include "stream/NetStream.h"
#include "trans/CommandDriver.h"

namespace {

// A job of one step, held by the test.
struct HeldJob {
    explicit HeldJob(const char* step_id, int32_t state = StartdStep::STEP_RUNNING, int32_t pid = 0) {
        job = new Job();
        job->get_ref(nullptr);
        job->name(string(step_id) + ".job");
        step = new StartdStep();
        step->setId(string(step_id));
        step->change_state(state);
        step->starter_pid = pid;
        job->addStep(step);
    }
    ~HeldJob() { job->rel_ref(nullptr); }
    Job* job;
    StartdStep* step;
};

class NodeQueries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QwStream::stream_pair(ends_), 0);
        StartdAdminSetup& s = startd_admin_setup();
        s = StartdAdminSetup();
        s.starters = &table_;
        peer_.init(string("client.example"));
    }
    void TearDown() override {
        startd_admin_setup() = StartdAdminSetup();
        delete ends_[0];
        delete ends_[1];
    }

    void send_query(int32_t flags, std::initializer_list<const char*> steps,
                    std::initializer_list<const char*> pids = {}) {
        QueryParms* q = new QueryParms(0);
        q->get_ref(nullptr);
        q->flags = flags;
        for (const char* s : steps) q->stepList.insert(string(s));
        for (const char* p : pids) q->procList.insert(string(p));
        ends_[0]->encode();
        ASSERT_TRUE(q->route(*ends_[0]));
        ASSERT_TRUE(ends_[0]->endofrecord(1));
        q->rel_ref(nullptr);
    }
    // A record cut short: the query's type code and its first field number
    // with no value after it.
    void send_truncated_query() {
        ends_[0]->encode();
        int code = QW_QUERY_PARMS, spec = QW_QueryParmsFlags;
        ASSERT_TRUE(ends_[0]->route(code) && ends_[0]->route(spec));
        ASSERT_TRUE(ends_[0]->endofrecord(1));
    }
    template <class CMD>
    int run() {
        return CommandDriver<CMD>::run(*ends_[1], &peer_, nullptr);
    }

    // The job query's answer: the names of the jobs, then whether the
    // ending integer 9 closed the record.
    std::vector<std::string> read_jobs(bool& ended) {
        std::vector<std::string> names;
        ended = false;
        ends_[0]->decode();
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*ends_[0], e) || !e) break;
            if (Job* job = dynamic_cast<Job*>(e)) {
                names.push_back(job->name().chars());
                Element::discard(e);
                continue;
            }
            int value = 0;
            ended = e->type() == QW_INTEGER && e->to_int(value) && value == 9;
            Element::discard(e);
            break;
        }
        ends_[0]->skiprecord();
        return names;
    }
    // True when a reply record is waiting.
    bool answered() {
        ends_[0]->set_timeout(0);
        ends_[0]->decode();
        int word = 0;
        const bool got = ends_[0]->route(word);
        ends_[0]->skiprecord();
        ends_[0]->set_timeout(-1);
        return got;
    }
    StartdPerfData* read_perf() {
        StartdPerfData* perf = new StartdPerfData();
        perf->get_ref(nullptr);
        ends_[0]->decode();
        Element* e = perf;
        EXPECT_TRUE(Element::route_decode(*ends_[0], e));
        ends_[0]->skiprecord();
        return perf;
    }

    QwStream* ends_[2] = {nullptr, nullptr};
    StarterTable table_;
    Machine peer_;
};

TEST_F(NodeQueries, JobQueryAnswersTheStepsHeldThenNine) {
    HeldJob a("node.1.0"), b("node.2.0");
    ASSERT_EQ(table_.insertStep(a.step), 1);
    ASSERT_EQ(table_.insertStep(b.step), 1);
    const int refs_a = a.job->display_ref(), refs_b = b.job->display_ref();

    struct Case {
        const char* what;
        int32_t flags;
        std::initializer_list<const char*> steps;
        std::initializer_list<const char*> pids;
        std::vector<std::string> jobs;
    } cases[] = {
        {"step ids, one not on the node", QueryParms::QUERY_STEPID, {"node.2.0", "other.7.0", "node.1.0"}, {},
         {"node.2.0.job", "node.1.0.job"}},
        {"process ids find nothing here", QueryParms::QUERY_PROCID, {"node.1.0"}, {"1234", "junk"}, {}},
        {"both selectors at once", QueryParms::QUERY_STEPID | QueryParms::QUERY_PROCID, {"node.1.0"}, {"1"}, {}},
        {"another query type", QueryParms::QUERY_ALL, {"node.1.0"}, {}, {}},
        {"no step ids", QueryParms::QUERY_STEPID, {}, {}, {}},
    };
    for (const Case& c : cases) {
        send_query(c.flags, c.steps, c.pids);
        EXPECT_EQ(run<QueryJobInboundTransaction>(), 1) << c.what;
        bool ended = false;
        EXPECT_EQ(read_jobs(ended), c.jobs) << c.what;
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(a.job->display_ref(), refs_a) << c.what << ": the lookups' references are given back";
        EXPECT_EQ(b.job->display_ref(), refs_b) << c.what;
    }
}

TEST_F(NodeQueries, JobQueryThatCannotBeReadStillGetsTheEndingInteger) {
    send_truncated_query();
    EXPECT_EQ(run<QueryJobInboundTransaction>(), 1);
    bool ended = false;
    EXPECT_TRUE(read_jobs(ended).empty());
    EXPECT_TRUE(ended);
}

TEST_F(NodeQueries, JobQueryIsServedDuringShutdown) {
    startd_admin_setup().shuttingDown = [] { return true; };
    send_query(QueryParms::QUERY_STEPID, {"x.1.0"});
    EXPECT_EQ(run<QueryJobInboundTransaction>(), 1);
    bool ended = false;
    read_jobs(ended);
    EXPECT_TRUE(ended);

    // The performance query is refused before it reads anything.
    send_query(QueryParms::QUERY_PERF, {});
    run<DaemonInfoCommand>();
    EXPECT_FALSE(answered());
}

TEST_F(NodeQueries, PerformanceQueryNeedsThePerformanceFlag) {
    struct Case {
        int32_t flags;
        bool answered;
    } cases[] = {{QueryParms::QUERY_PERF, true}, {QueryParms::QUERY_PERF | QueryParms::QUERY_ALL, true},
                 {QueryParms::QUERY_ALL, false}, {0, false}};
    for (const Case& c : cases) {
        send_query(c.flags, {});
        EXPECT_EQ(run<DaemonInfoCommand>(), 1) << "flags " << c.flags;
        if (c.answered) {
            StartdPerfData* perf = read_perf();
            perf->rel_ref(nullptr);
        } else {
            EXPECT_FALSE(answered()) << "flags " << c.flags;
        }
    }
    send_truncated_query();
    EXPECT_EQ(run<DaemonInfoCommand>(), 0) << "a request that cannot be read fails";
    EXPECT_FALSE(answered());
}

// Every transaction kind lands in its own field, summed over the machine
// records; the steps are counted by state and by starter.
TEST_F(NodeQueries, PerformanceRecordCountsKindsAndSteps) {
    HeldJob running("n.1.0", StartdStep::STEP_RUNNING, 100), starting("n.2.0", StartdStep::STEP_PENDING, 101),
        suspended("n.3.0", StartdStep::STEP_SUSPENDED, 0), fresh("n.4.0", StartdStep::STEP_NEW, 0);
    for (HeldJob* j : {&running, &starting, &suspended, &fresh}) ASSERT_EQ(table_.insertStep(j->step), 1);

    StartdPerfData before;
    fill_performance_data(before);

    Machine* m = Machine::get_machine("perf-counted.example");
    ASSERT_NE(m, nullptr);
    const TransActionCounter::countType kinds[] = {
        TransActionCounter::CONNECTIONS,          TransActionCounter::FAILED_CONNECTIONS,
        TransActionCounter::INBOUND_TRANSACTIONS, TransActionCounter::FAILED_INBOUND_TRANSACTIONS,
        TransActionCounter::OUTBOUND_TRANSACTIONS, TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS,
    };
    for (int k = 0; k < 6; ++k)
        for (int n = 0; n <= k; ++n) m->transaction_counter().incrData(kinds[k]);
    m->rel_ref(nullptr);

    send_query(QueryParms::QUERY_PERF, {});
    ASSERT_EQ(run<DaemonInfoCommand>(), 1);
    StartdPerfData* after = read_perf();
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(after->transactionCount(kinds[k]) - before.transactionCount(kinds[k]), k + 1) << "kind " << kinds[k];
    EXPECT_EQ(after->steps_running, 1);
    EXPECT_EQ(after->steps_starting, 1);
    EXPECT_EQ(after->steps_suspended, 1);
    EXPECT_EQ(after->steps_with_starter, 5) << "two with a starter, three in a counted state";
    after->rel_ref(nullptr);
}

TEST_F(NodeQueries, StepsAreNotEnteredWithoutAJob) {
    StartdStep* orphan = new StartdStep();
    orphan->get_ref(nullptr);
    EXPECT_EQ(table_.insertStep(orphan), 0);
    EXPECT_EQ(table_.insertStep(nullptr), 0);
    EXPECT_EQ(table_.size(), 0);
    orphan->rel_ref(nullptr);
}

}  // namespace
