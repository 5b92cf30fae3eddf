// The external start of a step whose tasks use adapters: the usages come
// from the request (so many per task, in order across nodes and machines)
// or from the step's network statements, each usage takes a window of its
// adapter, and a node that cannot be placed gives back everything the
// start gave: windows, usages, machines and counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "model/AdapterManager.h"
#include "model/ClassRec.h"
#include "model/Node.h"
#include "queued_steps_fixture.h"
#include "requests/StartCmd.h"
#include "state/Outbound.h"
#include "stream/NetStream.h"
#include "../support/TestRecordEnv.h"

namespace {

class StartAdapterUsagesTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("su-schedd");
        take_class();
        saved_outbound_ = set_outbound(&quiet_);
        before_ = cmState::thecm;
        cmState::thecm = &process_;
        for (const char* n : {"su-n1", "su-n2"}) {
            cmMachine* m = held_machine(n);
            m->machine_lock.p();
            m->get_runclass(cls_)->max = 4;
            m->machine_lock.v();
            m->max_starters = 4;
            UiList<QwAdapter>::cursor_t cursor = nullptr;
            QwAdapter* eth = new QwAdapter;
            eth->init(string("eth0"));
            eth->network_type = "ethernet";
            m->adapter_list().insert_last(eth, cursor);
            QwSwitchAdapter* sw = new QwSwitchAdapter;
            sw->init(string("sw0"));
            sw->network_type = "switch";
            sw->interface_address = "10.9.0.1";
            sw->windowCount(4);
            m->adapter_list().insert_last(sw, cursor);
            QwAdapterManager* manager = new QwAdapterManager;
            manager->init(string("switch_manager"));
            manager->manage(sw);
            m->adapter_list().insert_last(manager, cursor);
            nodes_.push_back(m);
        }
    }
    void TearDown() override {
        cmState::thecm = before_;
        set_outbound(saved_outbound_);
        release_mine("StartAdapterUsagesTest");
        RecordsTest::TearDown();
        for (cmMachine* m : nodes_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // An idle, queued step whose nodes have these instances and tasks per
    // instance; with a network statement on the switch when us is set.
    cmStep* idle_step(const std::string& id, const std::vector<int>& instances, const std::vector<int>& tasks,
                      bool us) {
        cmStep* s = held_step(id, "small", "g1", instances, tasks);
        mine_.push_back(s);
        give_records(s, record_env().do_get_user("alice"), record_env().do_get_group("g1"));
        ++s->user_rec->total;
        ++s->group_rec->total;
        int i = 0;
        for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next, ++i)
            l->elem->min_instances = instances[i];
        if (us) {
            AdapterReq r;
            r.name = "switch";
            r.comm = "MPI";
            r.subsystem = AdapterReq::US;
            r.comm_level = AdapterReq::HIGH;
            s->extras().adapter_reqs.push_back(r);
        }
        s->step_flags |= cmStep::QUEUED_STEP;
        s->state = Step::IDLE;
        s->sequence_number = static_cast<unsigned>(mine_.size());
        s->step_flags |= cmStep::SF_COUNTED_IN_JOB;
        file_step(s, "StartAdapterUsagesTest");
        return s;
    }

    // The request's usages, one entry per usage.
    struct Usages {
        std::vector<std::string> devices, protocols, subsystems;
        std::vector<int> windows;
    };
    static Vector<string> words(const std::vector<std::string>& ws) {
        Vector<string> v(0, 5);
        for (const std::string& w : ws) v.insert(string(w.c_str()));
        return v;
    }

    // The start under the request's locks, on machines named by index
    // into nodes_ (one entry per task).
    int start(cmStep* s, const std::vector<int>& machines, const Usages& u = {}) {
        Vector<cmMachine*> list(0, 5);
        for (int i : machines) list.insert(nodes_[i]);
        Vector<string> d = words(u.devices), p = words(u.protocols), sub = words(u.subsystems);
        Vector<int> w(0, 5);
        Vector<unsigned long long> mem(0, 5);
        for (int x : u.windows) {
            w.insert(x);
            mem.insert(4096ULL * static_cast<unsigned long long>(x + 1));
        }
        QwStream stream;
        StartCommand cmd(stream, nullptr);
        lock_queues(process_, "start");
        s->contextLock();
        const int rc = cmd.start_step_ext(s, &list, d, p, sub, w, mem);
        s->contextUnLock();
        unlock_queues(process_, "start");
        return rc;
    }

    int windows_in_use(int machine) {
        return nodes_[machine]->adapter_named(string("sw0"))->windowsInUse().getReal();
    }
    // The usages the step's nodes hold on the machine, in order.
    static std::vector<QwAdapterUsage*> usages_on(cmStep* s, cmMachine* m) {
        std::vector<QwAdapterUsage*> out;
        for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next)
            for (auto* link = l->elem->machines.list().get_head(); link; link = link->next)
                if (link->elem && link->elem->object == m && link->elem->attribute)
                    for (QwAdapterUsage* u : link->elem->attribute->adapters) out.push_back(u);
        return out;
    }
    static int machines_held(cmStep* s) {
        int n = 0;
        for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next) n += l->elem->machines.list().get_count();
        return n;
    }

    std::vector<cmMachine*> nodes_;
    cmOutbound quiet_;
    cmOutbound* saved_outbound_ = nullptr;
    cmState* before_ = nullptr;
};

