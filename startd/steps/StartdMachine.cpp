#include "steps/StartdMachine.h"
#include "host/SwitchTableFunctors.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>

#include "host/LoadAvg.h"
#include "host/StartdAdapters.h"
#include "steps/StarterTable.h"
#include "host/free_fs_blocks.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "model/AdapterManager.h"
#include "model/CpuManager.h"
#include "model/Runpolicy.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "thread/ProcessMgr.h"
#include "trans/TransAction.h"
#include "host/virt_mem.h"

namespace {

enum Kind { K_NONE, K_INT, K_INT64, K_FLOAT, K_TEXT, K_STRLIST, K_INTLIST, K_RECORD };

Kind kind_of(int bit) {
    switch (bit) {
        case 9: case 11: case 28: case 40: case 73: case 82: case 85: case 86: case 88: case 89:
        case 148: case 149: case 156: case 158: case 161: case 162: case 164: case 165:
            return K_INT;
        case 13: case 36: case 58: case 98: case 115: case 116: case 117: case 118: case 119:
        case 133: case 134: case 135: case 136: case 137:
            return K_INT64;
        case 30: case 34: case 131:
            return K_FLOAT;
        case 5: case 32: case 53: case 87: case 90: case 97:
            return K_TEXT;
        case 15: return K_STRLIST;
        case 55: return K_INTLIST;
        case 2: case 33: case 154: case 155: case 163:
            return K_RECORD;
        default:
            return K_NONE;
    }
}

const int fixed_bits[] = {2,  5,  9,  11, 13, 15, 28, 30,  32,  33,  34,  36,  40,  53,  55,  58,  73,  82,  85,  86, 87,
                          88, 89, 90, 97, 98, 115, 116, 117, 118, 119, 131, 133, 134, 135, 136, 137, 148, 149, 156, 158};
static_assert(sizeof fixed_bits / sizeof fixed_bits[0] == 41, "the fixed set has 41 attributes");

int now_seconds() { return static_cast<int>(time(nullptr)); }

int bit_of(int spec) { return spec - STARTD_SPEC_BASE; }

int64_t kb_to_mb_rounded(int64_t kb) { return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0); }

// Splits a command line into words: blanks separate words, single and
// double quotes group, a backslash takes the next character literally.
// False for an unterminated quote or an empty line.
bool split_words(const char* text, std::vector<std::string>& words) {
    words.clear();
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"' && p[1]) cur += *++p;
            else cur += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && p[1]) {
            cur += *++p;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (quote) return false;
    if (in_word) words.push_back(cur);
    return !words.empty();
}

// The custom metric program.  Its argument vector is built before the
// start: the child only runs the program, and on failure writes the error
// number to the reporting pipe and ends.
class CustomMetricProcess : public Process {
public:
    CustomMetricProcess(std::vector<std::string> words, int report_fd) : words_(std::move(words)) {
        for (std::string& w : words_) argv_.push_back(&w[0]);
        argv_.push_back(nullptr);
        plan_.path = argv_[0];
        plan_.argv = argv_.data();
        plan_.report_fd = report_fd;
    }
    ExecPlan* exec_plan() override { return &plan_; }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
    ExecPlan plan_;
};

// One word of a command line as split_words reads it back: characters that
// would separate, group or escape are taken literally.
void append_quoted_word(string& line, const string& word) {
    if (!line.empty()) line += " ";
    std::string out;
    for (const char* p = word.chars(); *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\'' || *p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    line += string(out.c_str());
}

}  // namespace

void (*StartdMachine::requestEarlyUpdate)() = nullptr;
double (*StartdMachine::machineSpeed)() = nullptr;
int StartdMachine::customMetricSeconds = 60;
thread_local Machine* StartdMachine::encode_peer = nullptr;

const char* StartdMachine::releaseText() { return "1.0.0.0"; }

Machine* StartdMachine::createStartdMachine() { return new StartdMachine(); }

StartdMachine::StartdMachine() : machine_lock_(1, 0), mcm_manager_(&cpu_manager_), pcore_manager_(&cpu_manager_) {
    for (auto& w : change_bits_) w.store(0);
    // Adapters live by their references: others (a list of failed
    // adapters) may hold one that outlasts the machine's.
    adapters_.set_ownership(0);
    ints_[86] = 1;  // the node daemon runs here
    setChangebits();
    string level = releaseText();
    set_level(level);
}

StartdMachine::StartdMachine(string name) : StartdMachine() { name_ = name; }

StartdMachine::~StartdMachine() {}

// ---------------------------------------------------------------- START

void StartdMachine::set_start_expression(const string& text) {
    std::shared_ptr<EXPR> parsed;
    if (!text.empty()) {
        const string statement = string("START = ") + text;
        if (EXPR* e = scan(statement.chars())) parsed.reset(e, &free_expr);
    }
    std::lock_guard<std::mutex> lk(start_expr_mutex_);
    start_expr_text_ = text;
    start_expr_ = parsed;
}

std::shared_ptr<EXPR> StartdMachine::start_expression() {
    std::lock_guard<std::mutex> lk(start_expr_mutex_);
    return start_expr_;
}

int StartdMachine::jobMatch(Step* step) {
    static const char* const fn = "int StartdMachine::jobMatch(Step*)";
    bool has_text;
    std::shared_ptr<EXPR> e;
    {
        std::lock_guard<std::mutex> lk(start_expr_mutex_);
        has_text = !start_expr_text_.empty();
        e = start_expr_;
    }
    if (!has_text) return 1;
    const char* id = step ? step->id().chars() : "";
    int result = 1;
    const int rc = e ? evaluate_bool(e.get(), result, step, this) : -1;
    if (rc < 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", id);
        return 0;
    }
    if (!result) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", id);
        return 0;
    }
    (void)fn;
    return 1;
}

const char* StartdMachine::policy_name(int which) {
    static const char* const names[POLICY_COUNT] = {"SUSPEND", "CONTINUE", "VACATE", "KILL"};
    return which >= 0 && which < POLICY_COUNT ? names[which] : "";
}

void StartdMachine::set_policy_expressions(const string& suspend, const string& cont, const string& vacate,
                                           const string& kill) {
    const string* texts[POLICY_COUNT] = {&suspend, &cont, &vacate, &kill};
    std::shared_ptr<EXPR> parsed[POLICY_COUNT];
    for (int i = 0; i < POLICY_COUNT; ++i) {
        if (texts[i]->empty()) continue;
        const string statement = string(policy_name(i)) + " = " + *texts[i];
        if (EXPR* e = scan(statement.chars())) parsed[i].reset(e, &free_expr);
    }
    std::lock_guard<std::mutex> lk(start_expr_mutex_);
    for (int i = 0; i < POLICY_COUNT; ++i) {
        policy_text_[i] = *texts[i];
        policy_expr_[i] = parsed[i];
    }
}

