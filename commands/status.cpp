// qwstatus: lists the machines the central manager knows, one line per
// machine (the standard table) or every attribute of each (-l).
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "cmd/VxStatus.h"
#include "config/Keywords.h"
#include "config/Security.h"
#include "log/Debug.h"
#include "status.h"

using namespace qwstatus;

namespace {

// Where one pass asks: the configured central manager, and the cluster of
// the pass (another one than this with -X).
struct Pass {
    QwCluster* cluster = nullptr;
    std::string central_manager;
    std::string cluster_name;
    bool remote = false;
    bool stop = false;  // the central manager's answer is not to be read further
};

// The cluster query comes first: a central manager that does not answer it
// is reported and no machine is asked for.  False when it failed.
bool query_cluster(Pass& p, Mode mode, std::vector<ClusterSummary>& names) {
    QwQueryClusters clusters_query;
    // The floating resources come with the SCHEDULE_BY_RESOURCES list.
    const int rc =
        clusters_query.getClusters(nullptr, mode == Mode::floating || marks_scheduled_resources(mode), names);
    if (rc != QW_API_OK) {
        if (p.remote)
            dprintfx(0x83, 15, 154,
                     "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                     MyName, "Qwrt_negotiator", p.cluster_name.c_str());
        else
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Qwrt_negotiator", p.central_manager.c_str());
        if (p.remote && !clusters_query.remoteReason().empty())
            dprintfx(3, "%s: %s\n", MyName, clusters_query.remoteReason().c_str());
        set_rc(1);
        return false;
    }
    if (names.size() != 1) {
        dprintfx(0x83, 15, 109,
                 "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                 "manager.\n",
                 MyName);
        set_rc(1);
        p.stop = true;
        return false;
    }
    return true;
}

// -b, -B and -P.  A command runs no control system of its own: with torus
// support on, whether the torus system is active is the central manager's
// to answer (it has no machine to give when it is not).
void list_torus(const Pass& p, StatusOptions& o) {
    if (!p.cluster->vx_enabled) {
        dprintfx(0x83, 15, 155, "%1$s: 2512-305 Support for Vexmesh is not enabled.\n", MyName);
        return;
    }
    init_default_disp_recs();
    std::vector<char*> list;
    for (std::string& w : o.torus_words) list.push_back(&w[0]);
    list.push_back(nullptr);
    QwQueryVexmesh vx_query;
    VxListingOptions options;
    options.wide = W_option != 0;
    options.debug = Cmd_Debug;
    options.activeCM = p.central_manager.c_str();
    ProcessVexmeshResourceInfo(&vx_query, o.torus_flags == QueryParms::QUERY_ALL ? nullptr : list.data(),
                               o.torus_flags, o.mode == Mode::long_form ? 1 : 0, options);
}

// The machines of one pass: asked and listed.
void list_machines(const Pass& p, QwQueryMachines* query, const StatusOptions& o) {
    const bool filtered = o.mode == Mode::standard || o.mode == Mode::mcms;
    query->setRequest(o.hosts ? QueryParms::QUERY_HOST : QueryParms::QUERY_ALL, o.hosts, filtered ? 1 : 0, 0);
    int count = 0, error = 0;
    QwMachine* m = query->getObjs(QW_CM, nullptr, &count, &error);
    if (!m && error < 0 && error != -6) {
        dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 MyName, "Qwrt_negotiator", p.central_manager.c_str());
        set_rc(1);
    } else if (!m || count == 0) {
        dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    } else {
        print_machines(query, m, count, o, p.central_manager, p.central_manager, p.cluster);
    }
    query->freeObjs();
}

void one_pass(Pass& p, QwQueryMachines* query, StatusOptions& o) {
    if (o.given['C']) {
        ProcessClusterInfo(o.hosts);
        return;
    }
    std::vector<ClusterSummary> names;
    if (!query_cluster(p, o.mode, names)) return;
    if (marks_scheduled_resources(o.mode)) {
        schedule_by_resources_list = names[0].scheduleByResources;
        schedule_by_resources_read = true;
    }
    if (o.torus) {
        list_torus(p, o);
    } else if (o.mode == Mode::floating) {
        if (o.hosts) {
            dprintfx(0x83, 15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n",
                     MyName);
            usage(1);
        }
        ProcessClusterResourceInfo(names[0]);
    } else {
        list_machines(p, query, o);
    }
}

// One pass for this cluster, or with -X one for each cluster named in turn,
// each under its banner.
void each_cluster(Pass& p, QwQueryMachines* query, StatusOptions& o) {
    std::string local_cluster_name;
    if (p.cluster && p.cluster->multicluster()) local_cluster_name = p.cluster_name = p.cluster->cluster_name.chars();
    static std::string env_string;
    int cluster_index = 0;
    bool keep_looping = true;
    while (keep_looping && !p.stop) {
        static char no_cluster[] = "QW_CLUSTER_LIST=";
        ::putenv(no_cluster);
        p.remote = false;
        if (o.clusters.size() > 0) {
            p.cluster_name = o.clusters[cluster_index++].chars();
            env_string = "QW_CLUSTER_LIST=" + p.cluster_name;
            ::putenv(&env_string[0]);
            p.remote = p.cluster_name != local_cluster_name;
            if (cluster_index >= o.clusters.size()) keep_looping = false;
        } else {
            keep_looping = false;
        }
        if (o.given['X'])
            dprintfx(0x83, 1, 130, "=================== Cluster %1$s ====================================\n\n",
                     p.cluster_name.c_str());
        one_pass(p, query, o);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame f("qwstatus", 0x80000000ull);
    f.check_characters(argc, argv);
    f.first_pass(argc, argv, {&usage, &extended_usage});
    const bool configured = f.read_configuration(f.severe_printer);
    QwQueryMachines* query = new QwQueryMachines();
    if (!configured) {
        f.no_configuration();
        std::exit(1);
    }
    if (dce_security_check(MyName) < 0) std::exit(1);
    Pass pass;
    pass.cluster = ApiProcess::theApiProcess->config();
    pass.central_manager = pass.cluster->central_manager().chars();
    if (pass.central_manager.empty()) {
        dprintfx(0x83, 15, 86, "%1$s: 2512-294 The central manager is not defined in the Queuewright administration file.\n",
                 MyName);
        std::exit(1);
    }
    StatusOptions options;
    read_options(argc, argv, pass.cluster, options);
    each_cluster(pass, query, options);
    query->freeObjs();
    delete query;
    free_words(options.hosts);
    return get_rc();
}
