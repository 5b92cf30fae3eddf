// The job builder's step records and setters, the derived expressions and
// the text checks of typed values.
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Builder.h"
#include "Monitor.h"

// Holds a job as a chain of step records and fills the current step from the text of input fields.
// Step_Num picks the step that cur() returns, while the job name and cluster list go to the first
// step. Setters that refuse a value report it by message or dialog, some also raise found_errors,
// and the saw_ latches stop certain dialogs from repeating. set_proc and set_vx_proc turn the
// fields into expressions, and display_requirements and build_parse_requirements take expressions
// apart. The interface is reached through builder_hooks.
std::vector<std::unique_ptr<BuilderProc>> Builder_Chain;
// Counts from 1, while Builder_Chain is indexed from 0. It must stay between 1 and the chain's
// length, because BuilderProcs subtracts one and indexes without a check.
int Step_Num = 1;
// The functions here raise it to 1 and do not lower it, so it tells whether an error was found
// since a caller last cleared it.
int found_errors = 0;
// A nonzero latch silences its dialog until builder_clear_latches is called. Where a check returns
// early on its latch, found_errors is not raised either.
int saw_XEMSG089, saw_XEMSG181, saw_XEMSG182, saw_XEMSG192, saw_XEMSG103, saw_XEMSG117, saw_XEMSG118, saw_XINFO125,
    saw_NO_CKPT_FILE;
// cmdSetRequirement stores the number of Adapter words in found_adapter, and
// build_adapter_to_network uses it as a flag that the user still has to choose. conv_adapter is
// set once an adapter has been turned into a network, and conv_fnx_user when that needs a choice.
int found_adapter, conv_adapter, conv_fnx_user;
// Each hook is optional and tested before it is called, so the setters also work without windows.
BuilderHooks builder_hooks;

const std::vector<const char*> kHoldChoices = {"user", "system", "usersys", " "};
const std::vector<const char*> kCopyEnvChoices = {" ", "all", "master"};
const std::vector<const char*> kNodeUsageChoices = {"shared", "not_shared", "slice_not_shared", " "};
const std::vector<const char*> kLargePageChoices = {" ", "Yes", "Mandatory", "No"};
const std::vector<const char*> kBulkXferChoices = {" ", "yes", "no"};
const std::vector<const char*> kRsetChoices = {" ", "rset_mcm_affinity", "rset_consumable_cpus"};
const std::vector<const char*> kSMTChoices = {" ", "yes", "no", "as_is"};

// Fixes the message class and catalogue set 33. The ## before __VA_ARGS__ drops the comma when a
// message has no arguments.
#define MSG33(number, text, ...) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, number, text, ##__VA_ARGS__)

namespace {

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
bool same(const std::string& a, const char* b) { return lower(a) == lower(b); }
std::string text_of(const char* v) { return v ? v : ""; }
void set_string(std::string& field, const char* value) { field = text_of(value); }
// The value as an integer (leading blanks and a sign allowed), as atoi does.
long read_int(const char* v) { return v ? std::strtol(v, nullptr, 10) : 0; }
// Whether a text is made of blanks, signs and zeros only.
bool zero_text(const char* v) {
    // Null and empty text count as zero here. Together with read_int this tells "0" or "+00" from
    // "abc", which also reads as 0.
    for (; v && *v; ++v)
        if (!std::strchr(" +-0", *v)) return false;
    return true;
}
std::string cat(int set, int number, const char* dflt) { return catalog_text(set, number, dflt); }
// Numbers arrive as text, so %1$s and %1$d both take the first argument. With "8" and "4",
// "blocking (%1$d) exceeds (%2$s)" becomes "blocking (8) exceeds (4)".
std::string fill(const std::string& format, const std::string& a, const std::string& b = "") {
    // The catalogue texts number their arguments; these have at most two
    // of text type.
    std::string out = format;
    auto put = [&out](const char* tag, const std::string& v) {
        for (size_t at; (at = out.find(tag)) != std::string::npos;) out.replace(at, std::strlen(tag), v);
    };
    put("%1$s", a);
    put("%2$s", b);
    put("%1$d", a);
    put("%2$d", b);
    return out;
}
BuilderProc& cur() { return *BuilderProcs(); }
std::string field_text(const char* field) {
    // The hook's answer wins over the stored record, so cross-checks between fields can see a
    // value that is not in the record. The fallback turns a negative node count into empty text,
    // meaning not set.
    if (builder_hooks.field_text) return builder_hooks.field_text(field);
    const BuilderProc& s = cur();
    const std::string f = field;
    if (f == "min_nodes") return s.min_nodes >= 0 ? std::to_string(s.min_nodes) : "";
    if (f == "max_nodes") return s.max_nodes >= 0 ? std::to_string(s.max_nodes) : "";
    if (f == "total_tasks") return s.total_tasks;
    if (f == "blocking") return s.blocking;
    return "";
}
void changed(const char* what) {
    if (builder_hooks.changed) builder_hooks.changed(what);
}
void error_over(const char* over, const std::string& text, int help) { builder_dialog(kBuilderError, over, text, help); }

// Words of a text split at blanks and parentheses.
int count_adapter_words(const std::string& text) {
    int n = 0;
    std::string word;
    // The loop runs one position past the end and sees a blank there, so the last word is counted
    // as well. In (Adapter == "en0") the parenthesis ends an empty word, and "Adapter" then counts
    // once.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (c == ' ' || c == '\t' || c == '(' || c == ')') {
            if (same(word, "adapter")) ++n;
            word.clear();
        } else {
            word += c;
        }
    }
    return n;
}

bool net_is_set() {
    const BuilderProc& s = cur();
    // A filled protocol name is the mark that a network request exists. Usage, mode or level alone
    // do not count.
    return !s.mpi.protocol.empty() || !s.rdmx.protocol.empty();
}

}  // namespace

void builder_dialog(BuilderDialogKind kind, const char* over, const std::string& text, int help) {
    if (builder_hooks.dialog) {
        builder_hooks.dialog(kind, over, text, help);
        return;
    }
    // Without a hook the text goes to the message output, and the dialog kind, the window name and
    // the help number are dropped.
    xqwrt_dprintf(D_ALWAYS, 0, "%s\n", text.c_str());
}

// ---- the chain ----
int Total_Num_Steps() { return static_cast<int>(Builder_Chain.size()); }
BuilderProc* First_Proc() { return Builder_Chain.empty() ? nullptr : Builder_Chain.front().get(); }
// Creates a first step on demand, so the result is not null. The chain owns its records through
// unique_ptr, so growing the vector leaves earlier pointers valid, but resetting the chain does
// not.
BuilderProc* BuilderProcs() {
    if (Builder_Chain.empty()) builder_reset_chain();
    return Builder_Chain[static_cast<size_t>(Step_Num - 1)].get();
}

// Assigns defaults into the existing record, so pointers to the step stay valid.
void Init_Proc(BuilderProc& step) { step = BuilderProc(); }

// Carries over only the settings copied below and leaves the rest at their defaults. The new step
// is not put in the chain: the caller owns it and decides where it goes.
std::unique_ptr<BuilderProc> create_next_proc(const BuilderProc& step) {
    auto next = std::make_unique<BuilderProc>();
    next->notification = step.notification;
    next->checkpoint = step.checkpoint;
    next->restart = step.restart;
    next->restart_from_ckpt = step.restart_from_ckpt;
    next->restart_on_same_nodes = step.restart_on_same_nodes;
    next->coschedule = step.coschedule;
    next->job_type = step.job_type;
    next->job_type_name = step.job_type_name;
    return next;
}

void fresh_procs() {
    if (Builder_Chain.empty()) {
        builder_reset_chain();
        return;
    }
    // The job type is the one setting that survives, so it is read before the first record is
    // wiped.
    const int kept = Builder_Chain.front()->job_type;
    // Drops step 2 and all later ones, and pointers to them become invalid.
    Builder_Chain.resize(1);
    Init_Proc(*Builder_Chain.front());
    Step_Num = 1;
    // Has to come after Step_Num is back at 1, because cmdSetJobType writes to the current step.
    // It also restores the matching type name.
    cmdSetJobType(kept);
}

// Starts over with one default step. Unlike fresh_procs it keeps nothing, not even the job type or
// the first record's address.
void builder_reset_chain() {
    Builder_Chain.clear();
    Builder_Chain.push_back(std::make_unique<BuilderProc>());
    Step_Num = 1;
}

void builder_clear_latches() {
    // Arms the dialogs again for a new round of checks. saw_NO_CKPT_FILE keeps its value.
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XEMSG118 =
        saw_XINFO125 = 0;
}
// Marks every dialog as already shown, so values can be filled in without the latched dialogs
// appearing.
void builder_set_latches() {
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XEMSG118 =
        saw_XINFO125 = saw_NO_CKPT_FILE = 1;
}

// ---- plain text setters ----
#define TEXT_SETTER(name, member) \
    void name(const char* v) { set_string(cur().member, v); }