int StartdMachine::evaluate_policy(int which, Step* step, int& result) {
    result = 0;
    if (which < 0 || which >= POLICY_COUNT) return -1;
    bool has_text;
    std::shared_ptr<EXPR> e;
    {
        std::lock_guard<std::mutex> lk(start_expr_mutex_);
        has_text = !policy_text_[which].empty();
        e = policy_expr_[which];
    }
    if (!has_text) return 0;
    if (!e) return -1;
    int value = 0;
    if (evaluate_bool(e.get(), value, step, this) < 0) return -1;
    result = value ? 1 : 0;
    return 0;
}

int CollectJobkeys::operator()(StartdStep* step) {
    if (step && step->status_code != 18) keys.push_back(step->job_key);
    return 1;
}

// ---------------------------------------------------------------- SMT

int StartdMachine::buildSmtOrigState(SmtStateType* out) {
    if (out) *out = pcore_manager_.findSmtState();
    return 0;
}

void StartdMachine::initSmtState(const char* who) {
    static const char* const fn = "void StartdMachine::initSmtState(const char*)";
    writeLock(fn);
    SmtStateType state = SMT_NOT_SUPPORT;
    buildSmtOrigState(&state);
    ints_[161] = state;
    ints_[162] = state;
    current_smt_ = state;
    unlock(fn);
    dprintfx(D_FULLDEBUG, "%s: Got the SMT original boot state = %s.\n", who, smt_state_name(state));
}

void StartdMachine::calculateTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    config_sec_.store(static_cast<int>(tv.tv_sec));
    config_usec_.store(static_cast<int>(tv.tv_usec));
}

void StartdMachine::init(const string& name) {
    ConfigContext::init(name);
    loadRunpolicy(name);
    loadAdapters(name);
}

namespace {

// The name of the adapter manager over the machine's switch adapters (a
// number follows it when an adapter of the machine has it).
const char* const kSwitchManagerName = "switch_manager";

bool same_adapter(const QwAdapter& a, const QwAdapter& b) {
    return a.interface_name == b.interface_name && a.interface_address == b.interface_address &&
           a.interface_netmask == b.interface_netmask && a.network_type == b.network_type &&
           a.network_id == b.network_id && a.logical_id == b.logical_id && a.port_number == b.port_number &&
           a.adapter_type == b.adapter_type && a.op_state == b.op_state;
}

}  // namespace

int StartdMachine::loadAdapters(const string& name) {
    static const char* const fn = "void StartdMachine::loadAdapters(const string&)";
    std::vector<string> stanza_names;
    if (QwConfig* stanza = QwConfig::find_stanza(name, QW_MACHINE_STANZA)) {
        if (MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza))
            for (int i = 0; i < ms->adapter_stanzas.size(); ++i) stanza_names.push_back(ms->adapter_stanzas[i]);
        stanza->rel_ref(fn);
    }
    const std::map<std::string, HostInterface> host = stanza_names.empty()
                                                          ? std::map<std::string, HostInterface>()
                                                          : read_host_interfaces(sys_class_net_);
    std::vector<QwAdapter*> next;
    bool changed = false;
    for (const string& sname : stanza_names) {
        QwConfig* found = QwConfig::find_stanza(sname, QW_ADAPTER_STANZA);
        AdapterStanza* as = dynamic_cast<AdapterStanza*>(found);
        if (!as) {
            dprintfx(D_ALWAYS, "%s: adapter stanza %s of machine %s is not defined; the adapter is not reported.\n",
                     fn, sname.chars(), name.chars());
            if (found) found->rel_ref(fn);
            continue;
        }
        const string device = as->adapter_name.empty() ? sname : as->adapter_name;
        bool duplicate = false;
        for (QwAdapter* a : next) duplicate = duplicate || a->adapterName() == device;
        if (duplicate) {
            as->rel_ref(fn);
            continue;
        }
        QwAdapter fresh;
        fresh.interface_name = as->interface_name;
        fresh.interface_address = as->interface_address;
        fresh.interface_netmask = as->interface_netmask;
        fresh.network_type = as->network_type;
        fresh.network_id = as->network_id;
        fresh.logical_id = as->logical_id;
        fresh.port_number = as->port_number;
        fresh.adapter_type = as->adapter_type;
        // An adapter stanza naming a kind of switch adapter gives a switch
        // adapter: its windows can fail and are reviewed.
        const bool switch_adapter = !as->swx_type.empty();
        as->rel_ref(fn);
        auto h = host.find(device.chars());
        if (h == host.end()) {
            dprintfx(D_ALWAYS, "%s: adapter %s of machine %s is not an interface of this host; it is reported down.\n",
                     fn, device.chars(), name.chars());
            fresh.op_state = QwAdapter::ADAPTER_DOWN;
        } else {
            if (fresh.interface_address.empty()) fresh.interface_address = h->second.address.c_str();
            if (fresh.interface_netmask.empty()) fresh.interface_netmask = h->second.netmask.c_str();
            fresh.op_state = h->second.up ? QwAdapter::ADAPTER_UP : QwAdapter::ADAPTER_DOWN;
        }
        const int known = op_state_source_ ? op_state_source_(device.chars()) : -1;
        if (known >= 0) fresh.op_state = known ? QwAdapter::ADAPTER_UP : QwAdapter::ADAPTER_DOWN;
        QwAdapter* kept = nullptr;
        UiList<QwAdapter>::cursor_t at = nullptr;
        while (QwAdapter* a = adapters_.list().next(at))
            if (a->adapterName() == device && !a->isType(QW_ADAPTER_MANAGER)) kept = a;
        if (kept && (kept->isType(QW_SWITCH_ADAPTER) != 0) != switch_adapter) kept = nullptr;
        if (kept && same_adapter(*kept, fresh)) {
            // A switch adapter's windows are the switch's: asked again.
            if (switch_adapter) {
                NodeSwitchAdapter* sw = static_cast<NodeSwitchAdapter*>(kept);
                const int32_t before = sw->windowCount();
                const double connectivity = sw->window_connectivity;
                sw->attach();
                if (sw->windowCount() != before || sw->window_connectivity != connectivity) changed = true;
            }
            kept->get_ref(fn);
            next.push_back(kept);
            continue;
        }
        changed = true;
        QwAdapter* a = kept ? kept : switch_adapter ? new NodeSwitchAdapter : new QwAdapter;
        a->get_ref(fn);
        if (!kept) a->init(device);
        a->interface_name = fresh.interface_name;
        a->interface_address = fresh.interface_address;
        a->interface_netmask = fresh.interface_netmask;
        a->network_type = fresh.network_type;
        a->network_id = fresh.network_id;
        a->logical_id = fresh.logical_id;
        a->port_number = fresh.port_number;
        a->adapter_type = fresh.adapter_type;
        a->op_state = fresh.op_state;
        if (switch_adapter) static_cast<NodeSwitchAdapter*>(a)->attach();
        dprintfx(D_ADAPTER, "%s: adapter %s (%s) on %s, address %s, link %s.\n", fn, device.chars(),
                 a->network_type.chars(), name.chars(), a->interface_address.chars(),
                 a->op_state == QwAdapter::ADAPTER_UP ? "up" : "down");
        next.push_back(a);
    }
    if (manageSwitchAdapters(next)) changed = true;
    if (static_cast<int>(next.size()) != adapters_.count()) changed = true;
    adapters_.clearList();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    for (QwAdapter* a : next) {
        adapters_.insert_last(a, cursor);
        a->rel_ref(fn);
    }
    if (changed) setChangebit(QW_MachineAdapterList);
    return changed ? 1 : 0;
}

