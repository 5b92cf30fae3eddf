// The monitor's summary of the cluster configuration; kept apart from the
// X headers, whose macros clash with the library's configuration headers.
#pragma once

#include <string>
#include <vector>

// The monitor's program name (xqwrt, xqwrt_so), for its messages.
const char* monitor_program_name();

// ---- configuration access ----
struct ConfigInfo {
    std::string primary_cm;
    std::vector<std::string> central_managers;
    int cm_port = 0;
    std::vector<std::string> listed_machines;
    bool administrator = false;
    std::string master_program;
    // The machines configured to run a scheduling daemon, and of them the
    // candidates: those whose daemon was not last reported Down.
    std::vector<std::string> schedd_machines;
    std::vector<std::string> schedd_hosts;
    std::string scheduler_type;
    bool dce_enabled = false;
    std::string dce_admin_group;
    bool resource_use = true;
    std::string security;
    std::string local_cluster;
    std::vector<std::string> clusters;
    bool torus = false;
    int consumable_cpus_mode = 0;
};
extern ConfigInfo config_info;
int xq_get_config(const char* user);
// The scheduling-daemon states the last machine list reported (name and
// state code, 7 Down); the candidates are chosen again from them.
void xq_set_schedd_states(const std::vector<std::pair<std::string, int>>& states);
// The code of a state text as xq_ScheddStateToChar writes it; -1 for
// "Unknown" or another text.
int xq_ScheddStateCode(const std::string& text);

// Who the user is: the classes and groups the user administers and may
// use, and the DCE principal (empty: none).
struct UserInfo {
    std::string name;
    bool administrator = false;
    bool class_admin = false;
    std::vector<std::string> admin_classes, classes;
    bool group_admin = false;
    std::vector<std::string> admin_groups, groups;
    std::string dce_principal;
};
extern UserInfo this_user;
// 1 when name may use a stanza with these include (list1) and exclude
// (list2) lists, else 0.
int xq_userInList(const std::string& name, const std::vector<std::string>& list1,
                  const std::vector<std::string>& list2);
// As xq_userInList; besides, lists that take "Unix_Group" let in the
// members of the Unix group of that name.
int xq_userInGroup(const std::string& name, const std::string& group, const std::vector<std::string>& list1,
                   const std::vector<std::string>& list2);
void xq_set_user_class(const char* user);
void xq_set_user_group(const char* user);
// The user's DCE principal into this_user when DCE is on and the user's
// identity is known; else none.
void xq_set_user_dce_name();
// Seconds left on the user's DCE credentials; 0 when none.
int xq_get_dce_cred_life();
// The library's administrator test for the user under the configured
// security mechanism.
bool xq_user_is_administrator(const char* user);

class QwCluster;
// The multicluster of the cluster record into info: the local cluster
// (CLUSTER_NAME) first, then the other clusters of MULTICLUSTER_LIST in
// their order, each once (names compared case-blind).  Without a
// multicluster, or with one the library refuses (more than its ten
// members), both stay empty.
void xq_get_clusters(const QwCluster* cluster, ConfigInfo& info);

// What the job builder offers in its choice lists.
struct BuilderInfo {
    // The local machine's, as its node daemon reports them.
    std::string arch, opsys;
    std::string default_class;
    // adapters: the adapter names (not "sn<digit>..."), the network types,
    // then the words for all switch networks and for a single one; empty
    // when the configuration names no adapter.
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
// The adapter list of the builder from the administration file's adapter
// stanzas (BuilderInfo::adapters).
std::vector<std::string> builder_adapter_names();
const char* xq_ScheddStateToChar(int state);
// The job and step identifiers of the words as the library's step list
// reads them (host.job.step, host.job, or a job of this host), written out
// in full; false when a word is not an identifier.
bool xq_get_procs(const std::vector<std::string>& words, std::vector<std::string>* steps);

