/*
 * Registers factories for the step-variable record types and defines how their members are found
 * by specification code. Each record's fields() supplies a static table pairing codes with member
 * pointers, and the generic record code uses that table to reach the values. StepVars is the
 * outermost record: its table mixes plain values with nested records such as the limits and the
 * environment reference. EnvRef keeps its string list outside its table, so its encode, decode,
 * fetch and insert methods treat that one code themselves and leave the others to the FieldRecord
 * base. Limits start with hard and soft unspecified, and their type code later selects the label
 * texts.
 */
#include "model/StepVars.h"

#include <cstdio>

#include "stream/NetStream.h"

namespace {

// Gives the registration below a plain function per type, all with the same signature. R must
// derive from Context and be constructible without arguments, and the object comes from new.
template <class R>
Context* make() {
    return new R;
}

// The value is not read; initialising it runs the registrations during static initialisation,
// before any code here needs a factory by code. The && chain stops at the first call that returns
// zero, so types listed after it would then stay unregistered. A new record type needs its own
// entry in the chain.
[[maybe_unused]] const int step_vars_registered = Context::register_factory(QW_STEP_VARS, &make<StepVars>) &&
                                                  Context::register_factory(QW_LIMIT, &make<QwLimit>) &&
                                                  Context::register_factory(QW_PROCESS_LIMIT, &make<ProcessLimit>) &&
                                                  Context::register_factory(QW_ENV_REF, &make<EnvRef>) &&
                                                  Context::register_factory(QW_SIZE_3D, &make<Size3D>) &&
                                                  Context::register_factory(QW_USER_SPECIFIED_STEP_DATA,
                                                                            &make<UserSpecifiedStepData>);

// Ties a limit code to the two texts that label1 and label2 return. Both pointers refer to string
// literals, so nobody frees them.
struct LimitLabels {
    int32_t code;
    const char* keyword;
    const char* unit;
};

// Searched by code, so the order of rows does not matter as long as codes are unique. A limit code
// without a row still works as a QwLimit, but both its labels read "unknown".
const LimitLabels limit_labels[] = {
    {QW_LIMIT_CPU, "cpu_limit", "seconds"},          {QW_LIMIT_FILE, "file_limit", "bytes"},
    {QW_LIMIT_DATA, "data_limit", "bytes"},          {QW_LIMIT_STACK, "stack_limit", "bytes"},
    {QW_LIMIT_CORE, "core_limit", "bytes"},          {QW_LIMIT_RSS, "rss_limit", "bytes"},
    {QW_LIMIT_AS, "as_limit", "bytes"},              {QW_LIMIT_NPROC, "nproc_limit", "count"},
    {QW_LIMIT_MEMLOCK, "memlock_limit", "bytes"},    {QW_LIMIT_LOCKS, "locks_limit", "count"},
    {QW_LIMIT_NOFILE, "nofile_limit", "count"},      {QW_LIMIT_JOB_CPU, "job_cpu_limit", "seconds"},
    {QW_LIMIT_WALL_CLOCK, "wall_clock_limit", "seconds"}, {QW_LIMIT_CKPT_TIME, "ckpt_time_limit", "seconds"},
};

}  // namespace

// ---- QwLimit ----

QwLimit::QwLimit(int32_t code) : type(code), hard(QW_LIMIT_NOT_SPECIFIED), soft(QW_LIMIT_NOT_SPECIFIED) {}

const FieldTable<QwLimit>& QwLimit::fields() {
    // Built once, on the first call, and shared by all QwLimit objects. That works because it
    // holds member pointers, not values; the object itself is supplied when the table is used.
    static const FieldTable<QwLimit> table{
        field(QW_LimitType, &QwLimit::type),
        field(QW_LimitHard, &QwLimit::hard),
        field(QW_LimitSoft, &QwLimit::soft),
    };
    return table;
}

namespace {

// Linear search returning a pointer into the static table, or null when no row matches, so callers
// must test the result.
const LimitLabels* labels_of(int32_t code) {
    for (const LimitLabels& l : limit_labels)
        if (l.code == code) return &l;
    return nullptr;
}

}  // namespace

