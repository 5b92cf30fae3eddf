// Wire form of the job, step, step-variable, node, task, reservation and
// command-parameter records: every kind round-trips with every field set,
// a truncated copy fails cleanly at every cut point, and fields are reached
// by number and by name.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "step_test_util.h"

using namespace steptest;

namespace {

// The wire bytes of one element, freed after.
Bytes element_bytes(Element* e) {
    // A null element gives empty bytes, so a field that neither record can fetch compares equal in
    // unset_fields and is reported there as unset.
    if (!e) return {};
    Bytes b = encode(*e);
    // The bytes are already held in b when the element is released, so the result does not depend
    // on it. The caller gives up the element by passing it here.
    e->deallocate();
    return b;
}

// Specifications whose value in `filled` equals the one in a new record:
// fields the fixture failed to set, which a round trip could lose unseen.
template <class R, class... Tables>
std::vector<std::string> unset_fields(R& filled, R& fresh, const Tables&... tables) {
    // Names are collected rather than counted, so a failing case prints which fields its fixture
    // missed.
    std::vector<std::string> unset;
    auto check = [&](QW_Specification spec) {
        // Comparing encodings needs no equality operator on the field types, and element_bytes
        // frees both fetched elements. A field filled with its default also looks unset, so a
        // fixture has to pick another value: fill_step0 sets preemptable to 0 because a new step
        // reads 1.
        if (element_bytes(filled.fetch(spec)) == element_bytes(fresh.fetch(spec)))
            unset.push_back(specification_name(spec));
    };
    // The lambda is generic because each record class may have a table type of its own. It needs
    // rows() with a spec in each row. The fold below walks the tables in argument order, so a base
    // class's fields can go before those of the derived class.
    auto walk = [&](const auto& table) {
        for (const auto& row : table.rows()) check(row.spec);
    };
    (walk(tables), ...);
    return unset;
}

// One kind of record for the round-trip and truncation tests. The functions cast the Context
// pointers down without a check, so those of one row must all agree on the same class.
struct Case {
    const char* kind;
    // A filled record and a new one of the same kind (owned by the caller).
    std::function<Context*()> filled;
    // Called anew for each use. The result stands for the defaults: unset compares against it, and
    // its encoding must differ from the filled one.
    std::function<Context*()> fresh;
    // The fields of the kind that the filled record must all have set.
    std::function<std::vector<std::string>(Context*, Context*)> unset;
    // Further checks on a decoded record.
    std::function<void(Context*)> check;
};

// A reservation of the torus: every field set, the torus ones too.
void fill_torus_reservation(Reservation& r) {
    // The common fixture runs first and the torus values go on top, so this record has both groups
    // of fields set at once.
    fill_reservation(r);
    r.vxCnodes = 1024;
    r.vxConnection = 1;
    r.vxShape.insert(1);
    r.vxShape.insert(2);
    // The value 1 is inserted a second time, giving 1, 2, 1. A codec that merged equal entries or
    // sorted them would not give the same list back.
    r.vxShape.insert(1);
    r.vxBasePartitions.insert(string("R000"));
    r.vxBasePartitions.insert(string("R001"));
    r.vxPartitionName = "P-res-1";
}

// R needs a constructor without arguments and must derive from Context. The record is handed over
// as a raw pointer, and the tests free it with drop().
template <class R>
Context* filled_by(void (*fill)(R&)) {
    R* r = new R;
    fill(*r);
    return r;
}

// Fits kinds whose fields stand in one table, R::fields(). Kinds that also carry a base class's
// table write their own lambda in cases(). The casts are unchecked, so R must be the class that
// the same row creates.
template <class R>
std::function<std::vector<std::string>(Context*, Context*)> table_of() {
    return [](Context* a, Context* b) { return unset_fields(*static_cast<R*>(a), *static_cast<R*>(b), R::fields()); };
}

// The type code is set apart from the numbers. The case's check then expects the label texts that
// belong to this code on the decoded record.
void fill_qw_limit(QwLimit& l) {
    l.type = QW_LIMIT_WALL_CLOCK;
    fill_limit(l, 4);
}
void fill_proc_limit(ProcessLimit& l) {
    l.type = QW_LIMIT_NOFILE;
    fill_process_limit(l, 5);
}
// The string vector is allocated here and left to the record; nothing in this test deletes it
// separately.
void fill_env(EnvRef& e) {
    e.refIndex = 8;
    e.envStrings = new Vector<string>(0, 5);
    e.envStrings->insert(string("A=1"));
    // An empty string in last place shows whether the list keeps entries without text: the check
    // expects two strings, the second one empty.
    e.envStrings->insert(string(""));
}
// Three different values make a swap of two axes visible; the check reads them back as "1x2x3".
void fill_shape(Size3D& s) {
    s.x = 1;
    s.y = 2;
    s.z = 3;
}
// A negative number, so that the sign has to survive the trip.
void fill_user_data(UserSpecifiedStepData& d) { d.value = -5; }
void fill_req(QwResourceReq& r) {
    r.name = "ConsumableMemory";
    // The lowest 64-bit value has no positive counterpart and does not fit in 32 bits, so a codec
    // that narrowed it or split off the sign would change it.
    r.value = INT64_MIN;
}
void fill_task0(Task& t) { fill_task(t, 0); }
void fill_status0(Status& st) { fill_status(st, 0); }
void fill_node0(Node& n) { fill_node(n, 1); }
// Preemptable is 1 in a new step. Without the 0 set here the field would be listed as unset and
// the round-trip test would fail.
void fill_step0(Step& s) {
    fill_step(s, 0);
    s.extras().preemptable = 0;
}
void fill_job1(Job& j) {
    fill_job(j, 1);
    j.unixGroup = "staff";
}
// A job taken from another cluster of the multicluster.
void fill_remote_job(Job& j) {
    // Starts from the same job as the plain "Job" case, so the two rows differ by the multicluster
    // record alone.
    fill_job1(j);
    Job::MClusterRecord& mc = j.mcluster();
    mc.remote = 1;
    mc.schedulingCluster = "west";
    mc.submittingCluster = "east";
    mc.sendingCluster = "east";
    // One text holding two names with a space between them; the check expects it back as a single
    // string.
    mc.requestedCluster = "west north";
    mc.submittingUser = "alice";
    mc.scheddHistory.insert(string("east.example"));
    // The order of the two entries matters, since the check looks for "west.example" at index 1.
    mc.scheddHistory.insert(string("west.example"));
    mc.outboundSchedds.insert(string("east.example"));
}

// Builds the table on each call. The rows hold functions and no records, so nothing is allocated
// until a test calls filled or fresh, and the two tests that walk the table share no record.
std::vector<Case> cases() {
    return {
        {"QwLimit", [] { return filled_by<QwLimit>(fill_qw_limit); }, [] { return new QwLimit; }, table_of<QwLimit>(),
         [](Context* c) {
             auto* l = static_cast<QwLimit*>(c);
             EXPECT_STREQ(l->label1(), "wall_clock_limit");
             EXPECT_STREQ(l->label2(), "seconds");
         }},
        {"ProcessLimit", [] { return filled_by<ProcessLimit>(fill_proc_limit); }, [] { return new ProcessLimit; },
         [](Context* a, Context* b) {
             // Both tables are named because the limit's common fields and those of the process
             // limit are listed apart. With one left out, a fixture could miss a field unnoticed.
             return unset_fields(*static_cast<ProcessLimit*>(a), *static_cast<ProcessLimit*>(b), QwLimit::fields(),
                                 ProcessLimit::fields());
         },
         [](Context* c) {
             auto* l = static_cast<ProcessLimit*>(c);
             EXPECT_EQ(l->type, QW_LIMIT_NOFILE);
             EXPECT_STREQ(l->label1(), "nofile_limit");
             EXPECT_STREQ(l->label2(), "count");
         }},
        {"EnvRef", [] { return filled_by<EnvRef>(fill_env); }, [] { return new EnvRef; },
         [](Context* a, Context* b) {
             auto unset = unset_fields(*static_cast<EnvRef*>(a), *static_cast<EnvRef*>(b), EnvRef::fields());
             // The string list is compared by its own number beside the rows of the table, and its
             // name is added by hand so that the report reads like the others.
             if (element_bytes(a->fetch(QW_EnvRefStrings)) == element_bytes(b->fetch(QW_EnvRefStrings)))
                 unset.push_back("EnvRefStrings");
             return unset;
         },
         [](Context* c) {
             auto* e = static_cast<EnvRef*>(c);
             // A fatal assertion inside this lambda returns from the lambda alone, so the test
             // body still goes on to free the three records. It also keeps the lines below from
             // following a null pointer.
             ASSERT_NE(e->envStrings, nullptr);
             ASSERT_EQ(e->envStrings->size(), 2);
             EXPECT_STREQ((*e->envStrings)[0].chars(), "A=1");
             EXPECT_STREQ((*e->envStrings)[1].chars(), "");
         }},
        {"Size3D", [] { return filled_by<Size3D>(fill_shape); }, [] { return new Size3D; }, table_of<Size3D>(),
         [](Context* c) {
             string text;
             EXPECT_STREQ(c->to_string(text).chars(), "1x2x3");
         }},
        {"UserSpecifiedStepData", [] { return filled_by<UserSpecifiedStepData>(fill_user_data); },
         [] { return new UserSpecifiedStepData; }, table_of<UserSpecifiedStepData>(), [](Context*) {}},
        {"StepVars", [] { return filled_by<StepVars>(fill_step_vars); }, [] { return new StepVars; },
         table_of<StepVars>(),
         [](Context* c) {
             auto* v = static_cast<StepVars*>(c);
             EXPECT_EQ(v->wallClockLimit.type, QW_LIMIT_WALL_CLOCK);
             // Both limits sit in the same record with the same kind of content. Different hard
             // values show that neither was filled from the other's bytes.
             EXPECT_NE(v->wallClockLimit.hard, v->originalWallClockLimit.hard);
             EXPECT_STREQ(v->coreLimit.label1(), "core_limit");
             // A missing vector turns into -1, which fails the comparison with 2 instead of
             // crashing the test.
             EXPECT_EQ(v->envRef.envStrings ? v->envRef.envStrings->size() : -1, 2);
         }},
        {"QwResourceReq", [] { return filled_by<QwResourceReq>(fill_req); }, [] { return new QwResourceReq; },
         table_of<QwResourceReq>(), [](Context*) {}},
        {"Task", [] { return filled_by<Task>(fill_task0); }, [] { return new Task; }, table_of<Task>(),
         [](Context* c) {
             auto* t = static_cast<Task*>(c);
             // The lookup by name returns null for an unknown resource, so this has to hold before
             // the next line reads the value.
             ASSERT_NE(t->getResourceReq(string("ConsumableCpus")), nullptr);
             EXPECT_EQ(t->getResourceReq(string("ConsumableCpus"))->value, 4);
         }},
        {"Status", [] { return filled_by<Status>(fill_status0); }, [] { return new Status; }, table_of<Status>(),
         [](Context* c) {
             auto* st = static_cast<Status*>(c);
             EXPECT_TRUE(st->isTerminated());
             EXPECT_EQ(st->messages.size(), 1);
         }},
        {"Node", [] { return filled_by<Node>(fill_node0); }, [] { return new Node; }, table_of<Node>(),
         [](Context* c) {
             // Task 0 is the master task (2 instances), task 1 runs 3.
             EXPECT_EQ(static_cast<Node*>(c)->initiatorCount(0), 3);
             // With argument 1 the master task's instances are counted too, 2 + 3 = 5; with 0 they
             // are left out and 3 remain.
             EXPECT_EQ(static_cast<Node*>(c)->initiatorCount(1), 5);
         }},
        {"Step", [] { return filled_by<Step>(fill_step0); }, [] { return new Step; }, table_of<Step>(),
         [](Context* c) {
             auto* s = static_cast<Step*>(c);
             EXPECT_STREQ(s->getMessages().chars(), "waiting for resources");
             EXPECT_EQ(s->consideredAt(), 1700000900);
             EXPECT_EQ(s->stepVars()->userPriority, 77);
             EXPECT_EQ(s->nodes.count(), 2);
             // A step decoded on its own has no job. The pointer is set when the step belongs to
             // one, as the "Job" case below checks.
             EXPECT_EQ(s->job(), nullptr);
             ASSERT_NE(s->getMachineStatus(string("node0")), nullptr);
             EXPECT_EQ(s->getMachineStatus(string("node0"))->taskPgid, 4242);
             // The step has two nodes but a status for "node0" alone. A lookup for a machine
             // without a status gives null and not an empty record.
             EXPECT_EQ(s->getMachineStatus(string("node1")), nullptr);
             EXPECT_FALSE(s->isPreemptable());
         }},
        {"Job", [] { return filled_by<Job>(fill_job1); }, [] { return new Job; }, table_of<Job>(),
         [](Context* c) {
             auto* j = static_cast<Job*>(c);
             ASSERT_EQ(j->steps().count(), 1);
             // A null cursor makes next() start at the head of the list. The count checked just
             // before guarantees that a step comes back.
             UiList<JobStep>::cursor_t cursor = nullptr;
             JobStep* s = j->steps().list().next(cursor);
             // The step must point at the decoded job that holds it. This link is rebuilt on
             // receipt, and comparing encodings would not show a wrong pointer.
             EXPECT_EQ(s->job(), j);
             EXPECT_STREQ(s->id().chars(), "host.cluster.example.12.0");
             EXPECT_STREQ(j->unixGroup.chars(), "staff");
         }},
        {"Job with its multicluster record", [] { return filled_by<Job>(fill_remote_job); }, [] { return new Job; },
         table_of<Job>(),
         [](Context* c) {
             // Reads through the view, which can be null, so a record lost on the way shows up as
             // a failed assertion here.
             const Job::MClusterRecord* mc = static_cast<Job*>(c)->mclusterView();
             ASSERT_NE(mc, nullptr);
             EXPECT_EQ(mc->remote, 1);
             EXPECT_STREQ(mc->schedulingCluster.chars(), "west");
             EXPECT_STREQ(mc->submittingCluster.chars(), "east");
             EXPECT_STREQ(mc->sendingCluster.chars(), "east");
             EXPECT_STREQ(mc->requestedCluster.chars(), "west north");
             EXPECT_STREQ(mc->submittingUser.chars(), "alice");
             ASSERT_EQ(mc->scheddHistory.size(), 2);
             EXPECT_STREQ(mc->scheddHistory[1].chars(), "west.example");
             ASSERT_EQ(mc->outboundSchedds.size(), 1);
         }},
        {"Reservation", [] { return filled_by<Reservation>(fill_torus_reservation); }, [] { return new Reservation; },
         table_of<Reservation>(),
         [](Context* c) {
             auto* r = static_cast<Reservation*>(c);
             // The checks here are samples. The torus fields not named are covered by the
             // comparison of the re-encoded bytes in the test.
             EXPECT_EQ(r->vxCnodes, 1024);
             ASSERT_EQ(r->vxBasePartitions.size(), 2);
             EXPECT_STREQ(r->vxBasePartitions[1].chars(), "R001");
         }},
        {"StartParms", [] { return filled_by<StartParms>(fill_start_parms); }, [] { return new StartParms(0); },
         [](Context* a, Context* b) {
             auto unset = unset_fields(*static_cast<StartParms*>(a), *static_cast<StartParms*>(b),
                                       CmdParms::fields(), StartParms::fields());
             // The memory list is compared on its own, beside the rows of the two tables, in the
             // same way as the strings of EnvRef.
             if (element_bytes(a->fetch(QW_StartParmsMemories)) == element_bytes(b->fetch(QW_StartParmsMemories)))
                 unset.push_back("StartParmsMemories");
             return unset;
         },
         [](Context* c) {
             auto* p = static_cast<StartParms*>(c);
             ASSERT_EQ(p->memories.size(), 2);
             // All 64 bits set is the largest unsigned value and would read as -1 in a signed
             // type. The second entry, 2 to the power 40, is lost if only 32 bits are kept.
             EXPECT_EQ(p->memories[0], 0xFFFFFFFFFFFFFFFFull);
             EXPECT_EQ(p->memories[1], 1ull << 40);
             EXPECT_EQ(p->cmdType, 3);
         }},
        {"QwPreemptParms", [] { return filled_by<QwPreemptParms>(fill_preempt_parms); },
         [] { return new QwPreemptParms(0); },
         [](Context* a, Context* b) {
             return unset_fields(*static_cast<QwPreemptParms*>(a), *static_cast<QwPreemptParms*>(b),
                                 CmdParms::fields(), QwPreemptParms::fields());
         },
         [](Context* c) { EXPECT_EQ(static_cast<QwPreemptParms*>(c)->verify_content(), 1); }},
        {"QwModifyParms", [] { return filled_by<QwModifyParms>(fill_modify_parms); },
         [] { return new QwModifyParms(0); },
         [](Context* a, Context* b) {
             return unset_fields(*static_cast<QwModifyParms*>(a), *static_cast<QwModifyParms*>(b),
                                 CmdParms::fields(), QwModifyParms::fields());
         },
         [](Context* c) {
             auto* p = static_cast<QwModifyParms*>(c);
             // The kind is a set of bits: two flags joined with OR must both arrive, so it cannot
             // be treated as a plain enumeration with one value at a time.
             EXPECT_EQ(p->kind(), QW_MODIFY_CONSUMABLE_MEMORY | QW_MODIFY_HARD_EXTENDED);
             EXPECT_EQ(p->number(), 1ll << 40);
             EXPECT_STREQ(p->step().chars(), "host.12.0");
         }},
        {"QwMoveJobParms", [] { return filled_by<QwMoveJobParms>(fill_move_job_parms); },
         [] { return new QwMoveJobParms(0); },
         [](Context* a, Context* b) {
             return unset_fields(*static_cast<QwMoveJobParms*>(a), *static_cast<QwMoveJobParms*>(b),
                                 CmdParms::fields(), QwMoveJobParms::fields());
         },
         [](Context* c) {
             auto* p = static_cast<QwMoveJobParms*>(c);
             EXPECT_STREQ(p->jobId.chars(), "host.12");
             EXPECT_STREQ(p->clusterName.chars(), "west");
         }},
        {"QwChangeReservationParms",
         [] { return filled_by<QwChangeReservationParms>(fill_change_reservation_parms); },
         [] { return new QwChangeReservationParms(0); },
         [](Context* a, Context* b) {
             return unset_fields(*static_cast<QwChangeReservationParms*>(a),
                                 *static_cast<QwChangeReservationParms*>(b), CmdParms::fields(),
                                 QwChangeReservationParms::fields());
         },
         [](Context* c) {
             auto* p = static_cast<QwChangeReservationParms*>(c);
             // Negative start and node numbers have to come back as they are, so both fields must
             // travel as signed values.
             EXPECT_EQ(p->start_time, -1800);
             EXPECT_EQ(p->number_of_nodes, -2);
             EXPECT_EQ(p->shared_mode, 0);
             EXPECT_STREQ(p->new_owner.chars(), "bob");
         }},
    };
}

// Frees a record made by a case (reference count 0).
void drop(Context* c) { Element::discard(c); }

}  // namespace

