// The machine list: read from qwstatus as it arrives, machines that did not
// report added as Down, narrowed by the selection, sorted by two keys and
// shown one line per machine; and the detail views of the Actions menu.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Monitor.h"

// Turns the text of qwstatus into machine records, keeps them in cmd_WholeStatusList and draws
// them as fixed-width lines. A read starts in cmdStatusList, is cut into records by StatusReader
// as text arrives, and ends in host_list_read, which rebuilds everything shown. cmd_StatusList
// holds indexes into cmd_WholeStatusList for the machines that pass the selection, and
// cmd_StatusStrings holds their lines in the same order, so the three must be changed together. A
// new sort key reorders the indexes and rebuilds the lines, while a new selection goes through
// another read. The menu views work from names copied out of the list widget's selection and run
// their own qwstatus commands.
std::vector<MachineRecord> cmd_WholeStatusList;
std::vector<int> cmd_StatusList;
std::vector<std::string> cmd_StatusStrings;
std::vector<std::string> cmd_AllMachineNames;
// The numbers are the keys of machine_compare; 16 stands for no sorting. A machine list therefore
// starts sorted by name with no second key.
int MachineSortParametersPrimary = 0, MachineSortParametersSecondary = 16;
// The old value is what HostResetSelect returns to when a prompt for a selection text is left
// empty.
int HostSelectionParameters = 8, oldHostSelectionParameters = 8;