// Each line expands to a setter that stores the text as it stands in the current step. Null
// becomes empty text, nothing is checked and the changed hook is not called.
TEXT_SETTER(cmdSetExecutable, executable)
TEXT_SETTER(cmdSetParameters, arguments)
TEXT_SETTER(cmdSetStdin, input)
TEXT_SETTER(cmdSetStdout, output)
TEXT_SETTER(cmdSetStderr, error)
TEXT_SETTER(cmdSetNotifyUser, notify_user)
TEXT_SETTER(cmdSetStartDate, start_date)
TEXT_SETTER(cmdSetStartTime, start_time)
TEXT_SETTER(cmdSetClass, class_name)
TEXT_SETTER(cmdSetHold, hold)
TEXT_SETTER(cmdSetAccountNo, account_no)
TEXT_SETTER(cmdSetEnvironment, environment)
TEXT_SETTER(cmdSetShell, shell)
TEXT_SETTER(cmdSetGroup, group)
TEXT_SETTER(cmdSetStepName, step_name)
TEXT_SETTER(cmdSetDependency, dependency)
TEXT_SETTER(cmdSetComment, comment)
TEXT_SETTER(cmdSetResources, resources)
TEXT_SETTER(cmdSetParPath, parallel_path)
TEXT_SETTER(cmdSetSubmitHost, submit_host)
TEXT_SETTER(cmdSetCkptExecDir, ckpt_execute_dir)
TEXT_SETTER(cmdSetCkptLimit, ckpt_time_limit)
TEXT_SETTER(cmdSetMPINetType, mpi.network)
TEXT_SETTER(cmdSetRDMXNetType, rdmx.network)
#undef TEXT_SETTER

void cmdSetLimit(LimitKind kind, const char* v) { set_string(cur().limit[kind], v); }
// These wrappers only choose the index into the step's limit array. The limit is kept as text, so
// no syntax is checked here.
void cmdSetCpuLimit(const char* v) { cmdSetLimit(kLimitCpu, v); }
void cmdSetFileLimit(const char* v) { cmdSetLimit(kLimitFile, v); }
void cmdSetCoreLimit(const char* v) { cmdSetLimit(kLimitCore, v); }
void cmdSetRssLimit(const char* v) { cmdSetLimit(kLimitRss, v); }
void cmdSetDataLimit(const char* v) { cmdSetLimit(kLimitData, v); }
void cmdSetAsLimit(const char* v) { cmdSetLimit(kLimitAs, v); }
void cmdSetNprocLimit(const char* v) { cmdSetLimit(kLimitNproc, v); }
void cmdSetMemlockLimit(const char* v) { cmdSetLimit(kLimitMemlock, v); }
void cmdSetLocksLimit(const char* v) { cmdSetLimit(kLimitLocks, v); }
void cmdSetNofileLimit(const char* v) { cmdSetLimit(kLimitNofile, v); }
void cmdSetStackLimit(const char* v) { cmdSetLimit(kLimitStack, v); }
void cmdSetJobCPULimit(const char* v) { cmdSetLimit(kLimitJobCpu, v); }
void cmdSetWallClockLimit(const char* v) { cmdSetLimit(kLimitWallClock, v); }

void cmdSetWorkdir(const char* v) {
    std::string dir = text_of(v);
    // The real form of a directory: symbolic links resolved when it exists.
    if (!dir.empty()) {
        // realpath writes up to PATH_MAX bytes, which is 4096 on Linux. When it fails the typed
        // text stays in use.
        char real[4096];
        if (::realpath(dir.c_str(), real)) dir = real;
    }
    cur().initialdir = dir;
    // chdir moves the whole process, so relative names used later resolve from this directory. The
    // field was set before, so a failure here does not lose it.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        // The directory need not exist on this machine; the field keeps it.
    }
}

void cmdSetImageSize(const char* v) {
    // Empty input leaves the earlier size in place, whereas the plain text setters would clear the
    // field.
    if (v && *v) cur().image_size = v;
}

void cmdSetNumber(const char* v) {
    if (v && *v) cur().number = static_cast<int>(read_int(v));
}

void cmdSetPriority(const char* v) {
    if (!v || !*v) return;
    const long n = read_int(v);
    // Since read_int gives 0 for "abc", zero_text decides whether a zero was meant: "0" is
    // accepted, while "abc" and "-5" are refused.
    if (n < 0 || (n == 0 && !zero_text(v))) {
        MSG33(175, "2539-067 User priority, %1$s, is not valid.  It is ignored.\n", v);
        // A refused value counts as an error only when there is no earlier priority to fall back
        // on.
        if (cur().user_priority >= 0)
            MSG33(176, "2539-068 Previously set user priority value, %1$ld, is used.\n",
                  static_cast<long>(cur().user_priority));
        else
            found_errors = 1;
        return;
    }
    // Too large a value is lowered instead of refused: "250" gives a message and stores 100, and
    // found_errors stays as it was.
    if (n > 100) {
        MSG33(177, "2539-069 The maximum value for user priority, 100, is used instead of %1$s\n", v);
        cur().user_priority = 100;
        return;
    }
    cur().user_priority = static_cast<int>(n);
}

void cmdSetBulkXfer(const char* v) {
    // Lowering the text first makes "YES" and "yes" equal and stores one spelling. Empty text
    // passes the test and clears the option, while an unknown word leaves the old value.
    const std::string s = lower(text_of(v));
    if (!s.empty() && s != "yes" && s != "no") {
        MSG33(309, "2539-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n", s.c_str());
        return;
    }
    cur().bulkxfer = s;
}

void cmdSetCopyEnv(const char* v) {
    const std::string s = lower(text_of(v));
    if (!s.empty() && s != "all" && s != "master") {
        MSG33(310, "2539-126 %1$s is not a valid Copy Environment option. It is ignored.\n", s.c_str());
        return;
    }
    cur().env_copy = s;
}

void cmdSetNodeUsage(const char* v) {
    const std::string s = lower(text_of(v));
    if (!s.empty() && s != "shared" && s != "not_shared" && s != "slice_not_shared") {
        MSG33(205, "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n", s.c_str());
        // In contrast to the bulk transfer, environment copy and SMT options, a bad node usage
        // also raises found_errors.
        found_errors = 1;
        return;
    }
    cur().node_usage = s;
}

void cmdSetRset(const char* v) {
    set_string(cur().rset, v);
    changed("rset");
}

void cmdSetSMT(const char* v) {
    const std::string s = lower(text_of(v));
    if (!s.empty() && s != "yes" && s != "no" && s != "as_is") {
        MSG33(219, "2539-125 %1$s is not a valid SMT option. It is ignored.\n", s.c_str());
        return;
    }
    cur().smt = s;
}

void cmdSetLargePage(int code) { cur().large_page = code; }
void cmdSetNodeModel(int code) { cur().node_model = code; }
void cmdSetNetMPI_RDMX(int code) { cur().mpi_rdmx = code; }
void cmdSetCheckpoint(int code) {
    cur().checkpoint = code;
    changed("checkpoint");
}
void cmdSetNotification(int code) {
    // Codes outside 0 to 4 are ignored and the earlier choice stays.
    if (code >= 0 && code <= 4) cur().notification = code;
}
// Code 2, named "Vexmesh", is the type the torus setters test for before they accept a value, so
// it has to be set ahead of them.
void cmdSetJobType(int code) {
    static const char* const names[] = {"serial", "parallel", "Vexmesh", "MPICH"};
    cur().job_type = code;
    if (code >= 0 && code <= 3) cur().job_type_name = names[code];
}
void cmdSetRestart(int code) { cur().restart = code ? "yes" : "no"; }
void cmdSetRestartCkpt(int code) {
    // Three states are kept: -1 clears the choice, 0 means "no" and any other code means "yes".
    // The checkpoint part of the window is then told to update.
    cur().restart_from_ckpt = code == -1 ? "" : code == 0 ? "no" : "yes";
    changed("checkpoint");
}
void cmdSetSameNodes(int code) { cur().restart_on_same_nodes = code == -1 ? "" : code == 0 ? "no" : "yes"; }
void cmdSetMachineorder(int code) {
    static const char* const names[] = {"Machprio", "cpus", "NULL"};
    // Codes start at 1 and the table at 0, so code 2 gives "cpus". Other codes change nothing.
    if (code >= 1 && code <= 3) cur().machine_order = names[code - 1];
}
void cmdSetBlocking(int kind) {
    // Kind 1 is stored as 0, while 2 and 3 keep their own number. Kind 2 is the one for which
    // cmdSetBlockingInteger insists on a value.
    if (kind == 1) cur().blocking_kind = 0;
    else if (kind == 2 || kind == 3) cur().blocking_kind = kind;
}
void cmdSetCoschedule(int code) { cur().coschedule = code; }

// ---- network ----
void cmdSetNet(const char* v) {
    // Empty text drops both requests, while a protocol name sets its own and leaves the other
    // alone, so both can be active together. The names are compared with case.
    const std::string s = text_of(v);
    if (s.empty()) {
        cur().mpi.protocol.clear();
        cur().rdmx.protocol.clear();
    } else if (s == "MPI") {
        cur().mpi.protocol = s;
    } else if (s == "RDMX") {
        cur().rdmx.protocol = s;
    }
}

void cmdClearNet(const char* v) {
    const std::string s = text_of(v);
    // Only the protocol name goes. Usage, mode and level stay in the record and apply again if the
    // protocol is set once more.
    if (s == "MPI") cur().mpi.protocol.clear();
    else if (s == "RDMX") cur().rdmx.protocol.clear();
}

void cmdSetNetUsage1(int i) {
    // The index packs two choices: 0 and 1 belong to MPI, 2 and 3 to RDMX, and an odd number means
    // not shared. Index 3 is therefore RDMX, "not_shared".
    if (i < 0 || i > 3) return;
    (i < 2 ? cur().mpi : cur().rdmx).usage = i % 2 ? "not_shared" : "shared";
}
void cmdSetNetMode1(int i) {
    if (i < 0 || i > 3) return;
    NetRequest& n = i < 2 ? cur().mpi : cur().rdmx;
    n.mode = i % 2 ? "US" : "IP";
    // The window is told which protocol's mode changed, since other fields can depend on it, as
    // set_rcxt does.
    changed(i < 2 ? "MPI_mode" : "RDMX_mode");
}
void cmdSetNetSClass1(int i) {
    static const char* const levels[] = {"low", "average", "high"};
    // Three levels for each protocol: index 4 is past the MPI group, and 4 % 3 = 1 picks "average"
    // for RDMX.
    if (i < 0 || i > 5) return;
    (i < 3 ? cur().mpi : cur().rdmx).level = levels[i % 3];
}

