// Collecting steps for a filter: which trees each collector reads, in which
// order, that every entry carries a reference of its own, and that machines
// outside the current configuration are passed by.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "requests/NegotiatorCmd.h"
#include "model/RecordEnv.h"
#include "model/ScanSteps.h"
#include "model/UserRec.h"
#include "model/StepVars.h"
#include "model/cmMachine.h"
#include "model/Machine.h"
#include "queued_steps_fixture.h"
#include "requests/ReservationRequests.h"
#include "requests/UserCmd.h"
#include "stream/NetStream.h"
#include "../support/TestRecordEnv.h"

namespace {

// Accepts every step except those named in reject.
class PickSteps : public ScanSteps {
public:
    explicit PickSteps(std::set<std::string> reject = {}) : reject_(std::move(reject)) {}
    int check_step(cmStep* s) override { return reject_.count(s->id().chars()) ? 0 : 1; }

private:
    std::set<std::string> reject_;
};

QwStream& idle_stream() {
    static QwStream stream;
    return stream;
}

// A user command whose selection rejects the steps named in reject.
class PickCommand : public UserCommand {
public:
    explicit PickCommand(std::set<std::string> reject = {})
        : UserCommand(idle_stream(), nullptr), reject_(std::move(reject)) {}
    int check_step(cmStep* s) override { return reject_.count(s->id().chars()) ? 0 : 1; }
    void do_command() override {}

private:
    std::set<std::string> reject_;
};

std::vector<std::string> ids_of(Vector<cmStep*>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i]->id().chars());
    return out;
}

void release_all(Vector<cmStep*>& list) {
    for (int i = 0; i < list.size(); ++i) list[i]->rel_ref(nullptr);
    list.clear();
}

class StepScanTest : public DaemonQueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // Only the machines named here belong to the configuration.
        reconfigure_with_machines({"scan-m1", "scan-m2", "scan-m3"}, "scans");
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "scan-class-a");
        cls_b_ = ClassRec::get(record_env().classpath, "scan-class-b");
        record_env().classpath.lock().v();
        user_ = record_env().do_get_user("scan-user");
    }

    void TearDown() override {
        for (cmStep* s : mine_) {
            for (cmMachine* m : machines_) {
                m->running_steppath.remove(s);
                m->pending_steppath.remove(s);
                m->schedd_steppath.dequeue(s);
            }
            for (ClassRec* c : {cls_, cls_b_}) {
                c->class_queue.remove(s);
                c->class_notqueued.remove(s);
                for (AuxClassRec* a : {user_->get_uclass(c)}) {
                    a->queue.remove(s);
                    a->notqueued.remove(s);
                }
            }
            process_.deferredqueue.dequeue(s);
            process_.holdpath.remove(s);
            process_.completedpath.remove(s);
            string id = s->id();
            process_.global_steppath.dequeue(&id);
            s->rel_ref(nullptr);
        }
        mine_.clear();
        for (cmMachine* m : machines_) m->rel_ref(nullptr);
        machines_.clear();
        RecordsTest::TearDown();
    }

    // A step the test holds (one reference); distinct priorities keep the
    // ordered trees apart.
    cmStep* step(const std::string& id) {
        cmStep* s = held_step(id, "scan-class-a", "g1");
        s->q_sysprio = 1000 - static_cast<int>(mine_.size());
        s->sequence_number = static_cast<unsigned>(mine_.size() + 1);
        mine_.push_back(s);
        return s;
    }

    // A step of the test in the step index, with its class and group.
    cmStep* filed(const std::string& id, const std::string& cls, const std::string& group) {
        cmStep* s = held_step(id, cls, group);
        mine_.push_back(s);
        string key = s->id();
        EXPECT_EQ(process_.global_steppath.enqueue(s, &key), 1);
        return s;
    }

    ClassRec* cls_b_ = nullptr;
};