namespace {

std::string HostOpSysSelectionString, HostArchSelectionString;
bool first_host_refresh = true;
// host_reading is true from the start of a read until its result has been taken over. Requests
// made meanwhile set host_again, so however many arrive they lead to one further read.
bool host_reading = false, host_again = false;
// Armed until a read finds the central manager gone; a read that reaches
// it arms it again.
bool first_failure_armed = true;
// After the central manager was found gone, the list is read again every
// 5 seconds until the central manager answers and lists a machine whose
// daemons reported to it (or a minute of answers without one).
bool cm_outage = false;
int answers_without_machines = 0;
constexpr int kMostAnswersWithoutMachines = 12;
// Nonzero while a retry timer is pending, which keeps a second one from being started.
XtIntervalId host_retry = 0;
// The starting value matches no sort key, so the first request passes the test for a repeated key
// in HostSort and HostSort2.
int last_host_sort = -1000, last_host_sort2 = -1000;
std::vector<std::string> chosen_machines;

// Text that does not start with a number gives 0, and anything after the leading digits is
// ignored.
long long number_of(const std::string& v) { return std::atoll(v.c_str()); }

// Keys are matched exactly, with case. A key not listed here is skipped, so extra lines in the
// long listing do no harm.
void set_field(MachineRecord& r, const std::string& key, const std::string& v) {
    if (key == "Name") r.name = v;
    else if (key == "Cpus") r.cpus = static_cast<int>(number_of(v));
    else if (key == "ScheddState") r.schedd_state = v;
    else if (key == "ScheddRunning") r.schedd_running = static_cast<int>(number_of(v));
    else if (key == "TotalJobs") r.schedd_queue = static_cast<int>(number_of(v));
    // The node daemon's count of running jobs; "Running Steps" beside it
    // lists the steps' identifiers.
    else if (key == "Running Tasks") r.startd_running = static_cast<int>(number_of(v));
    else if (key == "State") r.startd_state = v;
    else if (key == "LoadAvg") r.loadavg = std::atof(v.c_str());
    else if (key == "KeyboardIdle") r.idle = static_cast<int>(number_of(v));
    else if (key == "Arch") r.arch = v;
    else if (key == "OpSys") r.opsys = v;
    else if (key == "Max_Starters") r.max = static_cast<int>(number_of(v));
    else if (key == "Disk") r.disk = number_of(v);
    else if (key == "Memory") r.memory = number_of(v);
    else if (key == "VirtualMemory") r.swap = number_of(v);
    else if (key == "CustomMetric") r.custom = static_cast<int>(number_of(v));
}

// Derives the fields that depend on several lines of the listing, so it must wait until the whole
// record has been read: the state and the count of running tasks may come in either order.
void finish_record(MachineRecord& r) {
    // A draining machine with 0 running tasks becomes "Drained", one with 2 becomes "Draining".
    // Neither result equals "Drain", so running this twice on a record changes nothing more.
    if (r.startd_state == "Drain") r.startd_state = r.startd_running == 0 ? "Drained" : "Draining";
    // An empty state, left when the listing has no such line, counts as available because it
    // differs from "Down".
    r.schedd_avail = r.schedd_state == "Down" ? 0 : 1;
    r.startd_avail = r.startd_state == "Down" ? 0 : 1;
    r.local_cluster = app_data.XCluster && *app_data.XCluster ? std::string(app_data.XCluster) + " "
                                                               : config_info.local_cluster;
}

struct StatusReader {
    LineFeed lines;
    // Not owned. The vector has to outlive the reader's last call to finish.
    std::vector<MachineRecord>* out;
    // qwstatus could not reach the central manager.
    bool no_answer = false;
    // qwstatus reported an error.
    bool failed = false;
    // Takes one complete line: an error message, a "key = value" pair, or something to be ignored.
    void line(const std::string& l) {
        if (l.rfind("qwstatus: ", 0) == 0) {
            // The expiry report is made once for each read, at the first error line, however many
            // follow.
            if (!failed) {
                failed = true;
                report_dce_expiry();
            }
            // This message is not logged here, since central_manager_gone writes its own when the
            // read ends. Other errors are passed on as they are.
            if (l.find(" 2512-301 ") != std::string::npos) no_answer = true;
            else xqwrt_dprintf(D_ALWAYS | D_NOHEADER, 0, "%s\n", l.c_str());
            return;
        }
        // The first " = " splits the line, so a value may itself contain one. From "Cpus     = 4"
        // the key is "Cpus    ", cut to "Cpus" below, and the value is "4".
        const size_t eq = l.find(" = ");
        if (eq == std::string::npos) return;
        std::string key = l.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        const std::string value = l.substr(eq + 3);
        // A Name line opens a record and thereby closes the one before it, which can now be
        // finished.
        if (key == "Name") {
            if (!out->empty()) finish_record(out->back());
            out->emplace_back();
        }
        // Pairs that come before the first Name belong to no machine and are dropped.
        if (out->empty()) return;
        set_field(out->back(), key, value);
    }
    void feed(const char* text, size_t n) {
        lines.feed(text, n, [this](const std::string& l) { line(l); });
    }
    // Call once after the last feed. A last line without a newline is handled first, then the last
    // record is finished, because no further Name line comes to close it.
    void finish() {
        lines.finish([this](const std::string& l) { line(l); });
        if (!out->empty()) finish_record(out->back());
    }
};

// Decides whether a machine is shown under the current selection code. It relies on finish_record
// having run: a state still spelled "Drain" would match neither code 5 nor code 6.
bool passes(const MachineRecord& r) {
    const std::string& s = r.startd_state;
    const bool admin = s == "Suspend" || s == "Drained" || s == "Draining" || s == "Flush";
    switch (HostSelectionParameters) {
        case 1: return s == "Down";
        case 2: return s != "Down";
        case 3: return s == "Flush";
        case 4: return s == "Suspend";
        case 5: return s == "Drained" || s == "Draining";
        case 6: return admin;
        // Down machines pass here too, since "Down" is not one of the four administrative states.
        case 7: return !admin;
        case 8: return true;
        case 9: return r.opsys == HostOpSysSelectionString;
        case 10: return r.arch == HostArchSelectionString;
        default: return true;
    }
}

using Compare = int (*)(const MachineRecord&, const MachineRecord&);
// Three-way result in the manner of strcmp. The integer fields pass through double without loss,
// so one function serves both kinds.
int cmp(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
// Ignores case, like the ordering by name in host_list_read; the other text comparisons heed case.
int cmdMachineNameCompare(const MachineRecord& a, const MachineRecord& b) { return strcasecmp(a.name.c_str(), b.name.c_str()); }
int cmdMachinePriorityCompare(const MachineRecord& a, const MachineRecord& b) { return cmp(a.priority, b.priority); }
int cmdMachineRunCompare(const MachineRecord& a, const MachineRecord& b) { return cmp(a.startd_running, b.startd_running); }
int cmdMachineActiveCompare(const MachineRecord& a, const MachineRecord& b) { return cmp(a.schedd_running, b.schedd_running); }
int cmdMachineStateCompare(const MachineRecord& a, const MachineRecord& b) {
    return std::strcmp(a.startd_state.c_str(), b.startd_state.c_str());
}
int cmdMachineLdavgCompare(const MachineRecord& a, const MachineRecord& b) { return cmp(a.loadavg, b.loadavg); }
int cmdMachineKbdIdleCompare(const MachineRecord& a, const MachineRecord& b) { return cmp(a.idle, b.idle); }
int cmdMachineArchCompare(const MachineRecord& a, const MachineRecord& b) { return std::strcmp(a.arch.c_str(), b.arch.c_str()); }
int cmdMachineOpsysCompare(const MachineRecord& a, const MachineRecord& b) {
    return std::strcmp(a.opsys.c_str(), b.opsys.c_str());
}
int cmdMachineQueueCompare(const MachineRecord& a, const MachineRecord& b) { return cmp(a.schedd_queue, b.schedd_queue); }
int cmdMachineScheddCompare(const MachineRecord& a, const MachineRecord& b) {
    return std::strcmp(a.schedd_state.c_str(), b.schedd_state.c_str());
}
// Returns null for a key without a comparison, 16 among them. Callers test for 16 themselves
// before they treat null as an unknown key.
Compare machine_compare(int key) {
    switch (key) {
        case 0: return cmdMachineNameCompare;
        case 5: return cmdMachinePriorityCompare;
        case 6: return cmdMachineRunCompare;
        case 7: return cmdMachineActiveCompare;
        case 8: return cmdMachineStateCompare;
        case 9: return cmdMachineLdavgCompare;
        case 10: return cmdMachineKbdIdleCompare;
        case 11: return cmdMachineArchCompare;
        case 12: return cmdMachineOpsysCompare;
        case 14: return cmdMachineQueueCompare;
        case 15: return cmdMachineScheddCompare;
        default: return nullptr;
    }
}

// Stands in for a configured machine that sent no report. The negative nfw makes format_status_gui
// leave that column blank instead of printing a number.
MachineRecord dummy_status_line(const std::string& name) {
    MachineRecord r;
    r.name = name;
    r.schedd_state = r.startd_state = "Down";
    r.arch = r.opsys = "(Unknown)";
    r.nfw = -1;
    r.max = 0;
    return r;
}

void host_retry_cb(XtPointer, XtIntervalId*) {
    // The timer is spent once it fires. Without clearing the id, follow_outage would take it for
    // pending and the retries would stop after the first.
    host_retry = 0;
    HostRefresh();
}

// The central manager did not answer: the first time the configuration is
// read again (it may name another one now); either way the list is read
// again 5 seconds later.
void central_manager_gone() {
    // A host set by override is the one named in the messages; otherwise it is the one last
    // connected to.
    const std::string host = Override_Host.empty() ? CM_connected : Override_Host;
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 167, "2539-058 Error receiving machine data.\n");
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "qw_query(MACHINES) did not return an object.\n");
    if (first_failure_armed) {
        first_failure_armed = false;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 159,
                      "2539-049 Could not connect to %1$s on %2$s. Will reconfig xqwrt and retry.\n", "Qwrt_negotiator",
                      host.c_str());
        init_params();
        xq_get_builder_config(MyUserName);
    } else {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 160, "2539-050 Could not connect to %1$s on %2$s. Will retry later.\n",
                      "Qwrt_negotiator", host.c_str());
    }
    cm_outage = true;
    // Each failure starts the count afresh, so the answers that end an outage have to follow one
    // another without a failure between them.
    answers_without_machines = 0;
}