// Two nodes of one instance each, two tasks per instance and one usage a
// task: the second node's first usage is the entry after the first node's
// last, and every usage holds its window on the switch adapter.
TEST_F(StartAdapterUsagesTest, TheRequestsUsagesAreTakenInOrderAndTakeTheirWindows) {
    cmStep* s = idle_step("su.1.0", {1, 1}, {2, 2}, true);
    const Usages u{{"sw0", "sw0", "sw0", "sw0"}, {"MPI", "MPI", "MPI", "MPI"}, {"US", "US", "US", "US"}, {0, 1, 2, 3}};
    ASSERT_EQ(start(s, {0, 0, 1, 1}, u), StartCommand::OK);
    EXPECT_EQ(s->state, Step::PENDING);
    EXPECT_EQ(windows_in_use(0), 2);
    EXPECT_EQ(windows_in_use(1), 2);
    EXPECT_EQ(nodes_[0]->tasks_running.getReal(), 2);
    const std::vector<QwAdapterUsage*> second = usages_on(s, nodes_[1]);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]->window, 2);
    EXPECT_EQ(second[1]->window, 3);
    EXPECT_EQ(second[0]->window_memory, 3 * 4096u);
    EXPECT_EQ(second[0]->not_user_space, 0);
    EXPECT_EQ(std::string(second[0]->protocol.chars()), "MPI");
    EXPECT_EQ(std::string(second[0]->interface_address.chars()), "10.9.0.1");
    EXPECT_EQ(s->run_mach_count, 2);
}

// Without usages in the request the network statement gives each task a
// usage of the switch adapter; the user-space statement asked High and is
// placed as Average, and has High again afterwards.
TEST_F(StartAdapterUsagesTest, WithoutUsagesTheNetworkStatementsGiveThem) {
    cmStep* s = idle_step("su.2.0", {2}, {2}, true);
    LogCapture log;
    ASSERT_EQ(start(s, {0, 0, 1, 1}), StartCommand::OK);
    EXPECT_EQ(windows_in_use(0), 2);
    EXPECT_EQ(windows_in_use(1), 2);
    EXPECT_EQ(s->extras().adapter_reqs[0].comm_level, AdapterReq::HIGH);
    EXPECT_EQ(log.count("was forced to AVERAGE because external scheduler is active"), 1);
    for (QwAdapterUsage* u : usages_on(s, nodes_[0])) EXPECT_EQ(std::string(u->adapter_name.chars()), "sw0");
}

// A node that cannot be placed ends the start with its code; the nodes
// placed before it give back their windows, usages, machines and counters,
// and the step stays idle.
TEST_F(StartAdapterUsagesTest, ANodeThatCannotBePlacedGivesEverythingBack) {
    struct Case {
        const char* name;
        std::vector<int> instances, tasks;
        bool us;
        std::vector<int> machines;
        Usages usages;
        int windows_n2;  // the window count of su-n2's switch adapter
        int code;
    };
    const std::vector<Case> cases = {
        {"the second node names the adapter manager", {1, 1}, {1, 1}, false, {0, 1},
         {{"sw0", "switch_manager"}, {"MPI", "MPI"}, {"US", "US"}, {0, 1}}, 4, StartCommand::NO_ADAPTER},
        {"user space on the second node's ethernet adapter", {1, 1}, {1, 1}, false, {0, 1},
         {{"sw0", "eth0"}, {"MPI", "MPI"}, {"US", "US"}, {0, 1}}, 4, StartCommand::UNKNOWN_SUBSYSTEM},
        {"the second node's switch adapter has no window", {1, 1}, {2, 2}, true, {0, 0, 1, 1}, {}, 0,
         StartCommand::REQUIREMENTS_NOT_MET},
        {"the second node's switch adapter has fewer windows than its tasks", {1, 1}, {2, 2}, true, {0, 0, 1, 1}, {},
         1, StartCommand::REQUIREMENTS_NOT_MET},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nodes_[1]->adapter_named(string("sw0"))->windowCount(c.windows_n2);
        cmStep* s = idle_step("su.3." + std::to_string(k++), c.instances, c.tasks, c.us);
        EXPECT_EQ(start(s, c.machines, c.usages), c.code);
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_EQ(windows_in_use(0), 0);
        EXPECT_EQ(windows_in_use(1), 0);
        EXPECT_TRUE(usages_on(s, nodes_[0]).empty());
        EXPECT_EQ(machines_held(s), 0);
        EXPECT_EQ(s->run_mach_count, 0);
        EXPECT_EQ(nodes_[0]->tasks_running.getReal(), 0);
        EXPECT_EQ(nodes_[0]->find_runclass(cls_)->count.getReal(), 0);
        if (c.us) {
            EXPECT_EQ(s->extras().adapter_reqs[0].comm_level, AdapterReq::HIGH);
        }
    }
}

}  // namespace
