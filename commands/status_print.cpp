// qwstatus's listings: the standard table and its summary, the long,
// adapter, resource, MCM and custom listings, the cluster's floating
// resources and the multicluster description.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/Multicluster.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "config/Stanzas.h"
#include "model/Adapter.h"
#include "model/AdapterManager.h"
#include "model/AdapterUsage.h"
#include "cmd/VxStatus.h"
#include "model/CpuManager.h"
#include "model/Machine.h"
#include "model/Runpolicy.h"
#include "status.h"

namespace qwstatus {

int Cmd_Debug = 0;
// Set for -W: names are printed uncut, and the listings first run a measuring pass over the
// records so that the name columns fit the longest one.
int W_option = 0;
// Raised by print_standard when a count outgrows the narrow column. init_default_disp_recs turns
// it into 6 for the column list, so it has to be settled before that call.
int ShortFormat_wide = 0;
// Width flags: set once, never cleared; init_default_disp_recs reads them.
int F_resource_larger = 0;
// One flag per custom column. Set_F_FORMAT_Flags raises them from the records. The three _64 flags
// and the load flag also choose the text form in category_value, so header widths and cell texts
// depend on the same values.
int F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0, F_FORMAT_load_avg_large = 0;
// Column records shared by the table listings, addressed by fixed index: 0 to 9 are the standard
// table, 15 and 16 the -R table, 17 to 19 the floating resources, and 20 to 38 the custom
// categories, as the record numbers in kCategories say. A column inserted in the middle shifts the
// indexes used throughout this code.
DISPLAY_RECORD dispRecs[39];

// A flat copy of what the table listings need from one machine, filled by CreateMachStatusShort.
// The texts are held as their own strings, so records can be sorted and printed after the query
// has moved on to other machines.
struct MACH_STATUS_SHORT {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    std::string schedd_state;
    int jobs_in_queue = 0;
    int active_jobs = 0;
    std::string startd_state;
    int running_tasks = 0;
    double load_average = 0;
    int keyboard_idle = 0;
    std::string arch;
    std::string opsys;
    std::string resources;  // the consumable-resource text
    std::string mcm;        // the multi-chip-module text, indented
    // For the custom listings.
    int64_t virtual_memory = 0, real_memory = 0, disk = 0;
    int max_tasks = 0, cpus = 0, custom_metric = 0;
    std::string cluster_name;
};

// Footnote marks of the -R table.
int schedule_by_resources_flag1 = 0, resources_from_startd = 0, resource_generated = 0, some_startd_is_down = 0;
// The resources the scheduler schedules by (SCHEDULE_BY_RESOURCES), read
// from the cluster for the long, adapter and resource listings only; the
// others mark no resource.
std::vector<std::string> schedule_by_resources_list;
bool schedule_by_resources_read = false;

// Whether the resource texts mark the named resource as one the
// scheduler does not schedule by.
bool not_scheduled_by(const std::string& name) {
    // Until the list has been read, no resource counts as unscheduled and no "*" appears. Once it
    // has been read, an empty list means the opposite: every name gets the mark.
    if (!schedule_by_resources_read) return false;
    for (const std::string& s : schedule_by_resources_list)
        if (strcasecmp(s.c_str(), name.c_str()) == 0) return false;
    return true;
}

// A consumable resource as the listings show it: the amount free and the
// total; ConsumableCpus of a machine that binds processors shows the
// processors themselves.
std::string resource_text(QwMachine* m) {
    // Texts are collected first and joined at the end so that a repeated resource can be dropped
    // by comparing its finished text. Two entries of the same name with different amounts
    // therefore both stay.
    std::vector<std::string> texts;
    for (int i = 0; i < m->consumable_names.size(); ++i) {
        const std::string name = m->consumable_names[i].chars();
        std::string t;
        // The values of rset_support are those DisplayLongFormat names: 0 for MCM affinity, 1 for
        // consumable CPUs, above that none. So ConsumableCpus is shown as plain amounts only above
        // 1, and every other resource is shown as amounts whatever the value.
        if (m->rset_support > 1 || strcasecmp(name.c_str(), "ConsumableCpus") != 0) {
            // The names and the two amount lists are parallel but may differ in length. An entry
            // without an amount counts as 0, as in "ConsumableMemory(0,2048)" when only the total
            // is there.
            const long long free_amount = i < m->consumable_free_amounts.size() ? m->consumable_free_amounts[i] : 0;
            const long long total = i < m->consumable_totals.size() ? m->consumable_totals[i] : 0;
            t = name;
            if (not_scheduled_by(name)) {
                t += "*";
                // Raised here as a side effect, and read later by DisplayResourceFootnotes to
                // explain the "*". The texts must therefore be built before the footnotes are
                // printed, which short_records sees to.
                schedule_by_resources_flag1 = 1;
            }
            t += "(" + std::to_string(free_amount) + "," + std::to_string(total) + ")";
        } else {
            CpuManager* cpus = m->peekCpuManager();
            // Without a processor manager the name stands alone, with no parentheses after it.
            t = name + (cpus ? static_cast<string>(*cpus).chars() : "");
        }
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty()) out += " ";
        out += t;
    }
    return out;
}

// The machine's modules, one a line, each line but the first indented to
// the listing's second column; empty unless the machine binds to modules.
std::string mcm_text(QwMachine* m) {
    McmManager* mm = m->peekMcmManager();
    if (m->rset_support != 0 || !mm) return "";
    std::string out;
    // The cursor starts null and is moved by next until it returns null. The same pattern walks
    // the adapter and class lists below, and a second walk needs the cursor set back to null
    // first.
    UiLink<QwMcm>* cur = nullptr;
    while (QwMcm* mcm = mm->mcm_list().list().next(cur)) {
        string t;
        mcm->to_string(t);
        // The line break goes in front of each module but the first, so the text ends without a
        // newline and DisplayMCMFormat adds the last one itself.
        if (!out.empty()) out += "\n" + std::string(13, ' ');
        out += "MCM" + std::to_string(mcm->mcmId()) + ": " + t.chars();
    }
    return out;
}

// An adapter as the -a and -l listings show it.
std::string adapter_text(QwAdapter& a) {
    return std::string(a.adapterName().chars()) + "(" + a.network_type.chars() + "," + a.interface_name.chars() +
           "," + a.interface_address.chars() + "," + a.interface_netmask.chars() + ")";
}

// Each named adapter's text once, in the machine's order.
std::vector<std::string> adapter_texts(QwMachine* m) {
    std::vector<std::string> out;
    UiLink<QwAdapter>* cur = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(cur)) {
        if (a->adapterName().empty()) continue;
        const std::string t = adapter_text(*a);
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

// The switch adapters an aggregate adapter of the machine lists under it,
// in its order.  A manager as the answer brings it names the switch
// adapters of the same list; they are looked up here, the machine left as
// it came.
std::vector<QwSwitchAdapter*> aggregated_adapters(QwMachine* m, QwAdapter& a) {
    // Gathers the adapters that traverse hands to it. The pointers still belong to the machine's
    // adapters and hold only as long as the machine does.
    struct Collect : QwAdapterManager::Functor {
        std::vector<QwSwitchAdapter*> out;
        int operator()(QwSwitchAdapter* s) override {
            if (s) out.push_back(s);
            return 1;
        }
    } collect;
    // The type test must come before the static_cast below it, which is valid only for an adapter
    // that really is a manager. For any other adapter the result is empty, so callers may pass
    // every adapter without testing first.
    if (!a.isType(QW_AGGREGATE_ADAPTER)) return collect.out;
    QwAdapterManager& manager = static_cast<QwAdapterManager&>(a);
    // With no names pending the manager can list its own adapters. With names pending it holds
    // only their names, so each is looked up among the machine's adapters instead.
    if (!manager.namesPending()) {
        manager.traverse(collect);
        return collect.out;
    }
    const Vector<string>& names = manager.managedNames();
    for (int i = 0; i < names.size(); ++i) {
        QwAdapter* found = m->adapter_named(names[i]);
        // A name that finds no adapter is passed over without a message. The second type test
        // keeps managers out of the result even when they also answer to the switch adapter type.
        if (found && found->isType(QW_SWITCH_ADAPTER) && !found->isType(QW_ADAPTER_MANAGER))
            collect.out.push_back(static_cast<QwSwitchAdapter*>(found));
    }
    return collect.out;
}

// 1 when an adapter of the machine is an aggregate adapter; 0 for a null
// machine or none.
int MachineHasAggregateAdapter(QwMachine* m) {
    if (!m) return 0;
    UiLink<QwAdapter>* cur = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(cur))
        if (a->isType(QW_AGGREGATE_ADAPTER)) return 1;
    return 0;
}