// After a read: whether the list is to be read again in 5 seconds.
void follow_outage(bool no_answer, bool reported_machines) {
    if (no_answer) {
        central_manager_gone();
    } else {
        first_failure_armed = true;
        // The counter moves only during an outage and only for answers that list no machine. One
        // reported machine ends the outage at once; otherwise the twelfth such answer in a row
        // does.
        if (cm_outage && (reported_machines || ++answers_without_machines >= kMostAnswersWithoutMachines)) {
            cm_outage = false;
            // A job list that found the central manager gone is read again.
            job_list_after_outage();
        }
    }
    // Also reached after an answer that did not end the outage, so reading goes on. A read
    // requested by hand meanwhile finds the timer pending and adds no second one.
    if (cm_outage && !host_retry) host_retry = XtAppAddTimeOut(AppContext, 5000, host_retry_cb, nullptr);
}

// Takes over the result of one read and rebuilds all the lists from it. The order of the steps
// matters: names are looked up in the sorted list, the selection stores indexes into the completed
// one, and the lines are made from the sorted selection.
void host_list_read(std::shared_ptr<std::vector<MachineRecord>> records, bool no_answer, bool failed) {
    bool reported = false;
    // Must be worked out before the records are moved out of the vector below.
    for (const MachineRecord& r : *records) reported = reported || !r.name.empty();
    follow_outage(no_answer, reported);
    // The old list goes even when the read failed. Outside the cluster view the configured
    // machines then come back as Down.
    cmd_WholeStatusList.clear();
    for (MachineRecord& r : *records)
        if (!r.name.empty()) cmd_WholeStatusList.push_back(std::move(r));
    // Done before the placeholders are added, so the states passed on are only those of machines
    // that reported.
    if (!no_answer) {
        // The scheduling-daemon candidates heed the states reported.
        std::vector<std::pair<std::string, int>> states;
        for (const MachineRecord& r : cmd_WholeStatusList) states.emplace_back(r.name, xq_ScheddStateCode(r.schedd_state));
        xq_set_schedd_states(states);
    }
    // After an error of any kind the present right is kept. The controls are updated only when the
    // answer differs from it.
    if (!failed && strcasecmp(config_info.security.c_str(), "CSVKSEC") == 0) {
        // Under cluster-services security the administrator right is the
        // user's groups': asked again at every read.
        const bool admin = xq_user_is_administrator(MyUserName);
        if (admin != Is_Vultan_Administrator) {
            Is_Vultan_Administrator = config_info.administrator = this_user.administrator = admin;
            tkSensitizeAdmin(admin);
        }
    }
    // When another cluster is viewed, the machines of the local configuration do not belong in the
    // list, so none are added as Down.
    const bool xcluster = app_data.XCluster && *app_data.XCluster;
    auto by_name = [](const MachineRecord& a, const MachineRecord& b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    };
    // With nothing reported, the central manager still gets a line. It is added before the sort,
    // so the search below finds it and does not add it again.
    if (!xcluster && cmd_WholeStatusList.empty() && !config_info.primary_cm.empty())
        cmd_WholeStatusList.push_back(dummy_status_line(config_info.primary_cm));
    std::sort(cmd_WholeStatusList.begin(), cmd_WholeStatusList.end(), by_name);
    if (!xcluster) {
        // Placeholders are appended unsorted behind the reported machines, and binary_search needs
        // a sorted range. The search is therefore limited to this count, and begin() is taken anew
        // each round because push_back may move the storage.
        const size_t reported = cmd_WholeStatusList.size();
        for (const std::string& m : config_info.listed_machines) {
            MachineRecord probe;
            probe.name = m;
            if (!std::binary_search(cmd_WholeStatusList.begin(), cmd_WholeStatusList.begin() + static_cast<long>(reported),
                                    probe, by_name))
                cmd_WholeStatusList.push_back(dummy_status_line(m));
        }
    }
    // The indexes of the previous read mean nothing in the new list, so they are replaced before
    // anything sorts or formats through them.
    cmd_StatusList.clear();
    for (size_t i = 0; i < cmd_WholeStatusList.size(); ++i)
        if (passes(cmd_WholeStatusList[i])) cmd_StatusList.push_back(static_cast<int>(i));
    // Passing the present keys sorts again without changing them, and also fills cmd_StatusStrings
    // for the refresh below.
    cmdResortMachineList(MachineSortParametersPrimary, MachineSortParametersSecondary);
    // Holds every machine whatever the selection, in the order of the whole list: reported ones by
    // name, then the added ones.
    cmd_AllMachineNames.clear();
    for (const MachineRecord& r : cmd_WholeStatusList) cmd_AllMachineNames.push_back(r.name);
    if (machine_list_widget) {
        tkListRefresh(machine_list_widget, cmd_StatusStrings);
        tkHeaderReset(machine_header);
    }
    // Must be cleared before the call to HostRefresh. Otherwise cmdStatusList would see a read in
    // progress and just set host_again once more, and no read would start again.
    host_reading = false;
    if (host_again) {
        host_again = false;
        HostRefresh();
    }
}