int StartdMachine::manageSwitchAdapters(std::vector<QwAdapter*>& next) {
    static const char* const fn = "int StartdMachine::manageSwitchAdapters(std::vector<QwAdapter*>&)";
    std::vector<QwSwitchAdapter*> switches;
    for (QwAdapter* a : next)
        if (a->isType(QW_SWITCH_ADAPTER)) switches.push_back(static_cast<QwSwitchAdapter*>(a));
    if (switches.empty()) return 0;
    // One manager over all of them, named so that no adapter of the
    // machine has its name.
    string name(kSwitchManagerName);
    for (int n = 2;; ++n) {
        bool taken = false;
        for (QwAdapter* a : next) taken = taken || a->adapterName() == name;
        if (!taken) break;
        name = string::format("%s%d", kSwitchManagerName, n);
    }
    QwAdapterManager* manager = nullptr;
    UiList<QwAdapter>::cursor_t at = nullptr;
    while (QwAdapter* a = adapters_.list().next(at))
        if (a->isType(QW_ADAPTER_MANAGER) && a->adapterName() == name) manager = static_cast<QwAdapterManager*>(a);
    int changed = 0;
    std::vector<string> before;
    if (manager) {
        for (int i = 0; i < manager->managedNames().size(); ++i) before.push_back(manager->managedNames()[i]);
    } else {
        manager = new QwAdapterManager;
        manager->init(name);
        changed = 1;
    }
    manager->get_ref(fn);
    manager->unmanageAll();
    for (QwSwitchAdapter* a : switches) manager->manage(a);
    std::vector<string> after;
    for (int i = 0; i < manager->managedNames().size(); ++i) after.push_back(manager->managedNames()[i]);
    if (after != before) changed = 1;
    if (!(manager->network_type == switches.front()->network_type)) {
        manager->network_type = switches.front()->network_type;
        changed = 1;
    }
    if (manager->summarizeManaged()) changed = 1;
    next.push_back(manager);
    dprintfx(D_ADAPTER, "%s: adapter manager %s on %s manages %d switch adapters, %d windows.\n", fn, name.chars(),
             name_.chars(), manager->managedCount(), manager->windowCount());
    return changed;
}

int StartdMachine::linkChanged(const std::string& device, bool up) {
    static const char* const fn = "int StartdMachine::linkChanged(const std::string&, bool)";
    int changed = 0;
    writeLock(fn);
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapters_.list().next(cursor)) {
        // A manager has no link of its own: it follows its adapters.
        if (a->isType(QW_ADAPTER_MANAGER)) continue;
        const std::string dev = a->adapterName().chars();
        if (!device.empty() && dev != device) continue;
        const bool now_up = device.empty() ? sys_link_up(sys_class_net_, dev) == 1 : up;
        const int32_t state = now_up ? QwAdapter::ADAPTER_UP : QwAdapter::ADAPTER_DOWN;
        if (a->op_state == state) continue;
        a->op_state = state;
        changed = 1;
        dprintfx(D_ALWAYS, "Adapter %s on %s is %s.\n", dev.c_str(), name_.chars(), now_up ? "up" : "down");
    }
    if (changed) {
        cursor = nullptr;
        while (QwAdapter* a = adapters_.list().next(cursor))
            if (a->isType(QW_ADAPTER_MANAGER)) static_cast<QwAdapterManager*>(a)->summarizeManaged();
        setChangebit(QW_MachineAdapterList);
    }
    unlock(fn);
    return changed;
}

void StartdMachine::forEachAdapterDevice(const std::function<void(const std::string&)>& f) {
    static const char* const fn = "void StartdMachine::forEachAdapterDevice(const std::function<void(const std::string&)>&)";
    std::vector<std::string> devices;
    readLock(fn);
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapters_.list().next(cursor))
        if (!a->isType(QW_ADAPTER_MANAGER)) devices.push_back(a->adapterName().chars());
    unlock(fn);
    for (const std::string& d : devices) f(d);
}

void StartdMachine::loadRunpolicy(const string& name) {
    QwConfig* stanza = QwConfig::find_stanza(name, QW_MACHINE_STANZA);
    MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza);
    std::vector<StartdRunClass> classes;
    int max = 0;
    if (ms) {
        int class_total = 0;
        for (int i = 0; i < ms->run_class_names.size(); ++i) {
            StartdRunClass rc;
            rc.name = ms->run_class_names[i];
            rc.max_starters = i < ms->run_class_counts.size() ? ms->run_class_counts[i] : 0;
            class_total += rc.max_starters;
            classes.push_back(rc);
        }
        max = ms->max_starters >= 0 ? ms->max_starters : class_total;
    }
    int cpus_all = 0;
    if (ms) {
        for (int i = 0; i < ms->resource_names.size() && i < static_cast<int>(ms->resource_amounts.size()); ++i) {
            if (ms->resource_names[i] == "ConsumableCpus" &&
                ms->resource_amounts[static_cast<size_t>(i)] == KW_RESOURCE_ALL)
                cpus_all = 1;
        }
    }
    set_consumable_cpus_all(cpus_all);
    prestarted_starters_ = ms ? ms->prestarted_starters : 0;
    speed_factor_ = ms && ms->speed > 0 ? ms->speed : 1.0;
    // The stanza's features and pools are the machine's, as requirements
    // and the listings see them; a re-read replaces them.
    set_feature_list(ms ? &ms->feature : nullptr);
    set_pool_list(ms ? &ms->pool_list : nullptr);
    if (stanza) stanza->rel_ref("void StartdMachine::loadRunpolicy(const string&)");
    run_classes_ = classes;
    setCurrentRunpolicy(max, starters_in_use_);
}

