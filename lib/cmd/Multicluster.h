// The multicluster as the commands and the monitor see it: this cluster
// and the member clusters of its configuration (CLUSTER_NAME and
// MULTICLUSTER_LIST), the choice of the cluster a query or a submission
// goes to, and the road to another cluster's central manager.
//
// A command reaches another cluster through the scheduling daemons, as
// the remote requests of cmd/RemoteCommand.h do: it asks its own machine's
// scheduling daemon on the Unix socket (REMOTE_QUERY, REMOTE_SUBMIT, the
// kernel names the user), which hands the request to the scheduling daemon
// of the other cluster over TCP with the cluster key the clusters share
// (REMOTE_QUERY_IN, REMOTE_SUBMIT_IN); that one asks its own central
// manager or takes the job in the user's name.  The answer of a query
// comes back record by record, as the central manager gave it, after a
// word that tells whether it was reached.
//
// The environment word QW_CLUSTER_LIST (set by qwq, qwstatus, qwclass and
// qwsubmit -X) names the cluster: a query goes to the first name it holds,
// a submission to the one the cluster choice picks among them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/QwString.h"

class Element;
class QwCluster;
class QwStream;

constexpr int32_t REMOTE_QUERY = 139;
constexpr int32_t REMOTE_QUERY_IN = 141;
constexpr int32_t REMOTE_SUBMIT = 142;
constexpr int32_t REMOTE_SUBMIT_IN = 145;
// The multicluster description a scheduling daemon holds, answered by the
// daemon itself (on its own, or as the inner code of REMOTE_QUERY and
// REMOTE_QUERY_IN for another cluster's daemon).
constexpr int32_t MCLUSTER_QUERY = 146;

// The most member clusters a multicluster may name besides this one.
constexpr int MC_MAX_MEMBERS = 10;

// How long each hop of a remote query waits for the one behind it.
constexpr int REMOTE_QUERY_CM_WAIT_S = 30;
constexpr int REMOTE_QUERY_PEER_WAIT_S = 45;
constexpr int REMOTE_QUERY_WAIT_S = 60;

// One cluster of the multicluster.  The local cluster has no scheduling
// daemon address of its own here (its daemons are those of the
// configuration).
struct ClusterEntry {
    std::string name;
    bool local = false;
    std::string schedd_host;
    int schedd_port = 0;
};

// The clusters of the multicluster of cluster (null: the configuration
// the command read): this cluster first, then the members in the order of
// MULTICLUSTER_LIST.  False, with why, when the configuration makes no
// multicluster ("No multicluster environment found.") or names more than
// MC_MAX_MEMBERS members.
bool mc_cluster_list(std::vector<ClusterEntry>& out, std::string& why, const QwCluster* cluster = nullptr);

// This cluster's name in its multicluster; empty outside one.
std::string mc_local_cluster(const QwCluster* cluster = nullptr);

// Whether name is a cluster of the multicluster (this one or a member).
bool mc_is_cluster(const std::string& name, const QwCluster* cluster = nullptr);

// The words of QW_CLUSTER_LIST, in order; empty when it is unset or blank.
std::vector<std::string> mc_environment_clusters();

// The other cluster the queries of this process go to: the first word of
// QW_CLUSTER_LIST when it names a cluster other than this one; empty for
// this cluster.
std::string mc_query_target();

// Opens the road to the central manager of cluster (not this one) and
// sends the query of code with its record; on QW_API_OK s is ready to read
// the central manager's answer as if it had been asked directly.  Else an
// error code of cmd/QwApi.h with the reason ("Cluster x is not a cluster
// of the multicluster.", "... cannot be reached.").
int open_cluster_query(const std::string& cluster, int32_t code, Element* parms, std::unique_ptr<QwStream>& s,
                       string& reason);

// Picks the cluster a submission goes to among the words of a -X list
// ("any" stands for every cluster): one cluster is taken as it is; among
// several the program that CLUSTER_METRIC names chooses (it gets the
// names as arguments and prints one of them), else the first is taken.
// Empty, with why, for a name outside the multicluster, a list with
// nothing in it, or a choice the program did not make.
std::string mc_choose_cluster(const std::vector<std::string>& words, std::string& why,
                              const QwCluster* cluster = nullptr);

// One cluster stanza of a scheduling daemon's multicluster description.
struct MClusterStanza {
    std::string name;
    int32_t local = 0;  // the cluster of the answering daemon
    int32_t inbound_port = 0, secure_port = 0;
    std::string security, ssl_ciphers;
    std::string inbound_hosts, outbound_hosts;
    std::string include_users, exclude_users, include_groups, exclude_groups, include_classes, exclude_classes;
};

// A daemon's answer to MCLUSTER_QUERY: its stanzas (its own cluster first)
// and the version of its multicluster gateway.
struct MClusterAnswer {
    std::vector<MClusterStanza> clusters;
    std::string gateway_version;
};

// The version the scheduling daemons give for their multicluster gateway.
constexpr const char* MC_GATEWAY_VERSION = "1.0.0.0";

// Both sides of the answer (the stream's direction decides); a count above
// MC_MAX_MEMBERS + 1 is refused before anything is read.  The record is
// not ended.
int route_mcluster_answer(QwStream& s, MClusterAnswer& a);

// The description of this cluster's multicluster as its scheduling daemon
// on host, listening on schedd_port, gives it.  Empty outside a
// multicluster.
MClusterAnswer mc_describe(const std::string& host, int schedd_port, const QwCluster* cluster = nullptr);

// Asks a scheduling daemon for its multicluster description: with host,
// the daemon of that host; else with cluster (not this one), the daemon
// of that cluster through this machine's daemon; else this machine's.
// QW_API_OK, or an error code of cmd/QwApi.h with why.
int query_multicluster(const char* host, const std::string& cluster, MClusterAnswer& out, std::string& why);

// The answer of a remote submission.
struct RemoteSubmitReply {
    int ok = 0;
    std::string cluster, job_id, host, reason;
    int32_t number = 0, steps = 0;
};

// Submits the job command file's text to cluster (not this one) through
// this machine's scheduling daemon; requested is what the user asked for
// (the -X words), kept in the job's multicluster record.  1 when the other
// cluster took the job (its identifier in reply), 0 with reply.reason
// otherwise.
int submit_to_cluster(const std::string& cluster, const std::string& requested, const std::string& file_name,
                      const std::string& initial_dir, const std::string& text, RemoteSubmitReply& reply);

// The two sides of a remote submission's answer (the stream's direction
// decides); the record is not ended.
int route_remote_submit_reply(QwStream& s, RemoteSubmitReply& r);
