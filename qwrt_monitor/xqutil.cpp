// The monitor's summary of the cluster configuration: read through the
// common library once at start and again when the command layer asks.
#include <grp.h>
#include <strings.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "MonitorConfig.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/Multicluster.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/Security.h"
#include "config/Stanzas.h"
#include "log/Printer.h"
#include "security/CredDCE.h"

// The monitor's message printer (Monitor.h, which this file cannot
// include for the X headers' macros).
void xqwrt_dprintf(uint32_t flags_low, uint32_t flags_high, ...);

// xq_get_config replaces this summary as a whole, and the status callbacks and the builder read
// it. An empty central_managers list tells xq_get_builder_config that no configuration has been
// read.
ConfigInfo config_info;
BuilderInfo builder_info;
UserInfo this_user;

namespace {

// Machine names are host names: compared without regard to case.
std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the cast for characters above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The scheduling-daemon states of the last machine list, by name in lower
// case.
std::map<std::string, int>& schedd_states() {
    // Kept apart from config_info so that the states survive when xq_get_config resets the
    // summary; a reread configuration is filtered by the last known states.
    static std::map<std::string, int> states;
    return states;
}

// The candidates among the configured scheduling-daemon machines.
void choose_schedd_hosts() {
    config_info.schedd_hosts.clear();
    for (const std::string& m : config_info.schedd_machines) {
        auto it = schedd_states().find(lower(m));
        // State 7 is the one xq_ScheddStateToChar calls "Down". A machine without a recorded state
        // stays a candidate, so before the first machine list arrives all configured ones are
        // offered.
        if (it == schedd_states().end() || it->second != 7) config_info.schedd_hosts.push_back(m);
    }
}

std::vector<std::string> words_of(const Vector<string>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i].c_str());
    return out;
}