// Starts a read and returns; the lists keep their old contents until host_list_read runs at the
// end of the stream.
void cmdStatusList() {
    if (host_reading) {
        host_again = true;
        return;
    }
    host_reading = true;
    auto records = std::make_shared<std::vector<MachineRecord>>();
    auto reader = std::make_shared<StatusReader>();
    // The reader has only a plain pointer to the records. The closing callback holds both shared
    // pointers, which keeps the vector alive as long as text can arrive.
    reader->out = records.get();
    std::string command = "qwstatus -l" + std::string(X_option);
    tkStream(
        command, [reader](const char* text, size_t n) { reader->feed(text, n); },
        [reader, records] {
            reader->finish();
            host_list_read(records, reader->no_answer, reader->failed);
        });
}

// Gives exactly n characters, cut or padded: "Running" becomes "Runn" for 4 and "Running  " for 9.
// n must not be negative.
std::string left(const std::string& text, int n) {
    std::string s = text;
    if (static_cast<int>(s.size()) > n) s.resize(static_cast<size_t>(n));
    if (static_cast<int>(s.size()) < n) s.append(static_cast<size_t>(n) - s.size(), ' ');
    return s;
}
// Pads but does not cut, so a number too wide for its column keeps all its digits and pushes the
// rest of the line to the right: 12345 in a width of 4 takes 5 places.
std::string right(const std::string& text, int n) {
    std::string s = text;
    if (static_cast<int>(s.size()) < n) s.insert(0, static_cast<size_t>(n) - s.size(), ' ');
    return s;
}

// Copies names rather than positions, so a refresh of the list afterwards does not change which
// machines a command is for.
void take_machines() { chosen_machines = selected_machine_names(); }

// Each name brings its own leading blank, so the result can be put straight behind an option and
// is empty when nothing is chosen.
std::string machine_words() {
    std::string s;
    for (const std::string& m : chosen_machines) s += " " + shell_word(m);
    return s;
}

void host_view(const std::string& command, size_t piece, int title_number, const char* title, int help,
               int empty_number, const char* empty_text) {
    // The callback captures these copies, so it does not depend on the caller's pointers staying
    // valid.
    const std::string t = title, e = empty_text;
    tkCollect(command, piece, [=](std::vector<std::string>& lines) {
        if (lines.empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, empty_number, e.c_str());
            return;
        }
        tkStringsPopup(lines, catalog_text(34, title_number, t.c_str()), help);
    });
}