namespace {
// "*MPI_value" or "*RDMX_value": the protocol's request and the value (up
// to the first blank); null for any other text.
NetRequest* net_of(const char* v, std::string& value) {
    // For "*RDMX_US x" the star and the prefix are removed, the RDMX request is chosen and the
    // value is "US". The star may be missing.
    std::string s = text_of(v);
    if (!s.empty() && s[0] == '*') s.erase(0, 1);
    NetRequest* n = nullptr;
    if (s.compare(0, 4, "MPI_") == 0) {
        n = &cur().mpi;
        s.erase(0, 4);
    } else if (s.compare(0, 5, "RDMX_") == 0) {
        n = &cur().rdmx;
        s.erase(0, 5);
    }
    value = s.substr(0, s.find(' '));
    return n;
}
}  // namespace

void cmdSetNetUsage(const char* v) {
    std::string value;
    if (NetRequest* n = net_of(v, value)) n->usage = lower(value);
}
void cmdSetNetMode(const char* v) {
    std::string value;
    NetRequest* n = net_of(v, value);
    if (!n) return;
    // The mode keeps its case, unlike usage and level, because other checks compare it with
    // exactly "US".
    n->mode = value;
    changed(n == &cur().mpi ? "MPI_mode" : "RDMX_mode");
}
void cmdSetNetSClass(const char* v) {
    std::string value;
    NetRequest* n = net_of(v, value);
    if (!n) return;
    n->level = lower(value);
    if (!n->mode.empty() && n->mode != "US")
        MSG33(277, "2539-195  Cannot set communication level with a communication mode of IP. It is ignored.\n");
}

namespace {
void set_instances(NetRequest& n, const char* v) {
    // Empty text clears the field and "max" in either case is kept as typed. Otherwise the text
    // must start with a positive number: "4" is stored, while "0" or "x" raises found_errors and
    // leaves the old value.
    const std::string s = text_of(v);
    if (s.empty()) {
        n.instances.clear();
    } else if (same(s, "max")) {
        n.instances = s;
    } else if (read_int(v) <= 0) {
        MSG33(302, "2539-108 Instances, %1$s, is not valid.  It is ignored.\n", v);
        found_errors = 1;
    } else {
        n.instances = s;
    }
}
void set_rcxt(NetRequest& n, const char* v) {
    const std::string s = text_of(v);
    if (s.empty()) {
        n.rcxtblocks.clear();
    } else if (n.mode != "US") {
        MSG33(321, "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n");
    } else if (read_int(v) <= 0) {
        MSG33(320, "2539-110 rCxtBlocks, %1$s, is not valid.  It is ignored.\n", v);
        found_errors = 1;
    } else {
        n.rcxtblocks = s;
    }
}
}  // namespace

void cmdSetMpiInstances(const char* v) { set_instances(cur().mpi, v); }
void cmdSetRdmxInstances(const char* v) { set_instances(cur().rdmx, v); }
void cmdSetMpiRcxtBlocks(const char* v) { set_rcxt(cur().mpi, v); }
void cmdSetRdmxRcxtBlocks(const char* v) { set_rcxt(cur().rdmx, v); }

// ---- requirements and preferences ----
void cmdSetReqPart(ReqPart part, const char* v) {
    // These two parts can conflict with a network request, so they go through setters that check
    // for it. The other parts are stored directly.
    if (part == kReqAdapter) {
        cmdSetReqAdapter(v);
    } else if (part == kReqFree) {
        cmdSetRequirement(v);
    } else {
        cur().req[part] = text_of(v);
    }
}

void cmdSetPrfPart(ReqPart part, const char* v) {
    if (part == kReqFree) cmdSetPreference(v);
    else cur().prf[part] = text_of(v);
}

void cmdSetReqAdapter(const char* v) {
    // Empty text passes even while a network is set, so the field can still be emptied. A refusal
    // leaves the stored adapter as it was and first tells the window to undo its choice.
    if (v && *v && net_is_set()) {
        changed("req_adapter_off");
        error_over("network", "Adapter Requirement cannot be used because Network is already set.", 128);
        return;
    }
    cur().req[kReqAdapter] = text_of(v);
}

void cmdSetRequirement(const char* v) {
    const std::string s = text_of(v);
    // Cleared before the checks, so a refused line leaves the field empty instead of keeping the
    // older text.
    cur().req[kReqFree].clear();
    const int adapters = count_adapter_words(s);
    // Published before the refusals below, so a caller also sees the count of a line that was
    // turned down.
    found_adapter = adapters;
    if (adapters > 1) {
        MSG33(215,
              "2539-136  Adapter can only occur once in a valid Requirements line.  The Requirements line is "
              "ignored.\n");
        return;
    }
    if (adapters == 1 && net_is_set()) {
        error_over("requirements", cat(33, 233, "2539-154  Cannot set both Adapter Requirement and Network."), 198);
        return;
    }
    cur().req[kReqFree] = s;
}

void cmdSetPreference(const char* v) {
    const std::string s = text_of(v);
    // As in cmdSetRequirement, the old text goes first. Here a single Adapter word is enough for a
    // refusal, because preferences do not support it.
    cur().prf[kReqFree].clear();
    if (count_adapter_words(s) > 0) {
        changed("show_preferences");
        error_over("builder", cat(34, 209, "2539-130 Adapter preference is not supported.  It is ignored."), 194);
        return;
    }
    cur().prf[kReqFree] = s;
}

// ---- nodes and tasks ----
namespace {
void set_node_count(const char* v, bool minimum) {
    BuilderProc& s = cur();
    // One body serves both limits, with a reference picking the field. A value of -1 means not
    // set, and field_text shows it as empty text.
    int& field = minimum ? s.min_nodes : s.max_nodes;
    if (!v || !*v) {
        field = -1;
        return;
    }
    const long n = read_int(v);
    if (n <= 0) {
        if (minimum) MSG33(199, "2539-091 Minimum number of nodes, %1$s, is not valid.  It is ignored.\n", v);
        else MSG33(200, "2539-092 Maximum number of nodes, %1$s, is not valid.  It is ignored.\n", v);
        found_errors = 1;
        if (n == 0) field = 0;
        return;
    }
    // The field is an int, so a longer number is capped at the largest int instead of wrapping
    // round.
    field = static_cast<int>(std::min(n, 0x7fffffffL));
    // Only node model 1 uses a minimum and maximum as a pair, so the other models skip the
    // comparison.
    if (s.node_model != 1) return;
    const std::string other = field_text(minimum ? "max_nodes" : "min_nodes");
    if (other.empty()) return;
    const long o = read_int(other.c_str());
    // Whichever limit is being set, the test is minimum greater than maximum. Setting a minimum of
    // 8 with a maximum of 4 compares 8 > 4 and opens the dialog, while the new value stays stored.
    const bool exceeded = minimum ? n > o : o > n;
    if (exceeded && !saw_XEMSG089) {
        changed("show_nodes");
        error_over("nodes", cat(33, 197, "2539-089 Min # of Nodes must be less than Max # of Nodes."), 199);
        found_errors = 1;
        saw_XEMSG089 = 1;
    }
}
void blocking_exceeds(long blocking, const std::string& tasks) {
    // Both callers may find the same conflict, one from each field, so the latch keeps the user
    // from seeing it twice.
    if (saw_XEMSG181) return;
    // The nodes window is asked for first, because the dialog is then placed over it.
    changed("show_nodes");
    error_over("nodes",
               fill(cat(33, 261, "2539-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s)."),
                    std::to_string(blocking), tasks),
               220);
    found_errors = 1;
    saw_XEMSG181 = 1;
}
void blocking_needs_tasks() {
    // Has its own latch, so a missing total and a total that is too small can each be reported
    // once.
    if (saw_XEMSG182) return;
    changed("show_nodes");
    error_over("nodes",
               fill(cat(33, 262, "2539-182 When %1$s is specified, %2$s must also be specified."), "Blocking",
                    "Total Tasks"),
               219);
    found_errors = 1;
    saw_XEMSG182 = 1;
}
}  // namespace

void cmdSetMinNode(const char* v) { set_node_count(v, true); }
void cmdSetMaxNode(const char* v) { set_node_count(v, false); }

void cmdSetTasksPerNode(const char* v) {
    if (!v || !*v) {
        cur().tasks_per_node.clear();
        return;
    }
    const long n = read_int(v);
    if (n <= 0) {
        MSG33(201, "2539-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n", v);
        found_errors = 1;
        if (n == 0) cur().tasks_per_node = v;
        return;
    }
    // Stored as typed, not as the number read, so "4 " keeps its blank.
    cur().tasks_per_node = v;
}

void cmdSetTotalTasks(const char* v) {
    BuilderProc& s = cur();
    if (!v || !*v) {
        s.total_tasks.clear();
        // In node model 3 blocking depends on the total, so removing the total is reported at
        // once.
        if (s.node_model == 3) blocking_needs_tasks();
        return;
    }
    const long n = read_int(v);
    if (n < 1) {
        MSG33(202, "2539-094 Total Tasks, %1$s, is not valid.  It is ignored.\n", v);
        found_errors = 1;
        if (n == 0) s.total_tasks = v;
        return;
    }
    s.total_tasks = v;
    // Model 3 has no node count to compare, so the total is checked against blocking instead:
    // blocking 8 with 4 tasks opens the dialog.
    if (s.node_model == 3) {
        const std::string b = field_text("blocking");
        if (!b.empty() && read_int(b.c_str()) > n) blocking_exceeds(read_int(b.c_str()), v);
        return;
    }
    const std::string lo = field_text("min_nodes"), hi = field_text("max_nodes");
    long nodes = -1;
    // With a maximum present the larger of the two limits counts, and a missing minimum is taken
    // as 1. Limits 2 and 6 with 4 tasks give 6 > 4 and a message. With neither limit, nodes stays
    // -1 and the test cannot succeed.
    if (!hi.empty()) nodes = std::max(lo.empty() ? 1L : read_int(lo.c_str()), read_int(hi.c_str()));
    else if (!lo.empty()) nodes = read_int(lo.c_str());
    if (nodes > n) {
        MSG33(206, "2539-098 The number of nodes (%1$d) exceeds the number of tasks (%2$s).\n", static_cast<int>(nodes),
              v);
        found_errors = 1;
    }
}