// A request whose check_step refuses the steps named in reject.
class ListCommand : public UserCommandBase {
public:
    explicit ListCommand(std::set<std::string> reject = {})
        : UserCommandBase(idle_stream(), nullptr), reject_(std::move(reject)) {}
    int check_step(cmStep* s) override { return reject_.count(s->id().chars()) ? 0 : 1; }
    void do_command() override {}

private:
    std::set<std::string> reject_;
};

TEST_F(StepScanTest, AllStepsVisitsEveryTreeInOrderWithAReferencePerEntry) {
    cmMachine* m1 = machine("scan-m1");
    cmMachine* m2 = machine("scan-m2");
    cmMachine* m3 = machine("scan-m3");
    cmMachine* off = machine("scan-off");  // in the index, not in the configuration

    cmStep* wide = step("all.1");  // runs on three machines
    for (cmMachine* m : {m1, m2, m3}) m->running_steppath.insert(wide);
    m2->pending_steppath.insert(step("all.2"));
    off->running_steppath.insert(step("all.3"));
    cls_->class_queue.insert(step("all.4"));
    cls_->class_notqueued.insert(step("all.5"));
    cmStep* deferred = step("all.6");
    deferred->deferredStartTime = static_cast<int32_t>(::time(nullptr)) + 3600;
    ASSERT_EQ(process_.deferredqueue.enqueue(deferred), 1);
    process_.holdpath.insert(step("all.7"));
    process_.completedpath.insert(step("all.8"));
    process_.holdpath.insert(step("all.9"));  // refused by the filter

    const int wide_refs = wide->display_ref();
    const int refused_refs = mine_.back()->display_ref();
    PickSteps filter({"all.9"});
    Vector<cmStep*> list(0, 5);
    LogCapture log(D_LOCKING);
    process_.scan_steps(&list, &filter);

    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"all.1", "all.1", "all.2", "all.1", "all.4", "all.5", "all.6",
                                                      "all.7", "all.8"}));
    EXPECT_EQ(wide->display_ref(), wide_refs + 3);
    EXPECT_EQ(mine_.back()->display_ref(), refused_refs);
    EXPECT_FALSE(log.contains("lock for machine scan-off"));
    EXPECT_TRUE(log.contains(" LOCK: Update Queues lock was acquired for scan_steps - all\n"));
    EXPECT_TRUE(log.contains(" LOCK: Queues lock was released for scan_steps - all\n"));
    EXPECT_FALSE(queues_held_by_this_thread());
    release_all(list);
    EXPECT_EQ(wide->display_ref(), wide_refs);
}

TEST_F(StepScanTest, UserStepsComeClassByClassQueuedBeforeNotQueued) {
    AuxClassRec* a = user_->get_uclass(cls_);
    AuxClassRec* b = user_->get_uclass(cls_b_);
    b->notqueued.insert(step("u.4"));
    b->queue.insert(step("u.3"));
    a->notqueued.insert(step("u.2"));
    a->queue.insert(step("u.1"));
    a->queue.insert(step("u.0"));  // refused

    PickCommand command({"u.0"});
    Vector<cmStep*> list(0, 5);
    process_.scan_steps(&list, user_, &command);
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"u.1", "u.2", "u.3", "u.4"}));
    for (int i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->display_ref(), 2) << list[i]->id().chars();
    EXPECT_EQ(mine_.back()->display_ref(), 1);
    release_all(list);
}

TEST_F(StepScanTest, SchedulingDaemonStepsComeFromItsStepIndex) {
    cmMachine* schedd = machine("scan-m1");
    cmMachine* other = machine("scan-m2");
    for (const char* id : {"sd.1", "sd.2", "sd.3"}) {
        cmStep* s = step(id);
        ASSERT_EQ(schedd->schedd_steppath.enqueue(s, s), 1);
    }
    cmStep* elsewhere = step("sd.9");
    ASSERT_EQ(other->schedd_steppath.enqueue(elsewhere, elsewhere), 1);

    PickSteps filter({"sd.2"});
    Vector<cmStep*> list(0, 5);
    process_.scan_steps(&list, schedd, &filter);
    std::vector<std::string> got = ids_of(list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"sd.1", "sd.3"}));
    // The index holds one reference, the test one, the list one more.
    for (int i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->display_ref(), 3) << list[i]->id().chars();
    release_all(list);
}