// Also fills chosen_machines, so a caller can use machine_words or the names directly once this
// returns true.
bool need_machines() {
    take_machines();
    if (!chosen_machines.empty()) return true;
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 142, "2539-028 No host is selected for details.\n");
    return false;
}

// Names are introduced by -h only together with X_option; without it they follow as plain
// arguments.
std::string host_prefix() { return X_option[0] ? std::string(X_option) + "-h" : std::string(); }

void redisplay_hosts() {
    if (machine_list_widget) tkListRefresh(machine_list_widget, cmd_StatusStrings);
}

}  // namespace

// Reads a complete listing through the same reader as the live stream; error lines leave no trace
// in the result. Pass an empty vector: pairs ahead of the first Name would otherwise be written
// into the last record already there.
void parse_qwstatus_long(const std::string& text, std::vector<MachineRecord>& out) {
    StatusReader r;
    r.out = &out;
    r.feed(text.data(), text.size());
    r.finish();
}

const char* status_shorten(const char* state) {
    if (!state) return "(\?\?\?)";
    static const char* const rows[][2] = {{"Avail", "Avail"},   {"Down", "Down"},        {"Running", "Run"},
                                          {"None", "None"},     {"Busy", "Busy"},        {"Flush", "Flush"},
                                          {"Suspend", "Suspnd"}, {"Drained", "Drned"},   {"Killed", "Kill"},
                                          {"Draining", "Drning"}, {"Checkpointing", "Ckpt"}, {"Reserved", "Resrvd"},
                                          {"Idle", "Idle"}};
    // Case is ignored. A state missing from the table, the empty one included, shows as unknown
    // rather than under its own name.
    for (const auto& r : rows)
        if (strcasecmp(state, r[0]) == 0) return r[1];
    return "(\?\?\?)";
}

// Null gives the heading line. Both forms use the same widths, so the headings stand above their
// columns.
std::string format_status_gui(const MachineRecord* r) {
    // A width of 0 or less hides a column, except the name, which gets at least 8 characters.
    const int* W = app_data.mach_len;
    std::string line;
    if (!r) {
        line = left(app_data.mach_label[0] ? app_data.mach_label[0] : "", W[0] < 8 ? 8 : W[0]);
        for (int i = 1; i < 20; ++i) {
            if (W[i] <= 0) continue;
            std::string piece = " " + left(app_data.mach_label[i] ? app_data.mach_label[i] : "", W[i]);
            if (static_cast<int>(piece.size()) > W[i] + 1) piece.resize(static_cast<size_t>(W[i] + 1));
            line += piece;
        }
        return line;
    }
    line = left(r->name, W[0] < 8 ? 8 : W[0]);
    auto text = [&](int i, const std::string& v) {
        if (W[i] > 0) line += " " + left(v, W[i]);
    };
    auto num = [&](int i, long long v) {
        if (W[i] > 0) line += " " + right(std::to_string(v), W[i]);
    };
    // For numbers shown on the left side of their column. Unlike num it cuts, so a load of 12.34
    // in a width of 4 shows as "12.3".
    auto lnum = [&](int i, const std::string& v) {
        if (W[i] > 0) line += " " + left(v, W[i]);
    };
    num(1, r->cpus);
    text(2, status_shorten(r->schedd_state.c_str()));
    num(3, r->schedd_avail);
    num(4, r->schedd_queue);
    lnum(5, std::to_string(r->schedd_running));
    text(6, status_shorten(r->startd_state.c_str()));
    num(7, r->startd_avail);
    num(8, r->startd_running);
    lnum(9, format_text("%.2f", r->loadavg));
    lnum(10, std::to_string(r->idle > 9999 ? 9999 : r->idle));
    text(11, r->arch);
    text(12, r->opsys);
    num(13, r->max);
    // A negative value prints as blanks of the full width, which keeps the columns behind it in
    // place.
    if (W[14] > 0) {
        if (r->nfw < 0) line += " " + std::string(static_cast<size_t>(W[14]), ' ');
        else num(14, r->nfw);
    }
    num(15, r->disk);
    num(16, r->memory);
    num(17, r->swap);
    num(18, r->custom);
    text(19, r->local_cluster);
    return line;
}