// Every kind, every field set: decoding gives a record of the same class
// that encodes to the same bytes, and the whole input is used.
TEST(StepRecordWire, EveryKindRoundTripsWithEveryFieldSet) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.kind);
        Context* filled = c.filled();
        Context* fresh = c.fresh();
        // Runs first because the checks below prove little for a field that was left at its
        // default: losing it would not change the bytes.
        EXPECT_EQ(c.unset(filled, fresh), std::vector<std::string>{});
        const Bytes bytes = encode(*filled);
        ASSERT_FALSE(bytes.empty());
        // Guards against an encoder that writes the same bytes whatever the record holds, which
        // the comparison after decoding would not notice.
        EXPECT_NE(bytes, encode(*fresh));

        // Starts at a value other than 0, so that a decode which does not report the remaining
        // bytes fails the check for 0.
        std::size_t left = 99;
        Element* decoded = decode(bytes, &left);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(left, 0u);
        // Dereferencing the pointers makes typeid give the class of the actual objects, so a
        // record decoded as its base class is caught even if its bytes agree.
        EXPECT_EQ(typeid(*decoded), typeid(*filled));
        EXPECT_EQ(encode(*decoded), bytes);
        // Equal bytes cannot reveal a mistake that encoder and decoder share, such as two fields
        // swapped in both. The literal values in the check do.
        c.check(static_cast<Context*>(decoded));
        drop(static_cast<Context*>(decoded));
        drop(filled);
        drop(fresh);
    }
}