TEST_F(StepScanTest, JobStepsAreLookedUpByIdAndOnlyAcceptedOnesKeepTheirReference) {
    cmJob* job = make_job("scan-job.1");
    cmStep* kept = make_step(job, "scan-job.1.0");
    cmStep* refused = make_step(job, "scan-job.1.1");
    make_step(job, "scan-job.1.2");  // already gone from global_steppath
    for (cmStep* s : {kept, refused}) {
        string id = s->id();
        ASSERT_EQ(process_.global_steppath.enqueue(s, &id), 1);
    }
    const int kept_refs = kept->display_ref();
    const int refused_refs = refused->display_ref();
    const int job_refs = job->display_ref();

    struct Case {
        const char* job_id;
        std::vector<std::string> expected;
        bool looks_up_steps;
    };
    const Case cases[] = {
        {"scan-job.1", {"scan-job.1.0"}, true},
        {"scan-job.404", {}, false},
    };
    auto command_ptr = std::make_unique<PickCommand>(std::set<std::string>{"scan-job.1.1"});
    PickCommand& command = *command_ptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job_id);
        LogCapture log(D_LOCKING);
        Vector<cmStep*> list(0, 5);
        string id(c.job_id);
        process_.scan_steps(&list, &id, &command);
        EXPECT_EQ(ids_of(list), c.expected);
        EXPECT_EQ(log.count("Attempting to acquire read lock for global_steppath"), c.looks_up_steps ? 3 : 0);
        EXPECT_EQ(refused->display_ref(), refused_refs);
        // The request holds the job (once) until it ends: its reply encodes
        // the job after the scan.
        EXPECT_EQ(job->display_ref(), job_refs + 1);
        if (!list.size()) continue;
        EXPECT_EQ(kept->display_ref(), kept_refs + 1);
        release_all(list);
        EXPECT_EQ(kept->display_ref(), kept_refs);
    }
    command_ptr.reset();
    EXPECT_EQ(job->display_ref(), job_refs);
    for (cmStep* s : {kept, refused}) {
        string id = s->id();
        process_.global_steppath.dequeue(&id);
    }
}

// A selected step's job outlives the job's last step: the request that
// selected the step still encodes the job after the scan, while the step
// may terminate and let go of its job meanwhile.
TEST_F(StepScanTest, ASelectedStepKeepsItsJobUntilTheRequestEnds) {
    cmJob* job = make_job("held-job.1");
    cmStep* s = make_step(job, "held-job.1.0");
    job->get_ref(nullptr);  // the test's own look at the job
    const int job_refs = job->display_ref();
    auto command = std::make_unique<PickCommand>();
    Vector<cmStep*> list(0, 5);
    ASSERT_EQ(ScanSteps::update_step_list(s, &list, command.get()), 1);
    ASSERT_EQ(ScanSteps::update_step_list(s, &list, command.get()), 1);
    // Held once, however many of its steps were selected.
    EXPECT_EQ(job->display_ref(), job_refs + 1);
    release_all(list);
    EXPECT_EQ(job->display_ref(), job_refs + 1);
    command.reset();
    EXPECT_EQ(job->display_ref(), job_refs);
    job->rel_ref(nullptr);
}