void cmdSetBlockingInteger(const char* v) {
    BuilderProc& s = cur();
    if (v && *v) {
        // The other half of the check in cmdSetTotalTasks, made here because either field may be
        // filled first.
        const std::string tasks = field_text("total_tasks");
        if (tasks.empty()) blocking_needs_tasks();
        else if (read_int(v) > read_int(tasks.c_str())) blocking_exceeds(read_int(v), tasks);
    } else if (s.blocking_kind == 2 && !saw_XEMSG192) {
        error_over("nodes", cat(33, 272, "2539-192 A value is required for Blocking Integer."), 221);
        saw_XEMSG192 = 1;
    }
    // The text is stored whatever the checks found, so the record matches the input and the error
    // is left to found_errors.
    set_string(s.blocking, v);
}

void cmdSetTaskGeometry(const char* v) {
    // Text that fails the check leaves the previous geometry in place. Empty text passes and
    // clears it.
    if (build_check_geometry(cur(), text_of(v), false) == 0) set_string(cur().task_geometry, v);
}

// ---- job-level fields (the first step) ----
void cmdSetJobName(const char* v) {
    // The job name belongs to the whole job, so it goes to the first step whatever Step_Num is.
    // First_Proc returns null for an empty chain, so a step has to exist before this call.
    BuilderProc& first = *First_Proc();
    if (first.job_name.empty()) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 101, "Setting Job Name to %1$s\n", text_of(v).c_str());
    else xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 100, "Resetting Job Name to %1$s\n", text_of(v).c_str());
    set_string(first.job_name, v);
}

void cmdSetCluster(const char* v) {
    MSG33(312, "Setting cluster list to %1$s\n", text_of(v).c_str());
    // Also a job-level value, kept in the first step under the same condition as the job name.
    set_string(First_Proc()->cluster_list, v);
    changed("cluster");
}

namespace {
void set_cluster_file(std::vector<std::string>& files, const char* v) {
    const std::string s = text_of(v);
    // Makes sure that entry 0 exists before it is assigned. Only this entry is edited, and any
    // others stay.
    if (files.empty()) files.emplace_back();
    files[0] = s;
    // Empty text or a single blank means no file. Erasing the entry moves the next one, if there
    // is one, to the front.
    if (s.empty() || s == " ") files.erase(files.begin());
    changed("cluster_files");
}
}  // namespace

void cmdSetClusterOut(const char* v) { set_cluster_file(cur().cluster_output_files, v); }
void cmdSetClusterIn(const char* v) { set_cluster_file(cur().cluster_input_files, v); }

void cmdSetCkptFile(const char* v) {
    set_string(cur().ckpt_file, v);
    // The path depends on both the file and its directory, so both setters run the check and the
    // order in which they are filled does not matter.
    if (v && *v) cmdCheckCkptFileDir(cur());
}
void cmdSetCkptDir(const char* v) {
    set_string(cur().ckpt_dir, v);
    if (v && *v) cmdCheckCkptFileDir(cur());
}

void cmdCheckCkptFileDir(const BuilderProc& step) {
    if (step.ckpt_file.empty()) return;
    std::string path;
    if (step.ckpt_file[0] == '/') {
        path = step.ckpt_file;
    } else {
        std::string dir = step.ckpt_dir;
        // A relative checkpoint directory is taken below the initial directory. With "/u/a", "ck"
        // and "f" the path becomes "/u/a/ck/f", and with no checkpoint directory it is "/u/a/f".
        if (dir.empty() || dir[0] != '/') {
            std::string base = step.initialdir;
            if (!base.empty() && base.back() != '/') base += '/';
            dir = base + dir;
        }
        if (!dir.empty() && dir.back() != '/') dir += '/';
        path = dir + step.ckpt_file;
    }
    // A "$(" marks a macro whose expansion can lengthen the path, so the limit is 10 characters
    // lower and the text only says it may become too long. A macro path goes to this information
    // dialog even when it is already over 255.
    if (path.find("$(") != std::string::npos && path.size() > 245) {
        if (saw_XINFO125) return;
        saw_XINFO125 = 1;
        changed("show_ckpt");
        builder_dialog(kBuilderInformation, "ckpt",
                       fill(cat(33, 292,
                                "The length of the ckpt file full path name may exceed 255 characters after macros "
                                "are expanded: %1$s."),
                            path),
                       238);
        found_errors = 1;
    } else if (path.size() > 255) {
        if (saw_XEMSG103) return;
        saw_XEMSG103 = 1;
        changed("show_ckpt");
        error_over("ckpt",
                   fill(cat(33, 291, "2539-103 The length of the ckpt file full path name exceeds 255 characters: %1$s."),
                        path),
                   239);
        found_errors = 1;
    }
}

// ---- derived fields ----
std::string cmdStringToSet(const std::string& values, const char* name) {
    if (values.empty()) return "";
    std::vector<std::string> words;
    size_t i = 0;
    // Splits at blanks and drops empty pieces, so repeated or trailing blanks do no harm.
    while (i < values.size()) {
        while (i < values.size() && values[i] == ' ') ++i;
        size_t j = i;
        while (j < values.size() && values[j] != ' ') ++j;
        if (j > i) words.push_back(values.substr(i, j - i));
        i = j;
    }
    // Text without any blank is one value: "a" for Arch gives (Arch == "a").
    if (values.find(' ') == std::string::npos) return std::string("(") + name + " == \"" + values + "\")";
    std::string out;
    // Several machines become one set, because a step may run on any of them: "a b" gives (Machine
    // == {"a" "b"} ).
    if (same(name, "Machine")) {
        out = std::string("(") + name + " == {";
        for (size_t k = 0; k < words.size(); ++k) out += (k ? " \"" : "\"") + words[k] + "\"";
        return out + "} )";
    }
    // For other names each word must hold by itself, so "a b" for Feature gives (Feature == "a")
    // && (Feature == "b").
    for (size_t k = 0; k < words.size(); ++k)
        out += (k ? " && (" : "(") + std::string(name) + " == \"" + words[k] + "\")";
    return out;
}

std::string cmdStringToReqPref(const std::string& values, const char* name) {
    std::string out;
    size_t i = 0;
    while (i < values.size()) {
        while (i < values.size() && values[i] == ' ') ++i;
        size_t j = i;
        while (j < values.size() && values[j] != ' ') ++j;
        // Values stay unquoted here, which suits numbers: "1 2" for Pool gives (Pool == 1) &&
        // (Pool == 2). Text of blanks only gives an empty result.
        if (j > i) out += (out.empty() ? "(" : " && (") + std::string(name) + " == " + values.substr(i, j - i) + ")";
        i = j;
    }
    return out;
}

std::string builder_expression(const BuilderProc& s, bool prefs) {
    // The same parts array layout serves both expressions. They differ in a leading blank before
    // some terms and in the version operator, which is >= for requirements and == for preferences.
    const std::string* p = prefs ? s.prf : s.req;
    const char* lead = prefs ? "" : " ";
    std::vector<std::string> terms = {
        cmdStringToSet(p[kReqArch], "Arch"),
        cmdStringToSet(p[kReqOpSys], "OpSys"),
        p[kReqDisk].empty() ? "" : lead + std::string("(Disk >= ") + p[kReqDisk] + ")",
        p[kReqMemory].empty() ? "" : lead + std::string("(Memory >= ") + p[kReqMemory] + ")",
        p[kReqLargeMemory].empty() ? "" : lead + std::string("(LargePageMemory >= ") + p[kReqLargeMemory] + ")",
        p[kReqTotalMemory].empty() ? "" : lead + std::string("(TotalMemory >= ") + p[kReqTotalMemory] + ")",
        cmdStringToSet(p[kReqMachine], "Machine"),
        cmdStringToSet(p[kReqFeature], "Feature"),
        cmdStringToReqPref(p[kReqPool], "Pool"),
        p[kReqVersion].empty() ? ""
                               : std::string(prefs ? " (QW_Version == \"" : " (QW_Version >= \"") + p[kReqVersion] +
                                     "\")",
        p[kReqConnectivity].empty() ? "" : " (Connectivity >= " + p[kReqConnectivity] + ")",
        p[kReqFree].empty() ? "" : std::string(prefs ? "(" : " (") + p[kReqFree] + ")",
    };
    // Unset parts gave empty terms and are skipped, so " && " stands only between real terms and
    // an empty step gives an empty expression.
    std::string out;
    for (const std::string& t : terms) {
        if (t.empty()) continue;
        // Arch "a" and Memory "64" as requirements give (Arch == "a") &&  (Memory >= 64), with two
        // blanks because the second term brings its own.
        if (!out.empty()) out += " && ";
        out += t;
    }
    return out;
}

