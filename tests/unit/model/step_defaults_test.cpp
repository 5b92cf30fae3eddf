// Defaults of the step variables and the command parameter records, and the
// checks that decide whether a decoded request can be acted on.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "step_test_util.h"

using namespace steptest;

namespace {

// One new record of each kind, untouched after construction. The table's lambdas reach every field
// through this struct, which is why the field names begin with vars, start or preempt.
struct Fresh {
    StepVars vars;
    StartParms start{0};
    QwPreemptParms preempt{0};
};

// Strings are shown inside quotes, so an empty one appears as a pair of quotes and not as nothing.
// Numbers of narrower types go through the int64_t overload.
std::string text(const string& s) { return std::string("\"") + s.chars() + "\""; }
std::string text(int64_t v) { return std::to_string(v); }
// The increment is part of the text, so a vector that is empty but was built with another
// increment still fails its row.
template <class V>
std::string vec(const V& v) {
    std::ostringstream out;
    out << "count " << v.size() << " increment " << v.get_increment();
    return out.str();
}
// Puts a whole limit record on one line, so a single comparison covers its code, both values and
// both labels.
std::string limit(const QwLimit& l) {
    std::ostringstream out;
    out << "code " << l.type << " hard " << l.hard << " soft " << l.soft << " " << l.label1() << "/"
        << l.label2();
    return out.str();
}
// Reuses limit() for the common part and appends the two extra numbers, which only a ProcessLimit
// carries.
std::string plimit(const ProcessLimit& l) {
    return limit(l) + " extra " + std::to_string(l.extra1) + "," + std::to_string(l.extra2);
}

// A row holds a way to read the field, not its value, so the table can be built before any record
// exists. Both sides are compared as text.
struct Default {
    const char* field;
    std::function<std::string(Fresh&)> actual;
    const char* expected;
};

// The member is used twice, once as the row's name and once as the expression read, so a row can't
// name one field and check another.
#define STR(member) {#member, [](Fresh& f) { return text(f.member); }, "\"\""}
// The value is turned into text as written, not evaluated: NUM(vars.flags, 16) expects "16". A row
// must therefore give a plain decimal literal; a constant's name would be expected as that name.
#define NUM(member, value) {#member, [](Fresh& f) { return text(f.member); }, #value}
// Adjacent literals join into one string. PLIM(vars.cpuLimit, 0, "cpu_limit", "seconds") expects
// "code 0 hard -1 soft -1 cpu_limit/seconds extra 0,0", which must match plimit() to the last
// space.
#define PLIM(member, code, keyword, unit) \
    {#member, [](Fresh& f) { return plimit(f.member); }, "code " #code " hard -1 soft -1 " keyword "/" unit " extra 0,0"}
// As PLIM but without the extra numbers, for limits read through limit(); its text must follow
// that function's layout.
#define LIM(member, code, keyword, unit) \
    {#member, [](Fresh& f) { return limit(f.member); }, "code " #code " hard -1 soft -1 " keyword "/" unit}
#define VEC(member) {#member, [](Fresh& f) { return vec(f.member); }, "count 0 increment 5"}

// Fields that text() has no overload for, the envStrings pointer and the vxShape, have rows
// written out by hand. A new field needs a row here, since nothing else notices that it is
// missing.
const Default defaults[] = {
    // Step variables, in declaration order.
    STR(vars.account),
    NUM(vars.checkpoint, 2),
    STR(vars.ckptDir),
    STR(vars.ckptExecuteDir),
    NUM(vars.ckptExecDirSrc, 0),
    STR(vars.ckptFile),
    STR(vars.jobClass),
    STR(vars.comment),
    NUM(vars.envRef.refIndex, -1),
    {"vars.envRef.envStrings", [](Fresh& f) { return std::string(f.vars.envRef.envStrings ? "set" : "null"); },
     "null"},
    STR(vars.errorFile),
    NUM(vars.imageSize, 0),
    NUM(vars.largePage, 0),
    STR(vars.initialDir),
    STR(vars.extraText1),
    STR(vars.extraText2),
    STR(vars.shell),
    STR(vars.group),
    NUM(vars.hold, 0),
    STR(vars.inputFile),
    NUM(vars.notification, 3),
    STR(vars.notifyUser),
    STR(vars.outputFile),
    NUM(vars.startdate, 0),
    NUM(vars.userPriority, 50),
    NUM(vars.disk, 0),
    NUM(vars.machine_order, 0),
    NUM(vars.blockingKind, 0),
    NUM(vars.taskCount, 0),
    NUM(vars.extraNumber, 0),
    STR(vars.extraText3),
    NUM(vars.flags, 16),
    PLIM(vars.coreLimit, 4, "core_limit", "bytes"),
    PLIM(vars.cpuLimit, 0, "cpu_limit", "seconds"),
    PLIM(vars.dataLimit, 2, "data_limit", "bytes"),
    PLIM(vars.asLimit, 6, "as_limit", "bytes"),
    PLIM(vars.nprocLimit, 10, "nproc_limit", "count"),
    PLIM(vars.memlockLimit, 11, "memlock_limit", "bytes"),
    PLIM(vars.locksLimit, 12, "locks_limit", "count"),
    PLIM(vars.nofileLimit, 13, "nofile_limit", "count"),
    PLIM(vars.fileLimit, 1, "file_limit", "bytes"),
    PLIM(vars.rssLimit, 5, "rss_limit", "bytes"),
    PLIM(vars.stackLimit, 3, "stack_limit", "bytes"),
    LIM(vars.ckptTimeLimit, 19, "ckpt_time_limit", "seconds"),
    LIM(vars.stepCpuLimit, 17, "job_cpu_limit", "seconds"),
    LIM(vars.wallClockLimit, 18, "wall_clock_limit", "seconds"),
    LIM(vars.originalWallClockLimit, 18, "wall_clock_limit", "seconds"),
    NUM(vars.vxSize, 0),
    {"vars.vxShape", [](Fresh& f) { string s; return std::string(f.vars.vxShape.to_string(s).chars()); }, "0x0x0"},
    NUM(vars.vxConnection, 0),
    NUM(vars.vxNodeMode, 0),
    STR(vars.vxPartition),
    STR(vars.vxRequirements),
    NUM(vars.smt, 2),
    PLIM(vars.altCoreLimit, 4, "core_limit", "bytes"),
    PLIM(vars.altCpuLimit, 0, "cpu_limit", "seconds"),
    PLIM(vars.altDataLimit, 2, "data_limit", "bytes"),
    PLIM(vars.altFileLimit, 1, "file_limit", "bytes"),
    PLIM(vars.altRssLimit, 5, "rss_limit", "bytes"),
    PLIM(vars.altStackLimit, 3, "stack_limit", "bytes"),
    LIM(vars.altWallClockLimit, 18, "wall_clock_limit", "seconds"),
    NUM(vars.userSpecifiedData.value, 0),
    // Start parameters.
    NUM(start.cmdType, 0),
    STR(start.stepId),
    VEC(start.nodeList),
    VEC(start.devices),
    VEC(start.protocols),
    VEC(start.subsystems),
    VEC(start.windows),
    VEC(start.memories),
    // Preempt parameters: the type is unset until a request sets it.
    NUM(preempt.cmdType, 0),
    STR(preempt.stepId),
    NUM(preempt.type, -1),
    NUM(preempt.method, 0),
    VEC(preempt.userList),
    VEC(preempt.hostList),
    VEC(preempt.jobList),
    VEC(preempt.stepList),
    STR(preempt.extraText),
};

#undef STR
#undef NUM
#undef PLIM
#undef LIM
#undef VEC

}  // namespace

// All rows read the same records, so a row's lambda must not change what it reads, or later rows
// would see the change.
TEST(StepDefaults, NewRecordsHoldEveryDefault) {
    Fresh fresh;
    for (const Default& d : defaults) {
        SCOPED_TRACE(d.field);
        // EXPECT lets the remaining rows run after a mismatch, and the trace above names the field
        // that failed.
        EXPECT_EQ(d.actual(fresh), d.expected);
    }
    // Every context part starts unreferenced.
    EXPECT_EQ(fresh.vars.display_ref(), 0);
    // A limit has a reference count of its own, separate from that of the variables it sits in.
    EXPECT_EQ(fresh.vars.wallClockLimit.display_ref(), 0);
}

// The two wall-clock limits are separate records.
TEST(StepDefaults, WallClockLimitsAreIndependent) {
    StepVars v;
    v.wallClockLimit.hard = 600;
    v.wallClockLimit.soft = 500;
    // Still -1 after 600 and 500 went into the other record; a shared or copied limit would show
    // those numbers here.
    EXPECT_EQ(v.originalWallClockLimit.hard, -1);
    EXPECT_EQ(v.originalWallClockLimit.soft, -1);
    EXPECT_EQ(v.altWallClockLimit.hard, -1);
}

// A new step carries default variables; attaching others keeps one
// reference on the attached record only.
TEST(StepDefaults, StepCarriesItsVariables) {
    Step step;
    ASSERT_NE(step.stepVars(), nullptr);
    EXPECT_EQ(step.stepVars()->userPriority, 50);
    // The one reference is the step's own, taken when it got its default variables.
    EXPECT_EQ(step.stepVars()->display_ref(), 1);
    EXPECT_EQ(step.state, Step::IDLE);
    EXPECT_EQ(step.jobKey, -1);

    StepVars* mine = new StepVars;
    // The test's own reference keeps the record alive once the step lets go of it, so the counts
    // below can still be read.
    mine->get_ref("test");
    step.stepVars(mine);
    EXPECT_EQ(step.stepVars(), mine);
    // One reference from the test and one from the step.
    EXPECT_EQ(mine->display_ref(), 2);
    step.stepVars(mine);  // attaching the held record again changes nothing
    EXPECT_EQ(mine->display_ref(), 2);
    step.stepVars(nullptr);
    // Attaching null drops only the step's reference, 2 to 1, and leaves the test's for the
    // release that follows.
    EXPECT_EQ(mine->display_ref(), 1);
    EXPECT_EQ(mine->rel_ref("test"), 0);
}

// A start request is acted on only when its adapter usages are complete:
// no devices at all, or all five vectors of the same length.
TEST(StepDefaults, StartRequestWithUnequalUsageVectorsIsRefused) {
    // The five numbers are how many entries go into each vector; accepted is the result expected
    // of verify_content().
    struct Case {
        const char* what;
        int devices, protocols, subsystems, windows, memories;
        int accepted;
    };
    // The device count decides. At 0 the other lengths don't matter, as with 0, 2, 1, 3, 0;
    // otherwise each must equal it. The last row, 1, 1, 2, 1, 1, shows that a longer vector is
    // refused just like a short one.
    const Case cases[] = {
        {"no usages at all", 0, 0, 0, 0, 0, 1},
        {"no devices, other vectors ignored", 0, 2, 1, 3, 0, 1},
        {"two complete usages", 2, 2, 2, 2, 2, 1},
        {"protocols short", 2, 1, 2, 2, 2, 0},
        {"subsystems short", 2, 2, 1, 2, 2, 0},
        {"windows short", 2, 2, 2, 1, 2, 0},
        {"memories short", 2, 2, 2, 2, 1, 0},
        {"memories missing", 1, 1, 1, 1, 0, 0},
        {"one vector longer", 1, 1, 2, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartParms p(0);
        // Only the number of entries matters to these cases, so the values inserted are arbitrary.
        for (int i = 0; i < c.devices; ++i) p.devices.insert(string("d"));
        for (int i = 0; i < c.protocols; ++i) p.protocols.insert(string("p"));
        for (int i = 0; i < c.subsystems; ++i) p.subsystems.insert(string("s"));
        for (int i = 0; i < c.windows; ++i) p.windows.insert(i);
        for (int i = 0; i < c.memories; ++i) p.memories.insert(1);
        // The check holds for the request as it arrives, too.
        Element* decoded = decode(encode(p));
        // Stops here on a failed decode, since the checks below call through the pointer.
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(p.verify_content(), c.accepted);
        EXPECT_EQ(static_cast<Context*>(decoded)->verify_content(), c.accepted);
        Element::discard(decoded);
    }
}

// A preempt request must say whether it preempts or resumes.
TEST(StepDefaults, PreemptRequestWithoutValidTypeIsRefused) {
    struct Case {
        const char* what;
        // Separates a type never assigned from one assigned 0, which is a valid code.
        bool set;
        int32_t type;
        int accepted;
    };
    const Case cases[] = {
        {"left unset", false, 0, 0}, {"preempt", true, 0, 1}, {"resume", true, 1, 1},
        {"unknown code", true, 2, 0}, {"negative code", true, -7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwPreemptParms p(0);
        p.stepId = "host.1.0";
        // The "left unset" row also has type 0, so assigning it regardless would turn the case
        // into a valid request. Skipped, the record keeps its default of -1 through encoding and
        // is refused.
        if (c.set) p.type = c.type;
        Element* decoded = decode(encode(p));
        ASSERT_NE(decoded, nullptr);
        // Asked of the decoded record, so the type must also survive the encoding: -7 has to
        // arrive as an invalid code.
        EXPECT_EQ(static_cast<Context*>(decoded)->verify_content(), c.accepted);
        Element::discard(decoded);
    }
}