// A copy cut anywhere before its end never decodes, and leaves nothing
// behind (the sanitizer runs catch a leak or a read past the input).
TEST(StepRecordWire, TruncatedCopyFailsAtEveryCutPoint) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.kind);
        Context* filled = c.filled();
        const Bytes bytes = encode(*filled);
        // The bytes are all that the loop needs, so the record goes before the first decode.
        drop(filled);
        // Runs from the empty input up to one byte short of the whole: for 10 bytes the cuts are 0
        // to 9. The full length is left out because it has to decode.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            // Each cut gets its own copy in place of a shorter view of the whole, so the missing
            // bytes do not lie right behind the input where a read too far would find them.
            Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            Element* decoded = decode(part);
            if (decoded) {
                ADD_FAILURE() << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
                Element::discard(decoded);
                // One report per kind is enough; the outer loop carries on with the next kind.
                break;
            }
        }
    }
}

// Decoding into a record of another kind, or a field of the wrong kind,
// fails instead of filling anything.
TEST(StepRecordWire, WrongKindsAreRefused) {
    Step step;
    fill_step(step);
    const Bytes step_bytes = encode(step);
    {
        // Target already points at a job when the step's bytes are routed to it, so the class of
        // the object and the class named by the stream disagree.
        Job job;
        MemStream in(step_bytes);
        Element* target = &job;
        EXPECT_EQ(Element::route_decode(in.stream, target), 0);
        // A return value of 0 alone would not rule out a job filled in part before the mismatch
        // was seen.
        EXPECT_EQ(job.steps().count(), 0);
    }
    // The value of a row is good for one insert, because insert takes it over even when it refuses
    // it. A second pass over the table would use freed elements.
    struct WrongValue {
        const char* what;
        QW_Specification spec;
        Element* value;
    };
    const WrongValue wrong[] = {
        {"text for an integer", QW_StepDispatchTime, Element::allocate_string("12")},
        {"integer for a text", QW_StepId, Element::allocate_int(12)},
        {"integer for a 64-bit value", QW_StepExecSize, Element::allocate_int(12)},
        {"a record field", QW_StepStepVars, Element::allocate_int(1)},
        {"a field steps do not have", QW_JobOwner, Element::allocate_string("x")},
    };
    for (const WrongValue& w : wrong) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(step.insert(w.spec, w.value), 0);  // insert frees the value
    }
    // These are the fixture's own values. Had a refused insert gone through, the time or the id
    // would now read 12.
    EXPECT_EQ(step.dispatchTime, 1700000200);
    EXPECT_STREQ(step.id().chars(), "host.cluster.example.12.0");

    StartParms parms(0);
    // The unique_ptr keeps the vector alive past the insert and frees it at the end of the test;
    // the array element is given just the raw pointer.
    std::unique_ptr<Vector<int>> ints(new Vector<int>(0, 5));
    ints->insert(1);
    Element* not_memories = Element::allocate_array(QW_INTEGER, ints.get());
    // The element is an array, as the field expects, but of plain integers where memories holds
    // 64-bit values. The element type has to match as well as the outer kind.
    EXPECT_EQ(parms.insert(QW_StartParmsMemories, not_memories), 0);
    EXPECT_EQ(parms.memories.size(), 0);
}