// Compares exactly, case included, unlike the lookup of machine states.
bool holds(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Whether the Unix group lists the user, or is the user's own group.
bool unix_group_has(const std::string& group, const std::string& user) {
    // The group's member strings are stored in this buffer, so it must outlive the loop over
    // gr_mem. An entry that does not fit makes the lookup fail, which counts as not a member.
    std::vector<char> buf(16384);
    struct group g;
    struct group* found = nullptr;
    if (getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
    for (char** m = found->gr_mem; m && *m; ++m)
        if (user == *m) return true;
    std::vector<char> pbuf(16384);
    struct passwd pw;
    struct passwd* who = nullptr;
    // A user's primary group is normally recorded in the password entry and not in the member
    // list, so the group ids are compared as well.
    return getpwnam_r(user.c_str(), &pw, pbuf.data(), pbuf.size(), &who) == 0 && who && who->pw_gid == found->gr_gid;
}

// The printer's flags: always, without time stamp, with a catalogue text.
constexpr uint32_t kAlways = 0x1, kNoHeader = 0x2, kNls = 0x80;

// A security prerequisite that is not met: the message, and the monitor
// ends.
[[noreturn]] void unusable() { std::exit(1); }

// Does not return, so code after a call may take the keyword as set. The numbered arguments let a
// translation change their order.
void keyword_needed(const char* mechanism, const char* keyword) {
    xqwrt_dprintf(kAlways | kNoHeader | kNls, 0, 8, 35,
                  "%1$s: 2512-191 %2$s is enabled for this Queuewright cluster. The %3$s keyword of the configuration "
                  "file must be assigned a value.\n",
                  monitor_program_name(), mechanism, keyword);
    unusable();
}

// The DCE group a keyword names must exist.
void dce_group_needed(const string& group, const char* keyword) {
    string why;
    // Any answer but 1 ends the monitor, an inquiry that failed as well as a group that does not
    // exist.
    if (CredDCE::group_exists(group, why) == 1) return;
    xqwrt_dprintf(kAlways | kNoHeader | kNls, 0, 8, 33,
                  "%1$s: 2512-195 Unable to determine the existence of the DCE group %2$s associated with the %3$s "
                  "keyword.\n",
                  monitor_program_name(), group.c_str(), keyword);
    unusable();
}

// The checks the security mechanism asks of the user before anything is
// shown (CSVKSEC: its two groups named; DCE: the user's identity, its two
// groups, credentials for 5 minutes more).
void security_prerequisites(const QwCluster* c, const SecuritySettings& sec) {
    if (strcasecmp(sec.mechanism.c_str(), "CSVKSEC") == 0) {
        if (c->sec_admin_group.empty()) keyword_needed("CSVKSEC", "SEC_ADMIN_GROUP");
        if (c->sec_services_group.empty()) keyword_needed("CSVKSEC", "SEC_SERVICES_GROUP");
    }
    // Without DCE the remaining checks do not apply and dce_enabled keeps its initial value.
    if (!sec.dce) return;
    // xq_set_user_dce_name looks at this flag, so it has an effect only after a configuration has
    // been read.
    config_info.dce_enabled = true;
    string name;
    // The checks run in a fixed order and the first one not met ends the monitor, so the user sees
    // one message at a time: identity, administrator group, lifetime, services group.
    if (get_my_dce_identity(name) != 0) {
        xqwrt_dprintf(kAlways | kNoHeader | kNls, 0, 8, 28,
                      "%1$s: 2512-190 DCE is enabled for this Queuewright cluster. However, %2$s is unable to "
                      "determine your DCE identity. Your DCE credentials may have expired.\n",
                      monitor_program_name(), monitor_program_name());
        unusable();
    }
    // The keyword named is the one the group is read from.
    if (sec.admin_group.empty()) keyword_needed("DCE", sec.admin_keyword);
    config_info.dce_admin_group = sec.admin_group.c_str();
    dce_group_needed(sec.admin_group, sec.admin_keyword);
    // The lifetime is in seconds: 299 ends the monitor, 300 passes.
    if (remaining_dce_cred_life() < 300) {
        xqwrt_dprintf(kAlways | kNoHeader | kNls, 0, 8, 32,
                      "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes of "
                      "your DCE credentials are less than 5 minutes.\n",
                      monitor_program_name());
        unusable();
    }
    if (sec.services_group.empty()) keyword_needed("DCE", sec.services_keyword);
    dce_group_needed(sec.services_group, sec.services_keyword);
}

// The library's printers and name for the monitor, made once.
CommandFrame* monitor_frame() {
    static CommandFrame* f = new CommandFrame("xqwrt", 0);
    return f;
}
}  // namespace

// Returns 0 with the summary filled or -1 when the configuration cannot be read. It may also not
// return at all, since an unmet security prerequisite exits the process.
int xq_get_config(const char* user) {
    // Reset first so that a failed read leaves no values from the previous configuration.
    config_info = ConfigInfo();
    if (!monitor_frame()->read_configuration(nullptr)) return -1;
    QwCluster* c = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->config() : nullptr;
    if (!c) return -1;
    for (int i = 0; i < c->central_manager_list.size(); ++i)
        config_info.central_managers.push_back(c->central_manager_list[i].c_str());
    // The first manager in the list is the primary; HostFindCM relies on the same order.
    if (!config_info.central_managers.empty()) config_info.primary_cm = config_info.central_managers.front();
    config_info.cm_port = c->negotiator_stream_port;
    for (const std::string& m : StanzaSet::names(QW_MACHINE_STANZA)) {
        if (m == "default") continue;
        QwConfig* stanza = QwConfig::find_stanza(string(m.c_str()), QW_MACHINE_STANZA);
        MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza);
        // A name without a usable machine stanza counts as running both daemons and so stays in
        // both lists. A machine that runs just the startd is listed but is no scheduling-daemon
        // host.
        const bool schedd = ms ? ms->schedd_runs_here : true, startd = ms ? ms->startd_runs_here : true;
        // find_stanza hands out a reference that has to be given back. The two values are copied
        // out beforehand because ms must not be used after this; the other stanza loops follow the
        // same pattern.
        if (stanza) stanza->rel_ref("xq_get_config");
        if (schedd) config_info.schedd_machines.push_back(m);
        if (schedd || startd) config_info.listed_machines.push_back(m);
    }
    // Needs schedd_machines complete, as it filters that list.
    choose_schedd_hosts();
    const SecuritySettings sec = security_settings(c);
    config_info.security = sec.mechanism.c_str();
    security_prerequisites(c, sec);
    config_info.administrator = xq_user_is_administrator(user);
    // Codes other than 1 and 2 are shown as QW_DEFAULT, so the name is never empty after this
    // point.
    switch (c->Sched_Type) {
        case 1: config_info.scheduler_type = "BACKFILL"; break;
        case 2: config_info.scheduler_type = "API"; break;
        default: config_info.scheduler_type = "QW_DEFAULT"; break;
    }
    config_info.master_program = c->program_path(string(), "Qwrt_master", string()).c_str();
    config_info.resource_use = true;
    xq_get_clusters(c, config_info);
    config_info.torus = c->vx_active == 1;
    return 0;
}