void StartdMachine::merge_runpolicy(std::vector<StartdRunClass>& next, std::vector<StartdRunClass> previous,
                                    int machine_max_starters) {
    for (StartdRunClass& nc : next) {
        auto pc = previous.begin();
        while (pc != previous.end() && strcmpx(pc->name.chars(), nc.name.chars()) != 0) ++pc;
        if (pc == previous.end()) continue;
        if (pc->flags & StartdRunClass::DRAINING) {
            nc.flags |= StartdRunClass::DRAINING;
        } else if (pc->starters_in_use > nc.max_starters) {
            dprintfx(D_STARTD,
                     "class \"%s\" is draining partially(class used starters %d, class max starters %d, machine max "
                     "starters %d).\n",
                     nc.name.chars(), pc->starters_in_use, nc.max_starters, machine_max_starters);
            nc.flags |= StartdRunClass::DRAINING_PARTIALLY;
        }
        nc.starters_in_use = pc->starters_in_use;
        nc.users.insert(nc.users.end(), pc->users.begin(), pc->users.end());
        previous.erase(pc);
    }
    // Classes no longer configured stay while starters of theirs run.
    for (StartdRunClass& pc : previous) {
        if (pc.starters_in_use <= 0) continue;
        pc.flags |= StartdRunClass::REMOVED_IN_USE;
        pc.max_starters = 0;
        next.push_back(pc);
    }
}

void StartdMachine::reloadRunpolicy() {
    static const char* const fn = "void StartdMachine::reloadRunpolicy()";
    writeLock(fn);
    if (!has_previous_policy_) previous_classes_ = run_classes_;
    has_previous_policy_ = true;
    const int in_use = starters_in_use_;
    loadRunpolicy(name_);
    starters_in_use_ = in_use;
    loadAdapters(name_);
    unlock(fn);
}

void StartdMachine::mergeRunpolicy() {
    static const char* const fn = "void Startd::merge_runpolicy()";
    writeLock(fn);
    if (has_previous_policy_) {
        std::vector<StartdRunClass> previous;
        previous.swap(previous_classes_);
        has_previous_policy_ = false;
        merge_runpolicy(run_classes_, previous, max_starters_);
        mark(33);
    }
    unlock(fn);
}

// ---------------------------------------------------------------- bits

void StartdMachine::mark(int bit) {
    if (bit < 0 || bit >= STARTD_CHANGE_BITS) return;
    change_bits_[bit / 64].fetch_or(uint64_t{1} << (bit % 64));
}

void StartdMachine::setChangebits() {
    for (int bit : fixed_bits) mark(bit);
}

void StartdMachine::setChangebit(QW_Specification spec) { mark(bit_of(static_cast<int>(spec))); }

bool StartdMachine::isChangebitSet(int spec) const {
    int bit = bit_of(spec);
    if (bit < 0 || bit >= STARTD_CHANGE_BITS) return false;
    return (change_bits_[bit / 64].load() >> (bit % 64)) & 1u;
}

std::vector<int> StartdMachine::changedSpecifications() const {
    std::vector<int> out;
    for (int bit = 0; bit < STARTD_CHANGE_BITS; ++bit)
        if (isChangebitSet(STARTD_SPEC_BASE + bit)) out.push_back(STARTD_SPEC_BASE + bit);
    return out;
}

const std::vector<int>& StartdMachine::fixedSpecifications() {
    static const std::vector<int> specs = [] {
        std::vector<int> v;
        for (int bit : fixed_bits) v.push_back(STARTD_SPEC_BASE + bit);
        return v;
    }();
    return specs;
}

// ---------------------------------------------------------------- lock

void StartdMachine::writeLock(const char* caller) {
    dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for write, value = %d\n", caller, name_.chars(),
             machine_lock_.internal()->value());
    machine_lock_.p();
    dprintfx(D_LOCKING, "%s : Got Machine write lock, value = %d\n", caller, machine_lock_.internal()->value());
}

void StartdMachine::readLock(const char* caller) {
    dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for read, value = %d\n", caller, name_.chars(),
             machine_lock_.internal()->value());
    machine_lock_.pr();
    dprintfx(D_LOCKING, "%s : Got Machine read lock, value = %d\n", caller, machine_lock_.internal()->value());
}

void StartdMachine::unlock(const char* caller) {
    dprintfx(D_LOCKING, "%s: Releasing lock on Machine %s , value = %d\n", caller, name_.chars(),
             machine_lock_.internal()->value());
    machine_lock_.v();
}

// ---------------------------------------------------------------- setters

void StartdMachine::set_int(int bit, int64_t v) {
    if (ints_[bit] == v) return;
    ints_[bit] = v;
    mark(bit);
}

void StartdMachine::set_float(int bit, double v) {
    if (floats_[bit] == v) return;
    floats_[bit] = v;
    mark(bit);
}

void StartdMachine::set_text(int bit, const string& v) {
    if (strcmpx(text_[bit].chars(), v.chars()) == 0) return;
    text_[bit] = v;
    mark(bit);
}

void StartdMachine::set_cpus(int v) { set_int(9, v); }
void StartdMachine::set_custom_metric(int v) { set_int(11, v); }
void StartdMachine::set_disk(int64_t v) { set_int(13, v); }
void StartdMachine::set_keyboard_idle(int v) { set_int(28, v); }
void StartdMachine::set_load_average(double v) { set_float(30, v); }
void StartdMachine::set_machine_speed(double v) { set_float(34, v); }
void StartdMachine::set_tmp(int64_t v) { set_int(36, v); }
void StartdMachine::set_master_node_exclusive(int v) { set_int(40, v); }
void StartdMachine::set_real_memory(int64_t v) { set_int(58, v); }
void StartdMachine::set_startd_configtime(int v) { set_int(82, v); }
void StartdMachine::set_startd_running(int v) { set_int(85, v); }
void StartdMachine::set_startd_ckptversion(int v) { set_int(88, v); }
void StartdMachine::set_startd_enteredstate(int v) { set_int(89, v); }
void StartdMachine::set_swap_space(int64_t v) { set_int(98, v); }
void StartdMachine::set_pages_paged_in(int64_t v) { set_int(115, v); }
void StartdMachine::set_pages_paged_out(int64_t v) { set_int(116, v); }
void StartdMachine::set_pages_freed(int64_t v) { set_int(117, v); }
void StartdMachine::set_pages_scanned(int64_t v) { set_int(118, v); }
void StartdMachine::set_large_page_size(int64_t v) { set_int(133, v); }
void StartdMachine::set_large_page_count(int64_t v) { set_int(134, v); }
void StartdMachine::set_large_page_free(int64_t v) { set_int(135, v); }
void StartdMachine::set_large_page_real_memory(int64_t v) { set_int(136, v); }
void StartdMachine::set_total_real_memory(int64_t v) { set_int(137, v); }
void StartdMachine::set_startd_microsec_time(int v) { set_int(148, v); }
void StartdMachine::set_mach_operating_system(int v) { set_int(158, v); }
void StartdMachine::set_consumable_cpus_all(int v) { set_int(164, v); }
void StartdMachine::set_enforce_resource_usage(int v) { set_int(165, v); }

void StartdMachine::set_free_real_memory(int64_t kilobytes) {
    int64_t mb = kilobytes > 0 ? kb_to_mb_rounded(kilobytes) : 0;
    set_int(119, mb > 0 ? mb : 0);
}

