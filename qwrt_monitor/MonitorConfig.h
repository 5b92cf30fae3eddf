// The monitor's summary of the cluster configuration; kept apart from the
// X headers, whose macros clash with the library's configuration headers.
#pragma once

#include <string>
#include <vector>

// ---- configuration access ----
struct ConfigInfo {
    std::string primary_cm;
    std::vector<std::string> central_managers;
    int cm_port = 0;
    std::vector<std::string> listed_machines;
    bool administrator = false;
    std::string master_program;
    std::vector<std::string> schedd_hosts;
    std::string scheduler_type;
    bool dce_enabled = false;
    bool resource_use = true;
    std::string security;
    std::string local_cluster;
    std::vector<std::string> clusters;
    bool torus = false;
    int consumable_cpus_mode = 0;
};
extern ConfigInfo config_info;
int xq_get_config(const char* user);

class QwCluster;
// The multicluster of the cluster record into info: the local cluster
// (CLUSTER_NAME) first, then the other clusters of MULTICLUSTER_LIST in
// their order, each once (names compared case-blind).  Without a
// multicluster, or with one the library refuses (more than its ten
// members), both stay empty.
void xq_get_clusters(const QwCluster* cluster, ConfigInfo& info);

// What the job builder offers in its choice lists.
struct BuilderInfo {
    std::string default_class;
    std::vector<std::string> features, pools, adapters, groups;
    // Consumable resources: name and 1 for a machine resource, 0 for a
    // floating one.
    std::vector<std::pair<std::string, int>> resources;
};
extern BuilderInfo builder_info;
int xq_get_builder_config(const char* user);
// The first class of the user's stanza, or of the "default" user stanza
// when the user has none; empty when neither names one.
std::string builder_user_default_class(const char* user);
const char* xq_ScheddStateToChar(int state);
// The job and step identifiers of the words as the library's step list
// reads them (host.job.step, host.job, or a job of this host), written out
// in full; false when a word is not an identifier.
bool xq_get_procs(const std::vector<std::string>& words, std::vector<std::string>* steps);