// Sorts the selected machines by the two keys and makes their lines; -1 keeps the key in force.
// The records stay where they are and only the indexes move. The caller has to redraw the widget.
void cmdResortMachineList(int primary, int secondary) {
    if (primary != -1) MachineSortParametersPrimary = primary;
    if (secondary != -1) MachineSortParametersSecondary = secondary;
    const int p = MachineSortParametersPrimary, s2 = MachineSortParametersSecondary;
    auto rec = [](int i) -> const MachineRecord& { return cmd_WholeStatusList[static_cast<size_t>(i)]; };
    // Done before sorting so that the order agrees with what is shown: idle times of 20000 and
    // 15000 both become 9999, count as equal, and are then ordered by the second key.
    for (MachineRecord& r : cmd_WholeStatusList)
        if (r.idle > 9999) r.idle = 9999;
    // With 16 the indexes stay in the order they have, and the second key is kept but has no
    // effect.
    if (p != 16) {
        const Compare pc = machine_compare(p);
        if (!pc) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 182, "2539-074 Unrecognized primary machine sort request: %1$ld.\n",
                          static_cast<long>(p));
        } else {
            // std::sort is not stable, so the order among machines equal in the first key is open
            // unless the second key settles it.
            std::sort(cmd_StatusList.begin(), cmd_StatusList.end(),
                      [&](int a, int b) { return pc(rec(a), rec(b)) < 0; });
            const Compare sc = machine_compare(s2);
            // This test comes first because 16 has no comparison function and would otherwise be
            // reported as an unknown key.
            if (s2 == -1 || s2 == 16) {
            } else if (!sc) {
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 183,
                              "2539-075 Unrecognized secondary machine sort request: %1$ld.\n", static_cast<long>(s2));
            } else if (s2 == p) {
                xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "Primary = Secondary (Ignored)\n");
            } else {
                // Sorts each run of machines equal in the first key by the second. With states
                // Busy, Busy, Idle, i = 2 ends the run 0 to 1, which is sorted; i = 3 ends the run
                // of one, which is left alone.
                size_t run = 0;
                // i goes one past the last element so that the last run is closed too. The test
                // for the end stands before the comparison, which would otherwise read beyond the
                // list.
                for (size_t i = 1; i <= cmd_StatusList.size(); ++i)
                    if (i == cmd_StatusList.size() || pc(rec(cmd_StatusList[run]), rec(cmd_StatusList[i])) != 0) {
                        if (i - run > 1)
                            std::sort(cmd_StatusList.begin() + static_cast<long>(run),
                                      cmd_StatusList.begin() + static_cast<long>(i),
                                      [&](int a, int b) { return sc(rec(a), rec(b)) < 0; });
                        run = i;
                    }
            }
        }
    }
    // Runs even when a key was rejected or no sorting was asked for, so the lines keep matching
    // cmd_StatusList one for one.
    cmd_StatusStrings.clear();
    for (int i : cmd_StatusList) cmd_StatusStrings.push_back(format_status_gui(&rec(i)));
}

bool host_refresh_running() { return host_reading; }

// Only starts a read. The selection is applied when the read ends, so the code in force at that
// moment decides what is shown. The first call sets the selection to all machines, whatever was
// set before.
void HostRefresh(Widget, XtPointer, XtPointer) {
    if (first_host_refresh) {
        first_host_refresh = false;
        HostSelectionParameters = 8;
    }
    cmdStatusList();
}

void HostResetSelect() { HostSelectionParameters = oldHostSelectionParameters; }

namespace {
void opsys_entered(const char* text, XtPointer) {
    if (!text || !*text) {
        // MachineSelect has already switched to the new code, so it has to be taken back before
        // returning.
        HostResetSelect();
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 148, "2539-034 No Operating System specified. No selection performed.\n");
        return;
    }
    // The selection code was set before the prompt opened; only the text to compare with is
    // missing until here.
    HostOpSysSelectionString = text;
    HostRefresh();
}
void arch_entered(const char* text, XtPointer) {
    if (!text || !*text) {
        HostResetSelect();
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 149, "2539-035 No Architecture specified. No selection performed.\n");
        return;
    }
    HostArchSelectionString = text;
    HostRefresh();
}
}  // namespace

void MachineSelect(Widget, XtPointer closure, XtPointer) {
    // The closure carries the selection code itself as an integer, not an address.
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    // Saved before it is overwritten, so that an empty entry at the prompt can bring it back.
    oldHostSelectionParameters = HostSelectionParameters;
    HostSelectionParameters = code;
    XtPointer machine_reset = reinterpret_cast<XtPointer>(2);
    // Codes 1 to 8 need nothing further. 9 and 10 read the list after the user has entered a text,
    // from the callback given to the prompt.
    if (code >= 1 && code <= 8) HostRefresh();
    else if (code == 9)
        tkPrompt(toplevel, 110, HostOpSysSelectionString.c_str(), opsys_entered, nullptr, machine_reset,
                 catalog_text(34, 59, "Select by Operating System"), 111);
    else if (code == 10)
        tkPrompt(toplevel, 112, HostArchSelectionString.c_str(), arch_entered, nullptr, machine_reset,
                 catalog_text(34, 60, "Select by Architecture"), 113);
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer) {
    struct Row {
        int code, number;
        const char* text;
    };
    static const Row rows[] = {{1, 71, "All Down Machines are displayed\n"},
                               {2, 72, "All Machines Not Down are displayed\n"},
                               {3, 73, "All Flushed Machines are displayed\n"},
                               {4, 74, "All Suspended Machines are displayed\n"},
                               {5, 75, "All Drained Machines are displayed\n"},
                               {6, 76, "All Machines in the Flush, Drain or Suspend state are displayed\n"},
                               {7, 77, "All Machines not in the Flush, Drain or Suspend state are displayed\n"},
                               {8, 68, "All Machines are displayed\n"},
                               {9, 69, "Machines with the %s operating system are displayed\n"},
                               {10, 70, "Machines with %s Architecture are displayed\n"}};
    // The text argument matters for codes 9 and 10 alone; the other messages have no place for it.
    // A code outside the table prints nothing.
    for (const Row& r : rows)
        if (r.code == HostSelectionParameters)
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, r.number, r.text,
                          r.code == 9 ? HostOpSysSelectionString.c_str() : HostArchSelectionString.c_str());
}