void StartdMachine::set_hierarchical_level_delay(double delay) {
    double v = floats_[131] > 0 ? (floats_[131] + delay) * 0.5 : delay;
    floats_[131] = v > 0 ? v : 0;
    mark(131);
}

void StartdMachine::set_feature_list(const Vector<string>* features) {
    features_.clear();
    append_feature_list(features);
}

void StartdMachine::append_feature_list(const Vector<string>* features) {
    if (features)
        for (int i = 0; i < features->size(); ++i) features_.push_back((*features)[i]);
    mark(15);
}

void StartdMachine::set_pool_list(const Vector<int>* pools) {
    pools_.clear();
    append_pool_list(pools);
}

void StartdMachine::append_pool_list(const Vector<int>* pools) {
    if (pools)
        for (int i = 0; i < pools->size(); ++i) pools_.push_back((*pools)[i]);
    mark(55);
}

void StartdMachine::append_pool(int pool) {
    pools_.push_back(pool);
    mark(55);
}

void StartdMachine::set_subnet(string v) { set_text(97, v); }
void StartdMachine::set_startd_state(string v) { set_text(90, v); }
void StartdMachine::set_startd_qwversion(string v) { set_text(87, v); }
void StartdMachine::set_level(string& v) { set_text(32, v); }

void StartdMachine::setCurrentRunpolicy(int max_starters, int starters_in_use) {
    max_starters_ = max_starters;
    starters_in_use_ = starters_in_use;
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
             "void StartdMachine::setCurrentRunpolicy(QwRunpolicy*)", max_starters_, starters_in_use_);
    mark(33);
}

int64_t StartdMachine::int_value(int spec) const {
    int bit = bit_of(spec);
    return bit >= 0 && bit < STARTD_CHANGE_BITS ? ints_[bit] : 0;
}

double StartdMachine::float_value(int spec) const {
    int bit = bit_of(spec);
    return bit >= 0 && bit < STARTD_CHANGE_BITS ? floats_[bit] : 0;
}

string StartdMachine::text_value(int spec) const {
    int bit = bit_of(spec);
    return bit >= 0 && bit < STARTD_CHANGE_BITS ? text_[bit] : string();
}

// ---------------------------------------------------------------- wire

Element* StartdMachine::fetch(QW_Specification spec) {
    const int bit = bit_of(static_cast<int>(spec));
    if (bit < 0 || bit >= STARTD_CHANGE_BITS) return Machine::fetch(spec);
    switch (kind_of(bit)) {
        case K_INT: return Element::allocate_int(static_cast<int32_t>(ints_[bit]));
        case K_INT64: return Element::allocate_int64(ints_[bit]);
        case K_FLOAT: return Element::allocate_float(floats_[bit]);
        case K_TEXT: return Element::allocate_string(text_[bit]);
        case K_STRLIST: {
            auto* v = new Vector<string>;
            for (const string& s : features_) v->insert(s);
            return Element::allocate_array(QW_STRING, v, 1);
        }
        case K_INTLIST: {
            auto* v = new Vector<int>;
            for (int p : pools_) v->insert(p);
            return Element::allocate_array(QW_INTEGER, v, 1);
        }
        case K_RECORD:
            // Records are built from the node's state when they are
            // encoded (route_attribute); fetch gives plain values only.
            return Machine::fetch(spec);
        default: {
            if (Element* e = Machine::fetch(spec)) return e;
            return Element::allocate_int(static_cast<int32_t>(ints_[bit]));
        }
    }
}

namespace {

// The library's record of the node's run policy: its starter figures and
// one run class per class of the node, with its state bits.
void fill_runpolicy(QwRunpolicy& policy, int max_starters, int in_use, int prestarted, const string& start_expr,
                    const std::vector<StartdRunClass>& classes) {
    policy.max_starters = max_starters;
    policy.starters_inuse = in_use;
    policy.prestarted_starters = prestarted;
    policy.start_expr = start_expr;
    UiList<QwRunclass>::cursor_t cursor = nullptr;
    for (const StartdRunClass& rc : classes) {
        auto* runclass = new QwRunclass(rc.name.chars(), rc.max_starters);
        runclass->state = rc.flags;
        runclass->starter_inuse = rc.starters_in_use;
        for (const string& id : rc.users) runclass->starter_users.insert(id);
        policy.runclass_list().insert_last(runclass, cursor);
    }
}

void fill_mcm_manager(McmManager& manager, const StartdLinuxMcmManager& node) {
    UiList<QwMcm>::cursor_t cursor = nullptr;
    for (const StartdLinuxMcm* mcm : node.mcms()) {
        auto* record = new QwMcm;
        record->mcm_id = mcm->mcmId();
        record->physical_id = mcm->physicalId();
        record->cpus = mcm->cpus();
        manager.mcm_list().insert_last(record, cursor);
    }
}

void fill_pcore_manager(PCoreManager& manager, const StartdLinuxPCoreManager& node) {
    UiList<QwPCore>::cursor_t cursor = nullptr;
    for (const StartdLinuxPCore* core : node.pcores()) {
        auto* record = new QwPCore;
        record->core_id = core->coreId();
        record->cpus = core->cpus();
        manager.pcore_list().insert_last(record, cursor);
    }
}

}  // namespace

int StartdMachine::route_attribute(QwStream& stream, int bit, const char* fn) {
    const QW_Specification spec = static_cast<QW_Specification>(STARTD_SPEC_BASE + bit);
    if (kind_of(bit) != K_RECORD) return route_variable(stream, spec, fn);
    // The records are made here, on the encoding thread, and go with the
    // encoding: concurrent encodes under the shared machine lock share
    // nothing but the node's state they read.
    int32_t number = spec;
    int ok = xdr_int(stream.xdrs(), &number);
    if (ok) {
        switch (bit) {
            case 2: ok = adapters_.route(stream); break;
            case 33: {
                QwRunpolicy policy;
                string start_text;
                {
                    std::lock_guard<std::mutex> lk(start_expr_mutex_);
                    start_text = start_expr_text_;
                }
                fill_runpolicy(policy, max_starters_, starters_in_use_, prestarted_starters_, start_text, run_classes_);
                ok = policy.route(stream);
                break;
            }
            case 154: {
                CpuManager manager;
                manager.setAvailCpusBArray(cpu_manager_.availCpusBArray());
                ok = manager.route(stream);
                break;
            }
            case 155: {
                McmManager manager;
                fill_mcm_manager(manager, mcm_manager_);
                ok = manager.route(stream);
                break;
            }
            case 163: {
                PCoreManager manager;
                fill_pcore_manager(manager, pcore_manager_);
                ok = manager.route(stream);
                break;
            }
            default: ok = 0; break;
        }
    }
    if (ok) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                     static_cast<long>(spec), fn);
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(spec), static_cast<long>(spec), fn);
    }
    return ok;
}

