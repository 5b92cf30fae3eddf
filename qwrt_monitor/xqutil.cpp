// The monitor's summary of the cluster configuration: read through the
// common library once at start and again when the command layer asks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "MonitorConfig.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/Multicluster.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "log/Printer.h"

ConfigInfo config_info;
BuilderInfo builder_info;

namespace {
// The library's printers and name for the monitor, made once.
CommandFrame* monitor_frame() {
    static CommandFrame* f = new CommandFrame("xqwrt", 0);
    return f;
}
}  // namespace

int xq_get_config(const char* user) {
    config_info = ConfigInfo();
    if (!monitor_frame()->read_configuration(nullptr)) return -1;
    QwCluster* c = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->config() : nullptr;
    if (!c) return -1;
    for (int i = 0; i < c->central_manager_list.size(); ++i)
        config_info.central_managers.push_back(c->central_manager_list[i].c_str());
    if (!config_info.central_managers.empty()) config_info.primary_cm = config_info.central_managers.front();
    config_info.cm_port = c->negotiator_stream_port;
    for (const std::string& m : StanzaSet::names(QW_MACHINE_STANZA)) {
        if (m == "default") continue;
        QwConfig* stanza = QwConfig::find_stanza(string(m.c_str()), QW_MACHINE_STANZA);
        MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza);
        const bool schedd = ms ? ms->schedd_runs_here : true, startd = ms ? ms->startd_runs_here : true;
        if (stanza) stanza->rel_ref("xq_get_config");
        if (schedd) config_info.schedd_hosts.push_back(m);
        if (schedd || startd) config_info.listed_machines.push_back(m);
    }
    config_info.administrator = false;
    for (int i = 0; i < c->administrators.size(); ++i)
        if (user && std::strcmp(c->administrators[i].c_str(), user) == 0) config_info.administrator = true;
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
    if (!c || !mc_cluster_list(all, why, c)) return;
    for (const ClusterEntry& e : all) {
        const bool known = std::any_of(info.clusters.begin(), info.clusters.end(), [&](const std::string& have) {
            return strcasecmp(have.c_str(), e.name.c_str()) == 0;
        });
        if (e.local) info.local_cluster = e.name;
        if (!known) info.clusters.push_back(e.name);
    }
}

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
    if (!stanza) stanza = QwConfig::find_stanza(string("default"), QW_USER_STANZA);
    if (!stanza) return std::string();
    std::string first;
    if (UserStanza* u = dynamic_cast<UserStanza*>(stanza))
        if (u->default_class.size() > 0) first = u->default_class[0].c_str();
    stanza->rel_ref("builder_user_default_class");
    return first;
}

int xq_get_builder_config(const char* user) {
    builder_info = BuilderInfo();
    if (config_info.central_managers.empty() && xq_get_config(user) != 0) return -1;
    QwCluster* c = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->config() : nullptr;
    if (!c) return -1;
    for (const std::string& g : StanzaSet::names(QW_GROUP_STANZA))
        if (g != "default") builder_info.groups.push_back(g);
    // The user's default group when it is not among them, then " " for
    // no group.
    const std::string own = builder_user_default_group(user);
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
    for (const std::string& a : StanzaSet::names(QW_ADAPTER_STANZA))
        if (a != "default") builder_info.adapters.push_back(a);
    std::vector<std::string> floating;
    for (int i = 0; i < c->floating_resource_names.size(); ++i) floating.push_back(c->floating_resource_names[i].c_str());
    for (int i = 0; i < c->schedule_by_resources.size(); ++i) {
        const std::string name = c->schedule_by_resources[i].c_str();
        const bool is_floating = std::find(floating.begin(), floating.end(), name) != floating.end();
        builder_info.resources.emplace_back(name, is_floating ? 0 : 1);
    }
    return 0;
}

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

bool xq_get_procs(const std::vector<std::string>& words, std::vector<std::string>* steps) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    char** cursor = argv.data();
    PROC_ID* ids = nullptr;
    int n = 0;
    // The library's own message about a word it refuses is not shown: the
    // monitor answers with its dialog.
    Printer* const was = Printer::defPrinter();
    monitor_frame()->use(monitor_frame()->null_printer);
    const int ok = GetProcs2(&cursor, &ids, &n);
    monitor_frame()->use(was);
    if (ok && steps) {
        steps->clear();
        for (int i = 0; i < n && ids[i].job != 0; ++i)
            steps->push_back(ids[i].step < 0 ? std::string(ids[i].host) + "." + std::to_string(ids[i].job)
                                             : std::string(ids[i].host) + "." + std::to_string(ids[i].job) + "." +
                                                   std::to_string(ids[i].step));
    }
    free_procs(ids);
    return ok != 0 && n > 0;
}