void xq_get_clusters(const QwCluster* c, ConfigInfo& info) {
    info.local_cluster.clear();
    info.clusters.clear();
    std::vector<ClusterEntry> all;
    std::string why;
    // Without a configuration or a cluster list both results stay empty, since they were cleared
    // above.
    if (!c || !mc_cluster_list(all, why, c)) return;
    for (const ClusterEntry& e : all) {
        // Names that differ only in case are one cluster, and the first spelling is kept: "East"
        // followed by "EAST" gives just "East".
        const bool known = std::any_of(info.clusters.begin(), info.clusters.end(), [&](const std::string& have) {
            return strcasecmp(have.c_str(), e.name.c_str()) == 0;
        });
        // Taken before duplicates are dropped, so a local entry counts even when its name is
        // already in the list.
        if (e.local) info.local_cluster = e.name;
        if (!known) info.clusters.push_back(e.name);
    }
}

// Tries the user's stanza, then the default one, and stops at the first group that is not empty. A
// user stanza without a group therefore still falls back on the default; a null or empty user goes
// straight to it.
std::string builder_user_default_group(const char* user) {
    std::string group;
    for (const char* name : {user, "default"}) {
        if (!name || !*name) continue;
        QwConfig* stanza = QwConfig::find_stanza(string(name), QW_USER_STANZA);
        if (!stanza) continue;
        if (UserStanza* u = dynamic_cast<UserStanza*>(stanza)) group = u->default_group.c_str();
        stanza->rel_ref("builder_user_default_group");
        if (!group.empty()) break;
    }
    return group;
}

std::string builder_user_default_class(const char* user) {
    QwConfig* stanza = user && *user ? QwConfig::find_stanza(string(user), QW_USER_STANZA) : nullptr;
    // Unlike the default group, the default stanza is consulted only if the user has none. A user
    // stanza with an empty class list gives an empty result.
    if (!stanza) stanza = QwConfig::find_stanza(string("default"), QW_USER_STANZA);
    if (!stanza) return std::string();
    std::string first;
    if (UserStanza* u = dynamic_cast<UserStanza*>(stanza))
        if (u->default_class.size() > 0) first = u->default_class[0].c_str();
    stanza->rel_ref("builder_user_default_class");
    return first;
}

// Gives adapter names, then the distinct network types, then the two switch words. For en0 of type
// ethernet and sn0 of type switch the result is en0, ethernet, switch, sn_all, sn_single.
std::vector<std::string> builder_adapter_names() {
    std::vector<std::string> names;
    // Adapters named "sn" and a digit are a switch network's own: the
    // network words below stand for them.
    std::vector<std::string> types;
    for (const std::string& a : StanzaSet::names(QW_ADAPTER_STANZA)) {
        if (a == "default") continue;
        // Only the name is left out for such an adapter; its network type is still collected
        // below. "sn" alone or "snx" counts as an ordinary name.
        if (!(a.size() > 2 && a.compare(0, 2, "sn") == 0 && std::isdigit(static_cast<unsigned char>(a[2]))))
            names.push_back(a);
        QwConfig* stanza = QwConfig::find_stanza(string(a.c_str()), QW_ADAPTER_STANZA);
        if (!stanza) continue;
        if (AdapterStanza* ad = dynamic_cast<AdapterStanza*>(stanza)) {
            const std::string type = ad->network_type.c_str();
            if (!type.empty() && type != "default" && !holds(types, type)) types.push_back(type);
        }
        stanza->rel_ref("xq_get_builder_config");
    }
    names.insert(names.end(), types.begin(), types.end());
    // Without a configured adapter the builder has no network to offer.
    if (!names.empty()) {
        names.push_back("sn_all");
        names.push_back("sn_single");
    }
    return names;
}

