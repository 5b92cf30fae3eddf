// Class records: limits from the stanzas, the user-per-class queued and idle
// limits, preempt and start rules (including rules that name each other)
// and the re-read on reconfiguration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/UserRec.h"
#include "records_fixture.h"
#include "state_seams.h"
#include "thread/Semaphore.h"
#include "../support/TestRecordEnv.h"

namespace {

PreemptClassRule preempt_rule(std::vector<std::string> names) {
    PreemptClassRule r;
    for (size_t i = 0; i < names.size(); ++i) {
        r.names.insert(string(names[i].c_str()));
        r.types.insert(static_cast<int>(i % 2));
        r.methods.insert(static_cast<int>(i + 1));
    }
    return r;
}

StartClassRule start_rule(std::vector<std::string> names, std::vector<std::string> excluded = {}) {
    StartClassRule r;
    for (size_t i = 0; i < names.size(); ++i) {
        r.names.insert(string(names[i].c_str()));
        r.counts.insert(static_cast<int>(10 + i));
    }
    for (const std::string& e : excluded) r.excluded.insert(string(e.c_str()));
    return r;
}

ClassRec* get_class(const char* name) {
    BTreeManager<ClassRec, char>& idx = record_env().classpath;
    idx.lock().p();
    ClassRec* c = ClassRec::get(idx, name);
    idx.lock().v();
    return c;
}

ClassRec* find_class(const char* name) {
    return record_env().classpath.find(const_cast<char*>(name));
}

std::vector<ClassRec*> classes_of(UiList<ClassRec>& list) {
    std::vector<ClassRec*> out;
    for (UiLink<ClassRec>* l = list.get_head(); l; l = l->next) out.push_back(l->elem);
    return out;
}

std::vector<std::string> names_of(UiList<string>& list) {
    std::vector<std::string> out;
    for (UiLink<string>* l = list.get_head(); l; l = l->next) out.push_back(l->elem->chars());
    return out;
}

}  // namespace

using RecordsClass = RecordsTest;

TEST_F(RecordsClass, LimitsFromOwnOrDefaultStanza) {
    ClassRec* own = get_class("small");
    EXPECT_EQ(own->maxjobs, 4);
    EXPECT_EQ(own->max_top_dogs, 2);
    EXPECT_EQ(own->max_total_tasks, 16);
    EXPECT_EQ(get_class("small"), own);

    ClassRec* other = get_class("cls_only_default");
    EXPECT_EQ(other->maxjobs, -1);
    EXPECT_EQ(other->max_top_dogs, 1);
    EXPECT_EQ(other->max_total_tasks, 64);
    EXPECT_FALSE(other->requires_master());
    EXPECT_EQ(other->preempt_rule, nullptr);
    EXPECT_EQ(other->start_rule, nullptr);

    // A user with its own substanza, and one that takes the class's default.
    UserRec* alice = record_env().do_get_user("alice");
    AuxClassRec* a = alice->get_uclass(own);
    EXPECT_EQ(a->owner, alice);
    EXPECT_EQ(a->max_steps_queued, 2);
    EXPECT_EQ(a->max_steps_idle, 1);
    EXPECT_EQ(a->max_steps_running, 5);
    EXPECT_EQ(a->max_total_tasks, 8);
    EXPECT_EQ(alice->get_uclass(own), a);
    AuxClassRec* b = record_env().do_get_user("cls_bob")->get_uclass(own);
    EXPECT_EQ(b->max_steps_queued, 7);
    EXPECT_EQ(b->max_steps_idle, -1);
    // A group's class record keeps no limits and has no owner.
    AuxClassRec* g = record_env().do_get_group("g1")->get_gclass(own);
    EXPECT_EQ(g->max_steps_queued, -1);
    EXPECT_EQ(g->max_steps_running, -1);
    EXPECT_EQ(g->owner, nullptr);
}