int StartdMachine::encode(QwStream& stream) {
    static const char* const fn = "virtual int StartdMachine::encode(QwStream&)";
    Machine* peer = encode_peer ? encode_peer : Machine::peer_of_calling_thread();
    int ok = 1;
    if (stream.route_flag() == ADAPTER_REPORT_ROUTE_FLAG) return route_attribute(stream, 2, fn);
    if (stream.route_flag() != MACHINE_UPDATE_ROUTE_FLAG) {
        // Every other routing carries the whole record.
        for (int bit = 0; bit < STARTD_CHANGE_BITS && ok; ++bit)
            if (kind_of(bit) != K_NONE) ok = route_attribute(stream, bit, fn);
        return ok ? 1 : 0;
    }
    for (int bit = 0; bit < STARTD_CHANGE_BITS && ok; ++bit) {
        if (!((change_bits_[bit / 64].load() >> (bit % 64)) & 1u)) continue;
        ok = route_attribute(stream, bit, fn);
    }
    if (ok && is_machine(peer) && peer->getLastKnownVersion() > 139) {
        ok = route_variable(stream, static_cast<QW_Specification>(25162), fn);
        if (ok) ok = route_variable(stream, static_cast<QW_Specification>(25163), fn);
    }
    return ok ? 1 : 0;
}

int buffer_machine_update(StartdMachine& machine, QwStream& buffer, Machine* peer) {
    static const char* const fn = "SendContextOutboundTransaction::SendContextOutboundTransaction()";
    UpdatePeer scope(peer);
    dprintfx(D_STARTD, "SEND_CONTEXT: Preparing machine context buffer to send to central manager.\n");
    machine.readLock(fn);
    machine.setChangebits();
    buffer.encode();
    buffer.set_route_flag(MACHINE_UPDATE_ROUTE_FLAG);
    Element* element = &machine;
    int ok = element->route(buffer);
    if (ok) {
        buffer.endofrecord(1);
        buffer.set_route_flag(0);
    }
    machine.unlock(fn);
    if (!ok) dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
    return ok ? 1 : 0;
}

namespace {

// The printable name of a scheduler type (the configuration's words), or
// its number.
void scheduler_type_name(int type, bool known, char (&out)[16]) {
    static const char* const names[] = {"HOLD_AND_DEFER", "BACKFILL", "API"};
    if (!known) std::snprintf(out, sizeof out, "(none)");
    else if (type >= 0 && type < 3) std::snprintf(out, sizeof out, "%s", names[type]);
    else std::snprintf(out, sizeof out, "%d", type);
}

}  // namespace

int check_adapter_report_reply(QwStream& stream, int local_sched, int local_preempt, Machine* cm_machine) {
    static const char* const fn = "virtual void SendAllAdaptersOutboundTransaction::do_command()";
    stream.decode();
    bool have_sched = false, have_preempt = false;
    int cm_sched = -1, cm_preempt = -1;
    for (;;) {
        int spec = 0;
        if (!stream.route(spec)) {
            dprintfx(D_ALWAYS, "%s: Unable to route data specification.\n", fn);
            return -1;
        }
        if (spec == 4001) break;
        Element* value = nullptr;
        if (!Element::route_decode(stream, value) || !value) {
            dprintfx(D_ALWAYS, "%s: Unable to receive data (%s).\n", fn,
                     specification_name(static_cast<QW_Specification>(spec)));
            return -1;
        }
        int v = 0;
        if (spec == 17038 && value->to_int(v)) {
            cm_sched = v;
            have_sched = true;
        } else if (spec == 17080 && value->to_int(v)) {
            cm_preempt = v;
            have_preempt = true;
        } else if (spec == QW_MachineProtocolVersion && value->to_int(v) && is_machine(cm_machine)) {
            cm_machine->setLastKnownVersion(v);
        }
        Element::discard(value);
    }
    stream.skiprecord();
    char cm[16], mine[16];
    scheduler_type_name(cm_sched, have_sched, cm);
    scheduler_type_name(local_sched, true, mine);
    if (have_sched && cm_sched == local_sched) {
        dprintfx(D_STARTD, "%s: Central Manager scheduler type, %s, matches local scheduler type, %s.\n", fn, cm, mine);
    } else {
        dprintfx(D_ALWAYS, "%s: Central Manager scheduler type, %s, does not match local scheduler type, %s.\n", fn,
                 cm, mine);
        dprintfx(D_ALWAYS, "%s: Initiating shutdown.\n", fn);
        return 0;
    }
    if (local_sched == 1) {
        std::snprintf(cm, sizeof cm, "%d", cm_preempt);
        std::snprintf(mine, sizeof mine, "%d", local_preempt);
        if (have_preempt && cm_preempt == local_preempt) {
            dprintfx(D_STARTD, "%s: Central Manager preempt support type, %s, matches local preempt support type, %s.\n",
                     fn, cm, mine);
        } else {
            dprintfx(D_ALWAYS,
                     "%s: Central Manager preempt support type, %s, does not match local preempt support type, %s.\n",
                     fn, have_preempt ? cm : "(none)", mine);
            dprintfx(D_ALWAYS, "%s: Initiating shutdown.\n", fn);
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------- state

void StartdMachine::getStateInfo(string& out) const {
    if (max_starters_ == 0) out = "None";
    else if (starters_in_use_ <= 0) out = "Idle";
    else if (starters_in_use_ < max_starters_) out = "Running";
    else out = "Busy";
}

void StartdMachine::currentState(string& out) const {
    getStateInfo(out);
    if (starters_) starters_->getGlobalStateInfo(out);
}

void StartdMachine::initState() {
    static const char* const fn = "void StartdMachine::initState()";
    writeLock(fn);
    string state;
    currentState(state);
    set_startd_state(state);
    dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", state.chars());
    set_startd_enteredstate(now_seconds());
    unlock(fn);
}

void StartdMachine::timeStamp(int when) {
    static const char* const fn = "void StartdMachine::timeStamp(int)";
    writeLock(fn);
    set_startd_enteredstate(when);
    unlock(fn);
}

// ---------------------------------------------------------------- probes

void StartdMachine::set_custom_metric_command(const string& cmd) {
    std::lock_guard<std::mutex> lk(custom_metric_mutex_);
    custom_metric_command_ = cmd;
}

void StartdMachine::set_custom_metric_command(const Vector<string>& words) {
    string line;
    for (int i = 0; i < words.size(); ++i) append_quoted_word(line, words[i]);
    set_custom_metric_command(line);
}

string StartdMachine::custom_metric_command() {
    std::lock_guard<std::mutex> lk(custom_metric_mutex_);
    return custom_metric_command_;
}

void StartdMachine::applySettings(const ClusterValues& values) {
    static const char* const fn = "void StartdMachine::applySettings(const ClusterValues&)";
    set_custom_metric_command(values.custom_metric_command);
    set_resource_enforcement(values.rgx_enabled, values.enforce_resource_usage);
    writeLock(fn);
    idle_device1_ = values.idle_devices.size() > 0 ? values.idle_devices[0] : string();
    idle_device2_ = values.idle_devices.size() > 1 ? values.idle_devices[1] : string();
    set_rset_support_type(values.rset_support);
    set_enforce_resource_usage(values.enforce_resource_usage ? 1 : 0);
    unlock(fn);
}

void StartdMachine::reset() {
    static const char* const fn = "void StartdMachine::reset()";
    if (QwConfig::this_cluster) applySettings(*QwConfig::this_cluster);
    writeLock(fn);
    read_proc_fs();
    int64_t real = kb_to_mb_rounded(calc_total_regular_real_mem());
    set_real_memory(real > 0 ? real : 16);
    int64_t kb = calc_total_nonpinned_real_mem();
    int64_t nonpinned = kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
    nonpinned_real_memory_ = nonpinned > 0 ? nonpinned : 16;

    if (!name_.empty()) {
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(name_.chars(), nullptr, &hints, &res) == 0 && res) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, dotted, sizeof dotted);
            freeaddrinfo(res);
            // The subnet is the address without its last part.
            string subnet = dotted;
            const char* last = std::strrchr(dotted, '.');
            if (last) subnet = string(std::string(dotted, static_cast<size_t>(last - dotted)).c_str());
            set_subnet(subnet);
        } else {
            dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name_.chars());
        }
    }
    // The architecture and the operating system are the kernel's names of
    // the machine's hardware and of itself.
    struct utsname system;
    if (uname(&system) == 0) {
        set_text(5, string(system.machine));
        set_text(53, string(system.sysname));
    }
    if (ints_[11] == 0) set_custom_metric(1);
    idle_seconds_ = 86400;
    idle_computed_at_ = now_seconds();
    set_swap_space(calc_free_virt_mem());
    set_pages_paged_in(static_cast<int64_t>(calc_pages_paged_in()));
    set_pages_paged_out(static_cast<int64_t>(calc_pages_paged_out()));
    set_pages_freed(static_cast<int64_t>(calc_pages_freed()));
    set_pages_scanned(static_cast<int64_t>(calc_pages_scanned()));
    set_free_real_memory(calc_free_real_mem());
    set_large_page_size(static_cast<int64_t>(calc_large_page_size()));
    set_large_page_count(static_cast<int64_t>(calc_large_page_count()));
    set_large_page_free(static_cast<int64_t>(calc_large_page_free()));
    set_large_page_real_memory(static_cast<int64_t>(calc_total_large_page_real_mem()));
    int64_t total = calc_total_config_real_mem();
    set_total_real_memory(total > 0 ? total : 16);
    unlock(fn);
}