int xq_get_builder_config(const char* user) {
    builder_info = BuilderInfo();
    // Reads the configuration on demand, so this may be called first. A failure leaves
    // builder_info empty.
    if (config_info.central_managers.empty() && xq_get_config(user) != 0) return -1;
    QwCluster* c = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->config() : nullptr;
    if (!c) return -1;
    for (const std::string& g : StanzaSet::names(QW_GROUP_STANZA))
        if (g != "default") builder_info.groups.push_back(g);
    // The user's default group when it is not among them, then " " for
    // no group.
    const std::string own = builder_user_default_group(user);
    // The user's default group need not have a stanza of its own; it is added once so that the
    // builder can offer it.
    if (!own.empty() && std::find(builder_info.groups.begin(), builder_info.groups.end(), own) == builder_info.groups.end())
        builder_info.groups.push_back(own);
    builder_info.groups.push_back(" ");
    builder_info.default_class = builder_user_default_class(user);
    for (const std::string& f : StanzaSet::names(QW_FEATURE_STANZA))
        if (f != "default") builder_info.features.push_back(f);
    // The pool list holds one entry more than there are pools.
    builder_info.pools.push_back("default");
    for (const std::string& p : StanzaSet::names(QW_POOL_STANZA))
        if (p != "default") builder_info.pools.push_back(p);
    struct utsname system;
    // If uname fails, the architecture and the operating system stay as they were initialised.
    if (uname(&system) == 0) {
        builder_info.arch = system.machine;
        builder_info.opsys = system.sysname;
    }
    builder_info.adapters = builder_adapter_names();
    std::vector<std::string> floating;
    for (int i = 0; i < c->floating_resource_names.size(); ++i) floating.push_back(c->floating_resource_names[i].c_str());
    for (int i = 0; i < c->schedule_by_resources.size(); ++i) {
        const std::string name = c->schedule_by_resources[i].c_str();
        // The number stored with each name is 0 for a floating resource and 1 for any other.
        // Floating resources that are not scheduled by are left out, because the loop follows
        // schedule_by_resources.
        const bool is_floating = std::find(floating.begin(), floating.end(), name) != floating.end();
        builder_info.resources.emplace_back(name, is_floating ? 0 : 1);
    }
    return 0;
}

// Replaces all states, so a machine absent from the new list becomes a candidate again. For a name
// given twice, in whatever case, the last state counts.
void xq_set_schedd_states(const std::vector<std::pair<std::string, int>>& states) {
    schedd_states().clear();
    for (const auto& s : states) schedd_states()[lower(s.first)] = s.second;
    choose_schedd_hosts();
}

int xq_ScheddStateCode(const std::string& text) {
    // Inverts xq_ScheddStateToChar by trying each code that has a name of its own; a new state
    // must be added in both places. "Unknown" and any other text give -1.
    for (int code : {0, 1, 2, 3, 4, 7})
        if (text == xq_ScheddStateToChar(code)) return code;
    return -1;
}

// The first list includes, the second excludes. With {a, b} included and {b} excluded, a gives 1
// while b and c give 0; with both lists empty everyone gives 1.
int xq_userInList(const std::string& name, const std::vector<std::string>& list1,
                  const std::vector<std::string>& list2) {
    // As the scheduling daemon admits a step: an empty include list takes
    // everyone, and the exclude list wins.
    if (holds(list2, name)) return 0;
    return list1.empty() || holds(list1, name) ? 1 : 0;
}

int xq_userInGroup(const std::string& name, const std::string& group, const std::vector<std::string>& list1,
                   const std::vector<std::string>& list2) {
    if (xq_userInList(name, list1, list2)) return 1;
    // Reached when the plain lists refuse the user. The word Unix_Group in the include list then
    // admits members of the Unix group that bears this group's name, unless the user or that word
    // is excluded.
    if (holds(list2, name) || !holds(list1, "Unix_Group") || holds(list2, "Unix_Group")) return 0;
    return unix_group_has(group, name) ? 1 : 0;
}

bool xq_user_is_administrator(const char* user) {
    if (!user || !*user) return false;
    const SecuritySettings sec = security_settings();
    // Under DCE the principal the user holds credentials for decides.
    if (sec.dce) return CredDCE::mine().userInDceAdminGroup(sec.admin_group) == 1;
    return qw_user_is_administrator(string(user)) == 1;
}