// Fields are reached by number and by their specification name alike; a
// value inserted by number is what the field then holds.
TEST(StepRecordWire, FetchByNumberAndNameAndInsert) {
    Job job;
    fill_job(job, 1);
    UiList<JobStep>::cursor_t cursor = nullptr;
    // The list hands out the base type JobStep, so the step's own members need the cast. The
    // pointer is borrowed; the job still owns the step.
    Step* step = static_cast<Step*>(job.steps().list().next(cursor));
    struct Row {
        Context* record;
        QW_Specification spec;
        const char* name;
        const char* text;
    };
    // The rows reach records at different depths: the job, its step, the step's variables and a
    // limit inside those. Each is addressed directly, as a record with fields of its own.
    const Row rows[] = {
        {step, QW_StepDispatchTime, "StepDispatchTime", "1700000200"},
        {step, QW_StepId, "StepId", "host.cluster.example.12.0"},
        {step, QW_StepMessages, "StepMessages", "waiting for resources"},
        {step->stepVars(), QW_StepVarsJobClass, "StepVarsJobClass", "long-running-class-name-over-23"},
        {&step->stepVars()->wallClockLimit, QW_LimitHard, "LimitHard", "20007"},
        {&job, QW_JobOwner, "JobOwner", "alice"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(specification_name(r.spec), r.name);
        // Both fetches run before the loop body starts, and each returns an element of its own
        // that the body frees in turn.
        for (Element* e : {r.record->fetch(r.spec), r.record->fetch(r.name)}) {
            ASSERT_NE(e, nullptr);
            string text;
            EXPECT_STREQ(e->to_string(text).chars(), r.text);
            e->deallocate();
        }
    }
    EXPECT_EQ(step->fetch("NoSuchField"), nullptr);
    // The number is a valid one, but for another kind of record. It gives null just like the
    // unknown name above.
    EXPECT_EQ(step->fetch(QW_JobOwner), nullptr);

    // An accepted insert returns 1, where the refused ones in the test above return 0.
    EXPECT_EQ(step->insert(QW_StepDispatchTime, Element::allocate_int(1800000000)), 1);
    EXPECT_EQ(step->dispatchTime, 1800000000);
    EXPECT_EQ(step->stepVars()->insert(QW_StepVarsUserPriority, Element::allocate_int(10)), 1);
    EXPECT_EQ(step->stepVars()->userPriority, 10);
    // A limit takes its labels from a code inserted by number.
    EXPECT_EQ(step->stepVars()->cpuLimit.insert(QW_LimitType, Element::allocate_int(QW_LIMIT_CKPT_TIME)), 1);
    EXPECT_STREQ(step->stepVars()->cpuLimit.label1(), "ckpt_time_limit");
}

// The records that the library decodes are made through the factory hooks,
// so a program's subclasses are what arrive; a job's steps point at it.
namespace {
// The subclasses add nothing. Their dynamic type is all that the next test looks at.
class SiteStep : public Step {};
class SiteJob : public Job {};
Step* make_site_step() { return new SiteStep; }
Job* make_site_job() { return new SiteJob; }
}  // namespace

TEST(StepRecordWire, DecodersMakeRecordsThroughTheHooks) {
    Job job;
    fill_job(job, 2);
    const Bytes bytes = encode(job);

    // The hooks are static members, shared by every test in the program. They are put back right
    // after the decode and before the first assertion, since an assertion that returned early
    // would leave later tests creating these subclasses.
    Step* (*saved_step)() = Step::_allocFcn;
    Job* (*saved_job)() = Job::_allocFcn;
    Step::_allocFcn = &make_site_step;
    Job::_allocFcn = &make_site_job;
    Element* decoded = decode(bytes);
    Step::_allocFcn = saved_step;
    Job::_allocFcn = saved_job;

    ASSERT_NE(decoded, nullptr);
    SiteJob* site = dynamic_cast<SiteJob*>(decoded);
    ASSERT_NE(site, nullptr);
    UiList<JobStep>::cursor_t cursor = nullptr;
    int steps = 0;
    // The loop ends when next() returns null. Counting the steps matters because an empty list
    // would run through it without a single check.
    while (JobStep* s = site->steps().list().next(cursor)) {
        EXPECT_NE(dynamic_cast<SiteStep*>(s), nullptr);
        EXPECT_EQ(s->job(), site);
        ++steps;
    }
    EXPECT_EQ(steps, 2);
    Element::discard(decoded);
}

// A step that outlives its job no longer points at it.
TEST(StepRecordWire, StepOutlivingItsJobLosesTheJob) {
    Job* job = new Job;
    Step* step = new Step;
    // The test holds a reference of its own on the step, which is what lets the step survive the
    // job.
    step->get_ref("test");
    job->get_ref("test");
    job->addStep(step);
    EXPECT_EQ(step->job(), job);
    // One reference is the test's and the second was taken by addStep.
    EXPECT_EQ(step->display_ref(), 2);
    // Releases the last reference to the job, so the job must not be touched after this line. The
    // step loses the job's reference with it and has the test's one left.
    job->rel_ref("test");
    EXPECT_EQ(step->job(), nullptr);
    // The returned number is what remains: 1 - 1 = 0, so the step must not be used afterwards.
    EXPECT_EQ(step->rel_ref("test"), 0);
}

// The start texts (torus partition, its lists, numbers and error text,
// the preemption wait list) and the extras (preemption, reservations, task
// geometry, adapter requirements, checkpoint, dispatch and completion
// numbers, the messages) are kept in blocks made on first use.  A step
// without them travels exactly as a step whose members hold their defaults
// (some numbers default to -1); a received step makes a block only for
// values that read or travel otherwise (an empty list of another increment
// does, a number set to its default does not), and sends them on unchanged.
TEST(StepRecordWire, StartTextsAndExtrasAreMadeOnlyForValuesThatTravel) {
    // One way to change a step, with the blocks that the receiving side is expected to have made.
    // With both flags false the step must also encode exactly like the plain one.
    struct Row {
        const char* name;
        std::function<void(Step&)> set;
        bool start;   // the received step has its start texts
        bool extras;  // ... its extras
    };
    const Row rows[] = {
        {"nothing set", [](Step&) {}, false, false},
        {"blocks made, all empty", [](Step& s) { s.startTexts(); s.extras(); }, false, false},
        {"numbers set to their defaults",
         [](Step& s) {
             Step::StartTexts& t = s.startTexts();
             // For these four numbers -1 means not set and 0 is a real value, as the rows "torus
             // job", "partition state" and "mesh wiring" show. The sizes on the next line default
             // to 0.
             t.vxJobState = t.vxJobId = t.vxPartitionState = t.vxConnection = -1;
             t.vxSize = t.vxShapeX = t.vxShapeY = t.vxShapeZ = 0;
             Step::Extras& x = s.extras();
             x.preemptTime = x.ckptInProgress = x.ckptStartTime = x.dispatchCount = 0;
             x.completionCode = x.completionDate = 0;
             // The one number in this block whose default is 1; the row "not preemptable" sets it
             // to 0 and expects the extras to travel.
             x.preemptable = 1;
             s.consideredAt(0);
             s.estimatedStartTime(0);
         },
         false, false},
        {"partition", [](Step& s) { s.startTexts().vxPartitionName = "P-1"; }, true, false},
        {"error text", [](Step& s) { s.startTexts().vxErrorText = "boot failed"; }, true, false},
        {"BP list", [](Step& s) { s.startTexts().vxBPList.insert(string("R00")); }, true, false},
        {"I/O nodes", [](Step& s) { s.startTexts().vxIONodesPerBP.insert(string("R00-N0")); }, true, false},
        {"wait list", [](Step& s) { s.startTexts().preempt_wait_list.insert(string("a.1.0")); }, true, false},
        {"empty list of another increment", [](Step& s) { s.startTexts().vxBPList = Vector<string>(0, 1); }, true,
         false},
        {"torus job", [](Step& s) { s.startTexts().vxJobId = 0; }, true, false},
        {"job state", [](Step& s) { s.startTexts().vxJobState = 2; }, true, false},
        {"partition state", [](Step& s) { s.startTexts().vxPartitionState = 0; }, true, false},
        {"mesh wiring", [](Step& s) { s.startTexts().vxConnection = 0; }, true, false},
        {"size and shape",
         [](Step& s) {
             s.startTexts().vxSize = 512;
             s.startTexts().vxShapeZ = 2;
         },
         true, false},
        {"preempting step", [](Step& s) { s.extras().preemptingStepId = "p.1.0"; }, false, true},
        {"task geometry", [](Step& s) { s.extras().taskGeometry = "{(0,1)}"; }, false, true},
        {"bound reservation", [](Step& s) { s.extras().reservation_id = "r.1.r"; }, false, true},
        {"requested reservation", [](Step& s) { s.extras().requested_reservation_id = "MAKERES"; }, false, true},
        {"preempt time", [](Step& s) { s.extras().preemptTime = 1700000300; }, false, true},
        {"checkpoint", [](Step& s) { s.extras().ckptInProgress = 1; }, false, true},
        {"checkpoint start", [](Step& s) { s.extras().ckptStartTime = 1700000400; }, false, true},
        {"dispatched", [](Step& s) { s.extras().dispatchCount = 2; }, false, true},
        {"not preemptable", [](Step& s) { s.extras().preemptable = 0; }, false, true},
        {"completion code", [](Step& s) { s.extras().completionCode = -1; }, false, true},
        {"completion date", [](Step& s) { s.extras().completionDate = 1700000700; }, false, true},
        {"adapter requirement",
         [](Step& s) {
             AdapterReq r;
             r.name = "ib0";
             r.comm = "MPI";
             s.extras().adapter_reqs.push_back(r);
         },
         false, true},
        {"messages", [](Step& s) { s.setMessages(string("no machine\n")); }, false, true},
        {"shared messages",
         [](Step& s) { s.messages(std::make_shared<const std::string>("refused by all\n")); }, false, true},
        {"considered", [](Step& s) { s.consideredAt(1700000800); }, false, true},
        {"estimated start", [](Step& s) { s.estimatedStartTime(1700000900); }, false, true},
    };
    // Has the same id as each source below, so a difference in bytes comes from what the row's
    // function set.
    Step plain;
    plain.setId(string("h.1.0"));
    const Bytes plain_bytes = encode(plain);
    ASSERT_FALSE(plain_bytes.empty());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Step source;
        source.setId(string("h.1.0"));
        r.set(source);
        const Bytes bytes = encode(source);
        if (!r.start && !r.extras) {
            // Here the sender may well have made its blocks, but making them must leave no trace
            // in the bytes.
            EXPECT_EQ(bytes, plain_bytes);
        } else {
            EXPECT_NE(bytes, plain_bytes);
        }
        Element* e = decode(bytes);
        ASSERT_NE(e, nullptr);
        Step* back = static_cast<Step*>(e);
        EXPECT_EQ(back->startTextsMade() != nullptr, r.start);
        EXPECT_EQ(back->extrasMade() != nullptr, r.extras);
        // Sending the received step on gives the same bytes again, including for the empty list
        // with another increment.
        EXPECT_EQ(encode(*back), bytes);
        drop(back);
    }

    // An unmade block reads its defaults, by member and by number.
    Step fresh;
    // The views read without making a block; the two null checks after the loop below would fail
    // if one of these reads had made it.
    EXPECT_EQ(fresh.startTextsView().vxConnection, -1);
    EXPECT_EQ(fresh.startTextsView().vxJobId, -1);
    EXPECT_EQ(fresh.extrasView().completionCode, 0);
    EXPECT_TRUE(fresh.getMessages().empty());
    // Appending an empty text and clearing messages that are not there must leave the extras
    // unmade too.
    fresh.messages(string());
    fresh.clearMessages();
    for (const auto& n : std::vector<std::pair<QW_Specification, int>>{
             {QW_StepVxJobState, -1}, {QW_StepVxPartitionState, -1}, {QW_StepVxConnection, -1},
             {QW_StepVxSize, 0}, {QW_StepCompletionCode, 0}, {QW_StepEstimatedStartTime, 0}}) {
        Element* v = fresh.fetch(n.first);
        ASSERT_NE(v, nullptr);
        // Starts at 7, which no row expects, so a conversion that leaves the variable untouched is
        // noticed.
        int got = 7;
        EXPECT_TRUE(v->to_int(got));
        EXPECT_EQ(got, n.second) << n.first;
        v->deallocate();
    }
    EXPECT_EQ(fresh.startTextsMade(), nullptr);
    EXPECT_EQ(fresh.extrasMade(), nullptr);
    // Stored by number: a default makes no block, another value does.
    EXPECT_EQ(fresh.insert(QW_StepVxConnection, Element::allocate_int(-1)), 1);
    EXPECT_EQ(fresh.insert(QW_StepCompletionDate, Element::allocate_int(0)), 1);
    EXPECT_EQ(fresh.insert(QW_StepMessages, Element::allocate_string("")), 1);
    EXPECT_EQ(fresh.startTextsMade(), nullptr);
    EXPECT_EQ(fresh.extrasMade(), nullptr);
    // For the connection 0 differs from the default of -1, so this insert makes the start texts.
    // For the completion date the same 0, inserted above, was the default and made nothing.
    EXPECT_EQ(fresh.insert(QW_StepVxConnection, Element::allocate_int(0)), 1);
    EXPECT_EQ(fresh.insert(QW_StepCompletionDate, Element::allocate_int(1700001000)), 1);
    ASSERT_NE(fresh.startTextsMade(), nullptr);
    ASSERT_NE(fresh.extrasMade(), nullptr);
    EXPECT_EQ(fresh.startTextsView().vxConnection, 0);
    EXPECT_EQ(fresh.extrasView().completionDate, 1700001000);
    // ... and once made, a default is stored in it.
    EXPECT_EQ(fresh.insert(QW_StepVxConnection, Element::allocate_int(-1)), 1);
    EXPECT_EQ(fresh.startTextsView().vxConnection, -1);

    // Fetched and stored by number the same way.
    Step s;
    Element* list = s.fetch(QW_StepVxBPList);
    // A list in a block that was not made still comes back as an element, an array of size 0, and
    // not as null.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->type(), QW_ARRAY);
    Vector<string> got;
    EXPECT_TRUE(list->to_vector(got));
    EXPECT_EQ(got.size(), 0);
    list->deallocate();
    EXPECT_EQ(s.insert(QW_StepVxErrorText, Element::allocate_string("")), 1);
    EXPECT_EQ(s.startTextsMade(), nullptr);
    EXPECT_EQ(s.insert(QW_StepVxPartitionName, Element::allocate_string("P-2")), 1);
    ASSERT_NE(s.startTextsMade(), nullptr);
    EXPECT_STREQ(s.startTextsView().vxPartitionName.chars(), "P-2");
    Element* name = s.fetch(QW_StepVxPartitionName);
    string text;
    name->to_string(text);
    EXPECT_STREQ(text.chars(), "P-2");
    name->deallocate();
}