TEST_F(RecordsClass, TestMaxQueued) {
    struct {
        int max_queued, max_idle, queued, idle, at_max_before;
        int expect, at_max_after;
    } cases[] = {
        {-1, -1, 5, 5, 0, 1, 0},  // no limits
        {-1, -1, 5, 5, 1, 1, 1},  // ... and the flag is left as it was
        {0, -1, 0, 0, 0, 0, 1},   // no step may be queued, even with none queued
        {2, -1, 1, 0, 0, 1, 0},
        {2, -1, 2, 0, 0, 0, 1},
        {-1, 1, 3, 0, 0, 1, 0},   // idle limit counts idle steps only
        {-1, 1, 3, 1, 0, 0, 1},
        {5, 2, 4, 1, 1, 1, 1},
    };
    ClassRec* cls = get_class("tmq_class");
    for (const auto& c : cases) {
        AuxClassRec aux(cls, step_uprio_compare);
        aux.max_steps_queued = c.max_queued;
        aux.max_steps_idle = c.max_idle;
        aux.steps_idle = c.idle;
        aux.at_max = static_cast<char>(c.at_max_before);
        std::vector<std::unique_ptr<cmStep>> steps;
        for (int i = 0; i < c.queued; ++i) {
            steps.emplace_back(new cmStep);
            steps.back()->setId(string(("tmq." + std::to_string(i)).c_str()));
            aux.queue.insert(steps.back().get());
        }
        EXPECT_EQ(aux.test_maxqueued(), c.expect) << c.max_queued << "/" << c.max_idle << " " << c.queued;
        EXPECT_EQ(aux.at_max, c.at_max_after) << c.max_queued << "/" << c.max_idle << " " << c.queued;
    }
}

namespace {

std::vector<std::string> readmitted;
AuxClassRec* readmit_target = nullptr;

int move_to_queue(cmStep* s) {
    readmitted.push_back(s->id().chars());
    readmit_target->notqueued.remove(s);
    readmit_target->queue.insert(s);
    s->_flags &= ~AuxClassRec::HELD_BACK_MARKS;
    return 1;
}

}  // namespace

TEST_F(RecordsClass, CheckMaxQueuedSkipsUsersAndGroupsAtTheirLimits) {
    ClassRec* cls = get_class("cmq_class");
    UserRec blocked("cmq_blocked"), free_user("cmq_free");
    GroupRec group("cmq_group");
    blocked.max_steps_queued = 1;
    blocked.queued = 1;
    AuxClassRec aux(cls, step_uprio_compare);
    aux.max_steps_queued = 2;
    readmit_target = &aux;
    readmitted.clear();
    SeamState<cmState> state{record_env()};
    state.on_readmit_held_back = move_to_queue;

    cmStep held[3];
    const char* ids[] = {"cmq.1", "cmq.2", "cmq.3"};
    UserRec* users[] = {&blocked, &free_user, &free_user};
    for (int i = 0; i < 3; ++i) {
        held[i].setId(string(ids[i]));
        held[i].user_rec = users[i];
        held[i].group_rec = &group;
        held[i]._flags |= 0x80;
        aux.notqueued.insert(&held[i]);
    }
    // The user at its limit is passed over and marked; the class limit (2
    // queued) stops the re-admission after two steps.
    aux.check_maxqueued();
    EXPECT_EQ(readmitted, (std::vector<std::string>{"cmq.2", "cmq.3"}));
    EXPECT_TRUE(blocked.flags & UserRec::AT_MAX_QUEUED);
    EXPECT_FALSE(free_user.flags & UserRec::AT_MAX_QUEUED);
    EXPECT_EQ(aux.at_max, 1);

    // Room again, and only the blocked user's step is left: nothing is
    // chosen and the class record is no longer at its maximum.
    aux.queue.remove(&held[1]);
    aux.queue.remove(&held[2]);
    aux.check_maxqueued();
    EXPECT_EQ(readmitted.size(), 2u);
    EXPECT_EQ(aux.at_max, 0);

    // A group at its limit is passed over too.
    blocked.queued = 0;
    group.max_steps_idle = 0;
    aux.check_maxqueued();
    EXPECT_EQ(readmitted.size(), 2u);
    EXPECT_TRUE(group.flags & GroupRec::AT_MAX_QUEUED);
}

TEST_F(RecordsClass, RulesThatNameEachOtherEnd) {
    QwCluster* c = QwConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    c->preempt_rules["cyc_a"] = preempt_rule({"cyc_b"});
    c->preempt_rules["cyc_b"] = preempt_rule({"cyc_a", "cyc_self"});
    c->preempt_rules["cyc_self"] = preempt_rule({"cyc_self", "cyc_c"});
    c->preempt_rules["cyc_c"] = preempt_rule({"cyc_d"});
    c->preempt_rules["cyc_d"] = preempt_rule({"cyc_b"});

    ClassRec* a = get_class("cyc_a");
    ClassRec* b = find_class("cyc_b");
    ClassRec* self = find_class("cyc_self");
    ClassRec* cc = find_class("cyc_c");
    ClassRec* d = find_class("cyc_d");
    ASSERT_TRUE(b && self && cc && d);
    ASSERT_NE(a->preempt_rule, nullptr);
    EXPECT_EQ(classes_of(a->preempt_rule->classes), (std::vector<ClassRec*>{b}));
    EXPECT_EQ(classes_of(b->preempt_rule->classes), (std::vector<ClassRec*>{a, self}));
    EXPECT_EQ(classes_of(self->preempt_rule->classes), (std::vector<ClassRec*>{self, cc}));
    EXPECT_EQ(classes_of(d->preempt_rule->classes), (std::vector<ClassRec*>{b}));
    EXPECT_EQ(b->preempt_rule->types[1], 1);
    EXPECT_EQ(b->preempt_rule->methods[1], 2);
}