void xq_set_user_dce_name() {
    // Cleared first, so a failed inquiry leaves the principal empty instead of keeping an old one.
    this_user.dce_principal.clear();
    if (!config_info.dce_enabled) return;
    string name;
    if (get_my_dce_identity(name) == 0) this_user.dce_principal = name.c_str();
}

int xq_get_dce_cred_life() { return remaining_dce_cred_life(); }

// Appends to this_user without clearing it, so the lists must be empty beforehand or classes
// appear twice. A null user is treated as an empty name.
void xq_set_user_class(const char* user) {
    const std::string name = user ? user : "";
    for (const std::string& cls : StanzaSet::names(QW_CLASS_STANZA)) {
        if (cls == "default") continue;
        QwConfig* stanza = QwConfig::find_stanza(string(cls.c_str()), QW_CLASS_STANZA);
        if (!stanza) continue;
        if (ClassStanza* c = dynamic_cast<ClassStanza*>(stanza)) {
            // Administering a class and being allowed to use it are decided separately, so a class
            // may end up in one list, in both or in neither.
            if (holds(words_of(c->admin), name)) {
                this_user.class_admin = true;
                this_user.admin_classes.push_back(cls);
            }
            if (xq_userInList(name, words_of(c->include_users), words_of(c->exclude_users)))
                this_user.classes.push_back(cls);
        }
        stanza->rel_ref("xq_set_user_class");
    }
}

// Works as xq_set_user_class does and also appends, but decides membership through xq_userInGroup,
// with the stanza's name serving as the Unix group's name.
void xq_set_user_group(const char* user) {
    const std::string name = user ? user : "";
    for (const std::string& grp : StanzaSet::names(QW_GROUP_STANZA)) {
        if (grp == "default") continue;
        QwConfig* stanza = QwConfig::find_stanza(string(grp.c_str()), QW_GROUP_STANZA);
        if (!stanza) continue;
        if (GroupStanza* g = dynamic_cast<GroupStanza*>(stanza)) {
            if (holds(words_of(g->admin), name)) {
                this_user.group_admin = true;
                this_user.admin_groups.push_back(grp);
            }
            if (xq_userInGroup(name, grp, words_of(g->include_users), words_of(g->exclude_users)))
                this_user.groups.push_back(grp);
        }
        stanza->rel_ref("xq_set_user_group");
    }
}

// Returns string literals, so the caller must not free them. Codes 5 and 6 have no name here and
// give "Unknown".
const char* xq_ScheddStateToChar(int state) {
    switch (state) {
        case 0: return "Avail";
        case 1: return "Drained";
        case 2: return "Draining";
        case 3: return "Flushed";
        case 4: return "Flushing";
        case 7: return "Down";
        default: return "Unknown";
    }
}

// Tells whether the words name at least one job or step, and lists them when steps is given. If
// the library refuses the words, steps keeps its former contents.
bool xq_get_procs(const std::vector<std::string>& words, std::vector<std::string>* steps) {
    // The library takes writable character pointers, so the words are copied. The copies must not
    // be resized while argv points into them.
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // GetProcs2 receives the address of this pointer, so a separate cursor keeps any change it
    // makes away from the vector.
    char** cursor = argv.data();
    PROC_ID* ids = nullptr;
    int n = 0;
    // The library's own message about a word it refuses is not shown: the
    // monitor answers with its dialog.
    Printer* const was = Printer::defPrinter();
    monitor_frame()->use(monitor_frame()->null_printer);
    const int ok = GetProcs2(&cursor, &ids, &n);
    // Restored right after the call, before anything else can print, or later library messages
    // would be lost as well.
    monitor_frame()->use(was);
    if (ok && steps) {
        steps->clear();
        // The array ends at n or at an entry with job 0, whichever comes first. A negative step
        // means the whole job: host n1, job 12 gives "n1.12" with step -1 and "n1.12.0" with step
        // 0.
        for (int i = 0; i < n && ids[i].job != 0; ++i)
            steps->push_back(ids[i].step < 0 ? std::string(ids[i].host) + "." + std::to_string(ids[i].job)
                                             : std::string(ids[i].host) + "." + std::to_string(ids[i].job) + "." +
                                                   std::to_string(ids[i].step));
    }
    // The names in steps are copies, so the library's array can go before returning.
    free_procs(ids);
    return ok != 0 && n > 0;
}
