// Helpers of the job, step and parameter record tests: in-memory record
// streams and fully filled records of every kind.
#pragma once

#include "model/RequestParms.h"

#include <cstdint>
#include <vector>

#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../../support/MemStream.h"

namespace steptest {

using Bytes = std::vector<uint8_t>;

using testsupport::MemStream;

// The wire form of an element (a record with its framing).
inline Bytes encode(Element& e) { return testsupport::wire_form(e); }

// Decodes one element of any kind; null when the decoding failed.
inline Element* decode(const Bytes& bytes, std::size_t* left = nullptr) {
    // The caller does not name the kind: e starts null, the bytes decide what is built, and the
    // result comes back as a base pointer that the caller must cast.
    Element* e = nullptr;
    if (!testsupport::decode_element(bytes, e, left)) return nullptr;
    return e;
}

// Seed 1 gives hard 1007 and soft 1003. The two differ by 4 whatever the seed, so a mix-up of hard
// and soft shows, and different seeds give different pairs, so a mix-up of two limits shows as
// well.
inline void fill_limit(QwLimit& l, int64_t seed) {
    l.hard = seed * 1000 + 7;
    l.soft = seed * 1000 + 3;
}

// The shared part comes from fill_limit and the two extra numbers take opposite signs: seed 1
// gives 101 and -101. For the positive seeds used here extra2 is therefore negative, which checks
// that the sign survives. The seed must fit in 32 bits because of the casts.
inline void fill_process_limit(ProcessLimit& l, int64_t seed) {
    fill_limit(l, seed);
    l.extra1 = static_cast<int32_t>(seed) + 100;
    l.extra2 = -static_cast<int32_t>(seed) - 100;
}

// Every field away from its default.
inline void fill_step_vars(StepVars& v) {
    v.account = "acct-42";
    v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    v.ckptDir = "/ckpt/dir";
    v.ckptExecuteDir = "/ckpt/exec";
    v.ckptExecDirSrc = StepVars::FROM_JOB;
    v.ckptFile = "ckpt.file";
    // At 31 characters this is the longest text set in this function, past the 23 that the value
    // itself mentions.
    v.jobClass = "long-running-class-name-over-23";
    v.comment = "a comment";
    v.envRef.refIndex = 3;
    // The list is a heap object held by pointer, so a copy of the record that merely took the
    // pointer would share it. StepVarsCopy relies on this list being present to check that a copy
    // gets its own.
    v.envRef.envStrings = new Vector<string>(0, 5);
    v.envRef.envStrings->insert(string("HOME=/home/u"));
    v.envRef.envStrings->insert(string("PATH=/bin:/usr/bin"));
    v.errorFile = "err.txt";
    // This is 2 to the power 32, whose low 32 bits are zero, so a path that narrows it to 32 bits
    // would yield 0.
    v.imageSize = INT64_C(0x100000000);
    v.largePage = 2;
    v.initialDir = "/work";
    v.extraText1 = "x1";
    v.extraText2 = "x2";
    v.shell = "/bin/sh";
    v.group = "physics";
    v.hold = StepVars::USERSYS_HOLD;
    v.inputFile = "in.txt";
    v.notification = StepVars::NOTIFY_COMPLETE;
    v.notifyUser = "someone@example";
    v.outputFile = "out.txt";
    v.startdate = 1700000000;
    v.userPriority = 77;
    // Also too wide for 32 bits: cut down, it would read 705032704.
    v.disk = INT64_C(5000000000);
    v.machine_order = 1;
    v.blocking = 4;
    v.blockingKind = 2;
    v.taskCount = 16;
    v.extraNumber = 9;
    v.extraText3 = "x3";
    v.flags = StepVars::restart | StepVars::coschedule | StepVars::ckptgridJob;
    // The order in this array fixes the seed of each limit: coreLimit gets 1 and altStackLimit,
    // the seventeenth, gets 17. A limit left out of both arrays keeps its default, and comparisons
    // of filled records would then say little about it.
    ProcessLimit* process[] = {&v.coreLimit,    &v.cpuLimit,    &v.dataLimit,    &v.asLimit,
                               &v.nprocLimit,   &v.memlockLimit, &v.locksLimit,  &v.nofileLimit,
                               &v.fileLimit,    &v.rssLimit,    &v.stackLimit,   &v.altCoreLimit,
                               &v.altCpuLimit,  &v.altDataLimit, &v.altFileLimit, &v.altRssLimit,
                               &v.altStackLimit};
    // One counter runs through both loops without a reset, so no two limits hold the same values.
    // The plain limits take seeds 18 to 22, which puts 18007 into ckptTimeLimit.hard.
    int64_t seed = 1;
    for (ProcessLimit* l : process) fill_process_limit(*l, seed++);
    QwLimit* plain[] = {&v.ckptTimeLimit, &v.stepCpuLimit, &v.wallClockLimit, &v.originalWallClockLimit,
                        &v.altWallClockLimit};
    for (QwLimit* l : plain) fill_limit(*l, seed++);
    v.vxSize = 512;
    // Three different sizes, so that swapped axes change the encoded bytes.
    v.vxShape.x = 2;
    v.vxShape.y = 4;
    v.vxShape.z = 8;
    v.vxConnection = StepVars::PREFER_TORUS;
    v.vxNodeMode = 1;
    v.vxPartition = "P-001";
    v.vxRequirements = "(Memory >= 512)";
    v.smt = 1;
    v.userSpecifiedData.value = 11;
}

// The number n tells tasks apart: 0 gives index 10, two instances and the master type, while 1
// gives index 11, three instances and the ordinary type. Since fill_node passes 0 and 1, a filled
// node gets exactly one master task.
inline void fill_task(Task& t, int n) {
    t.name = string("task") += n;
    t.index = n + 10;
    t.taskType = n == 0 ? Task::TASK_MASTER : Task::TASK_ORDINARY;
    t.instances = n + 2;
    // The 64-bit constant is needed for the shift, as a 32-bit int cannot be shifted by 33. The
    // result also exercises amounts wider than 32 bits.
    t.addResourceReq(string("ConsumableMemory"), INT64_C(1) << 33);
    t.addResourceReq(string("ConsumableCpus"), 4);
    t.executable = string("/bin/prog") += n;
    t.execArgs = "-n 'two words'";
}

// The task count and the attached dispatch usage are left alone, so a status filled here does not
// cover those two optional fields.
inline void fill_status(Status& st, int n) {
    st.machineName = string("node") += n;
    st.state = Status::COMPLETED;
    st.previousState = Status::RUNNING;
    // In the usual Unix wait status layout the exit code sits in the second byte, so 768 stands
    // for exit code 3.
    st.exitStatus = 3 << 8;
    st.messages.insert(string("ended"));
    st.startTime = 1700000100;
    st.endTime = 1700000200;
    // Needs 33 bits; narrowing would drop the top one and leave 0xffffffff.
    st.jobUtime = INT64_C(0x1ffffffff);
    st.jobStime = 7;
    st.jobMaxrss = 2048;
    st.starterUtime = 8;
    st.starterStime = 9;
    st.taskPgid = 4242;
}

inline void fill_node(Node& node, int n) {
    node.name = string("node") += n;
    node.index = n;
    node.min_instances = 2;
    node.max_instances = 5;
    node.requirements = "(Arch == \"x86\")";
    node.preferences = "(LoadAvg < 1)";
    ContextList<Task>::cursor_t cursor = nullptr;
    for (int i = 0; i < 2; ++i) {
        // The task is filled before it goes into the list, and nothing is freed here: the pointer
        // is left with node.tasks.
        Task* t = new Task;
        fill_task(*t, i);
        node.tasks.insert_last(t, cursor);
    }
}

// The id ends in n while number is n + 1, so step 0 has number 1. The current, previous and schedd
// states all differ, which exposes one being stored in place of another.
inline void fill_step(Step& s, int n = 0) {
    s._id = string("host.cluster.example.12.") += n;
    s.name = string("step") += n;
    s.number = n + 1;
    s.state = Step::RUNNING;
    s.previousState = Step::STARTING;
    s.stateChangeTime = 1700000100;
    s.scheddState = Step::PENDING;
    s._flags = 0x40000014;
    s.mode = 4;
    s.prio = 60;
    // The one negative priority among these; the others run from 13 to 17 so that each can be told
    // from its neighbours.
    s.sysprio = -12;
    s.q_sysprio = 13;
    s.prev_q_sysprio = 14;
    s.classSysprio = 15;
    s.groupSysprio = 16;
    s.userSysprio = 17;
    s.dispatchTime = 1700000200;
    s.jobKey = 65519;
    // The upper half holds 1700000000 and the lower half repeats jobKey. The upper number is below
    // 2 to the power 31, so the shifted value stays positive in a signed 64-bit field.
    s.accountingKey = (INT64_C(1700000000) << 32) | 65519;
    s.oldestProtocolVersion = 140;
    s.extras().preemptTime = 1700000300;
    s.extras().ckptInProgress = 1;
    s.extras().ckptStartTime = 1700000400;
    s.wallClockUsed = 3600;
    s.userHoldStart = 1700000500;
    s.systemHoldStart = 1700000600;
    s.userHoldTime = 120;
    s.extras().preemptingStepId = "host.7.0";
    s.dependency = "(step1 == 0)";
    s.extras().taskGeometry = "{(0,1) (2)}";
    s.extras().reservation_id = "res.3.r";
    s.extras().requested_reservation_id = "MAKERES";
    s.extras().completionCode = 1001;
    s.extras().completionDate = 1700000700;
    s.deferredStartTime = 1700000800;
    s.mplID(2);
    s.setMessages(string("waiting for resources"));
    s.consideredAt(1700000900);
    s.estimatedStartTime(1700001000);
    s.topDog = 1;
    s.nodeUsage = 3;
    s.startTexts().vxPartitionName = "P-002";
    s.startTexts().vxJobState = 2;
    s.startTexts().vxJobId = 41;
    s.startTexts().vxPartitionState = 2;
    s.startTexts().vxSize = 1024;
    s.startTexts().vxShapeX = 1;
    s.startTexts().vxShapeY = 1;
    s.startTexts().vxShapeZ = 2;
    s.startTexts().vxConnection = 1;
    s.startTexts().vxBPList.insert(string("R000"));
    s.startTexts().vxBPList.insert(string("R001"));
    s.startTexts().vxIONodesPerBP.insert(string("R000-N00"));
    s.startTexts().vxErrorText = "Error booting partition or adding user";
    s.startTexts().preempt_wait_list.insert(string("v.1.0"));
    s.exec_size = INT64_C(0x7ffffffff);
    ContextList<Node>::cursor_t cursor = nullptr;
    for (int i = 0; i < 2; ++i) {
        Node* node = new Node;
        fill_node(*node, i);
        s.nodes.insert_last(node, cursor);
    }
    // This writes straight into the record that stepVars() returns. Fill a step before handing it
    // to a StepVarsPool: once the record is shared, the same writes would change the other steps
    // too, and own_step_vars must come first.
    fill_step_vars(*s.stepVars());
    ContextList<Status>::cursor_t sc = nullptr;
    Status* st = new Status;
    fill_status(*st, n);
    s.machineStatus.insert_last(st, sc);
}

// A job with `steps` filled steps.
inline void fill_job(Job& j, int steps) {
    // The name matches the id prefix that fill_step writes, and its last part agrees with number,
    // so job and steps fit together.
    j._name = "host.cluster.example.12";
    j.number = 12;
    j.scheddHost = "schedd.example";
    j.submitHost = "submit.example";
    j.queueDate = 1699999999;
    j.owner = "alice";
    j.jobType = 1;
    j.jobName = "nightly";
    // A count of zero adds no steps and leaves just the job's own fields filled.
    for (int i = 0; i < steps; ++i) {
        Step* s = new Step;
        fill_step(*s, i);
        j.addStep(s);
    }
}

inline void fill_reservation(Reservation& r) {
    r.reservation_id = "host.3.r";
    r.owner = "bob";
    r.group = "admins";
    r.state = Reservation::ACTIVE_SHARED;
    r.setupTime = 1700000000;
    r.startTime = 1700000600;
    r.duration = 7200;
    // Set independently of reserved_nodes, which gets two names, so this number cannot be taken
    // for the length of that list.
    r.numNodes = 4;
    r.reserved_nodes.insert(string("n1"));
    r.reserved_nodes.insert(string("n2"));
    r.users.insert(string("carol"));
    r.groups.insert(string("physics"));
    r.mode = Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE;
    r.updateCount = 5;
    // One second after the planned start. The actual end is this plus the duration: 1700000601 +
    // 7200 = 1700007801.
    r.actualStartTime = 1700000601;
    r.actualEndTime = 1700007801;
    r.creationTime = 1699990000;
    r.modificationTime = 1699995000;
    r.lastModifiedBy = "root";
    r.bound_steps.insert(string("host.7.0"));
    r.schedd_host = "host";
    r.submit_host = "login1";
}

inline void fill_start_parms(StartParms& p) {
    p.cmdType = 3;
    p.stepId = "host.12.0";
    p.nodeList.insert(string("n1"));
    p.nodeList.insert(string("n2"));
    p.devices.insert(string("eth0"));
    p.devices.insert(string("ib0"));
    p.protocols.insert(string("MPI"));
    p.protocols.insert(string("LAPI"));
    p.subsystems.insert(string("IP"));
    p.subsystems.insert(string("US"));
    // One positive and one negative window, so the sign is exercised too.
    p.windows.insert(3);
    p.windows.insert(-1);
    p.memories.insert(0xFFFFFFFFFFFFFFFFull);  // travels through the signed wire form
    p.memories.insert(1ull << 40);
}

inline void fill_preempt_parms(QwPreemptParms& p) {
    p.cmdType = 4;
    p.stepId = "host.12.1";
    // Set to a named kind of request, while the user, host, job and step lists get one entry each,
    // all with different text so that swapped lists show.
    p.type = QwPreemptParms::RESUME;
    p.method = 3;
    p.userList.insert(string("alice"));
    p.hostList.insert(string("n1"));
    p.jobList.insert(string("host.12"));
    p.stepList.insert(string("host.12.0"));
    p.extraText = "extra";
}

inline void fill_modify_parms(QwModifyParms& p) {
    p.cmdType = 2;
    p.setQwModifyParms(QW_MODIFY_CONSUMABLE_MEMORY, 1ll << 40, "text", "host.12.0");
    // Added with |= so that the bits already in kinds[0] stay; it has to follow the call above,
    // which supplies the change being flagged.
    p.kinds[0] |= QW_MODIFY_HARD_EXTENDED;
}

inline void fill_move_job_parms(QwMoveJobParms& p) {
    p.cmdType = 1;
    p.jobId = "host.12";
    p.clusterName = "west";
}

inline void fill_change_reservation_parms(QwChangeReservationParms& p) {
    p.cmdType = 1;
    p.reservation_id = "host.3.r";
    p.node_list.insert(string("n1"));
    p.user_list.insert(string("alice"));
    p.group_list.insert(string("staff"));
    // Negative because start_time_kind below is an add kind: the value is a shift, not a date. The
    // node number of -2 pairs with its own add kind in the same way, while duration is given as a
    // plain length.
    p.start_time = -1800;
    p.duration = 7200;
    p.number_of_nodes = -2;
    p.number_of_vx_cnodes = 64;
    p.job_step = "host.12.0";
    p.new_group = "science";
    p.new_owner = "bob";
    p.start_time_kind = RESERVATION_ADD_START_TIME;
    p.duration_kind = RESERVATION_DURATION;
    p.machine_kind = RESERVATION_ADD_NUM_NODE;
    p.shared_mode = 0;
    p.remove_on_idle_mode = 1;
    // Users are added and groups deleted, so the two kinds differ and one read in place of the
    // other is noticed.
    p.user_list_kind = RESERVATION_ADD_USERS;
    p.group_list_kind = RESERVATION_DEL_GROUPS;
    p.group_change = 1;
    p.owner_change = 1;
}

}  // namespace steptest