void MachineSetSort(Widget, XtPointer, XtPointer) { tkCreate_HostSort_Window(); }

void MachineShowSort(Widget, XtPointer, XtPointer) {
    struct Row {
        int key, pn;
        const char* p;
        int sn;
        const char* s;
    };
    static const Row rows[] = {
        {0, 41, "Machine Sort - Primary:  name \n", 54, "Machine Sort - Secondary:  name \n"},
        {5, 44, "Machine Sort - Primary:  priority \n", 57, "Machine Sort - Secondary:  priority \n"},
        {6, 42, "Machine Sort - Primary:  jobs running \n", 55, "Machine Sort - Secondary:  jobs running \n"},
        {7, 43, "Machine Sort - Primary:  active \n", 56, "Machine Sort - Secondary:  active \n"},
        {8, 45, "Machine Sort - Primary:  Startd state \n", 58, "Machine Sort - Secondary:  Startd state \n"},
        {9, 46, "Machine Sort - Primary:  load average \n", 59, "Machine Sort - Secondary:  load average \n"},
        {10, 47, "Machine Sort - Primary:  keyboard idle time \n", 60,
         "Machine Sort - Secondary:  keyboard idle time \n"},
        {11, 48, "Machine Sort - Primary:  architecture \n", 61, "Machine Sort - Secondary:  architecture \n"},
        {12, 49, "Machine Sort - Primary:  operating system \n", 62, "Machine Sort - Secondary:  operating system \n"},
        {14, 50, "Machine Sort - Primary:  jobs scheduled \n", 63, "Machine Sort - Secondary:  jobs scheduled \n"},
        {15, 51, "Machine Sort - Primary:  Schedd state \n", 64, "Machine Sort - Secondary:  Schedd state \n"},
        {16, 40, "Machine Sort - not sort\n", 65, "Machine Sort - Secondary:  No sort \n"},
        {-1, 52, "Machine Sort - Primary:  none \n", 66, "Machine Sort - Secondary:  none \n"},
    };
    const Row* p = nullptr;
    const Row* s = nullptr;
    // One pass finds both rows, which may be the same one. A key without a row is reported by its
    // number instead.
    for (const Row& r : rows) {
        if (r.key == MachineSortParametersPrimary) p = &r;
        if (r.key == MachineSortParametersSecondary) s = &r;
    }
    if (p) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, p->pn, p->p);
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 53, "Machine Sort - Primary:  %1$ld \n",
                      static_cast<long>(MachineSortParametersPrimary));
    if (s) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, s->sn, s->s);
    else
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 67, "Machine Sort - Secondary:  unknown %1$ld \n",
                      static_cast<long>(MachineSortParametersSecondary));
}

void HostSort(int key) {
    if (key == last_host_sort) return;
    // Remembered even when the key turns out to be unknown, so repeating it is ignored without
    // another message.
    last_host_sort = key;
    if (!machine_compare(key) && key != 16) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "unknown called\n");
        return;
    }
    cmdResortMachineList(key, -1);
    // Without sorting, the indexes would stay in the order of the previous key. A new read brings
    // back the order of the whole list; the redraw below shows the present lines until it arrives.
    if (key == 16) cmdStatusList();
    redisplay_hosts();
}

// Unlike HostSort, key 16 needs no new read here, since the list is simply sorted again by the
// first key.
void HostSort2(int key) {
    if (key == last_host_sort2) return;
    last_host_sort2 = key;
    if (!machine_compare(key) && key != 16) {
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "unknown called\n");
        return;
    }
    cmdResortMachineList(-1, key);
    redisplay_hosts();
}

void HostLineSelect(Widget, XtPointer closure, XtPointer) {
    if (!machine_list_widget) return;
    // A closure that is not null clears the selection; null selects every line.
    if (closure) tkListDeselectAll(machine_list_widget);
    else tkListSelectAll(machine_list_widget);
}