// The -a text of a machine: for each named adapter its text and a newline,
// an aggregate adapter followed by the text of each switch adapter under
// it, one a line; a block that came before is not repeated.
std::string adapter_listing(QwMachine* m) {
    std::vector<std::string> blocks;
    UiLink<QwAdapter>* cur = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(cur)) {
        if (a->adapterName().empty()) continue;
        std::string block = adapter_text(*a) + "\n";
        // The sub-adapters are part of the block that is compared, so two aggregate adapters with
        // the same own text but different switch adapters are both listed.
        for (QwSwitchAdapter* s : aggregated_adapters(m, *a)) block += adapter_text(*s) + "\n";
        if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
    }
    std::string out;
    for (const std::string& b : blocks) out += b;
    return out;
}

// The fabric connectivity of the machine's switch adapters (those under its
// aggregate adapters when it has any): for each network id, in the order
// first met, whether any of its adapters has windows that reach the
// network ("id:1") or none has ("id:0"), joined by commas; empty without
// switch adapters.
std::string MachineConnectivityInfo(QwMachine* m) {
    std::vector<QwSwitchAdapter*> adapters;
    // Decided once for the whole machine: as soon as one aggregate adapter exists, switch adapters
    // that stand in the list by themselves are not counted, only those found under an aggregate.
    const bool aggregated = MachineHasAggregateAdapter(m) == 1;
    UiLink<QwAdapter>* cur = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(cur)) {
        if (aggregated) {
            for (QwSwitchAdapter* s : aggregated_adapters(m, *a))
                if (s->isType(QW_SWITCH_ADAPTER)) adapters.push_back(s);
        } else if (a->isType(QW_SWITCH_ADAPTER)) {
            adapters.push_back(static_cast<QwSwitchAdapter*>(a));
        }
    }
    // A vector instead of a map, because the output follows the order in which the networks were
    // first met. With adapters on network 5 (no windows), 7 (connected) and 5 again (connected),
    // the pairs become (5,0), (7,1), then (5,1), and the text is "5:1,7:1". A later unconnected
    // adapter does not turn a 1 back to 0.
    std::vector<std::pair<unsigned long long, int>> nets;
    for (QwSwitchAdapter* a : adapters) {
        const unsigned long long id = static_cast<unsigned long long>(a->network_id);
        const int connected = a->window_connectivity > 0 ? 1 : 0;
        auto at = std::find_if(nets.begin(), nets.end(),
                               [id](const std::pair<unsigned long long, int>& n) { return n.first == id; });
        if (at == nets.end())
            nets.emplace_back(id, connected);
        else if (connected)
            at->second = 1;
    }
    std::string out;
    for (const auto& n : nets) out += (out.empty() ? "" : ",") + std::to_string(n.first) + ":" + std::to_string(n.second);
    return out;
}

// Code 7 is the one that CreateMachStatusShort and DisplayLongFormat also test to tell whether the
// scheduling daemon is available; keep the three in step. Codes without a case, such as 5 and 6,
// come out as "Unknown".
const char* schedd_state_name(int code) {
    switch (code) {
        case 0: return "Avail";
        case 1: return "Drained";
        case 2: return "Draining";
        case 3: return "Flushed";
        case 4: return "Flushing";
        case 7: return "Down";
        default: return "Unknown";
    }
}

// The node daemon reports "Drain" for both phases. Tasks still running make it "Draining", and
// with none left it is "Drained". Other states pass through unchanged. class_texts compares the
// raw state, so it tests for "Drain" and not for these two words.
std::string startd_state_of(QwMachine* m) {
    std::string s = m->startd_state.chars();
    if (s == "Drain") s = m->startd_running != 0 ? "Draining" : "Drained";
    return s;
}

// Fills every value the table printers use from the machine, which is only read for it.
// Out-of-range numbers are tamed here, so later code may rely on a load average of at least 0 and
// an idle time of at most 9999.
void CreateMachStatusShort(QwMachine* m, MACH_STATUS_SHORT* r) {
    r->name = m->name().chars();
    r->schedd_avail = m->schedd_state_code != 7;
    r->startd_avail = std::strcmp(m->startd_state.chars(), "Down") != 0;
    r->schedd_state = schedd_state_name(m->schedd_state_code);
    r->startd_state = startd_state_of(m);
    const ScheddJobCounts& jobs = m->schedd_jobs;
    r->jobs_in_queue = jobs.total;
    // Each count is raised to 0 by itself before adding, so a negative one cannot eat into the
    // others: pending -1 with running 3 gives 3, not 2.
    r->active_jobs = std::max(jobs.pending, 0) + std::max(jobs.removed_pending, 0) + std::max(jobs.running, 0) +
                     std::max(jobs.starting, 0);
    r->running_tasks = m->startd_running;
    r->load_average = m->load_average < 0 ? 0 : m->load_average;
    r->keyboard_idle = std::min(m->keyboard_idle, 9999);
    r->arch = m->architecture.chars();
    r->opsys = m->opsys.chars();
    r->resources = resource_text(m);
    r->mcm = mcm_text(m);
    r->virtual_memory = m->swap_space;
    r->real_memory = m->real_memory;
    r->disk = m->disk;
    // A machine may have no run policy; its task limit then shows as 0. DisplayLongFormat shows -1
    // in the same case.
    QwRunpolicy* policy = m->getCurrentRunpolicy();
    r->max_tasks = policy ? policy->max_starters : 0;
    r->cpus = m->cpus;
    r->custom_metric = m->custom_metric;
}

// A state text outside the table.
const char kUnknownState[] = {'(', '?', '?', '?', ')', '\0'};