void StartdMachine::memoryRealVirtual() {
    static const char* const fn = "void StartdMachine::memoryRealVirtual()";
    writeLock(fn);
    read_proc_fs();
    set_swap_space(calc_free_virt_mem());
    set_pages_paged_in(static_cast<int64_t>(calc_pages_paged_in()));
    set_pages_paged_out(static_cast<int64_t>(calc_pages_paged_out()));
    set_pages_freed(static_cast<int64_t>(calc_pages_freed()));
    set_pages_scanned(static_cast<int64_t>(calc_pages_scanned()));
    set_free_real_memory(calc_free_real_mem());
    set_large_page_free(static_cast<int64_t>(calc_large_page_free()));
    unlock(fn);
}

double StartdMachine::calc_load_avg() { return get_linux_load_avg(); }

int64_t StartdMachine::calcDisk(const char* path) { return free_fs_blocks(path) - 512; }

void StartdMachine::evaluateLoad() {
    static const char* const fn = "void StartdMachine::evaluateLoad()";
    writeLock(fn);
    if (first_evaluation_ || strcmpx(text_[90].chars(), "Idle") == 0) {
        read_proc_fs();
        set_swap_space(calc_free_virt_mem());
        set_pages_paged_in(static_cast<int64_t>(calc_pages_paged_in()));
        set_pages_paged_out(static_cast<int64_t>(calc_pages_paged_out()));
        set_pages_freed(static_cast<int64_t>(calc_pages_freed()));
        set_pages_scanned(static_cast<int64_t>(calc_pages_scanned()));
        set_free_real_memory(calc_free_real_mem());
        set_large_page_free(static_cast<int64_t>(calc_large_page_free()));
    }
    set_disk(calcDisk(execute_dir_.empty() ? "/" : execute_dir_.chars()));
    set_tmp(calcDisk("/tmp"));
    set_keyboard_idle(userIdleTime());
    set_load_average(calc_load_avg());
    bool early_update = false;
    if (!first_evaluation_ && !suspend_start_check_.load()) {
        bool has_text;
        std::shared_ptr<EXPR> e;
        {
            std::lock_guard<std::mutex> lk(start_expr_mutex_);
            has_text = !start_expr_text_.empty();
            e = start_expr_;
        }
        if (has_text) {
            int result = 0;
            const int rc = e ? evaluate_bool(e.get(), result, this) : -1;
            if (rc < 0) {
                dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update");
                early_update = true;
            } else if (result != last_start_result_) {
                dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n",
                         last_start_result_ ? "TRUE" : "FALSE", result ? "TRUE" : "FALSE");
                last_start_result_ = result;
                early_update = true;
            }
        }
    }
    first_evaluation_ = 0;
    unlock(fn);
    // Asked for once the lock is given up: the request wakes the timer
    // whose poll runs this evaluation.
    if (early_update && requestEarlyUpdate) requestEarlyUpdate();
}

void StartdMachine::evaluateSMT() {
    static const char* const fn = "void StartdMachine::evaluateSMT()";
    if (current_smt_ == SMT_NOT_SUPPORT) return;
    int found = pcore_manager_.findSmtState();
    if (found != current_smt_) {
        dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Queuewright!\n", fn,
                 smt_state_name(found), smt_state_name(current_smt_));
        current_smt_ = found;
        ints_[162] = found;
        mark(162);
    }
}