void HostDetails(Widget, XtPointer, XtPointer) {
    if (!need_machines()) return;
    // One command per machine, the outputs joined in selection order.
    auto all = std::make_shared<std::vector<std::string>>();
    // Set to the full number before any command starts, so an early finisher cannot bring it to 0
    // while others are still to be started.
    auto left_to_run = std::make_shared<size_t>(chosen_machines.size());
    // One slot for each machine, filled by index: the commands may finish in any order and the
    // joined text still follows the selection.
    auto parts = std::make_shared<std::vector<std::vector<std::string>>>(chosen_machines.size());
    for (size_t i = 0; i < chosen_machines.size(); ++i) {
        const std::string command = "qwstatus -l " + host_prefix() + " " + shell_word(chosen_machines[i]);
        tkCollect(command, 80, [all, left_to_run, parts, i](std::vector<std::string>& lines) {
            (*parts)[i] = lines;
            // The callback that finishes last does the joining and opens the window. The shared
            // pointers keep the three objects alive until then.
            if (--*left_to_run > 0) return;
            for (auto& p : *parts) all->insert(all->end(), p.begin(), p.end());
            // Reported once, and only if no machine gave any output; a single silent machine among
            // others goes unmentioned.
            if (all->empty())
                xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 143, "2539-029 Could not get details for selected machines.\n");
            else
                tkStringsPopup(*all, catalog_text(34, 99, "Machine Details"), 60);
        });
    }
}

void HostAdapter(Widget, XtPointer, XtPointer) {
    if (!need_machines()) return;
    host_view("qwstatus -a " + host_prefix() + machine_words(), 80, 107, "Machine Adapter Information", 210, 240,
              "2539-100 Could not get adapter information for selected machines.\n");
}

void HostMCMs(Widget, XtPointer, XtPointer) {
    if (!need_machines()) return;
    host_view("qwstatus -M " + host_prefix() + machine_words(), 80, 146, "Machine MCMs Information", 270, 143,
              "2539-029 Could not get details for selected machines.\n");
}

void HostFloatingResources(Widget, XtPointer, XtPointer) {
    host_view("qwstatus -F " + std::string(X_option), 80, 109, "Floating Resources", 212, 241,
              "2539-161 Could not get consumable floating resources.\n");
}

// A selection is optional here, unlike in the details and adapter views. Without one the command
// names no machine.
void HostResources(Widget, XtPointer, XtPointer) {
    take_machines();
    std::string command = "qwstatus -R ";
    if (!chosen_machines.empty()) command += host_prefix() + machine_words();
    host_view(command, 1023, 110, "Machine Resources", 213, 242, "2539-162 Could not get consumable machine resources.\n");
}

void HostStatusX(Widget, XtPointer, XtPointer) {
    host_view("qwstatus -X all ", 1023, 142, "Cluster Status", 279, 313,
              "2539-127 Cannot get requested cluster information.\n");
}

void HostClusters(Widget, XtPointer, XtPointer) {
    host_view("qwstatus -C " + std::string(X_option), 1023, 143, "Cluster Configuration", 280, 313,
              "2539-127 Cannot get requested cluster information.\n");
}

// Uses chosen_machines as it stands, so a caller that wants the present selection must call
// take_machines first, as UserMachineDefined does.
void cmdUserMachineCommand(const std::string& command, bool with_machines, const std::string& output) {
    std::string line = command;
    if (with_machines) {
        if (chosen_machines.empty()) {
            xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 109, "No machine is selected.\n");
            return;
        }
        line += machine_words();
    }
    tkUserCommand(line, output);
}

void UserMachineDefined(Widget, XtPointer closure, XtPointer) {
    const int n = user_pulldown_number(closure);
    // Entries count from 1 and 0 means none, hence the n - 1 in the tables below.
    if (n == 0) return;
    take_machines();
    const char* command = app_data.userMachine_command[n - 1];
    // A std::string must not be built from a null pointer, so a missing command becomes an empty
    // one.
    cmdUserMachineCommand(command ? command : "", app_data.userMachine_parameter[n - 1],
                          output_argument(app_data.userMachine_output[n - 1]));
}

// Returns the names in the order of the selected items, or nothing when there is no list widget.
std::vector<std::string> selected_machine_names() {
    std::vector<std::string> names;
    if (!machine_list_widget) return names;
    tkGetSelectedItems(machine_list_widget, cmd_StatusStrings);
    // A selected position leads to a machine in two steps. With cmd_StatusList {4, 0, 2}, item 1
    // is the record at index 0 of cmd_WholeStatusList. Positions outside the present list are
    // skipped.
    for (int i : cmd_SelectedItems)
        if (i >= 0 && i < static_cast<int>(cmd_StatusList.size()))
            names.push_back(cmd_WholeStatusList[static_cast<size_t>(cmd_StatusList[static_cast<size_t>(i)])].name);
    return names;
}