// A block of text shared by many steps' messages reads as part of each,
// in its place among the texts appended before and after it, through every
// road a reader takes; replacing or clearing the messages lets go of it.
TEST(StepMessages, SharedBlocksReadInPlace) {
    // Made once and handed to both steps by shared_ptr; the checks on use_count() tell who still
    // holds it.
    auto block = std::make_shared<const std::string>("Machine a refused\nMachine b refused\n");
    Step one;
    Step two;
    for (Step* s : {&one, &two}) {
        s->setMessages(string("static\n"));
        s->messages(block);
        s->messages(string("own tail\n"));
    }
    // The same block goes into this step a second time, after the step's own tail, so it has to
    // appear twice in the text.
    one.messages(block);
    // The local variable counts once, the first step twice and the second step once: 1 + 2 + 1 =
    // 4.
    EXPECT_EQ(block.use_count(), 4);
    const char* want_one = "static\nMachine a refused\nMachine b refused\nown tail\nMachine a refused\nMachine b refused\n";
    EXPECT_STREQ(one.getMessages().chars(), want_one);
    EXPECT_STREQ(two.getMessages().chars(), "static\nMachine a refused\nMachine b refused\nown tail\n");
    Element* e = one.fetch(QW_StepMessages);
    ASSERT_NE(e, nullptr);
    string text;
    EXPECT_STREQ(e->to_string(text).chars(), want_one);
    e->deallocate();
    // Read once, the text stays whole without the block.
    EXPECT_STREQ(one.getMessages().chars(), want_one);
    // What is left is the local pointer and the second step's hold, as the fall to 1 after
    // clearing that step shows. The first step has let go of both its holds by now.
    EXPECT_EQ(block.use_count(), 2);
    // A null pointer in place of a block has to be accepted without harm to the clearing that
    // follows.
    two.messages(std::shared_ptr<const std::string>());
    two.clearMessages();
    EXPECT_STREQ(two.getMessages().chars(), "");
    EXPECT_EQ(block.use_count(), 1);
    one.setMessages(string("new\n"));
    one.messages(block);
    // Replacing the messages drops the block appended just before, so neither the text nor the
    // count keeps anything of it.
    one.setMessages(string("replaced\n"));
    EXPECT_STREQ(one.getMessages().chars(), "replaced\n");
    EXPECT_EQ(block.use_count(), 1);
}