int set_proc(int) {
    BuilderProc& s = cur();
    s.version = 10;
    s.submit_time = static_cast<long>(std::time(nullptr));
    s.step_status = 0;
    s.step_word = 0;
    // Only the existence of the user's entry matters. Without it the function returns 0 before the
    // expressions and the submit host are refreshed, so those keep their old content.
    if (!::getpwuid(::getuid())) {
        xqwrt_dprintf(D_ALWAYS, 0, "Cannot find your userid in /etc/passwd.\n");
        return 0;
    }
    s.requirements = builder_expression(s, false);
    s.preferences = builder_expression(s, true);
    // The array starts zeroed and one byte is held back, so the name stays terminated even if
    // gethostname cuts it off.
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) == 0) s.submit_host = host;
    return 1;
}

void set_vx_proc() {
    BuilderProc& s = cur();
    // Memory and the free text are joined with "&&" only when both are present, and the result
    // replaces the old expression even when it is empty.
    std::string out;
    if (!s.vx_req_memory.empty()) out = "(Memory >= " + s.vx_req_memory + ")";
    if (!s.vx_requirement.empty()) out += (out.empty() ? " (" : " &&  (") + s.vx_requirement + ")";
    s.vx_requirements = out;
}

// ---- task geometry ----
int geometry_code(const std::string& text, int* largest) {
    // Checks text such as {(0,1)(2)} in two passes: the first tests brackets and counts, the
    // second reads the IDs. The result is 0 or a code that geometry_message turns into text.
    if (largest) *largest = -1;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return 2;
    if (text[i] != '{') return 4;
    const size_t open = i, close = text.find('}', open);
    if (close == std::string::npos) return 6;
    // Only blanks, tabs and newlines may follow the closing brace. The search took the first "}",
    // so a second one is caught here as well.
    for (size_t k = close + 1; k < text.size(); ++k)
        if (text[k] != ' ' && text[k] != '\t' && text[k] != '\n') return 8;
    bool in_group = false;
    long groups = 0, ids = 0;
    for (size_t k = open + 1; k < close; ++k) {
        const char c = text[k];
        if (c == '(') {
            if (in_group) return 10;
            in_group = true;
            ++groups;
        } else if (c == ')' || c == ',') {
            if (!in_group) return 12;
            // Every ID is followed by a comma or a closing parenthesis, so counting these counts
            // the IDs. In {(0,1)(2)} there are one comma and two parentheses, which makes 3 IDs in
            // 2 groups.
            ++ids;
            if (c == ')') in_group = false;
        }
    }
    if (in_group) return 14;
    if (groups == 0 || ids == 0) return 16;
    // Sized by the number of IDs. If each ID is below that number and none repeats, the IDs must
    // cover 0 to ids - 1 without a gap, so no separate search for missing ones is needed.
    std::vector<char> seen(static_cast<size_t>(ids), 0);
    size_t k = open + 1;
    long top = -1;
    for (long g = 0; g < groups; ++g) {
        while (k < close && text[k] == ' ') ++k;
        // Catches stray text between groups, such as the x in {(0) x (1)}.
        if (k >= close || text[k] != '(') return 100;
        ++k;
        for (;;) {
            while (k < close && text[k] == ' ') ++k;
            size_t end = k;
            while (end < close && text[end] != ',' && text[end] != ')' && text[end] != ' ') ++end;
            const std::string token = text.substr(k, end - k);
            // An empty token comes from input such as (0,,1) or (), which the counting pass lets
            // through.
            if (token.empty()) return 102;
            for (char c : token)
                if (!std::isdigit(static_cast<unsigned char>(c))) return 104;
            // More than 9 digits might not fit, so such a token is given the value ids, which the
            // range test below refuses.
            const long id = token.size() > 9 ? ids : std::strtol(token.c_str(), nullptr, 10);
            top = std::max(top, id);
            // Recorded before the tests that can return, so the message for code 108 can name the
            // range up to this ID.
            if (largest) *largest = static_cast<int>(std::min(top, 0x7fffffffL));
            // {(0,2)} has two IDs, so only 0 and 1 are allowed. ID 2 gives code 108, and the
            // message speaks of the range 0 - 2.
            if (id >= ids) return 108;
            if (seen[static_cast<size_t>(id)]) return 110;
            seen[static_cast<size_t>(id)] = 1;
            k = end;
            while (k < close && text[k] == ' ') ++k;
            if (k < close && text[k] == ',') {
                ++k;
                continue;
            }
            if (k < close && text[k] == ')') {
                ++k;
                break;
            }
            return 102;
        }
    }
    // Covers what stands between the last group and the closing brace, as in {(0) x}.
    for (; k < close; ++k)
        if (text[k] != ' ') return 112;
    return 0;
}