void StartdMachine::evaluateConfig() {
    static const char* const fn = "void StartdMachine::evaluateConfig()";
    CollectJobkeys jobkeys;
    if (starters_) {
        starters_->display_table();
        starters_->traverse(jobkeys);
    }
    int metric = 1;
    const string metric_command = custom_metric_command();
    const bool has_metric = !metric_command.empty();
    if (has_metric) metric = forkCustomMetric(metric_command.chars());

    // One reading of the host's processors serves the evaluations below.
    TopologySnapshot topology;
    writeLock(fn);
    set_startd_qwversion(string(releaseText()));
    set_startd_ckptversion(2);
    if (config_sec_.load() == 0) calculateTime();
    set_startd_configtime(config_sec_.load());
    set_startd_microsec_time(config_usec_.load());
    if (rset_support_type_ <= 1) {
        if (cpu_manager_.evaluate()) mark(154);
        set_cpus(cpu_manager_.availCpusBArray().count());
    } else {
        set_cpus(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    }
    set_machine_speed(machineSpeed ? machineSpeed() : 1.0);
    string state;
    currentState(state);
    set_startd_state(state);
    dprintfx(D_FULLDEBUG, "%s: set state to %s\n", fn, state.chars());
    set_startd_running(starters_in_use_);
    if (has_metric) set_custom_metric(metric);
    // The switch adapters' windows are evaluated with the adapter events.
    // No RDMA resource is counted on this node, so the count the record
    // holds cannot differ from it.
    dprintfx(D_FULLDEBUG, "%s: Checking for RDMA resource. %d known jobs\n", fn,
             static_cast<int>(jobkeys.keys.size()));
    if (rset_support_type_ == 0) {
        if (mcm_manager_.evaluate()) mark(155);
        if (pcore_manager_.evaluate()) mark(163);
    }
    evaluateSMT();
    unlock(fn);
}

int StartdMachine::forkCustomMetric(const char* command) {
    static const char* const fn = "int StartdMachine::forkCustomMetric(char*)";
    std::vector<std::string> words;
    if (!command || !split_words(command, words)) return 1;
    dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", fn, command);
    // The program is named by path and run directly, never through a shell.
    const std::string& program = words[0];
    struct stat st;
    if (program.empty() || program[0] != '/') {
        dprintfx(D_ALWAYS, "%s:Custom Metric program %s is not an absolute path; it is not run.\n", fn,
                 program.c_str());
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, command);
        return 1;
    }
    int err = 0;
    if (stat(program.c_str(), &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EACCES;
    else if (access(program.c_str(), X_OK) != 0) err = errno;
    if (err != 0) {
        dprintfx(D_ALWAYS, "%s:Custom Metric program %s is not an executable file (errno = %d); it is not run.\n", fn,
                 program.c_str(), err);
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, command);
        return 1;
    }
    // The child reports a failed exec through this pipe; a successful exec
    // closes the child's end.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, command);
        return 1;
    }
    CustomMetricProcess child(words, report[1]);
    const int pid = ProcessMgr::instance().spawn(&child);
    close(report[1]);
    if (pid <= 0) {
        close(report[0]);
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, command);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", fn, command, pid);
    // The child is tracked until it has been reaped, so its pid is not
    // reused while its status is still unknown.
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    int pause_ms = 1;
    while (child.status() == -1) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t elapsed_ms = (static_cast<int64_t>(now.tv_sec) - started.tv_sec) * 1000 +
                                   (now.tv_nsec - started.tv_nsec) / 1000000;
        if (elapsed_ms >= static_cast<int64_t>(customMetricSeconds) * 1000) {
            dprintfx(D_ALWAYS, "%s:Custom Metric Process Command =%s did not end within %d seconds; it is killed.\n",
                     fn, command, customMetricSeconds);
            kill(pid, SIGKILL);
            break;
        }
        struct timespec pause = {0, pause_ms * 1000000L};
        nanosleep(&pause, nullptr);
        if (pause_ms < 50) pause_ms *= 2;
    }
    const int status = child.wait();
    int exec_errno = 0;
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    const ssize_t got = read(report[0], &exec_errno, sizeof exec_errno);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s (errno = %d)\n", fn, command,
                 exec_errno);
        return 1;
    }
    if (WIFEXITED(status)) {
        int value = WEXITSTATUS(status);
        dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", fn, value);
        return value;
    }
    return 1;
}

int StartdMachine::ttyIdleTime(string name) {
    // A terminal or device name is one entry under /dev.
    if (name.empty() || std::strstr(name.chars(), "..")) return 0;
    string path = "/dev/";
    path += name;
    struct stat st;
    time_t atime = 0;
    if (stat(path.chars(), &st) != 0) {
        dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%x), errno = %d\n", path.chars(), 0, errno);
    } else {
        atime = st.st_atime;
    }
    long idle = static_cast<long>(time(nullptr) - atime);
    return idle < 0 ? 0 : static_cast<int>(idle > INT_MAX ? INT_MAX : idle);
}

int StartdMachine::userIdleTime() {
    int idle = INT_MAX;
    FILE* f = std::fopen(utmp_path_.chars(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "fopen failure of /var/run/utmp\n");
        dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
        return INT_MAX;
    }
    unsigned char rec[384];
    while (std::fread(rec, sizeof rec, 1, f) == 1) {
        int16_t type;
        std::memcpy(&type, rec, sizeof type);
        if (type != 7) continue;
        char line[33];
        std::memcpy(line, rec + 8, 32);
        line[32] = '\0';
        int t = ttyIdleTime(string(line));
        if (t < idle) idle = t;
    }
    std::fclose(f);
    for (const string* dev : {&idle_device1_, &idle_device2_}) {
        if (dev->empty()) continue;
        int t = ttyIdleTime(*dev);
        if (t < idle) idle = t;
        dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", dev->chars(), t);
    }
    const int now = now_seconds();
    const long since_kbd = static_cast<long>(now) - last_keyboard_event_;
    if (since_kbd < idle) idle = static_cast<int>(since_kbd < 0 ? 0 : since_kbd);
    const long capped = static_cast<long>(now) - idle_computed_at_ + idle_seconds_;
    if (capped < idle) idle = static_cast<int>(capped < 0 ? 0 : capped);
    idle_seconds_ = idle;
    idle_computed_at_ = now;
    dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", idle);
    return idle;
}

namespace {

void change_classes(StartdMachine& m, Vector<string>& classes, bool drain, const char* fn) {
    dprintfx(D_ALWAYS, drain ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
    if (classes.size() == 0) return;
    m.writeLock(fn);
    auto apply = [drain](StartdRunClass& rc) {
        if (drain) rc.flags |= 2;
        else rc.flags &= ~2;
    };
    if (strcmpx(classes[0].chars(), "allclasses") == 0) {
        for (StartdRunClass& rc : m.run_classes()) apply(rc);
    } else {
        for (int i = 0; i < classes.size(); ++i)
            for (StartdRunClass& rc : m.run_classes())
                if (strcmpx(rc.name.chars(), classes[i].chars()) == 0) apply(rc);
    }
    dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn, m.max_starters(),
             m.starters_in_use());
    m.setChangebit(static_cast<QW_Specification>(25034));
    m.unlock(fn);
    m.calculateTime();
    if (StartdMachine::requestEarlyUpdate) StartdMachine::requestEarlyUpdate();
}

}  // namespace

void StartdMachine::drain_class(Vector<string> classes) {
    change_classes(*this, classes, true, "void StartdMachine::drain_class(Vector<string>)");
}

void StartdMachine::resume_class(Vector<string> classes) {
    change_classes(*this, classes, false, "void StartdMachine::resume_class(Vector<string>)");
}