TEST_F(StepScanTest, ProcessingSkipsRefusedAndTerminatedStepsAndReleasesEveryEntry) {
    class Recorder : public ScanSteps {
    public:
        int check_step(cmStep* s) override { return s->id() == string("p.refused") ? 0 : 1; }
        void process_step(cmStep* s) override { seen.push_back(s->id().chars()); }
        std::vector<std::string> seen;
    } recorder;
    Vector<cmStep*> list(0, 5);
    for (const char* id : {"p.ok", "p.refused", "p.done"}) {
        cmStep* s = step(id);
        if (std::string(id) == "p.done") s->state = Step::TERMINATED;
        s->get_ref(nullptr);
        list.insert(s);
    }
    recorder.process_step_list(&list);
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"p.ok"});
    EXPECT_EQ(list.size(), 0);
    for (cmStep* s : mine_) EXPECT_EQ(s->display_ref(), 1) << s->id().chars();
}

// The group and class lists select from a snapshot of the step index,
// each step once per name it matches, up to the list's first empty name,
// without asking check_step; each entry holds a reference of its own.
TEST_F(StepScanTest, GroupAndClassListsMatchTheStepsVariablesUpToTheFirstEmptyName) {
    filed("gc.1", "scan-class-a", "scan-grp-1");
    filed("gc.2", "scan-class-b", "scan-grp-2");
    filed("gc.3", "scan-class-a", "scan-grp-2");
    struct Case {
        const char* what;
        bool by_class;
        std::vector<std::string> names;
        std::vector<std::string> expected;
        const char* says;  // logged, or nothing
    } const cases[] = {
        {"one group", false, {"scan-grp-2"}, {"gc.2", "gc.3"}, nullptr},
        {"two groups", false, {"scan-grp-1", "scan-grp-2"}, {"gc.1", "gc.2", "gc.3"}, nullptr},
        {"a group named twice", false, {"scan-grp-2", "scan-grp-2"}, {"gc.2", "gc.2", "gc.3", "gc.3"}, nullptr},
        {"names after an empty one", false, {"scan-grp-2", "", "scan-grp-1"}, {"gc.2", "gc.3"}, nullptr},
        {"an empty first name", false, {"", "scan-grp-2"}, {}, "No groups in the grouplist\n"},
        {"no groups", false, {}, {}, "No groups in the grouplist\n"},
        {"an unknown group", false, {"scan-grp-9"}, {}, nullptr},
        {"one class", true, {"scan-class-b"}, {"gc.2"}, nullptr},
        {"two classes", true, {"scan-class-a", "scan-class-b"}, {"gc.1", "gc.2", "gc.3"}, nullptr},
        {"no classes", true, {"", "scan-class-a"}, {}, "No classes in the classlist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListCommand command({"gc.2"});  // not consulted
        Vector<string>& list = c.by_class ? command.classlist : command.grouplist;
        for (const std::string& n : c.names) list.insert(string(n.c_str()));
        Vector<cmStep*> got(0, 5);
        LogCapture log(D_ALWAYS);
        if (c.by_class)
            command.scan_classlist(&got);
        else
            command.scan_grouplist(&got);
        EXPECT_EQ(ids_of(got), c.expected);
        if (c.says) {
            EXPECT_TRUE(log.contains(c.says)) << log.text();
        }
        // The test's and the index's references, and one per entry.
        for (cmStep* s : mine_) {
            const long n = std::count(c.expected.begin(), c.expected.end(), std::string(s->id().chars()));
            EXPECT_EQ(s->display_ref(), 2 + n) << s->id().chars();
        }
        command.release_refs(&got);
        for (cmStep* s : mine_) EXPECT_EQ(s->display_ref(), 2) << s->id().chars();
    }
}

// The job list is every step of every job, in the job index's order and
// each job's step order, with no reference and no check_step, under both
// index locks.
TEST_F(StepScanTest, TheJobListIsEveryStepOfEveryJobWithoutReferences) {
    cmJob* second = make_job("sj.2");
    cmJob* first = make_job("sj.1");
    for (cmStep* s : {make_step(second, "sj.2.0"), make_step(first, "sj.1.0"), make_step(first, "sj.1.1")})
        (void)s;
    std::map<std::string, int> refs;
    for (cmJob* j : {first, second}) {
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = j->steps().list().next(cur); js; js = j->steps().list().next(cur))
            refs[js->id().chars()] = js->display_ref();
    }
    ListCommand command({"sj.1.0"});  // not consulted
    Vector<cmStep*> got(0, 5);
    LogCapture log(D_LOCKING);
    command.scan_joblist(&got);
    std::vector<std::string> ours;
    for (const std::string& id : ids_of(got))
        if (id.compare(0, 3, "sj.") == 0) ours.push_back(id);
    EXPECT_EQ(ours, (std::vector<std::string>{"sj.1.0", "sj.1.1", "sj.2.0"}));
    for (int i = 0; i < got.size(); ++i) {
        auto it = refs.find(got[i]->id().chars());
        if (it != refs.end()) {
            EXPECT_EQ(got[i]->display_ref(), it->second) << it->first;
        }
    }
    const std::string text = log.text();
    const char* const order[] = {
        " LOCK: Requested lock for global_steppath in UserCommand::scan_joblist\n",
        " LOCK: Acquired lock for global_steppath in UserCommand::scan_joblist\n",
        " LOCK: Requested lock for jobpath in UserCommand::scan_joblist\n",
        " LOCK: Acquired lock for jobpath in UserCommand::scan_joblist\n",
        " LOCK: Released lock for jobpath in UserCommand::scan_joblist\n",
        " LOCK: Released lock for global_steppath in UserCommand::scan_joblist\n\n",
    };
    size_t at = 0;
    for (const char* line : order) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + 1;
    }
}