// For a limit built with QW_LIMIT_STACK this gives "stack_limit", and label2 gives "bytes". The
// lookup runs on each call, so a changed type shows up at once.
const char* QwLimit::label1() const {
    const LimitLabels* l = labels_of(type);
    return l ? l->keyword : "unknown";
}

const char* QwLimit::label2() const {
    const LimitLabels* l = labels_of(type);
    return l ? l->unit : "unknown";
}

// ---- ProcessLimit ----

const FieldTable<ProcessLimit>& ProcessLimit::fields() {
    // Lists only the members added to QwLimit. The inherited type, hard and soft stay in the base
    // table, which is why encode has to go through both.
    static const FieldTable<ProcessLimit> table{
        field(QW_ProcessLimitExtra1, &ProcessLimit::extra1),
        field(QW_ProcessLimitExtra2, &ProcessLimit::extra2),
    };
    return table;
}

int ProcessLimit::encode(QwStream& stream) {
    // The base part must go first; if it fails, the extras are not written and the result is 0.
    return QwLimit::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// ---- EnvRef ----

EnvRef::~EnvRef() { delete envStrings; }

const FieldTable<EnvRef>& EnvRef::fields() {
    // The string list has no entry because it sits behind an owned pointer and may be absent.
    static const FieldTable<EnvRef> table{
        field(QW_EnvRefIndex, &EnvRef::refIndex),
    };
    return table;
}

int EnvRef::encode(QwStream& stream) {
    if (!fields().encode(*this, stream, __PRETTY_FUNCTION__)) return 0;
    // A missing list and an empty one are treated alike: nothing is written for the strings, and
    // the call still counts as a success.
    if (!envStrings || envStrings->size() == 0) return 1;
    return route_variable(stream, QW_EnvRefStrings, __PRETTY_FUNCTION__);
}

int EnvRef::decode(QW_Specification spec, QwStream& stream) {
    if (spec != QW_EnvRefStrings) return FieldRecord<EnvRef>::decode(spec, stream);
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    // store_strings fills a vector of its own, so the decoded element can be discarded afterwards
    // whether or not it was accepted.
    int ok = store_strings(value);
    Element::discard(value);
    return ok;
}

Element* EnvRef::fetch(QW_Specification spec) {
    if (spec != QW_EnvRefStrings) return FieldRecord<EnvRef>::fetch(spec);
    // With no list held, the answer is built on a fresh empty vector and envStrings stays null, so
    // reading does not change the record.
    if (!envStrings) return Element::allocate_array(QW_STRING, new Vector<string>(0, 5), 1);
    // The held vector itself is passed, with no copy made here; EnvRef goes on owning it, and a
    // later store_strings or the destructor deletes it.
    return Element::allocate_array(QW_STRING, envStrings);
}

// Unlike insert, this leaves the element to the caller and does not deallocate it.
int EnvRef::do_insert(QW_Specification spec, Element* value) {
    if (spec != QW_EnvRefStrings) return FieldRecord<EnvRef>::do_insert(spec, value);
    return store_strings(value);
}

int EnvRef::insert(QW_Specification spec, Element* value) {
    if (spec != QW_EnvRefStrings) return FieldRecord<EnvRef>::insert(spec, value);
    int ok = store_strings(value);
    // For the string list, insert consumes the element even when it was rejected, so the caller
    // must not use it afterwards. A null value reaches this point with ok at 0, hence the test.
    if (value) value->deallocate();
    return ok;
}

// Only an array of strings is taken; the entries replace the ones held.
int EnvRef::store_strings(Element* value) {
    // The cast yields null both for a null value and for an element that is not an array, so one
    // test covers both.
    ArrayElement* array = dynamic_cast<ArrayElement*>(value);
    if (!array || array->element_type() != QW_STRING) return 0;
    // Filled on the side, so that a failed conversion leaves the list already held untouched.
    Vector<string>* entries = new Vector<string>(0, 5);
    if (!array->to_vector(*entries)) {
        delete entries;
        return 0;
    }
    // Deleting only after the conversion has succeeded also matters if the array refers to the
    // held vector, as one obtained from fetch may. On the first store envStrings is null, and
    // delete accepts that.
    delete envStrings;
    envStrings = entries;
    return 1;
}

// ---- Size3D, UserSpecifiedStepData ----

const FieldTable<Size3D>& Size3D::fields() {
    static const FieldTable<Size3D> table{
        field(QW_Size3DX, &Size3D::x),
        field(QW_Size3DY, &Size3D::y),
        field(QW_Size3DZ, &Size3D::z),
    };
    return table;
}

string& Size3D::to_string(string& out) {
    // Three 32-bit values take at most 11 characters each with sign; with two separators and the
    // terminator that is 36, so 48 is enough.
    char text[48];
    std::snprintf(text, sizeof text, "%dx%dx%d", x, y, z);
    // Replaces what out held rather than appending. Sizes 4, 4 and 2 give "4x4x2", and the
    // returned reference is the caller's own string.
    out = text;
    return out;
}

const FieldTable<UserSpecifiedStepData>& UserSpecifiedStepData::fields() {
    static const FieldTable<UserSpecifiedStepData> table{
        field(QW_UserSpecifiedStepDataValue, &UserSpecifiedStepData::value),
    };
    return table;
}

// ---- StepVars ----

StepVars::StepVars()
    : checkpoint(CHECKPOINT_NO),
      jobClass(static_cast<const char*>(nullptr)),
      imageSize(0),
      disk(0),
      ckptExecDirSrc(NOT_SET),
      largePage(0),
      hold(NO_HOLD),
      notification(NOTIFY_NEVER),
      startdate(0),
      userPriority(50),
      machine_order(0),
      blocking(0),
      blockingKind(0),
      taskCount(0),
      extraNumber(0),
      flags(vx_rotate),
      vxSize(0),
      vxConnection(MESH),
      vxNodeMode(0),
      smt(2),
      coreLimit(QW_LIMIT_CORE),
      cpuLimit(QW_LIMIT_CPU),
      dataLimit(QW_LIMIT_DATA),
      asLimit(QW_LIMIT_AS),
      nprocLimit(QW_LIMIT_NPROC),
      memlockLimit(QW_LIMIT_MEMLOCK),
      locksLimit(QW_LIMIT_LOCKS),
      nofileLimit(QW_LIMIT_NOFILE),
      fileLimit(QW_LIMIT_FILE),
      rssLimit(QW_LIMIT_RSS),
      stackLimit(QW_LIMIT_STACK),
      ckptTimeLimit(QW_LIMIT_CKPT_TIME),
      stepCpuLimit(QW_LIMIT_JOB_CPU),
      wallClockLimit(QW_LIMIT_WALL_CLOCK),
      originalWallClockLimit(QW_LIMIT_WALL_CLOCK),
      altCoreLimit(QW_LIMIT_CORE),
      altCpuLimit(QW_LIMIT_CPU),
      altDataLimit(QW_LIMIT_DATA),
      altFileLimit(QW_LIMIT_FILE),
      altRssLimit(QW_LIMIT_RSS),
      altStackLimit(QW_LIMIT_STACK),
      altWallClockLimit(QW_LIMIT_WALL_CLOCK) {}

// Plain members use field, while members that are records with their own tables use record_field.
// Several limits share a type code: wallClockLimit, originalWallClockLimit and altWallClockLimit
// are all constructed with QW_LIMIT_WALL_CLOCK, so they give the same labels and only the
// specification code here tells them apart. A new member needs a row here to be reachable by code,
// and a starting value in the constructor if its type does not set one.
const FieldTable<StepVars>& StepVars::fields() {
    static const FieldTable<StepVars> table{
        field(QW_StepVarsAccount, &StepVars::account),
        field(QW_StepVarsCheckpoint, &StepVars::checkpoint),
        field(QW_StepVarsCkptDir, &StepVars::ckptDir),
        field(QW_StepVarsCkptExecuteDir, &StepVars::ckptExecuteDir),
        field(QW_StepVarsCkptExecDirSrc, &StepVars::ckptExecDirSrc),
        field(QW_StepVarsCkptFile, &StepVars::ckptFile),
        field(QW_StepVarsJobClass, &StepVars::jobClass),
        field(QW_StepVarsComment, &StepVars::comment),
        record_field<&StepVars::envRef>(QW_StepVarsEnvRef),
        field(QW_StepVarsErrorFile, &StepVars::errorFile),
        field(QW_StepVarsImageSize, &StepVars::imageSize),
        field(QW_StepVarsLargePage, &StepVars::largePage),
        field(QW_StepVarsInitialDir, &StepVars::initialDir),
        field(QW_StepVarsExtraText1, &StepVars::extraText1),
        field(QW_StepVarsExtraText2, &StepVars::extraText2),
        field(QW_StepVarsShell, &StepVars::shell),
        field(QW_StepVarsGroup, &StepVars::group),
        field(QW_StepVarsHold, &StepVars::hold),
        field(QW_StepVarsInputFile, &StepVars::inputFile),
        field(QW_StepVarsNotification, &StepVars::notification),
        field(QW_StepVarsNotifyUser, &StepVars::notifyUser),
        field(QW_StepVarsOutputFile, &StepVars::outputFile),
        field(QW_StepVarsStartdate, &StepVars::startdate),
        field(QW_StepVarsUserPriority, &StepVars::userPriority),
        field(QW_StepVarsDisk, &StepVars::disk),
        field(QW_StepVarsMachineOrder, &StepVars::machine_order),
        field(QW_StepVarsBlocking, &StepVars::blocking),
        field(QW_StepVarsBlockingKind, &StepVars::blockingKind),
        field(QW_StepVarsTaskCount, &StepVars::taskCount),
        field(QW_StepVarsExtraNumber, &StepVars::extraNumber),
        field(QW_StepVarsExtraText3, &StepVars::extraText3),
        field(QW_StepVarsFlags, &StepVars::flags),
        record_field<&StepVars::coreLimit>(QW_StepVarsCoreLimit),
        record_field<&StepVars::cpuLimit>(QW_StepVarsCpuLimit),
        record_field<&StepVars::dataLimit>(QW_StepVarsDataLimit),
        record_field<&StepVars::asLimit>(QW_StepVarsAsLimit),
        record_field<&StepVars::nprocLimit>(QW_StepVarsNprocLimit),
        record_field<&StepVars::memlockLimit>(QW_StepVarsMemlockLimit),
        record_field<&StepVars::locksLimit>(QW_StepVarsLocksLimit),
        record_field<&StepVars::nofileLimit>(QW_StepVarsNofileLimit),
        record_field<&StepVars::fileLimit>(QW_StepVarsFileLimit),
        record_field<&StepVars::rssLimit>(QW_StepVarsRssLimit),
        record_field<&StepVars::stackLimit>(QW_StepVarsStackLimit),
        record_field<&StepVars::ckptTimeLimit>(QW_StepVarsCkptTimeLimit),
        record_field<&StepVars::stepCpuLimit>(QW_StepVarsStepCpuLimit),
        record_field<&StepVars::wallClockLimit>(QW_StepVarsWallClockLimit),
        record_field<&StepVars::originalWallClockLimit>(QW_StepVarsOriginalWallClockLimit),
        field(QW_StepVarsVxSize, &StepVars::vxSize),
        record_field<&StepVars::vxShape>(QW_StepVarsVxShape),
        field(QW_StepVarsVxConnection, &StepVars::vxConnection),
        field(QW_StepVarsVxNodeMode, &StepVars::vxNodeMode),
        field(QW_StepVarsVxPartition, &StepVars::vxPartition),
        field(QW_StepVarsVxRequirements, &StepVars::vxRequirements),
        field(QW_StepVarsSmt, &StepVars::smt),
        record_field<&StepVars::altCoreLimit>(QW_StepVarsAltCoreLimit),
        record_field<&StepVars::altCpuLimit>(QW_StepVarsAltCpuLimit),
        record_field<&StepVars::altDataLimit>(QW_StepVarsAltDataLimit),
        record_field<&StepVars::altFileLimit>(QW_StepVarsAltFileLimit),
        record_field<&StepVars::altRssLimit>(QW_StepVarsAltRssLimit),
        record_field<&StepVars::altStackLimit>(QW_StepVarsAltStackLimit),
        record_field<&StepVars::altWallClockLimit>(QW_StepVarsAltWallClockLimit),
        record_field<&StepVars::userSpecifiedData>(QW_StepVarsUserSpecifiedData),
    };
    return table;
}