// Gives the short form that fits the state columns, comparing whole words without regard to case:
// "draining" becomes "Drning". Null and words outside the table both give the unknown mark. The
// result points to constant text, so nobody frees it.
const char* ShortenState(const char* state) {
    if (!state) return kUnknownState;
    static const char* const table[][2] = {
        {"Avail", "Avail"}, {"Running", "Run"},   {"Busy", "Busy"},     {"Suspend", "Suspnd"}, {"Killed", "Kill"},
        {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"}, {"None", "None"},       {"Flush", "Flush"},
        {"Drained", "Drned"}, {"Draining", "Drning"}, {"Reserved", "Resrvd"},
    };
    for (const auto& row : table)
        if (strcasecmp(row[0], state) == 0) return row[1];
    return kUnknownState;
}

// Picks the decimals so that a load of 0 or more takes at most five characters up to 99999: 5
// prints as "5.00", 123.4 as "123.4" and 1500 as "1500". The limit is 99.99 and not 100 because a
// value such as 99.996 would round up to the six characters "100.00".
const char* p_ndec(double x) { return x < 99.99 ? "%.2f" : (x < 999.9 ? "%.1f" : "%.0f"); }

// The order of the tables: architecture first, then operating system, and the machine name only
// among equals. The comparison goes by bytes, so capitals come before small letters. It returns
// false for equal records, as the standard sorts require.
bool name_less(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b) {
    int c = std::strcmp(a->arch.c_str(), b->arch.c_str());
    if (c == 0) c = std::strcmp(a->opsys.c_str(), b->opsys.c_str());
    if (c == 0) c = std::strcmp(a->name.c_str(), b->name.c_str());
    return c < 0;
}

// What a table printer is asked for: the header, its underline, a
// machine's line, or (for -W) only the widths a machine's line needs.
constexpr int kHeader = 1, kUnderline = 2, kLine = 4, kMeasure = 8;

// Resets all column records and fills them from the column list, starting at their default widths.
// Call it after the width flags are settled and before any resize_disp_rec: an earlier call misses
// the flags, and a later one throws away the measured widths.
void init_default_disp_recs() {
    std::memset(dispRecs, 0, sizeof dispRecs);
    // The column list is included inside this function, so its entries are compiled where this
    // local is in scope.
    const int w = ShortFormat_wide ? 6 : 0;
    const ColumnTitle columns[] = {
#include "tables/status_columns.inc"
    };
    set_disp_recs(dispRecs, 15, columns, sizeof columns / sizeof columns[0]);
}

// The line is passed as an argument and not as the format, so a percent sign in a machine or
// resource name prints as it is.
void print_line(const std::string& line) { dprintfx(0x83, 15, 6, "%1$s\n", line.c_str()); }

// The machine's name in the -R and -M listings: cut to its column unless
// -W, marked "#" when its node daemon is down.
std::string decorated_name(const MACH_STATUS_SHORT* r) {
    std::string n = r->name;
    if (!r->startd_avail) {
        some_startd_is_down = 1;
        // Both cuts end at 30 characters. A 35-character name keeps 28 plus "-" and "#" when its
        // daemon is down, or 29 plus "-" when it is up. The "#" therefore has its place counted in
        // and is not cut off.
        if (n.size() > 29 && !W_option) n = n.substr(0, 28) + "-";
        n += "#";
    } else if (n.size() > 30 && !W_option) {
        n = n.substr(0, 29) + "-";
    }
    // The upper limit holds with -W as well, and it is applied last, after the "#" has been added.
    if (n.size() > 127) n.resize(127);
    return n;
}

void no_machine_uses(const char* what) {
    dprintfx(0x83, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName, what);
}

// Prints one line of the -R table, or with kMeasure only sizes the name column. The record is not
// touched for the header and the underline, so null may be passed there; kLine and kMeasure need a
// real one.
void DisplayMachineResourceFormat(int what, MACH_STATUS_SHORT* r) {
    if (what == kMeasure) {
        // Measured with the decorated name, not the plain one, so that the "#" of a machine that
        // is down fits too.
        resize_disp_rec(&dispRecs[15], decorated_name(r).c_str());
        return;
    }
    std::string line;
    if (what == kHeader || what == kUnderline) {
        for (int i : {15, 16}) {
            // The width is settled from the title before the cell is made. The underline does the
            // same, so both lines come out equally wide whichever is printed first.
            resize_disp_rec(&dispRecs[i], dispRecs[i].header);
            string cell;
            if (what == kHeader)
                print_with_width(cell, &dispRecs[i], dispRecs[i].header, 0);
            else
                print_separator(cell, &dispRecs[i], "-");
            if (i == 16) line += " ";
            line += cell.chars();
        }
    } else {
        append_with_width(line, &dispRecs[15], decorated_name(r).c_str(), 0);
        line += " ";
        append_with_width(line, &dispRecs[16], r->resources.c_str(), 0);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    print_line(line);
}

// Explains only the marks that were raised while the texts were built and the lines printed, so it
// has to come after the last line of the table.
void DisplayResourceFootnotes() {
    bool first = true;
    auto note = [&](int flag, int number, const char* text) {
        if (!flag) return;
        // The blank line belongs to the first note printed, whichever it is; with no flag raised
        // nothing is printed at all.
        if (first) NewLine();
        first = false;
        dprintfx(0x83, 15, number, text);
    };
    note(schedule_by_resources_flag1, 110,
         "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    note(resources_from_startd, 113,
         "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    note(resource_generated, 153, "Resources with \"<\" appended to their names were created automatically.\n");
    note(some_startd_is_down, 111, "Qwrt_startd daemons of machines with \"#\" appended to their names are down.\n");
}

// A null record asks for the two heading lines. The module text already carries the indentation of
// its later lines from mcm_text, so it is printed as one piece.
void DisplayMCMFormat(MACH_STATUS_SHORT* r) {
    if (!r) {
        dprintfx(3, "Machine               MCM details \n");
        dprintfx(3, "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(3, "%s\n", decorated_name(r).c_str());
    dprintfx(3, "%s\n", r->mcm.c_str());
}

// -a: the machine's name, then its adapters one a line, the switch
// adapters of an aggregate adapter after it.
void DisplayAdapterLongFormat(QwMachine* m) {
    if (!m) {
        dprintfx(0x83, 15, 74, "===============================================================================\n");
        return;
    }
    dprintfx(3, "%s\n", m->name().chars());
    dprintfx(3, "%s\n", adapter_listing(m).c_str());
}


// ---- the custom listings -f and -r ----

struct Category {
    // The word the user types, the bit that stands for it in the format list, and the index of its
    // column in dispRecs. category_value switches on the same bits, so a new category needs an
    // entry in the table, a case there and a column record.
    const char* code;
    int bit;
    int record;
};

// In the order the extended help lists them; the bit 0x1000 is not used.
const Category kCategories[] = {
    {"n", 0x1, 20},        {"sca", 0x2, 21},      {"sta", 0x4, 22},      {"scs", 0x8, 23},
    {"sts", 0x10, 24},     {"inq", 0x20, 25},     {"act", 0x40, 26},     {"r", 0x80, 27},
    {"l", 0x100, 28},      {"i", 0x200, 29},      {"o", 0x400, 30},      {"a", 0x800, 31},
    {"v", 0x2000, 32},     {"d", 0x8000, 34},     {"m", 0x4000, 33},     {"mt", 0x10000, 35},
    {"cpu", 0x20000, 36},  {"cm", 0x40000, 37},   {"X", 0x80000, 38},
};


// Checks one category word against those accepted so far: 0 for a new one, -2 for one already
// among the count bits, -1 for an unknown word. The bit is stored for a repeated word too and is
// -1 for an unknown one. Words must match exactly, so "N" is not "n". The list is only read here;
// read_format_categories drives the calls.
int CheckUserFormat(const char* code, int* bits, int count, int* bit) {
    for (const Category& c : kCategories) {
        if (std::strcmp(c.code, code) != 0) continue;
        *bit = c.bit;
        for (int i = 0; i < count; ++i)
            if (bits[i] == c.bit) return -2;
        return 0;
    }
    *bit = -1;
    return -1;
}

// The category words from the cursor on (as qwq's): 0 when every word is
// good, -1 for an empty list or any bad word, each with its message.
int GetUserFormatList(char*** cursor, int* bits, int* count) {
    return read_format_categories(cursor, bits, count, CheckUserFormat);
}

// Finds the table entry for a bit, or null for a bit that no category has; callers with unchecked
// bits must test for that.
const Category* category_of(int bit) {
    for (const Category& c : kCategories)
        if (c.bit == bit) return &c;
    return nullptr;
}

// Looks at every record before anything is printed, because one large value changes its whole
// column. A memory of 2147483647 still fits 32 bits and leaves the flag alone; 2147483648 raises
// it for all machines. Each column has its own flag, so a large disk does not widen the memory
// columns.
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT*>& records) {
    const int64_t big = 2147483648LL;
    for (const MACH_STATUS_SHORT* r : records) {
        if (r->virtual_memory >= big) F_FORMAT_virt_mem_64 = 1;
        if (r->real_memory >= big) F_FORMAT_real_mem_64 = 1;
        if (r->disk >= big) F_FORMAT_exe_disk_64 = 1;
        if (r->load_average > 999.99 || r->load_average < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

// Brings any negative amount to -1 and caps the rest at max: -5 gives -1, and 7 with a max of 5
// gives 5. memory_text passes LLONG_MAX, so there only the negative side has an effect.
long long z_imax64(long long v, long long max) { return v < 0 ? -1 : (v > max ? max : v); }

// The exponent form needs both the large form and a value above 999.99: 1234.5 then prints as
// "1.23e+03", while 12.5 in the same column stays "12.50". Without the large form, two decimals
// are used whatever the size.
std::string load_text(double v, bool large_form) {
    char buf[64];
    std::snprintf(buf, sizeof buf, large_form && v > 999.99 ? "%.2e" : "%.2f", v);
    return buf;
}

// The short form keeps the low 32 bits only. It holds an amount of 0 or more in full, because
// Set_F_FORMAT_Flags turns on the wide form for the column as soon as one value reaches
// 2147483648. That function must have run over the same records first.
std::string memory_text(int64_t v, int wide) {
    if (wide) return std::to_string(z_imax64(v, LLONG_MAX));
    return std::to_string(z_imax(static_cast<int>(static_cast<uint32_t>(v & 0xffffffff)), INT_MAX));
}

// One category's value of the -f table (raw: of the -r listing).
std::string category_value(int bit, const MACH_STATUS_SHORT* r, bool raw) {
    // The raw form is for programs: full state words and counts without a cap. The table form
    // shortens states and limits numbers to what the column holds. The raw load still goes through
    // load_text with the large form on, so it too turns to an exponent above 999.99.
    switch (bit) {
        case 0x1: return r->name;
        case 0x2: return std::to_string(r->schedd_avail);
        case 0x4: return std::to_string(r->startd_avail);
        case 0x8: return raw ? r->schedd_state : ShortenState(r->schedd_state.c_str());
        case 0x10: return raw ? r->startd_state : ShortenState(r->startd_state.c_str());
        case 0x20: return std::to_string(raw ? r->jobs_in_queue : p_imax(r->jobs_in_queue, 999999));
        case 0x40: return std::to_string(raw ? r->active_jobs : p_imax(r->active_jobs, 999999));
        case 0x80: return std::to_string(raw ? r->running_tasks : p_imax(r->running_tasks, 999999));
        case 0x100: return load_text(r->load_average, raw || F_FORMAT_load_avg_large);
        case 0x200: return std::to_string(raw ? r->keyboard_idle : p_imax(r->keyboard_idle, 9999));
        case 0x400: return r->opsys;
        case 0x800: return r->arch;
        case 0x2000: return raw ? std::to_string(r->virtual_memory) : memory_text(r->virtual_memory, F_FORMAT_virt_mem_64);
        case 0x4000: return raw ? std::to_string(r->real_memory) : memory_text(r->real_memory, F_FORMAT_real_mem_64);
        case 0x8000: return raw ? std::to_string(r->disk) : memory_text(r->disk, F_FORMAT_exe_disk_64);
        case 0x10000: return std::to_string(raw ? r->max_tasks : z_imax(r->max_tasks, 9999));
        case 0x20000: return std::to_string(raw ? r->cpus : z_imax(r->cpus, 9999));
        case 0x40000: return std::to_string(r->custom_metric);
        case 0x80000: return r->cluster_name;
        default: return std::string();
    }
}

// Prints the header or one machine's line with the columns in the order the user gave them, or
// with kMeasure sizes the columns. The record may be null for the header only.
void DisplayUser_F_Format(int what, const int* bits, int count, MACH_STATUS_SHORT* r) {
    if (what == kMeasure) {
        // Only the two name categories are fitted to their contents. Both bits are in kCategories,
        // so category_of cannot return null here, unlike in the loop below, which tests for it.
        for (int i = 0; i < count; ++i)
            if (bits[i] == 0x1 || bits[i] == 0x80000)
                resize_disp_rec(&dispRecs[category_of(bits[i])->record], category_value(bits[i], r, false).c_str());
        return;
    }
    std::string line;
    for (int i = 0; i < count; ++i) {
        if (i) line += ' ';
        const Category* c = category_of(bits[i]);
        if (!c) continue;
        DISPLAY_RECORD* rec = &dispRecs[c->record];
        if (what == kHeader) {
            resize_disp_rec(rec, rec->header);
            append_with_width(line, rec, rec->header, 0);
        } else {
            append_with_width(line, rec, category_value(c->bit, r, false).c_str(), 0);
        }
    }
    print_line(line);
}

// One machine as bare values joined by "!", without header or padding: name n1 with the scheduling
// daemon available gives "n1!1". An empty value still leaves its mark, as in "n1!!3", so the
// fields keep their positions.
void DisplayUser_R_Format(const int* bits, int count, MACH_STATUS_SHORT* r) {
    if (!r) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        line += category_value(bits[i], r, true);
        line += '!';
    }
    // Takes off the one mark after the last value. An empty last value still shows, because the
    // mark in front of it stays.
    if (!line.empty()) line.pop_back();
    print_line(line);
}

// ---- the floating resources of -F ----

struct CLUSTER_RES_ROW {
    // The name as it will be printed, already cut and starred, not the name the cluster uses.
    std::string name;
    uint64_t total = 0;
    uint64_t available = 0;
};

// Lists the cluster's floating resources in three steps: check and shape all rows, settle the
// widths, then print. Nothing of the table appears before every row has been accepted. The list of
// scheduled names comes from the cluster summary passed in, not from schedule_by_resources_list.
void ProcessClusterResourceInfo(const ClusterSummary& cluster) {
    const std::vector<std::string>& scheduled = cluster.scheduleByResources;
    auto is_scheduled = [&](const std::string& name) {
        for (const std::string& s : scheduled)
            if (strcasecmp(s.c_str(), name.c_str()) == 0) return true;
        return false;
    };
    bool unscheduled = false;
    std::vector<CLUSTER_RES_ROW> rows;
    rows.reserve(cluster.floating.size());
    for (const FloatingResourceSummary& f : cluster.floating) {
        // A resource without a name makes the whole answer unusable: the error is reported, the
        // return code set to 1, and no row is printed, not even those already built.
        if (f.name.empty()) {
            dprintfx(0x83, 15, 109,
                     "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                     "manager.\n",
                     MyName);
            set_rc(1);
            return;
        }
        CLUSTER_RES_ROW row;
        row.name = f.name;
        if (is_scheduled(f.name)) {
            // Without -W both branches stay within 30 characters. A scheduled name of 31 or more
            // keeps 29 plus "-". An unscheduled name of 29 takes its "*" whole, and one of 30
            // keeps 28 plus "-*", so the star survives the cut.
            if (row.name.size() >= 31 && !W_option) row.name = row.name.substr(0, 29) + "-";
        } else {
            unscheduled = true;
            if (row.name.size() <= 29 || W_option)
                row.name += "*";
            else
                row.name = row.name.substr(0, 28) + "-*";
        }
        row.total = f.total;
        row.available = f.available;
        rows.push_back(std::move(row));
    }
    // A total of 14 digits or more, from 10000000000000 up, needs the larger columns. One such row
    // is enough, and the flag must be raised before init_default_disp_recs below, which builds the
    // records from it.
    for (const CLUSTER_RES_ROW& row : rows)
        if (row.total >= 10000000000000ULL) {
            F_resource_larger = 1;
            break;
        }
    // A cluster without floating resources is not an error: there is a message, but the return
    // code stays as it is.
    if (rows.empty()) {
        dprintfx(0x83, 15, 106, "%1$s: No floating consumable resource is defined in this Queuewright cluster.\n",
                 MyName);
        return;
    }
    // Sorted by the printed name, so the cut and the "*" take part in the order. Names that differ
    // only after the cut compare as equal, and std::sort does not promise which of them comes
    // first.
    std::sort(rows.begin(), rows.end(),
              [](const CLUSTER_RES_ROW& a, const CLUSTER_RES_ROW& b) { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; });
    init_default_disp_recs();
    if (W_option)
        for (const CLUSTER_RES_ROW& row : rows) resize_disp_rec(&dispRecs[17], row.name.c_str());
    std::string header, separator;
    for (int i = 17; i <= 19; ++i) {
        resize_disp_rec(&dispRecs[i], dispRecs[i].header);
        if (i > 17) {
            header += ' ';
            separator += ' ';
        }
        append_with_width(header, &dispRecs[i], dispRecs[i].header, 0);
        string run;
        print_separator(run, &dispRecs[i], "-");
        separator += run.chars();
    }
    print_line(header);
    print_line(separator);
    for (const CLUSTER_RES_ROW& row : rows) {
        std::string line;
        append_with_width(line, &dispRecs[17], row.name.c_str(), 0);
        line += ' ';
        append_with_width(line, &dispRecs[18], std::to_string(row.available).c_str(), 0);
        line += ' ';
        append_with_width(line, &dispRecs[19], std::to_string(row.total).c_str(), 0);
        print_line(line);
    }
    if (unscheduled) {
        NewLine();
        dprintfx(0x83, 15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
}

// One line of the standard table from column records 0 to 9. The cells must be listed in exactly
// the order of those records, because only the position ties a value to its title and width. The
// record is not used for the header.
void DisplayShortFormat(int what, MACH_STATUS_SHORT* r) {
    if (what == kMeasure) {
        resize_disp_rec(&dispRecs[0], r->name.c_str());
        return;
    }
    std::vector<std::pair<std::string, int>> cells;
    if (what == kHeader) {
        for (int i = 0; i < 10; ++i) {
            resize_disp_rec(&dispRecs[i], dispRecs[i].header);
            cells.push_back({dispRecs[i].header, 0});
        }
    } else {
        char load[32];
        // The format is chosen from the uncapped load and the value printed is the capped one.
        // Both fall in the range without decimals when the cap applies.
        std::snprintf(load, sizeof load, p_ndec(r->load_average), p_dmax(r->load_average, 99999));
        cells = {{r->name, 0},
                 {ShortenState(r->schedd_state.c_str()), 0},
                 {std::to_string(p_imax(r->jobs_in_queue, 999999)), 1},
                 {std::to_string(p_imax(r->active_jobs, 999999)), 1},
                 {ShortenState(r->startd_state.c_str()), 0},
                 {std::to_string(p_imax(r->running_tasks, 999999)), 1},
                 {load, 0},
                 {std::to_string(p_imax(r->keyboard_idle, 9999)), 1},
                 {r->arch, 0},
                 {r->opsys, 0}};
    }
    std::string line;
    for (int i = 0; i < 10; ++i) {
        string cell;
        print_with_width(cell, &dispRecs[i], cells[i].first.c_str(), cells[i].second);
        if (i) line += " ";
        line += cell.chars();
    }
    print_line(line);
}

std::string time_text(long when) { return locale_time_text(when).chars(); }

// Puts a space after each word, the last one included, so two words give "a b ". Repeated words
// stay, unlike in join_words.
std::string join_strings(const Vector<string>& list) {
    std::string out;
    for (int i = 0; i < list.size(); ++i) {
        out += list[i].chars();
        out += " ";
    }
    return out;
}

// The machine's stanza in the administration file, or null (a reference
// the caller releases).
MachineStanza* machine_stanza(QwMachine* m) {
    QwConfig* s = QwConfig::find_stanza(m->name(), QW_MACHINE_STANZA);
    if (!s) return nullptr;
    // On success the reference taken by find_stanza passes to the caller. A stanza of some other
    // type is released here, since a caller that gets null has nothing to release.
    if (MachineStanza* ms = dynamic_cast<MachineStanza*>(s)) return ms;
    s->rel_ref("machine_stanza");
    return nullptr;
}

// The class lines of the long listing, from the run policy the central
// manager holds for the machine (its node daemon's): configured slots
// within the machine's limit, free slots of the classes that do not drain,
// and the draining classes with and without steps.
struct ClassTexts {
    std::string configured, available, draining, drained;
};

// An example: the machine allows 4 starters, class A allows 3 with 1 in use, class B allows 5 with
// 2 in use. Configured is "A(3) B(4) ", because B is cut to the machine's 4. One machine slot is
// left, so available is "A(1) B(1) ". That slot is shown for each class that could take it, so the
// free numbers must not be added up.
ClassTexts class_texts(QwMachine* m, QwRunpolicy* policy, bool runs_jobs) {
    ClassTexts t;
    // A negative limit means none and becomes INT_MAX, so the minimum taken below leaves each
    // class its own limit. A machine that runs no jobs gets a limit of 0, and its classes with a
    // limit of 0 or more drop out of the configured text.
    const int32_t starters = policy->max_starters < 0 ? INT_MAX : policy->max_starters;
    const int32_t limit = runs_jobs ? starters : std::min(starters, 0);
    const std::string state = m->startd_state.chars();
    // Use is summed over all classes, draining ones too, before any class is written, since they
    // share the machine's starters. The sums are 64 bits wide, so many classes or the INT_MAX
    // above cannot overflow them.
    int64_t used = 0;
    UiList<QwRunclass>::cursor_t cur = nullptr;
    while (QwRunclass* rc = policy->runclass_list().list().next(cur)) used += std::max(rc->starter_inuse, 0);
    int64_t slots = 0;
    if (runs_jobs && state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush")
        slots = std::max<int64_t>(static_cast<int64_t>(starters) - used, 0);
    // Back to null so that the second walk starts at the first class again.
    cur = nullptr;
    while (QwRunclass* rc = policy->runclass_list().list().next(cur)) {
        const std::string name = rc->class_name.chars();
        const int64_t configured = std::min<int64_t>(rc->max_starters, limit);
        if (configured != 0) t.configured += name + "(" + std::to_string(configured) + ") ";
        const bool draining = (rc->state & QwRunclass::DRAINED) != 0;
        if (!draining) {
            const int64_t free_slots =
                std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(rc->max_starters) - rc->starter_inuse, 0), slots);
            if (free_slots != 0) t.available += name + "(" + std::to_string(free_slots) + ") ";
        } else if (state != "Down") {
            (rc->starter_inuse != 0 ? t.draining : t.drained) += name + " ";
        }
    }
    return t;
}

// A configured expression as the listing shows it: its text, without the
// "NAME =" some configurations give it.
std::string expression_text(const string& value, const char* name) {
    std::string text = value.chars();
    const std::size_t eq = text.find('=');
    // The prefix is removed only when the text starts with the name and nothing but blanks stands
    // before the first "=". "START = T" becomes "T", while "(LoadAvg >= 1)" and "START_NOW = T"
    // keep their text, since the "=" in them does not directly follow the name.
    if (eq != std::string::npos && text.compare(0, std::strlen(name), name) == 0 &&
        text.find_first_not_of(" \t", std::strlen(name)) == eq)
        text = text.substr(eq + 1);
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Each word once, in order, joined by " ".
std::string join_words(const Vector<string>& list) {
    std::unordered_set<std::string> seen;
    std::string out;
    for (int i = 0; i < list.size(); ++i) {
        const std::string w = list[i].chars();
        // insert reports whether the word is new; a repeated one is skipped before the separator
        // is added, so no double blanks arise.
        if (!seen.insert(w).second) continue;
        if (!out.empty()) out += " ";
        out += w;
    }
    return out;
}

// These three print one line of the long listing from a message number and its default text. The
// integer one narrows its value to int to match %1$d, which is why amounts that may need 64 bits
// are passed as text to the first or printed directly with %lld.
void S(int number, const char* format, const std::string& v) { dprintfx(0x83, 15, number, format, v.c_str()); }
void D(int number, const char* format, long long v) { dprintfx(0x83, 15, number, format, static_cast<int>(v)); }
void F(int number, const char* format, double v) { dprintfx(0x83, 15, number, format, v); }

// Prints the full description of one machine, or the separator line for null; print_machines calls
// it both ways for each machine. The lines come in a fixed order, and a value that is not there
// leaves its label in place with empty or default text.
void DisplayLongFormat(QwMachine* m) {
    if (!m) {
        dprintfx(0x83, 15, 74, "===============================================================================\n");
        return;
    }
    QwCluster* c = ApiProcess::theApiProcess->config();
    // A machine without a stanza shows none of a stanza's values.
    MachineStanza* stanza = machine_stanza(m);
    // Without a stanza the policy is treated as missing even if the machine has one. Everything
    // that depends on it then falls back together: empty class lines and expressions, Max_Starters
    // -1 and no running steps.
    QwRunpolicy* policy = stanza ? m->getCurrentRunpolicy() : nullptr;
    const ClassTexts classes = policy ? class_texts(m, policy, stanza->startd_runs_here) : ClassTexts();
    const QwMachine::QueryExtras& extras = m->query_extras;
    const std::string name = m->name().chars();
    S(8, "Name                = %1$s\n", name);
    S(9, "Machine             = %1$s\n", name);
    S(10, "Arch                = %1$s\n", m->architecture.chars());
    S(11, "OpSys               = %1$s\n", m->opsys.chars());
    S(12, "SYSPRIO             = %1$s\n", c ? expression_text(c->sysprio, "SYSPRIO") : "");
    S(13, "MACHPRIO            = %1$s\n", c ? expression_text(c->machprio, "MACHPRIO") : "");
    S(116, "VirtualMemory       = %1$s\n", std::to_string(std::max<int64_t>(m->swap_space, 0)) + " kb");
    S(117, "Disk                = %1$s\n", std::to_string(m->disk) + " kb");
    D(16, "KeyboardIdle        = %1$d\n", std::min(m->keyboard_idle, 9999));
    S(118, "Tmp                 = %1$s\n", std::to_string(m->tmp) + " kb");
    F(18, "LoadAvg             = %1$f\n", m->load_average < 0 ? 0 : m->load_average);
    S(19, "ConfiguredClasses   = %1$s\n", classes.configured);
    S(20, "AvailableClasses    = %1$s\n", classes.available);
    S(21, "DrainingClasses     = %1$s\n", classes.draining);
    S(22, "DrainedClasses      = %1$s\n", classes.drained);
    std::string pools;
    for (int i = 0; i < m->pool_list.size(); ++i) pools += std::to_string(m->pool_list[i]) + " ";
    S(23, "Pool                = %1$s\n", pools);
    S(92, "FabricConnectivity  = %1$s\n", MachineConnectivityInfo(m));
    std::string adapters;
    for (const std::string& t : adapter_texts(m)) adapters += (adapters.empty() ? "" : " ") + t;
    S(24, "Adapter             = %1$s\n", adapters);
    S(25, "Feature             = %1$s\n", join_strings(m->feature_list));
    D(26, "Max_Starters        = %1$d\n", policy ? policy->max_starters : -1);
    D(131, "Prestarted_Starters = %1$d\n", policy ? policy->prestarted_starters : 0);
    S(130, "Total Memory        = %1$s\n", std::to_string(std::max<int64_t>(m->total_real_memory, 0)) + " mb");
    S(119, "Memory              = %1$s\n", std::to_string(std::max<int64_t>(m->real_memory, 0)) + " mb");
    S(120, "FreeRealMemory      = %1$s\n", std::to_string(m->free_real_memory) + " mb");
    S(127, "LargePageSize       = %1$s\n", m->large_page_size <= 0 ? "undefined" : std::to_string(m->large_page_size));
    S(128, "LargePageMemory     = %1$s\n", std::to_string(std::max<int64_t>(m->large_page_size * m->large_page_count, 0)));
    S(129, "FreeLargePageMemory = %1$s\n", std::to_string(std::max<int64_t>(m->large_page_size * m->large_page_free, 0)));
    dprintfx(0x83, 15, 121, "PagesFreed          = %1$lld\n", static_cast<long long>(m->pages_freed));
    dprintfx(0x83, 15, 122, "PagesScanned        = %1$lld\n", static_cast<long long>(m->pages_scanned));
    dprintfx(0x83, 15, 123, "PagesPagedIn        = %1$lld\n", static_cast<long long>(m->pages_paged_in));
    dprintfx(0x83, 15, 124, "PagesPagedOut       = %1$lld\n", static_cast<long long>(m->pages_paged_out));
    S(98, "ConsumableResources = %1$s\n", resource_text(m));
    const bool startd_up = std::strcmp(m->startd_state.chars(), "Down") != 0;
    // A node daemon that is down has no valid configuration time, so 0 is passed in place of the
    // stored value.
    S(28, "ConfigTimeStamp     = %1$s\n", time_text(startd_up ? m->startd_configtime : 0));
    D(29, "Cpus                = %1$d\n", m->cpus);
    dprintfx(3, "RSetSupportType     = %s\n", m->rset_support == 0 ? "RSET_MCM_AFFINITY" : (m->rset_support == 1 ? "RSET_CONSUMABLE_CPUS" : "RSET_NONE"));
    F(30, "Speed               = %1$f\n", m->machine_speed);
    S(31, "Subnet              = %1$s\n", m->subnet.chars());
    F(32, "MasterMachPriority  = %1$f\n", m->master_node_exclusive ? 1.0 : 0.0);
    D(33, "CustomMetric        = %1$d\n", m->custom_metric);
    D(34, "StartdAvail         = %1$d\n", startd_up ? 1 : 0);
    S(35, "State               = %1$s\n", startd_state_of(m));
    S(36, "EnteredCurrentState = %1$s\n", time_text(m->startd_enteredstate));
    S(37, "START               = %1$s\n", policy ? expression_text(policy->start_expr, "START") : "");
    // These four expressions come from the query's extra data and not from the policy, but they
    // are shown only when there is a policy, so they appear and vanish together with START.
    S(38, "SUSPEND             = %1$s\n", policy ? expression_text(extras.suspend_expr, "SUSPEND") : "");
    S(39, "CONTINUE            = %1$s\n", policy ? expression_text(extras.continue_expr, "CONTINUE") : "");
    S(40, "VACATE              = %1$s\n", policy ? expression_text(extras.vacate_expr, "VACATE") : "");
    S(41, "KILL                = %1$s\n", policy ? expression_text(extras.kill_expr, "KILL") : "");
    // The stanza's own mode wins, and the policy's is used only when that is empty or there is no
    // stanza. The pointer may lead into the stanza's text, so the stanza must still be held when
    // the line is printed.
    const char* mode = stanza && !stanza->machine_mode.empty() ? stanza->machine_mode.chars()
                                                               : (policy ? policy->machine_mode.chars() : "");
    S(82, "Machine Mode        = %1$s\n", mode);
    D(230, "Running Tasks       = %1$d\n", m->startd_running);
    D(43, "ScheddAvail         = %1$d\n", m->schedd_state_code != 7 ? 1 : 0);
    S(44, "ScheddState         = %1$s\n", schedd_state_name(m->schedd_state_code));
    const ScheddJobCounts& jobs = m->schedd_jobs;
    D(45, "ScheddRunning       = %1$d\n", jobs.running);
    D(46, "Pending             = %1$d\n", jobs.pending);
    D(47, "Starting            = %1$d\n", jobs.starting);
    D(48, "Idle                = %1$d\n", jobs.idle);
    D(49, "Unexpanded          = %1$d\n", jobs.unexpanded);
    D(50, "Held                = %1$d\n", jobs.held);
    D(51, "Removed             = %1$d\n", jobs.removed);
    D(52, "RemovedPending      = %1$d\n", jobs.removed_pending);
    D(53, "Completed           = %1$d\n", jobs.completed);
    D(54, "TotalJobs           = %1$d\n", jobs.total);
    S(132, "Running Steps       = %1$s\n", policy ? join_words(extras.steps) : "");
    S(133, "ReservationPermitted= %1$s\n", m->reservation_permitted ? "T" : "F");
    S(134, "Reservations        = %1$s\n", join_strings(m->reservation_list));
    S(211, "SMT                 = %1$s\n", m->smt_state == 0 ? "Disabled" : (m->smt_state == 1 ? "Enabled" : "Not Supported"));
    S(55, "TimeStamp           = %1$s\n", time_text(extras.time_stamp));
    // Gives back the reference taken by machine_stanza. It stands last because the machine mode
    // above points into the stanza; a return added earlier in this function would have to release
    // it too.
    if (stanza) stanza->rel_ref("machine_stanza");
}

// ---- the summary after the standard table ----

// One machine of the administration file's machine list.
struct MACH_STATUS_SUMMARY {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    int submit_only = 0;
    int jobs_in_queue = 0;
    int running_tasks = 0;
    int seen = 0;
};

// One line of the architecture table.
struct ARCH_OPSYS_SUMMARY {
    std::string name;
    int machines = 0;
    int jobs = 0;
    int running_tasks = 0;
};

// The machine stanzas of the administration file, in name order (the
// built-in "default" stanza names no machine), each marked as its stanza's
// submit_only says.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary() {
    std::vector<MACH_STATUS_SUMMARY> out;
    for (const std::string& name : StanzaSet::names(QW_MACHINE_STANZA)) {
        if (name == "default") continue;
        MACH_STATUS_SUMMARY r;
        r.name = name;
        // A name whose stanza cannot be fetched still gets a row, with submit_only 0, so that the
        // machine can be reported as absent. The cast result is used only before the reference is
        // released.
        if (QwConfig* s = QwConfig::find_stanza(string(name.c_str()), QW_MACHINE_STANZA)) {
            if (const MachineStanza* m = dynamic_cast<MachineStanza*>(s)) r.submit_only = m->submit_only ? 1 : 0;
            s->rel_ref("CreateMachStatusSummary");
        }
        out.push_back(r);
    }
    return out;
}

// The administration file's machines by name, so that each machine of the
// answer finds its row at once.
using SummaryIndex = std::unordered_map<std::string, size_t>;

// Stores positions, not pointers, so the rows may be changed in place, but the vector must not be
// sorted or shortened while the index is in use. If a name came twice, emplace would keep the
// first row.
SummaryIndex IndexMachStatusSummary(const std::vector<MACH_STATUS_SUMMARY>& summary) {
    SummaryIndex index;
    index.reserve(summary.size());
    for (size_t i = 0; i < summary.size(); ++i) index.emplace(summary[i].name, i);
    return index;
}

// Copies one answering machine's values into its row and marks it as seen, which DisplaySummary
// reads to find the absent ones. Names must match exactly. A machine without a row is remembered
// by name for the last part of the summary.
void UpdateMachStatusSummary(const MACH_STATUS_SHORT& m, std::vector<MACH_STATUS_SUMMARY>& summary,
                             const SummaryIndex& index, std::vector<std::string>& not_on_list) {
    auto it = index.find(m.name);
    if (it == index.end()) {
        not_on_list.push_back(m.name);
        return;
    }
    MACH_STATUS_SUMMARY& r = summary[it->second];
    r.seen = 1;
    r.schedd_avail = m.schedd_avail;
    r.startd_avail = m.startd_avail;
    r.jobs_in_queue = m.jobs_in_queue;
    r.running_tasks = m.running_tasks;
}

// The table starts with "Unknown Arch", printed only when a machine
// counted in it.
void AppendToArchOpsysSummary(const MACH_STATUS_SHORT& m, std::vector<ARCH_OPSYS_SUMMARY>& table) {
    if (table.empty()) table.push_back({"Unknown Arch", 0, 0, 0});
    ARCH_OPSYS_SUMMARY* entry = &table[0];
    // Only a machine with neither text counts as unknown. With one of them missing the key still
    // forms a line of its own, such as "/Linux".
    if (!m.arch.empty() || !m.opsys.empty()) {
        const std::string key = m.arch + "/" + m.opsys;
        entry = nullptr;
        for (ARCH_OPSYS_SUMMARY& e : table)
            if (e.name == key) entry = &e;
        if (!entry) {
            table.push_back({key, 0, 0, 0});
            // Taken again from the vector after push_back, which may move all entries and leave
            // older pointers into it invalid.
            entry = &table.back();
        }
    }
    entry->machines += 1;
    entry->jobs += m.jobs_in_queue;
    entry->running_tasks += m.running_tasks;
}

const char* scheduler_type_name(const QwCluster* c) {
    // Without a cluster the type counts as 0, which gives the same name as any value other than 1
    // or 2.
    switch (c ? c->Sched_Type : 0) {
        case 1: return "BACKFILL";
        case 2: return "API";
        default: return "HOLD_AND_DEFER";
    }
}

// Prints the totals per architecture, the central manager and scheduler, and then three lists of
// machines: submit-only, absent, and present but not configured. It relies on each machine of the
// answer having gone through both UpdateMachStatusSummary and AppendToArchOpsysSummary first.
void DisplaySummary(const std::vector<MACH_STATUS_SUMMARY>& summary, const std::vector<ARCH_OPSYS_SUMMARY>& table,
                    const std::vector<std::string>& not_on_list, const std::string& cluster_name,
                    const std::string& central_manager, const std::string& active_cm, const QwCluster* cluster) {
    int machines = 0, jobs = 0, tasks = 0;
    for (const ARCH_OPSYS_SUMMARY& e : table) {
        // The first table entry is made before it is known to be needed, so it is left out while
        // its count is 0.
        if (e.name == "Unknown Arch" && e.machines == 0) continue;
        dprintfx(0x83, 15, 231, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", e.name.c_str(),
                 e.machines, e.jobs, e.running_tasks);
        machines += e.machines;
        jobs += e.jobs;
        tasks += e.running_tasks;
    }
    dprintfx(0x83, 15, 232, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
             jobs, tasks);
    NewLine();
    if (active_cm != central_manager) {
        dprintfx(0x83, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", central_manager.c_str());
        dprintfx(0x83, 33, 105, "Alternate Central Manager is serving from %s\n", active_cm.c_str());
        NewLine();
    } else {
        dprintfx(0x83, 15, 77, "The Central Manager is defined on %1$s\n\n", active_cm.c_str());
        if (cluster && cluster->vx_enabled)
            dprintfx(0x83, 15, 182, "The %1$s scheduler with Vexmesh support is in use\n\n",
                     scheduler_type_name(cluster));
        else
            dprintfx(0x83, 15, 126, "The %1$s scheduler is in use\n\n", scheduler_type_name(cluster));
    }
    // A negotiator interval of 0 or less: the central manager schedules only
    // when asked to (qwrunscheduler).
    if (cluster && cluster->Max_CM_cycle_delay <= 0)
        dprintfx(0x83, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
    if (!cluster_name.empty()) {
        dprintfx(0x83, 15, 150, "Cluster name is %1$s\n", cluster_name.c_str());
        NewLine();
    }
    if (cluster && cluster->vx_enabled) {
        if (cluster->vx_active)
            dprintfx(0x83, 15, 180, "Vexmesh is present\n");
        else
            dprintfx(0x83, 15, 181, "Vexmesh is absent\n");
    }
    std::vector<const MACH_STATUS_SUMMARY*> submit_only, absent;
    for (const MACH_STATUS_SUMMARY& r : summary) {
        // Submit-only is tested first, so such a machine is not called absent when it does not
        // answer. The active central manager is not called absent either, since it is the one
        // named above as serving.
        if (r.submit_only)
            submit_only.push_back(&r);
        else if (!r.seen && r.name != active_cm)
            absent.push_back(&r);
    }
    if (!submit_only.empty()) {
        if (submit_only.size() == 1)
            dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const MACH_STATUS_SUMMARY* r : submit_only) dprintfx(0x83, 15, 6, "%1$s\n", r->name.c_str());
        NewLine();
    }
    if (absent.empty()) {
        dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    } else {
        if (absent.size() == 1)
            dprintfx(0x83, 15, 80, "The following machine is absent\n");
        else
            dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n", static_cast<int>(absent.size()));
        for (const MACH_STATUS_SUMMARY* r : absent) dprintfx(0x83, 15, 6, "%1$s\n", r->name.c_str());
        NewLine();
    }
    if (!not_on_list.empty()) {
        NewLine();
        if (not_on_list.size() == 1)
            dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(0x83, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(not_on_list.size()));
        for (const std::string& n : not_on_list) dprintfx(0x83, 15, 6, "%1$s\n", n.c_str());
    }
}

// -C: the multicluster description of the scheduling daemons of one
// cluster pass.  With host words every host named is asked; else the
// cluster's own daemon answers (this machine's for this cluster, the one
// that takes its jobs for another).
void ProcessClusterInfo(char** hosts) {
    QwCluster* config = QwConfig::this_cluster;
    // getMCluster gives a reference that is returned with rel_ref below, once the names needed
    // from it have been copied into strings. Nothing may use mc after that point.
    QwMCluster* mc = config && config->multicluster() ? config->getMCluster() : nullptr;
    if (!mc) {
        dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return;
    }
    const char* env = std::getenv("QW_CLUSTER_LIST");
    // An unset variable and an empty one mean the same: this machine's own cluster.
    const std::string asked = env ? env : "";
    const std::string cluster_name = asked.empty() ? std::string(mc->name.chars()) : asked;
    const std::string local = mc->name.chars();
    // The daemons to ask, by name, and whether each is reached directly.
    std::vector<std::string> daemons;
    if (hosts && hosts[0]) {
        for (char** h = hosts; *h; ++h) daemons.emplace_back(*h);
    } else if (!asked.empty() && asked != local) {
        const QwMClusterMember* m = mc->member(string(asked.c_str()));
        // A cluster that is not a member, or one without a scheduling host, leaves the list empty,
        // and the message after the release reports it.
        if (m && !m->schedd_host.empty()) daemons.emplace_back(m->schedd_host.chars());
    } else {
        daemons.emplace_back(ApiProcess::create(1)->hostName().chars());
    }
    mc->rel_ref();
    const bool by_host = hosts && hosts[0];
    if (daemons.empty())
        dprintfx(0x83, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName, cluster_name.c_str());
    for (const std::string& daemon : daemons) {
        dprintfx(0x83, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName,
                 daemon.c_str(), cluster_name.c_str());
        MClusterAnswer a;
        std::string why;
        // With host words the daemon is addressed by name and no cluster is passed. Without them
        // the host is null and the cluster name, possibly empty, selects who answers.
        const int rc = query_multicluster(by_host ? daemon.c_str() : nullptr, by_host ? std::string() : asked, a, why);
        if (rc != QW_API_OK) {
            dprintfx(0x83, 15, 135,
                     "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
                     "\"%3$s\".\n",
                     MyName, daemon.c_str(), cluster_name.c_str());
            if (!why.empty()) dprintfx(3, "%s: %s\n", MyName, why.c_str());
            // The failure is recorded in the return code, and the loop goes on, so the hosts after
            // this one are still asked.
            set_rc(1);
            continue;
        }
        if (a.clusters.empty()) {
            dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            if (!by_host) break;
            continue;
        }
        // The first stanza of the answer, when marked local, tells which cluster the daemon itself
        // belongs to. If that is not the cluster asked for, its description is not printed, only
        // the mismatch.
        if (!asked.empty() && a.clusters[0].local && a.clusters[0].name != asked) {
            dprintfx(0x83, 15, 157, "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                     MyName, daemon.c_str(), a.clusters[0].name.c_str(), asked.c_str());
            if (!by_host) break;
            continue;
        }
        // Used for the lists of hosts, users, groups and classes, which are left out when empty.
        // The lines printed directly above them appear even when their value is empty.
        auto text = [](int number, const char* format, const std::string& v) {
            if (!v.empty()) dprintfx(0x83, 15, number, format, v.c_str());
        };
        for (const MClusterStanza& c : a.clusters) {
            dprintfx(0x83, 15, 138, "%1$s: type = cluster\n", c.name.c_str());
            dprintfx(0x83, 15, 148, "\tLocal = %1$s\n", c.local ? "True" : "False");
            dprintfx(0x83, 15, 139, "\tinbound_schedd_port = %1$d\n", c.inbound_port);
            dprintfx(0x83, 15, 158, "\tsecure_schedd_port = %1$d\n", c.secure_port);
            dprintfx(0x83, 15, 159, "\tmulticluster_security = %1$s\n", c.security.c_str());
            dprintfx(0x83, 15, 160, "\tssl_cipher_list = %1$s\n", c.ssl_ciphers.c_str());
            text(140, "\tinbound_hosts = %1$s\n", c.inbound_hosts);
            text(141, "\toutbound_hosts = %1$s\n", c.outbound_hosts);
            text(142, "\tinclude_users = %1$s\n", c.include_users);
            text(143, "\texclude_users = %1$s\n", c.exclude_users);
            text(144, "\tinclude_groups = %1$s\n", c.include_groups);
            text(145, "\texclude_groups = %1$s\n", c.exclude_groups);
            text(146, "\tinclude_classes = %1$s\n", c.include_classes);
            text(147, "\texclude_classes = %1$s\n", c.exclude_classes);
            dprintfx(3, "\n");
        }
        if (!asked.empty() && !a.gateway_version.empty()) {
            dprintfx(0x83, 15, 233, "\n%1$s schedd gateway Version:\n", cluster_name.c_str());
            dprintfx(0x83, 15, 234, "%1$s:   %2$s\n", daemon.c_str(), a.gateway_version.c_str());
        }
        // Without host words the first daemon that answers is the only
        // one listed.
        if (!by_host) break;
    }
}

namespace {

// The short records of the answer's machines, in the order of the answer
// (the caller deletes them).
std::vector<MACH_STATUS_SHORT*> short_records(QwQueryMachines* query, QwMachine* m, int count) {
    std::vector<MACH_STATUS_SHORT*> records;
    records.reserve(static_cast<std::size_t>(count));
    for (; m; m = query->nextObj()) {
        MACH_STATUS_SHORT* r = new MACH_STATUS_SHORT;
        CreateMachStatusShort(m, r);
        records.push_back(r);
    }
    return records;
}

// Frees the records but leaves the pointers in the vector, so it has to be the last use of them.
// The printers may reorder the vector but must not drop entries, or those records would not be
// freed.
void delete_records(std::vector<MACH_STATUS_SHORT*>& records) {
    for (MACH_STATUS_SHORT* r : records) delete r;
}

// -f and -r, in name order.
void print_custom(std::vector<MACH_STATUS_SHORT*>& records, const StatusOptions& o) {
    // The sort rearranges the caller's vector in place, which does no harm as the records are
    // deleted whatever their order.
    std::stable_sort(records.begin(), records.end(), name_less);
    const int* bits = o.format_bits;
    if (o.mode == Mode::f_format) {
        // The steps build on each other: flags from all records, then the column records from the
        // flags, then widths from the names, and only then the header and the lines.
        Set_F_FORMAT_Flags(records);
        init_default_disp_recs();
        if (W_option)
            for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(kMeasure, bits, o.format_count, r);
        DisplayUser_F_Format(kHeader, bits, o.format_count, nullptr);
        for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(kLine, bits, o.format_count, r);
    } else {
        for (MACH_STATUS_SHORT* r : records) DisplayUser_R_Format(bits, o.format_count, r);
    }
}

// -R and -M, in name order.
void print_resources_or_mcms(std::vector<MACH_STATUS_SHORT*>& records, Mode mode) {
    std::stable_sort(records.begin(), records.end(), name_less);
    init_default_disp_recs();
    // Checked before any heading is printed, so that a listing without a single value gives one
    // message in place of an empty table. When at least one machine has a value, the others are
    // listed too, with an empty text.
    const bool any = std::any_of(records.begin(), records.end(), [mode](const MACH_STATUS_SHORT* r) {
        return !(mode == Mode::resources ? r->resources : r->mcm).empty();
    });
    if (!any) {
        no_machine_uses(mode == Mode::resources ? "consumable resources" : "MCMs");
    } else if (mode == Mode::resources) {
        if (W_option)
            for (MACH_STATUS_SHORT* r : records) DisplayMachineResourceFormat(kMeasure, r);
        // Cleared after the measuring pass, which also goes through decorated_name and may have
        // raised it. The printed lines raise it again, so the footnote stands for lines of this
        // table.
        some_startd_is_down = 0;
        DisplayMachineResourceFormat(kHeader, nullptr);
        DisplayMachineResourceFormat(kUnderline, nullptr);
        for (MACH_STATUS_SHORT* r : records) DisplayMachineResourceFormat(kLine, r);
        DisplayResourceFootnotes();
    } else {
        DisplayMCMFormat(nullptr);
        for (MACH_STATUS_SHORT* r : records) DisplayMCMFormat(r);
    }
}

// The standard table in name order, then (when no host was named) the
// summary, for which the machines count in the order the query returned
// them.
void print_standard(std::vector<MACH_STATUS_SHORT*>& records, const StatusOptions& o,
                    const std::string& central_manager, const std::string& active_cm, QwCluster* cluster) {
    // One record past a limit widens the table for all: 10000 jobs in the queue, or 1000 active
    // jobs or running tasks. This must come before the column records are built on the next line.
    for (const MACH_STATUS_SHORT* r : records)
        if (r->jobs_in_queue > 9999 || r->active_jobs > 999 || r->running_tasks > 999) ShortFormat_wide = 1;
    init_default_disp_recs();
    // A copy of the pointers only, taken before the sort. The architecture lines and the machines
    // not on the list appear in the order first met, so they follow this order and not the
    // table's.
    const std::vector<MACH_STATUS_SHORT*> in_answer_order = records;
    std::stable_sort(records.begin(), records.end(), name_less);
    if (W_option)
        for (MACH_STATUS_SHORT* r : records) DisplayShortFormat(kMeasure, r);
    DisplayShortFormat(kHeader, nullptr);
    for (MACH_STATUS_SHORT* r : records) DisplayShortFormat(kLine, r);
    // With hosts named the answer covers only some machines, and the summary would report the
    // others as absent.
    if (o.hosts) return;
    std::vector<MACH_STATUS_SUMMARY> summary = CreateMachStatusSummary();
    const SummaryIndex index = IndexMachStatusSummary(summary);
    std::vector<ARCH_OPSYS_SUMMARY> table;
    std::vector<std::string> not_on_list;
    for (MACH_STATUS_SHORT* r : in_answer_order) {
        UpdateMachStatusSummary(*r, summary, index, not_on_list);
        AppendToArchOpsysSummary(*r, table);
    }
    NewLine();
    DisplaySummary(summary, table, not_on_list, std::string(), central_manager, active_cm, cluster);
}

}  // namespace

// Entry point for the machine listings: m is the first machine of the answer and the query gives
// the others. The long and adapter listings need the machine itself and print while walking. The
// others need all records at hand, for sorting and for column widths, so they work on short
// records.
void print_machines(QwQueryMachines* query, QwMachine* m, int count, const StatusOptions& o,
                    const std::string& central_manager, const std::string& active_cm, QwCluster* cluster) {
    if (o.mode == Mode::long_form || o.mode == Mode::adapters) {
        // In the order of the answer.
        for (; m; m = query->nextObj()) {
            if (o.mode == Mode::long_form) {
                DisplayLongFormat(nullptr);
                DisplayLongFormat(m);
            } else {
                DisplayAdapterLongFormat(nullptr);
                DisplayAdapterLongFormat(m);
            }
        }
        return;
    }
    std::vector<MACH_STATUS_SHORT*> records = short_records(query, m, count);
    if (o.mode == Mode::f_format || o.mode == Mode::r_format)
        print_custom(records, o);
    else if (o.mode == Mode::resources || o.mode == Mode::mcms)
        print_resources_or_mcms(records, o.mode);
    else
        print_standard(records, o, central_manager, active_cm, cluster);
    // Every mode that builds records comes through here, so the printers above must return
    // normally and must not delete records themselves.
    delete_records(records);
}

}  // namespace qwstatus