// A bind request takes a coscheduled set whole or not at all: a set with a
// member that check_step refuses leaves the request, a set with every member
// accepted is processed in set order at the place of its first listed
// member, and every reference is given back.
TEST_F(StepScanTest, ABindRequestTakesCoscheduledSetsWholeOrNotAtAll) {
    class Recording : public JobBindInboundTransaction {
    public:
        Recording() : JobBindInboundTransaction(idle_stream(), nullptr) {}
        void process_step(cmStep* s) override { seen.push_back(s->id().chars()); }
        std::vector<std::string> seen;
    };
    cmJob* mixed = make_job("bj.1");
    cmJob* whole = make_job("bj.2");
    struct Member {
        cmJob* job;
        const char* id;
        bool coscheduled;
        bool bound;
    } const members[] = {
        {mixed, "bj.1.0", true, true},  {mixed, "bj.1.1", true, false}, {mixed, "bj.1.2", false, true},
        {whole, "bj.2.0", true, true},  {whole, "bj.2.1", true, true},
    };
    std::map<std::string, cmStep*> by_id;
    for (const Member& m : members) {
        cmStep* s = make_step(m.job, m.id);
        if (m.coscheduled) s->stepVars()->flags |= StepVars::coschedule;
        if (m.bound) s->extras().reservation_id = string("scan-res.1.r");
        by_id[m.id] = s;
    }
    std::map<std::string, int> refs;
    for (auto& e : by_id) refs[e.first] = e.second->display_ref();

    Recording bind;
    bind.unbind = 1;
    bind.isQWadmin = 1;
    Vector<cmStep*> selected(0, 5);
    for (const char* id : {"bj.1.0", "bj.1.2", "bj.2.1"}) {
        by_id[id]->get_ref(nullptr);
        selected.insert(by_id[id]);
    }
    LogCapture log(D_ALWAYS);
    bind.bind_steps(&selected);
    EXPECT_EQ(bind.seen, (std::vector<std::string>{"bj.1.2", "bj.2.0", "bj.2.1"}));
    EXPECT_TRUE(log.contains("RES: JobBindCmd: step bj.1.1 is not bound to any reservation. Unbind request is "
                             "ignored.\n"))
        << log.text();
    for (auto& e : by_id) EXPECT_EQ(e.second->display_ref(), refs[e.first]) << e.first;
    EXPECT_FALSE(queues_held_by_this_thread());
}

}  // namespace