TEST_F(RecordsClass, AllclassesAndUnknownClassesInRules) {
    QwCluster* c = QwConfig::this_cluster;
    c->preempt_rules["ac_p"] = preempt_rule({"allclasses", "AllClasses", "ac_never_seen"});
    c->start_rules["ac_p"] = start_rule({"ALLCLASSES", "ac_start_only", "small"}, {"ac_x", "ac_y"});
    PreemptClassRule empty_rule;
    c->preempt_rules["ac_empty"] = empty_rule;
    ClassRec* p = get_class("ac_p");
    ASSERT_NE(p->preempt_rule, nullptr);
    std::vector<ClassRec*> pc = classes_of(p->preempt_rule->classes);
    ASSERT_EQ(pc.size(), 3u);
    EXPECT_EQ(pc[0], nullptr);
    ASSERT_NE(pc[1], nullptr);  // the match is case-sensitive in a preempt rule
    EXPECT_STREQ(pc[1]->name, "AllClasses");
    ASSERT_NE(pc[2], nullptr);  // a named class gets its record, from the default stanza
    EXPECT_EQ(pc[2]->max_total_tasks, 64);

    ASSERT_NE(p->start_rule, nullptr);
    std::vector<ClassRec*> sc = classes_of(p->start_rule->classes);
    ASSERT_EQ(sc.size(), 3u);
    EXPECT_EQ(sc[0], nullptr);  // any case in a start rule
    EXPECT_EQ(sc[1], nullptr);  // looked up only
    EXPECT_EQ(find_class("ac_start_only"), nullptr);
    EXPECT_EQ(sc[2], find_class("small"));
    EXPECT_EQ(p->start_rule->counts[2], 12);
    EXPECT_EQ(names_of(p->start_rule->excluded), (std::vector<std::string>{"ac_x", "ac_y"}));

    // A rule with no entries leaves no rule record.
    EXPECT_EQ(get_class("ac_empty")->preempt_rule, nullptr);
}

TEST_F(RecordsClass, ReconfigReplacesRulesAndRescansOnMasterChange) {
    QwCluster* c = QwConfig::this_cluster;
    c->preempt_rules["rc_cls"] = preempt_rule({"rc_old1", "rc_old2"});
    c->start_rules["rc_cls"] = start_rule({"small"});
    ClassRec* cls = get_class("rc_cls");
    ASSERT_NE(cls->preempt_rule, nullptr);
    cmStep queued_step;
    queued_step.env_ = &record_env();  // a step of no job and no state
    queued_step.setId(string("rc.1.0"));
    queued_step.step_stamp = 1.0;
    cls->class_queue.insert(&queued_step);

    // Unchanged master setting: the rules are re-read, nothing is stamped.
    c->preempt_rules["rc_cls"] = preempt_rule({"rc_new"});
    c->start_rules.erase("rc_cls");
    record_env().classpath.scan(ClassRec::reconfig, nullptr, nullptr);
    EXPECT_EQ(names_of(cls->preempt_rule->names), (std::vector<std::string>{"rc_new"}));
    EXPECT_EQ(cls->start_rule, nullptr);
    EXPECT_EQ(queued_step.step_stamp, 1.0);
    EXPECT_FALSE(cls->rescan_marked());

    // The class now requires a master machine: every queued step is stamped.
    write("Qwrt_admin", admin_text() + "rc_cls: type = class\n  master_node_requirement = true\n  max_jobs = 9\n");
    Semaphore config_lock(1, 0);
    ASSERT_EQ(ConfigFile::reread(config_lock), 1);
    c = QwConfig::this_cluster;
    c->preempt_rules.erase("rc_cls");
    ClassRec::reconfig(cls, nullptr, nullptr);
    EXPECT_EQ(cls->maxjobs, 9);
    EXPECT_TRUE(cls->requires_master());
    EXPECT_TRUE(cls->rescan_marked());
    EXPECT_GT(queued_step.step_stamp, 1.0);
    EXPECT_EQ(cls->preempt_rule, nullptr);
    ClassRec::set_scan_off(cls, nullptr, nullptr);
    EXPECT_FALSE(cls->rescan_marked());
    cls->class_queue.remove(&queued_step);
}