std::string geometry_message(int code, int largest) {
    switch (code) {
    case 2: return cat(33, 246, "2539-166 For Task Geometry, task ID(s) have to be specified.");
    case 4: return cat(33, 247, "2539-167 For Task Geometry, the expression must start with a \"{\".");
    case 6: return cat(33, 248, "2539-168 For Task Geometry, the expression must end with a \"}\".");
    case 8: return cat(33, 249, "2539-169 For Task Geometry, extra character(s) are found after \"}\".");
    case 10: return cat(33, 250, "2539-170 For Task Geometry, left parenthesis cannot be nested.");
    case 12: return cat(33, 251, "2539-171 For Task Geometry, expected \"(\", but another character is encountered.");
    case 14: return cat(33, 252, "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\".");
    // Codes 16 and 100 come from different passes but share one text, because in both cases the
    // IDs are not inside parentheses.
    case 16:
    case 100: return cat(33, 253, "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses.");
    case 102:
        return cat(33, 254,
                   "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid.");
    case 104: return cat(33, 255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer.");
    case 108:
        // This is the one message that uses largest.
        return fill(cat(33, 256, "2539-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete."),
                    std::to_string(largest));
    case 110: return cat(33, 257, "2539-177 For Task Geometry, duplicate task IDs are specified.");
    case 112:
        return cat(33, 258, "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\".");
    default: return "";
    }
}

int build_check_geometry(BuilderProc& step, const std::string& text, bool quiet) {
    if (text.empty()) {
        // Empty text means no geometry and clears the step's field. Accepted text is not stored
        // here, and the caller has to do that.
        step.task_geometry.clear();
        return 0;
    }
    int largest = -1;
    const int code = geometry_code(text, &largest);
    if (code == 0) return 0;
    // Quiet mode leaves out the dialog and found_errors but still returns -1, so a caller can test
    // text without side effects.
    if (!quiet) {
        error_over("nodes", geometry_message(code, largest), 205);
        found_errors = 1;
    }
    return -1;
}

// ---- resources ----
namespace {
bool unit_accepted(const std::string& u) {
    // Units are a plain "b" or "w", or one of the letters k, m, g, t, p, e in front of them: "mb"
    // and "gw" pass, while "m" and "MB" do not.
    if (u == "b" || u == "w") return true;
    return u.size() == 2 && std::strchr("kmgtpe", u[0]) && (u[1] == 'b' || u[1] == 'w');
}
bool valid_resource_name(const std::string& n) {
    // The first character must be a letter, and the rest may also be digits or underscores.
    if (n.empty() || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}
}  // namespace

// Reads entries of the form name(value) one after another and returns 0 at the end of the text.
// The first error returns -1, and pairs appended to values before it stay there.
int build_restore_resources(const std::string& text, std::vector<std::pair<std::string, std::string>>* values) {
    size_t i = 0;
    const size_t n = text.size();
    auto blanks = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    for (;;) {
        blanks();
        if (i >= n) return 0;
        if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
            MSG33(271, "2539-191 Syntax error in resource requirement: %1$s.\n", text.c_str() + i);
            return -1;
        }
        size_t j = i;
        while (j < n && text[j] != ' ' && text[j] != '(' && j - i < 511) ++j;
        const std::string name = text.substr(i, j - i);
        // Blanks between the name and its parenthesis are allowed, so they are skipped before the
        // value is looked for.
        i = j;
        blanks();
        if (!valid_resource_name(name)) {
            MSG33(287, "2539-200 The string \"%1$s\" is not a valid consumable resource name.\n", name.c_str());
            return -1;
        }
        if (i < n && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '(') {
            MSG33(264, "2539-184 The resource requirement %1$s does not have a value.\n", name.c_str());
            return -1;
        }
        if (i < n && text[i] == '(') ++i;
        blanks();
        j = i;
        while (j < n && std::isdigit(static_cast<unsigned char>(text[j])) && j - i < 511) ++j;
        // Reached for "Name()" and also for a bare name at the end of the text, because the test
        // above needs a further character to refuse it.
        if (j == i) {
            MSG33(265, "2539-185 The resource requirement %1$s does not have a valid value: %2$s.\n", name.c_str(), "()");
            return -1;
        }
        std::string value = text.substr(i, j - i);
        i = j;
        const long long amount = std::strtoll(value.c_str(), nullptr, 10);
        const std::string lname = lower(name);
        const bool memory = lname == "consumablememory" || lname == "consumablevirtualmemory";
        if (lname == "consumablecpus" && config_info.consumable_cpus_mode == 0 && amount < 0) {
            xqwrt_dprintf(D_ALWAYS, 0, "%s\n",
                          fill(cat(33, 304,
                                   "2539-121 The resource requirement %1$s must have a value greater than or equal "
                                   "to zero."),
                               name)
                              .c_str());
            return -1;
        }
        // Memory must be above zero in any mode, while for CPUs this holds only in modes 1 and 2.
        if (((lname == "consumablecpus" &&
              (config_info.consumable_cpus_mode == 1 || config_info.consumable_cpus_mode == 2)) ||
             memory) &&
            amount <= 0) {
            xqwrt_dprintf(
                D_ALWAYS, 0, "%s\n",
                fill(cat(33, 266, "2539-186 The resource requirement %1$s must have a value greater than zero."), name)
                    .c_str());
            return -1;
        }
        if (memory) {
            blanks();
            // The unit ends at a blank, a parenthesis or a digit. For "ConsumableMemory(512 mb)"
            // the value becomes "512mb", without the blank.
            j = i;
            while (j < n && text[j] != ' ' && text[j] != ')' && !std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            const std::string unit = text.substr(i, j - i);
            if (!unit.empty() && unit_accepted(unit)) value += unit;
            i = j;
        }
        blanks();
        if (i >= n || text[i] != ')') {
            MSG33(267, "2539-187 The value of the resource requirement %1$s is not followed by a \")\".\n",
                  name.c_str());
            return -1;
        }
        ++i;
        bool configured = false;
        // Names are compared without case. An entry that is not configured is reported and left
        // out of values, but reading goes on and the call can still succeed.
        for (const auto& r : builder_info.resources)
            if (lower(r.first) == lname) configured = true;
        if (!configured)
            MSG33(268, "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n", name.c_str());
        else if (values)
            values->emplace_back(name, value);
    }
}

// ---- requirements split ----
namespace {

// One comparison of an expression. A quoted value is stored without its quotes, while a set keeps
// its braces until build_strip_set removes them.
struct Term {
    std::string name, op, value;
    bool quoted = false, set = false, number = false;
};

// Reads "( Name op value ) && ( ... )"; false when the expression has any
// other shape.  `names` collects every attribute name met anywhere.
bool read_terms(const std::string& e, std::vector<Term>& terms, std::vector<std::string>& names) {
    size_t i = 0;
    const size_t n = e.size();
    auto blanks = [&] {
        while (i < n && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
    };
    // Every name in the text, for the validity check of names.
    for (size_t k = 0; k < n;) {
        // Quoted text is skipped so that words inside a value are not taken for attribute names. A
        // backslash skips the character after it as well, so an escaped quote does not end the
        // string.
        if (e[k] == '"') {
            size_t q = k + 1;
            while (q < n && e[q] != '"') q += e[q] == '\\' ? 2 : 1;
            k = q + 1;
        } else if (std::isalpha(static_cast<unsigned char>(e[k])) || e[k] == '_') {
            size_t q = k;
            while (q < n && (std::isalnum(static_cast<unsigned char>(e[q])) || e[q] == '_' || e[q] == '.')) ++q;
            // Names are gathered from both sides of an operator. In (Arch == abc) the list holds
            // "Arch" and "abc", so an unquoted value can fail the name check in
            // display_requirements.
            names.push_back(e.substr(k, q - k));
            k = q;
        } else {
            ++k;
        }
    }
    bool shaped = true;
    for (;;) {
        blanks();
        int parens = 0;
        // Parentheses may be doubled around one term but must close with it. ((Memory >= 64)) is
        // read, while a pair enclosing two terms ends in false.
        while (i < n && e[i] == '(') {
            ++parens;
            ++i;
            blanks();
        }
        Term t;
        size_t q = i;
        while (q < n && (std::isalnum(static_cast<unsigned char>(e[q])) || e[q] == '_' || e[q] == '.')) ++q;
        if (q == i || !(std::isalpha(static_cast<unsigned char>(e[i])) || e[i] == '_')) return false;
        t.name = e.substr(i, q - i);
        i = q;
        blanks();
        // The two-character operators come first, otherwise ">=" would be read as ">" and the "="
        // taken for part of the value.
        static const char* const ops[] = {">=", "<=", "==", "!=", ">", "<"};
        for (const char* op : ops)
            if (e.compare(i, std::strlen(op), op) == 0) {
                t.op = op;
                break;
            }
        if (t.op.empty()) return false;
        i += t.op.size();
        blanks();
        if (i < n && e[i] == '"') {
            size_t end = e.find('"', i + 1);
            if (end == std::string::npos) return false;
            t.value = e.substr(i + 1, end - i - 1);
            t.quoted = true;
            i = end + 1;
        } else if (i < n && e[i] == '{') {
            size_t end = e.find('}', i);
            if (end == std::string::npos) return false;
            t.value = e.substr(i, end - i + 1);
            t.set = true;
            i = end + 1;
        } else {
            size_t end = i;
            while (end < n && (std::isalnum(static_cast<unsigned char>(e[end])) || e[end] == '.' || e[end] == '_' ||
                               e[end] == '-' || e[end] == '+'))
                ++end;
            if (end == i) return false;
            t.value = e.substr(i, end - i);
            t.number = std::isdigit(static_cast<unsigned char>(t.value[0])) || t.value[0] == '-' || t.value[0] == '.';
            // The term is still kept and reading goes on, but the expression as a whole is
            // reported as not having the simple shape.
            if (!t.number) shaped = false;  // a name on the right
            i = end;
        }
        blanks();
        while (parens > 0 && i < n && e[i] == ')') {
            --parens;
            ++i;
            blanks();
        }
        if (parens != 0) return false;
        terms.push_back(t);
        if (i >= n) break;
        // Terms can only be joined with "&&"; "||" ends the reading. The terms read so far stay in
        // the list, and build_parse_requirements uses them whatever the result.
        if (e.compare(i, 2, "&&") != 0) return false;
        i += 2;
    }
    return shaped;
}

// Kept in lower case, because the names are lowered before they are compared with this table.
const char* const kSplitNames[] = {"adapter", "arch", "connectivity", "disk", "feature", "largepagememory",
                                   "qw_version", "machine", "memory", "opsys", "pool", "totalmemory"};
// These attributes are amounts and are expected with ">=", while the other names are expected with
// "==".
bool ge_name(const std::string& n) {
    return n == "connectivity" || n == "disk" || n == "largepagememory" || n == "memory" || n == "totalmemory";
}

}  // namespace

// Tells whether an expression can be shown in separate fields. 0 means it can, 16 means it holds
// an unknown name and 4 means the names are known but the form does not fit.
int display_requirements(const std::string& expr, bool torus) {
    std::vector<Term> terms;
    std::vector<std::string> names;
    const bool shaped = read_terms(expr, terms, names);
    // Recounted from this expression, so a value from an earlier call does not linger.
    found_adapter = 0;
    for (const std::string& raw : names) {
        const std::string nm = lower(raw);
        bool known = false;
        if (torus) known = nm == "memory";
        else
            for (const char* k : kSplitNames)
                if (nm == k) known = true;
        if (!known) return 16;
        if (nm == "adapter") ++found_adapter;
    }
    // Comes after the name check on purpose: an expression with both problems is reported as 16.
    if (!shaped) return 4;
    std::vector<std::string> seen;
    for (const Term& t : terms) {
        const std::string nm = lower(t.name);
        // An attribute that appears twice is refused. Names are compared in lower case, so
        // "Memory" and "memory" are the same one.
        if (std::find(seen.begin(), seen.end(), nm) != seen.end()) return 4;
        seen.push_back(nm);
        const char* want = torus ? "==" : ge_name(nm) ? ">=" : "==";
        if (t.op != want) return 4;
    }
    return 0;
}

// Turns a set into plain words with one blank after each: {"a" "b"} becomes "a b ". Text made only
// of blanks, braces and quotes gives an empty result, which collect_cluster_rows uses as its test
// for an empty field.
std::string build_strip_set(const std::string& text) {
    std::string s = text;
    for (char& c : s)
        if (c == '{' || c == '}' || c == '"') c = ' ';
    std::string out;
    bool blank = true;
    for (char c : s) {
        if (c == ' ') {
            if (!blank) out += ' ';
            blank = true;
        } else {
            out += c;
            blank = false;
        }
    }
    if (!out.empty() && out.back() != ' ') out += ' ';
    return out;
}

void build_parse_requirements(const std::string& expr, int target) {
    std::vector<Term> terms;
    std::vector<std::string> names;
    // The result is not used, so the terms read before an odd spot are still spread over the
    // fields.
    read_terms(expr, terms, names);
    std::string arch, opsys, machine, feature, adapter;
    BuilderProc& s = cur();
    // Target 0 fills the preferences and target 2 takes only the torus memory. Other targets fill
    // the requirements.
    std::string* parts = target == 0 ? s.prf : s.req;
    for (const Term& t : terms) {
        const std::string nm = lower(t.name);
        const std::string value = t.set ? build_strip_set(t.value) : t.quoted ? t.value + " " : t.value;
        if (target == 2) {
            if (nm == "memory") cmdSetVXReqMemory(t.value.c_str());
            continue;
        }
        auto accumulate = [&](std::string& acc, ReqPart part) {
            // Every value ends in a blank, so repeated attributes add up to a word list: Feature
            // "a" and then "b" gives "a b ", which cmdStringToSet can split again.
            acc += t.set ? build_strip_set(t.value) : t.value + " ";
            parts[part] = acc;
        };
        if (nm == "arch") accumulate(arch, kReqArch);
        else if (nm == "opsys") accumulate(opsys, kReqOpSys);
        else if (nm == "machine") accumulate(machine, kReqMachine);
        else if (nm == "feature") accumulate(feature, kReqFeature);
        else if (nm == "memory") parts[kReqMemory] = t.value;
        else if (nm == "disk") parts[kReqDisk] = t.value;
        else if (nm == "pool") parts[kReqPool] = t.value;
        else if (nm == "largepagememory") parts[kReqLargeMemory] = t.value;
        else if (nm == "totalmemory") parts[kReqTotalMemory] = t.value;
        else if (nm == "connectivity") parts[kReqConnectivity] = t.value;
        else if (nm == "qw_version") {
            // The quotes were dropped from the value while reading, so the flag is the only sign
            // of how it was written.
            if (!t.quoted) {
                MSG33(239,
                      "2539-160 The value for QW_Version is not valid because it must be quoted in the input file.  "
                      "It is ignored.\n");
                continue;
            }
            parts[kReqVersion] = t.value;
        } else if (nm == "adapter") {
            adapter += t.set ? build_strip_set(t.value) : t.value;
            if (target == 0) {
                error_over("builder", cat(34, 209, "2539-130 Adapter preference is not supported.  It is ignored."),
                           194);
            } else {
                // Written directly, without the network check of cmdSetReqAdapter.
                // build_adapter_to_network looks for an existing MPI request itself.
                cur().req[kReqAdapter] = adapter;
                build_adapter_to_network(adapter);
            }
        }
        (void)value;
    }
}

// ---- network statements ----
void build_set_network(int protocol, const std::string& statement, const char* source) {
    (void)source;
    // The statement is lowered and cut at commas: "en0,shared,us" gives the adapter or network
    // type first and then up to four options. Later tokens are not read.
    std::vector<std::string> tokens;
    std::string low = lower(statement);
    size_t start = 0;
    for (;;) {
        const size_t comma = low.find(',', start);
        tokens.push_back(low.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string name = tokens[0];
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const char* P = protocol == 0 ? "MPI" : "RDMX";
    // An unknown name is only reported. It is stored all the same, since the list holds what is
    // configured here.
    if (std::find(builder_info.adapters.begin(), builder_info.adapters.end(), name) == builder_info.adapters.end())
        MSG33(220,
              "2539-141 %1$s is not a configured adapter name or network type. Verify the network statement before "
              "submitting the job.\n",
              name.c_str());
    // The protocol is set before the type and options, which marks the request as active for
    // net_is_set.
    if (protocol == 0) {
        cmdSetNet("MPI");
        cmdSetMPINetType(name.c_str());
    } else {
        cmdSetNet("RDMX");
        cmdSetRDMXNetType(name.c_str());
    }
    NetRequest& n = protocol == 0 ? cur().mpi : cur().rdmx;
    for (size_t k = 1; k < tokens.size() && k <= 4; ++k) {
        std::string t = tokens[k];
        while (!t.empty() && t.front() == ' ') t.erase(0, 1);
        // An empty token keeps its place in the count of four but changes nothing, so "en0,,us"
        // still sets the mode.
        if (t.empty()) continue;
        // Options are matched by their beginning, which lets "instances=4" match "instances".
        // Usage and mode are then rebuilt in the spelling the setters expect, such as "*MPI_US"
        // for "us".
        auto starts = [&t](const char* w) { return t.compare(0, std::strlen(w), w) == 0; };
        const std::string prefix = std::string("*") + P;
        if (starts("shared")) cmdSetNetUsage((prefix + "_shared").c_str());
        else if (starts("not_shared")) cmdSetNetUsage((prefix + "_not_shared").c_str());
        else if (starts("us")) cmdSetNetMode((prefix + "_US").c_str());
        else if (starts("ip")) cmdSetNetMode((prefix + "_IP").c_str());
        else if (starts("low") || starts("average") || starts("high"))
            cmdSetNetSClass((prefix + "_" + t.substr(0, t.find(' '))).c_str());
        else if (starts("rcxtblocks") || starts("instances")) {
            const size_t eq = t.find('=');
            if (eq == std::string::npos) continue;
            std::string v = t.substr(eq + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            const bool rcxt = starts("rcxtblocks");
            std::string text;
            // "max" is recognised by its first three characters, so trailing blanks do no harm.
            if (!rcxt && lower(v.substr(0, 3)) == "max") {
                text = "max";
            } else {
                const long x = std::strtol(v.c_str(), nullptr, 10);
                if (rcxt ? x < 0 : x <= 0) {
                    if (rcxt) MSG33(320, "2539-110 rCxt Blocks, %1$s, is not valid.  It is ignored.\n", v.c_str());
                    else MSG33(302, "2539-108 Instances, %1$s, is not valid.  It is ignored.\n", v.c_str());
                } else {
                    // Writing the number back drops blanks and other trailing text: "instances=4 "
                    // stores "4". For a refused number text stays empty, and the field is cleared
                    // below.
                    text = std::to_string(x);
                }
            }
            if (rcxt) {
                if (text.empty()) n.rcxtblocks.clear();
                else set_rcxt(n, text.c_str());
            } else {
                set_instances(n, text.c_str());
            }
        } else {
            MSG33(276, "2539-142  %1$s is not a valid adapter usage, mode, level, or instance. It is ignored.\n",
                  t.c_str());
        }
    }
}

// ---- torus settings ----
namespace {
// Size, shape and partition count only for job type 2 and their own request kind: 1, 2 and 3.
// cmdSetJobType and cmdSetVXRequest therefore have to run first, or the value is silently dropped.
bool torus_request(int kind) { return cur().job_type == 2 && cur().vx_request == kind; }
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

void cmdSetVXRequest(int kind) { cur().vx_request = kind; }
void cmdSetVXConnection(int code) { cur().vx_connection = code; }
void cmdSetVXRotate(int code) { cur().vx_rotate = code; }

void cmdSetVXSize(const char* v) {
    const std::string s = text_of(v);
    if (s.empty() || !torus_request(1)) return;
    // Up to 9 digits fit an int, so longer text is treated like text with other characters: "64"
    // gives 64, while "6a" gives 0.
    const long size = all_digits(s) && s.size() < 10 ? std::strtol(s.c_str(), nullptr, 10) : 0;
    // Stored before the test, so an invalid size replaces the old one by 0.
    cur().vx_size = static_cast<int>(size);
    if (size >= 1) return;
    changed("show_vexmesh");
    // The latch holds back the dialog and found_errors, but the window is asked for each time.
    if (!saw_XEMSG118) {
        error_over("vx", fill(cat(33, 328, "2539-118 The Vexmesh Size, %1$s, is not valid."), s), 304);
        found_errors = 1;
        saw_XEMSG118 = 1;
    }
}

void cmdSetVXShape(const char* v) {
    const std::string s = text_of(v);
    if (!torus_request(2)) return;
    std::vector<std::string> parts;
    std::string part;
    // Position size() acts as a closing "x", so the last dimension is taken as well. "8x4x2" gives
    // three parts, and empty parts are dropped.
    for (size_t i = 0; i <= s.size(); ++i) {
        const char c = i < s.size() ? s[i] : 'x';
        if (c == 'x' || c == 'X') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // Dimensions not given stay 0, so "8x4" becomes 8, 4, 0 and fails the test below. Parts after
    // the third are ignored.
    int dims[3] = {0, 0, 0};
    for (size_t i = 0; i < 3 && i < parts.size(); ++i)
        dims[i] = static_cast<int>(std::min(std::max(std::strtol(parts[i].c_str(), nullptr, 10), -1L), 0x7fffffffL));
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n",
                  parts.size() > 0 ? parts[0].c_str() : "", parts.size() > 1 ? parts[1].c_str() : "",
                  parts.size() > 2 ? parts[2].c_str() : "", dims[0], dims[1], dims[2]);
    // The shape is stored even when it is invalid, and the dialog comes afterwards.
    for (int i = 0; i < 3; ++i) cur().vx_shape[i] = dims[i];
    if ((dims[0] < 1 || dims[1] < 1 || dims[2] < 1) && !saw_XEMSG117) {
        changed("show_vexmesh");
        error_over("vx", fill(cat(33, 327, "2539-117 The Vexmesh Shape, %1$s, is not valid."), s), 305);
        found_errors = 1;
        saw_XEMSG117 = 1;
    }
}

void cmdSetVXPartition(const char* v) {
    if (torus_request(3)) set_string(cur().vx_partition, v);
}
void cmdSetVXReqMemory(const char* v) {
    // Depends on the job type alone, so memory and requirement can be set with any request kind.
    if (cur().job_type == 2) set_string(cur().vx_req_memory, v);
}
void cmdSetVXRequirement(const char* v) {
    if (cur().job_type == 2) set_string(cur().vx_requirement, v);
}

void cmdSetMcm(int code) {
    // One code covers three settings: 0 to 2 for memory, 3 to 5 for the adapter side and 6 or 7
    // for allocation. The code is stored unchanged, so readers of these fields see the same
    // numbers.
    if (code >= 0 && code <= 2) cur().mcm_mem = code;
    else if (code >= 3 && code <= 5) cur().mcm_sni = code;
    else if (code == 6 || code == 7) cur().mcm_alloc = code;
}

// ---- clusters ----
std::string cluster_choice(const std::vector<std::pair<std::string, bool>>& toggles, bool any) {
    // The "any" toggle overrides the single ones. Otherwise each chosen name is followed by a
    // blank, so "a" and "c" give "a c ", and no choice gives empty text.
    if (any) return "any";
    std::string out;
    for (const auto& t : toggles)
        if (t.second) out += t.first + " ";
    return out;
}

std::string submit_button_label(const std::string& clusters) {
    // "any" is tested first, because it would otherwise be shown as a cluster name.
    if (same(clusters, "any")) return cat(34, 155, "Submit to any cluster");
    if (clusters.empty()) return cat(34, 87, "Submit");
    return fill(cat(34, 156, "Submit to\n%1$s "), clusters);
}

std::pair<std::string, std::string> split_cluster_pair(const std::string& pair) {
    std::vector<std::string> parts;
    std::string part;
    // Splits at commas, blanks and tabs, so "in.dat, out.dat" gives "in.dat" and "out.dat". A
    // missing second word becomes empty, and further words are dropped.
    for (size_t i = 0; i <= pair.size(); ++i) {
        const char c = i < pair.size() ? pair[i] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return {parts.size() > 0 ? parts[0] : "", parts.size() > 1 ? parts[1] : ""};
}

int collect_cluster_rows(const std::vector<std::pair<std::string, std::string>>& rows, std::vector<std::string>* entries) {
    entries->clear();
    for (const auto& r : rows) {
        const bool local = !build_strip_set(r.first).empty(), remote = !build_strip_set(r.second).empty();
        // A row counts only when both sides are filled. Rows with both sides blank are skipped,
        // and one side alone returns -1 with the earlier rows still in entries.
        if (local && remote) {
            entries->push_back(format_text("%s,%s", r.first.c_str(), r.second.c_str()));
        } else if (local || remote) {
            return -1;
        }
    }
    return 0;
}

// ---- resources ----
bool get_unit_value(const std::string& u) {
    // Accepts the same units as unit_accepted. The two have to stay in step so that a statement
    // written here can be read back by build_restore_resources.
    if (u == "b" || u == "w") return true;
    return u.size() == 2 && std::strchr("kmgtpe", u[0]) && (u[1] == 'b' || u[1] == 'w');
}

// Builds text such as "ConsumableCpus(2) ConsumableMemory(512mb) " from name and input pairs. On
// an error only *error is set and *statement keeps its old content.
int build_resources_statement(const std::vector<std::pair<std::string, std::string>>& inputs, std::string* statement,
                              std::string* error) {
    std::string out;
    out.reserve(1024);
    for (const auto& in : inputs) {
        const std::string& name = in.first;
        size_t b = 0;
        while (b < in.second.size() && (in.second[b] == ' ' || in.second[b] == '\t')) ++b;
        const std::string text = in.second.substr(b);
        // A field left blank means the resource is not requested, so it adds nothing.
        if (text.empty()) continue;
        std::string value = text;
        const std::string lname = lower(name);
        if (lname.compare(0, 16, "consumablememory") == 0 || lname.compare(0, 23, "consumablevirtualmemory") == 0) {
            // The number ends at the first letter or blank, so "512mb" and "512 mb" both give 512
            // and the unit "mb".
            size_t e = 0;
            while (e < text.size() && !std::isalpha(static_cast<unsigned char>(text[e])) && text[e] != ' ') ++e;
            const std::string number = text.substr(0, e);
            if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) {
                *error = fill(cat(33, 270, "2539-190 The value %1$s in the input field for %2$s does not start with an "
                                           "integer."),
                              text, name);
                return -1;
            }
            if (std::strtoll(number.c_str(), nullptr, 10) <= 0) {
                *error = fill(cat(33, 266, "2539-186 The resource requirement %1$s must have a value greater than zero."),
                              name);
                return -1;
            }
            size_t u = e;
            while (u < text.size() && text[u] == ' ') ++u;
            const std::string unit = text.substr(u);
            if (!unit.empty() && !get_unit_value(unit)) {
                *error = fill(cat(33, 269, "2539-189 Unexpected value %1$s is found in input field for %2$s."), unit,
                              name);
                return -1;
            }
            // Without a unit a blank takes its place, so "512" is written as "(512 )".
            // build_restore_resources skips that blank when it reads the statement.
            value = number + (unit.empty() ? " " : unit);
        } else if (lname == "consumablecpus") {
            const long long n = std::strtoll(text.c_str(), nullptr, 10);
            // Mode 0 allows zero CPUs and refuses only negative numbers, while the other modes
            // need at least 1.
            if (config_info.consumable_cpus_mode != 0 && n <= 0) {
                *error = fill(cat(33, 266, "2539-186 The resource requirement %1$s must have a value greater than zero."),
                              name);
                return -1;
            }
            if (n < 0) {
                *error = fill(cat(33, 304, "2539-121 The resource requirement %1$s must have a value greater than or "
                                           "equal to zero."),
                              name);
                return -1;
            }
        }
        // Grows the buffer in steps of 1024. The 3 stands for the two parentheses and the blank
        // added with each entry.
        if (out.size() + name.size() + value.size() + 3 > out.capacity()) out.reserve(out.capacity() + 1024);
        out += name + "(" + value + ") ";
    }
    *statement = out;
    return 0;
}

// ---- custom task geometry ----
int build_geometry_text(const std::vector<std::string>& nodes, std::string* text, std::string* error) {
    // Each input string holds the task IDs of one node and becomes one group, so "0,1" and "2"
    // give {(0,1)(2)}. The table marks used IDs across all nodes, because an ID may occur only
    // once in the job.
    std::vector<char> seen(512, 0);
    long top = -1, count = 0;
    std::string out = "{";
    for (size_t j = 0; j < nodes.size(); ++j) {
        const std::string& in = nodes[j];
        // A node without a single digit has no task. The message counts nodes from 1.
        if (std::find_if(in.begin(), in.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ==
            in.end()) {
            *error = fill(cat(33, 243, "2539-163 A task ID is needed for Node %1$d."), std::to_string(j + 1));
            return -1;
        }
        std::vector<std::string> ids;
        std::string id;
        // The end of the input acts as a comma, so the last ID is stored too. Blanks separate as
        // well as commas do.
        for (size_t i = 0; i <= in.size(); ++i) {
            const char c = i < in.size() ? in[i] : ',';
            if (c == ',' || c == ' ') {
                if (!id.empty()) ids.push_back(id);
                id.clear();
            } else {
                id += c;
            }
        }
        out += "(";
        for (size_t k = 0; k < ids.size(); ++k) {
            const long n = ids[k].size() > 9 ? 999999999L : std::strtol(ids[k].c_str(), nullptr, 10);
            // The table grows to fit the ID, with 512 entries to spare so that it need not grow
            // for each one.
            if (static_cast<size_t>(n) >= seen.size()) seen.resize(static_cast<size_t>(n) + 512, 0);
            if (seen[static_cast<size_t>(n)]) {
                *error = format_text(
                    "%s", fill(cat(33, 244, "2539-164 Task ID %1$d on Node %2$d is a duplicate."), std::to_string(n),
                               std::to_string(j + 1))
                              .c_str());
                return -1;
            }
            seen[static_cast<size_t>(n)] = 1;
            top = std::max(top, n);
            ++count;
            out += (k ? "," : "") + std::to_string(n);
        }
        out += ")";
    }
    out += "}";
    // Duplicates were refused above, so count is the number of different IDs. It equals top + 1
    // only when 0 to top are all there: 0, 1 and 3 give 3 against 4, and ID 2 is listed as
    // missing.
    if (count == top + 1) {
        *text = out;
        return 0;
    }
    std::string missing;
    for (long n = 0; n <= top; ++n)
        if (!seen[static_cast<size_t>(n)]) missing += std::to_string(n) + " ";
    *error = fill(cat(33, 245, "2539-165 These task IDs are missing from the specified range: %1$s"), missing);
    return -1;
}

// ---- adapters and networks ----
void build_adapter_to_network(const std::string& adapter) {
    found_adapter = 0;
    // An MPI request already in place wins over the adapter, which is only reported.
    if (!cur().mpi.protocol.empty()) {
        MSG33(229,
              "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a network "
              "keyword in the job cmd file.\n",
              adapter.c_str());
        return;
    }
    // Maps the start of an adapter name to a network device. A null device means the name is known
    // but has no single answer, so the user has to choose.
    static const struct {
        const char* prefix;
        const char* device;
    } map[] = {{"fnx_ip", "swx0"}, {"fnx_user", nullptr}, {"ethernet", "en0"},
               {"fddi", "fi0"},    {"tokenring", "tr0"},  {"fcs", "fcs0"}};
    const char* device = nullptr;
    bool known = false;
    for (const auto& m : map) {
        // Only the beginning is compared, without case, so "Ethernet " with a trailing blank still
        // finds its entry.
        if (strncasecmp(adapter.c_str(), m.prefix, std::strlen(m.prefix)) != 0) continue;
        known = true;
        device = m.device;
        break;
    }
    if (!known) {
        MSG33(230,
              "2539-151  The Adapter %1$s in the \"Requirements\" line is ignored because it is not recognized.\n",
              adapter.c_str());
        return;
    }
    if (!device) {
        // Nothing is written to the step yet. The flags show that a choice is open, and
        // adapt2net_choice carries it out.
        found_adapter = 1;
        conv_fnx_user = 1;
        return;
    }
    if (std::find(builder_info.adapters.begin(), builder_info.adapters.end(), device) == builder_info.adapters.end()) {
        MSG33(231,
              "2539-152  The Adapter %1$s in the \"Requirements\" line is ignored because it is not configured.\n",
              adapter.c_str());
        return;
    }
    // The protocol comes first and the mode last, so the changed hook called by cmdSetNetMode
    // finds a request that already has its device.
    cmdSetNet("MPI");
    cmdSetMPINetType(device);
    cmdSetNetMode("*MPI_IP");
    conv_adapter = 1;
    if (!conv_fnx_user)
        MSG33(113,
              "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" "
              "line.\n",
              adapter.c_str());
    changed("network");
}

void adapt2net_choice(const std::string& choice) {
    // The choices are compared with fixed English text, so the caller has to pass these exact
    // strings and not a translated label.
    if (choice == "Nothing; Ignore it") return;
    MSG33(113,
          "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" line.\n",
          "fnx_user");
    // The statement goes through the normal parser, which sets the device swx0 and the mode US for
    // the chosen protocol.
    build_set_network(choice == "network.RDMX" ? 1 : 0, "swx0,us", "file");
    changed("network");
}

// ---- the user's default group ----
std::string get_pwd_groupname(const char* user) {
    // Gives empty text for a null or unknown user, and also when the user's group number has no
    // entry.
    const passwd* pw = user ? ::getpwnam(user) : nullptr;
    if (!pw) return "";
    const group* g = ::getgrgid(pw->pw_gid);
    return g && g->gr_name ? g->gr_name : "";
}

std::string builder_user_default_group(const char* user);

std::string cmdGetGroupDefault(const char* user) {
    std::string g = builder_user_default_group(user);
    // "Unix_Group" is a keyword, in any case, that stands for the user's login group. If that
    // group cannot be found the result is empty.
    if (same(g, "Unix_Group")) g = get_pwd_groupname(user);
    return g;
}