// However a step's messages arrived (decoded into a new step, inserted by
// number, appended, shared), clearing them leaves none: a step whose
// messages lock was never built holds no messages to clear.
TEST(StepMessages, ClearedHoweverTheyArrived) {
    Step sent;
    sent.setMessages(string("from the wire\n"));
    const Bytes with_messages = encode(sent);
    // This local type hides the Case at the top of the file within this test. The make function
    // must build a new step on each call, because the loop asks for two of them.
    struct Case {
        const char* how;
        std::function<Step*()> make;
        const char* text;
    };
    const Case cases[] = {
        {"decoded into a new step", [&] { return static_cast<Step*>(decode(with_messages)); }, "from the wire\n"},
        {"inserted by number",
         [] {
             Step* s = new Step;
             EXPECT_EQ(s->insert(QW_StepMessages, Element::allocate_string(string("inserted\n"))), 1);
             return s;
         },
         "inserted\n"},
        {"appended",
         [] {
             Step* s = new Step;
             s->messages(string("appended\n"));
             return s;
         },
         "appended\n"},
        {"shared",
         [] {
             Step* s = new Step;
             s->messages(std::make_shared<const std::string>("shared\n"));
             return s;
         },
         "shared\n"},
        {"none", [] { return new Step; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A reader of the messages takes their lock: a twin shows what
        // arrived, the step itself is cleared untouched.
        Step* twin = c.make();
        ASSERT_NE(twin, nullptr);
        twin->get_ref("test");
        EXPECT_STREQ(twin->getMessages().chars(), c.text);
        // Gives up the sole reference to the twin, so the step made next shares nothing with it.
        twin->rel_ref("test");
        Step* s = c.make();
        s->get_ref("test");
        // The first thing done to the messages of this step after it was made. Reading them
        // earlier would change the situation under test.
        s->clearMessages();
        EXPECT_STREQ(s->getMessages().chars(), "");
        // The fetch by number is a second way to the text and must agree: it returns an element
        // holding an empty text, not null.
        Element* e = s->fetch(QW_StepMessages);
        ASSERT_NE(e, nullptr);
        string text;
        EXPECT_STREQ(e->to_string(text).chars(), "");
        e->deallocate();
        s->rel_ref("test");
    }
}

// The torus fields come from the reservation's partition and travel only
// while it has one: a reservation whose partition is dropped encodes to the
// bytes it had before, and a record without them decodes with none set.
TEST(ReservationWire, TorusFieldsFollowThePartitionAndTravelOnlyWhenSet) {
    Reservation plain;
    fill_reservation(plain);
    // The reference bytes of a reservation without torus fields. Both reservations come from the
    // same fixture, so these bytes also serve for r once its partition is gone.
    const Bytes before = encode(plain);

    Reservation r;
    fill_reservation(r);
    auto* p = new VxPartition(string("P-7"));
    // Keeps the partition alive after the reservation drops it; the matching release is the last
    // line of the test.
    p->get_ref("test");
    p->size = 2048;
    p->connection = VX_TORUS;
    p->shape = VxSize(1, 2, 2);
    p->bpIds.insert(string("R010"));
    p->bpIds.insert(string("R011"));
    r.setReservationVxPartition(p);
    EXPECT_EQ(r.vxCnodes, 2048);
    EXPECT_EQ(r.vxConnection, 1);
    ASSERT_EQ(r.vxShape.size(), 3);
    // Packs the three sizes into one number, 1 * 100 + 2 * 10 + 2 = 122, so one comparison checks
    // the values and their order.
    EXPECT_EQ(r.vxShape[0] * 100 + r.vxShape[1] * 10 + r.vxShape[2], 122);
    ASSERT_EQ(r.vxBasePartitions.size(), 2);
    EXPECT_STREQ(r.vxBasePartitions[0].chars(), "R010");
    EXPECT_STREQ(r.vxPartitionName.chars(), "P-7");

    const Bytes torus = encode(r);
    EXPECT_GT(torus.size(), before.size());
    Element* back = decode(torus);
    ASSERT_NE(back, nullptr);
    auto* got = static_cast<Reservation*>(back);
    EXPECT_EQ(got->vxCnodes, 2048);
    EXPECT_STREQ(got->vxPartitionName.chars(), "P-7");
    ASSERT_EQ(got->vxBasePartitions.size(), 2);
    // The copied values travel but the partition object does not, so the receiver has the fields
    // without a partition behind them.
    EXPECT_EQ(got->reservationVxPartition(), nullptr);
    drop(got);

    // Passing null clears the fields copied from the partition as well as the link to it.
    r.setReservationVxPartition(nullptr);
    EXPECT_FALSE(r.hasTorusFields());
    EXPECT_EQ(encode(r), before);
    Element* old = decode(before);
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(static_cast<Reservation*>(old)->hasTorusFields());
    drop(static_cast<Context*>(old));
    p->rel_ref("test");
}

// What the query's criteria select: every non-empty list must match, a
// base-partition list starting with "all" takes every torus reservation
// and a host list starting with "all" every reservation with a machine.
TEST(ReservationSelect, EveryGivenListMustMatch) {
    // The two reservations have the same owner and group and differ in what they hold: base
    // partitions here, a node below. User and group lists therefore treat them alike, while host
    // and base-partition lists tell them apart.
    Reservation torus;
    torus.owner = "bob";
    torus.group = "physics";
    torus.vxBasePartitions.insert(string("R001"));
    Reservation nodes;
    nodes.owner = "bob";
    nodes.group = "physics";
    nodes.reserved_nodes.insert(string("n1"));
    auto list = [](std::initializer_list<const char*> words) {
        Vector<string> v(0, 5);
        for (const char* w : words) v.insert(string(w));
        return v;
    };
    struct Row {
        // The lists go to selectReservation in the order in which they are declared here; torus
        // and nodes say whether that reservation should be selected.
        const char* what;
        Vector<string> users, groups, hosts, bps;
        bool torus, nodes;
    };
    const Vector<string> e(0, 5);
    // In "group but not owner" the group physics matches but the owner bob is not alice, so
    // neither is selected. In "all only as the first host" the word stands second and "n2" is not
    // a reserved node, so it has no effect.
    const Row rows[] = {
        {"no lists", e, e, e, e, true, true},
        {"owner", list({"alice", "bob"}), e, e, e, true, true},
        {"other owner", list({"alice"}), e, e, e, false, false},
        {"group but not owner", list({"alice"}), list({"physics"}), e, e, false, false},
        {"host", e, e, list({"n1"}), e, false, true},
        {"base partition", e, e, e, list({"R000", "R001"}), true, false},
        {"other base partition", e, e, e, list({"R002"}), false, false},
        {"all base partitions", e, e, e, list({"ALL"}), true, false},
        {"base partition and owner", list({"bob"}), e, e, list({"R001"}), true, false},
        {"other host", e, e, list({"n2"}), e, false, false},
        {"all hosts", e, e, list({"all"}), e, false, true},
        {"all hosts, any case", e, e, list({"All"}), e, false, true},
        {"all hosts and owner", list({"bob"}), e, list({"all"}), e, false, true},
        {"all hosts and other owner", list({"alice"}), e, list({"all"}), e, false, false},
        {"all only as the first host", e, e, list({"n2", "all"}), e, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The result is a number used as a yes or no, hence the comparison with 0 before it meets
        // the bool.
        EXPECT_EQ(torus.selectReservation(row.users, row.groups, row.hosts, row.bps) != 0, row.torus);
        EXPECT_EQ(nodes.selectReservation(row.users, row.groups, row.hosts, row.bps) != 0, row.nodes);
    }
}

// A node's and a task's texts, a step's dependency and a job's name cost a
// pointer while empty: a record that sets one travels with it and is
// received with it, a record that sets none is received with none made,
// and storing an empty text by number makes none either.
TEST(StepRecordWire, TextsMostRecordsLeaveEmptyAreMadeOnlyWhenSet) {
    // The function gets the four records of one job and changes the one it needs. It runs before
    // they are linked together.
    struct Row {
        const char* name;
        std::function<void(Job&, Step&, Node&, Task&)> set;
    };
    const Row rows[] = {
        {"none", [](Job&, Step&, Node&, Task&) {}},
        {"node name", [](Job&, Step&, Node& n, Task&) { n.name = string("n1"); }},
        {"requirements", [](Job&, Step&, Node& n, Task&) { n.requirements = string("(Cpus >= 1) && (Memory > 100)"); }},
        {"preferences", [](Job&, Step&, Node& n, Task&) { n.preferences = string("(Cpus)"); }},
        {"node resources", [](Job&, Step&, Node& n, Task&) { n.addResourceReq(string("Scratch"), 2); }},
        {"task name", [](Job&, Step&, Node&, Task& t) { t.name = string("t1"); }},
        {"arguments", [](Job&, Step&, Node&, Task& t) { t.execArgs = string("-n 'two words'"); }},
        {"dependency", [](Job&, Step& s, Node&, Task&) { s.dependency = string("(first == 0)"); }},
        {"job name", [](Job& j, Step&, Node&, Task&) { j.jobName = string("named"); }},
        {"task resources", [](Job&, Step&, Node&, Task& t) { t.addResourceReq(string("ConsumableCpus"), 2); }},
        {"machine status",
         [](Job&, Step& s, Node&, Task&) {
             ContextList<Status>::cursor_t c = nullptr;
             s.machineStatus.insert_last(new Status(string("m1")), c);
         }},
    };
    // Renders the texts and lists of a job as one string, together with a flag that tells whether
    // any of them has been made. It relies on the job having at least one step, node and task, as
    // built below, and follows the list heads without a check.
    auto texts = [](Job& j) {
        Step* s = static_cast<Step*>(j.steps().list().get_head()->elem);
        Node* n = s->nodes.list().get_head()->elem;
        Task* t = n->tasks.list().get_head()->elem;
        std::string out = std::string(j.jobName.chars()) + "|" + s->dependency.chars() + "|" + n->name.chars() + "|" +
                          n->requirements.chars() + "|" + n->preferences.chars() + "|" + t->name.chars() + "|" +
                          t->execArgs.chars() + "|";
        // Looks at the storage through calls that report what exists without creating it. The flag
        // is settled before the lists are walked further down, so the walk cannot affect it.
        const bool made = j.jobName.place(false) || s->dependency.place(false) || n->name.place(false) ||
                          n->requirements.place(false) || n->preferences.place(false) || t->name.place(false) ||
                          t->execArgs.place(false) || n->resourceReqsMade() || t->resourceReqs.made_if() ||
                          s->machineStatus.made_if();
        if (ContextList<QwResourceReq>* r = n->resourceReqsMade())
            for (UiLink<QwResourceReq>* q = r->list().get_head(); q; q = q->next)
                out += std::string(q->elem->name.chars()) + "=" + std::to_string(q->elem->value);
        for (UiLink<QwResourceReq>* q = t->resourceReqs.list().get_head(); q; q = q->next)
            out += "|task " + std::string(q->elem->name.chars()) + "=" + std::to_string(q->elem->value);
        for (UiLink<Status>* q = s->machineStatus.list().get_head(); q; q = q->next)
            out += "|status " + std::string(q->elem->machineName.chars());
        return std::make_pair(out, made);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Job* job = new Job;
        job->get_ref(nullptr);
        job->name(string("h.1"));
        Step* step = new Step;
        step->setId(string("h.1.0"));
        Node* node = new Node;
        Task* task = new Task;
        // The values are set on the separate records first. The linking below runs from the inside
        // out: task into node, node into step, step into job.
        r.set(*job, *step, *node, *task);
        ContextList<Task>::cursor_t tc = nullptr;
        node->tasks.insert_last(task, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        step->nodes.insert_last(node, nc);
        job->addStep(step);
        const auto sent = texts(*job);
        // The first row has to report nothing made before sending; each other row sets one thing
        // and has to report something.
        EXPECT_EQ(sent.second, std::string(r.name) != "none");
        const Bytes bytes = encode(*job);
        Element* e = decode(bytes);
        ASSERT_NE(e, nullptr);
        Job* back = static_cast<Job*>(e);
        // Compares text and flag together, so a receiver that made storage for an empty value
        // fails even though the texts look the same.
        EXPECT_EQ(texts(*back), sent);
        EXPECT_EQ(encode(*back), bytes);
        drop(back);
        job->rel_ref(nullptr);
    }

    Node node;
    // The insert succeeds with 1 although nothing is stored; an empty text is a valid value and
    // not a refusal.
    EXPECT_EQ(node.insert(QW_NodeRequirements, Element::allocate_string("")), 1);
    EXPECT_EQ(node.requirements.place(false), nullptr);
    EXPECT_EQ(node.insert(QW_NodeRequirements, Element::allocate_string("(Cpus >= 2)")), 1);
    EXPECT_STREQ(node.requirements.chars(), "(Cpus >= 2)");
    // Assigning an empty text to one that had been made gives the storage back, so the empty state
    // has a single form.
    node.requirements = string();
    EXPECT_EQ(node.requirements.place(false), nullptr);
    // Looking up a resource that is not there must not make the list; the next line checks this.
    EXPECT_EQ(node.getResourceReq(string("Scratch")), nullptr);
    EXPECT_EQ(node.resourceReqsMade(), nullptr);
}

// A step's machine statuses and a task's resources, lists a queued step
// leaves empty, are made only for what travels: a list made but left empty
// sends the bytes of none and is not made on receipt, while one that carries
// another auxiliary value than a new list's is kept and sent back as it came.
TEST(StepRecordWire, ListsQueuedStepsLeaveEmptyAreMadeOnlyForWhatTravels) {
    // The three states of the two lists under test: not touched, made without entries, and made
    // with an auxiliary value of their own.
    enum class Lists { none, made_empty, other_auxiliary };
    auto job_with = [](Lists lists) {
        Job* job = new Job;
        job->get_ref(nullptr);
        job->name(string("l.1"));
        Step* step = new Step;
        step->setId(string("l.1.0"));
        Node* node = new Node;
        Task* task = new Task;
        // The first made() call creates the list, and the later one for the auxiliary value works
        // on that same list.
        if (lists != Lists::none) {
            step->machineStatus.made();
            task->resourceReqs.made();
        }
        if (lists == Lists::other_auxiliary) {
            // The value must differ from that of a new list. If it were equal, the job would
            // encode to the same bytes as one without lists and the EXPECT_NE below would fail.
            step->machineStatus.made().set_auxiliary(0);
            task->resourceReqs.made().set_auxiliary(0);
        }
        ContextList<Task>::cursor_t tc = nullptr;
        node->tasks.insert_last(task, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        step->nodes.insert_last(node, nc);
        job->addStep(step);
        return job;
    };
    // Returns both lists as they are, null where not made, so asking does not create them.
    auto parts = [](Job& j) {
        Step* s = static_cast<Step*>(j.steps().list().get_head()->elem);
        Task* t = s->nodes.list().get_head()->elem->tasks.list().get_head()->elem;
        return std::make_pair(s->machineStatus.made_if(), t->resourceReqs.made_if());
    };
    Job* plain = job_with(Lists::none);
    const Bytes none = encode(*plain);
    plain->rel_ref(nullptr);

    Job* empty = job_with(Lists::made_empty);
    // A list without entries that differs in nothing from a new one leaves the bytes unchanged, so
    // a receiver cannot tell that it had been made.
    EXPECT_EQ(encode(*empty), none);
    empty->rel_ref(nullptr);
    Element* e = decode(none);
    ASSERT_NE(e, nullptr);
    Job* back = static_cast<Job*>(e);
    EXPECT_EQ(parts(*back).first, nullptr);
    EXPECT_EQ(parts(*back).second, nullptr);
    EXPECT_EQ(encode(*back), none);
    drop(back);

    Job* other = job_with(Lists::other_auxiliary);
    const Bytes sent = encode(*other);
    other->rel_ref(nullptr);
    EXPECT_NE(sent, none);
    e = decode(sent);
    ASSERT_NE(e, nullptr);
    back = static_cast<Job*>(e);
    // Both pointers have to exist before the auxiliary values are read through them. The lists
    // arrive without entries and are made for that value alone.
    ASSERT_NE(parts(*back).first, nullptr);
    ASSERT_NE(parts(*back).second, nullptr);
    EXPECT_EQ(parts(*back).first->auxiliary(), 0);
    EXPECT_EQ(parts(*back).second->auxiliary(), 0);
    EXPECT_EQ(encode(*back), sent);
    drop(back);
}
