/*
 * Works out which clusters form the multicluster, settles which one a query or a submission goes
 * to, and carries the request there through this machine's scheduling daemon. Membership checks go
 * through mc_cluster_list, which builds the list anew from the configuration at each call. The
 * senders share one order: open the stream, set its timeout, encode the code and its fields, end
 * the record, then switch to decode and read the answer. The route functions serve both
 * directions, so the order of their fields is the wire format and both ends must change together.
 */
#include "cmd/Multicluster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// The most a job command file may take on the way to another cluster (as
// on the way to this one).
constexpr unsigned int kRemoteJobFileMaxBytes = 16u << 20;
// How long the cluster choice may take, and how much it may print.
constexpr int kMetricWaitMs = 10000;
// The size is tested before a chunk is added, not after, so the text can pass this mark by a part
// of one 512-byte read.
constexpr std::size_t kMetricOutputMax = 4096;

// Falls back from the caller's cluster to the process's configuration, then to reading it. The
// result can still be null, so callers test it before use.
const QwCluster* config_of(const QwCluster* cluster) {
    if (cluster) return cluster;
    // A daemon has read its configuration; a command reads it now.
    if (QwConfig::this_cluster) return QwConfig::this_cluster;
    ApiProcess::create(1);
    return QwConfig::this_cluster;
}

// Inner blanks stay: for "  a b\n" the first kept index is 2 and the last 4, so three characters,
// "a b", are returned. A string of blanks alone gives an empty one.
std::string trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    const std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Runs the cluster-choice program with the names; its first line of
// output, trimmed, or empty with why.
std::string run_metric(const std::string& program, const std::vector<std::string>& names, std::string& why) {
    // Both ends close on exec, so the program does not inherit the raw pipe descriptors; the copy
    // that dup2 makes as descriptor 1 does not carry the flag and stays open.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why = "the cluster choice cannot be run: " + std::string(std::strerror(errno));
        return std::string();
    }
    // The argument array is built before the fork, so the child allocates nothing between fork and
    // execv. The pointers borrow from program and names, which outlive the call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& n : names) argv.push_back(const_cast<char*>(n.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        why = "the cluster choice cannot be run: " + std::string(std::strerror(errno));
        return std::string();
    }
    if (pid == 0) {
        ::dup2(out[1], 1);
        // Standard input becomes /dev/null, so that the program cannot eat input meant for the
        // command.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    // One fixed deadline on the steady clock: output that trickles in does not extend the wait,
    // and a change of the system time does not move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMetricWaitMs);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // This test also keeps a negative timeout from poll, which would take it as a wait without
        // end.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Only a poll result of 0 is a timeout; a negative one is an error of poll itself.
            timed_out = n == 0;
            break;
        }
        char buf[512];
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means that every write end is closed. The parent closed its own copy
        // after the fork; otherwise this end would not come.
        if (got <= 0) break;
        // Past the limit the output is still read but dropped, so a talkative program does not
        // block on a full pipe.
        if (text.size() < kMetricOutputMax) text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped on the timeout path too, or it would stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested before the exit status, because a child killed here would otherwise be reported as a
    // plain failure.
    if (timed_out) {
        why = "the cluster choice " + program + " did not answer within " + std::to_string(kMetricWaitMs / 1000) +
              " seconds";
        return std::string();
    }
    // An execv that failed shows up here as exit status 127, and a death by signal fails the first
    // test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the cluster choice " + program + " failed";
        return std::string();
    }
    // Only the first line counts. If it is blank the result is empty while why stays untouched,
    // which mc_choose_cluster uses to tell this case from the failures above.
    const std::size_t nl = text.find('\n');
    return trim(nl == std::string::npos ? text : text.substr(0, nl));
}

}  // namespace

// Copies the names and addresses into plain entries, so the result does not depend on the
// configuration object once its reference is released. On failure out is empty.
bool mc_cluster_list(std::vector<ClusterEntry>& out, std::string& why, const QwCluster* cluster) {
    out.clear();
    const QwCluster* c = config_of(cluster);
    QwMCluster* mc = c ? c->getMCluster() : nullptr;
    if (!mc) {
        why = "No multicluster environment found.";
        return false;
    }
    ClusterEntry self;
    self.name = mc->name.chars();
    self.local = true;
    out.push_back(self);
    for (const QwMClusterMember& m : mc->members) {
        // Skips a member listed twice, and one that repeats this cluster's own name, so names are
        // unique in the list and the local entry wins.
        if (std::any_of(out.begin(), out.end(), [&](const ClusterEntry& e) { return e.name == m.name.chars(); }))
            continue;
        ClusterEntry e;
        e.name = m.name.chars();
        e.schedd_host = m.schedd_host.chars();
        e.schedd_port = m.schedd_port;
        out.push_back(e);
    }
    mc->rel_ref();
    // The local entry is not counted as a member: 11 entries are 10 members and pass, 12 are 11
    // members and are refused.
    if (static_cast<int>(out.size()) - 1 > MC_MAX_MEMBERS) {
        why = "The multicluster names more than " + std::to_string(MC_MAX_MEMBERS) + " member clusters.";
        out.clear();
        return false;
    }
    return true;
}

std::string mc_local_cluster(const QwCluster* cluster) {
    const QwCluster* c = config_of(cluster);
    return c && c->multicluster() ? std::string(c->cluster_name.chars()) : std::string();
}

// Answers false outside a multicluster as well, even for this cluster's own name; the reason is
// dropped, so callers word their own message.
bool mc_is_cluster(const std::string& name, const QwCluster* cluster) {
    std::vector<ClusterEntry> all;
    std::string why;
    if (!mc_cluster_list(all, why, cluster)) return false;
    return std::any_of(all.begin(), all.end(), [&](const ClusterEntry& e) { return e.name == name; });
}

std::vector<std::string> mc_environment_clusters() {
    std::vector<std::string> words;
    const char* env = std::getenv("QW_CLUSTER_LIST");
    if (!env) return words;
    // Split by hand on the blanks a stream skips: a string stream would build
    // the whole C++ locale, on every submission.
    const char* const blanks = " \t\n\v\f\r";
    // Each turn skips blanks, then takes a run of other characters: "a  b " gives "a" and "b". The
    // trailing blank leads to a run of length 0, which adds no word.
    for (const char* p = env; *p;) {
        p += std::strspn(p, blanks);
        const std::size_t n = std::strcspn(p, blanks);
        if (n) words.emplace_back(p, n);
        p += n;
    }
    return words;
}

// Only the first word decides: on cluster a, "a b" stays here and "b a" goes to b. Outside a
// multicluster the local name is empty, so the first word is returned and the membership check of
// open_cluster_query refuses it.
std::string mc_query_target() {
    const std::vector<std::string> words = mc_environment_clusters();
    if (words.empty()) return std::string();
    const std::string local = mc_local_cluster();
    return words[0] == local ? std::string() : words[0];
}

int open_cluster_query(const std::string& cluster, int32_t code, Element* parms, std::unique_ptr<QwStream>& s,
                       string& reason) {
    // Checked before connecting, so a mistyped name costs no round trip to the daemon.
    if (!mc_is_cluster(cluster)) {
        reason = string(("Cluster " + cluster + " is not a cluster of the multicluster.").c_str());
        return QW_API_BAD_REQUEST;
    }
    const int rc = open_schedd(nullptr, s, reason);
    if (rc != QW_API_OK) return rc;
    // The 60 seconds here are longer than the 45 and 30 set for the hops behind, which leaves
    // those hops time to give up first and send back a reason.
    s->set_timeout(REMOTE_QUERY_WAIT_S);
    s->encode();
    // The outer code asks the daemon to relay; the target's name, the real query code and its
    // record follow in the same record.
    int32_t relay = REMOTE_QUERY, inner = code;
    string target(cluster.c_str());
    if (!(s->route(relay) && s->route(target) && s->route(inner) && parms->route(*s) && s->endofrecord(1))) {
        reason = "the query could not be sent to the scheduling daemon of this machine";
        return QW_API_CONNECT;
    }
    s->decode();
    // The relay's own verdict comes ahead of the answer and must be read off first. With 1 the
    // stream then stands at the central manager's answer, and the record is left open for the
    // caller to read on.
    int32_t reached = 0;
    string why;
    if (!(s->route(reached) && s->route(why))) {
        reason = string(("the scheduling daemon of this machine did not answer for cluster " + cluster).c_str());
        return QW_API_PROTOCOL;
    }
    if (reached != 1) {
        reason = why;
        return QW_API_CONNECT;
    }
    return QW_API_OK;
}

// Resolves the words to distinct known names, then picks one. The caller should pass why empty,
// since a text already in it would hide the message for a program that printed nothing.
std::string mc_choose_cluster(const std::vector<std::string>& words, std::string& why, const QwCluster* cluster) {
    std::vector<ClusterEntry> all;
    if (!mc_cluster_list(all, why, cluster)) return std::string();
    std::vector<std::string> names;
    for (const std::string& w : words) {
        // The word expands in list order and adds only names not yet taken: with clusters a, b and
        // c, the words "c any" give c, a, b, so c is the choice when no metric is set.
        if (w == "any") {
            for (const ClusterEntry& e : all)
                if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
            continue;
        }
        if (!std::any_of(all.begin(), all.end(), [&](const ClusterEntry& e) { return e.name == w; })) {
            why = "Cluster " + w + " is not a cluster of the multicluster.";
            return std::string();
        }
        if (std::find(names.begin(), names.end(), w) == names.end()) names.push_back(w);
    }
    if (names.empty()) {
        why = "No cluster was named.";
        return std::string();
    }
    // Repeats were merged above, so "b b" also ends here and the program is not started.
    if (names.size() == 1) return names[0];
    const QwCluster* c = config_of(cluster);
    const std::string metric = c ? c->cluster_metric.chars() : "";
    if (metric.empty()) return names[0];
    std::string chosen = run_metric(metric, names, why);
    if (chosen.empty()) {
        if (why.empty()) why = "the cluster choice " + metric + " named no cluster";
        return std::string();
    }
    // The program's word is held against the names it was given, so its output cannot send the job
    // to a cluster the user did not ask for.
    if (std::find(names.begin(), names.end(), chosen) == names.end()) {
        why = "the cluster choice " + metric + " named " + chosen + ", which is not one of the clusters given";
        return std::string();
    }
    return chosen;
}

// The texts pass through the stream's string type and are copied back only when every field was
// routed. The numbers are routed in place, so after a failure r may be partly changed and should
// be dropped.
int route_remote_submit_reply(QwStream& s, RemoteSubmitReply& r) {
    string cluster(r.cluster.c_str()), id(r.job_id.c_str()), host(r.host.c_str()), reason(r.reason.c_str());
    int32_t ok = r.ok;
    if (!(s.route(ok) && s.route(cluster) && s.route(id) && s.route(host) && s.route(r.number) &&
          s.route(r.steps) && s.route(reason)))
        return 0;
    r.ok = ok;
    r.cluster = cluster.chars();
    r.job_id = id.chars();
    r.host = host.chars();
    r.reason = reason.chars();
    return 1;
}

int submit_to_cluster(const std::string& cluster, const std::string& requested, const std::string& file_name,
                      const std::string& initial_dir, const std::string& text, RemoteSubmitReply& reply) {
    // The reply is reset first and names the target from the start, so a failure also tells which
    // cluster was meant.
    reply = RemoteSubmitReply();
    reply.cluster = cluster;
    // This bound comes before the connection; it also ensures that the size fits the unsigned int
    // passed to xdr_bytes, which is given the same limit.
    if (text.size() > kRemoteJobFileMaxBytes) {
        reply.reason = "the job command file is too large";
        return 0;
    }
    std::unique_ptr<QwStream> s;
    string why;
    if (open_schedd(nullptr, s, why) != QW_API_OK) {
        reply.reason = std::string("cannot connect to the scheduling daemon of this machine: ") + why.chars();
        return 0;
    }
    s->set_timeout(REMOTE_QUERY_WAIT_S);
    s->encode();
    int32_t code = REMOTE_SUBMIT;
    string target(cluster.c_str()), asked(requested.c_str()), name(file_name.c_str()), dir(initial_dir.c_str());
    // xdr_bytes takes a pointer it could fill when decoding; the stream is encoding here, so the
    // text is only read.
    char* data = const_cast<char*>(text.data());
    unsigned int size = static_cast<unsigned int>(text.size());
    if (!(s->route(code) && s->route(target) && s->route(asked) && s->route(name) && s->route(dir) &&
          xdr_bytes(s->xdrs(), &data, &size, kRemoteJobFileMaxBytes) && s->endofrecord(1))) {
        reply.reason = "the job could not be sent to the scheduling daemon of this machine";
        return 0;
    }
    s->decode();
    // Read into a separate object, so that an answer broken off halfway does not leave its fields
    // in reply.
    RemoteSubmitReply got;
    if (!route_remote_submit_reply(*s, got)) {
        reply.reason = "the scheduling daemon of this machine did not answer for cluster " + cluster;
        return 0;
    }
    reply = got;
    if (reply.cluster.empty()) reply.cluster = cluster;
    return reply.ok == 1 ? 1 : 0;
}

namespace {

// Sends or reads one text by way of the stream's string type; v changes only when the routing
// succeeded.
int route_text(QwStream& s, std::string& v) {
    string t(v.c_str());
    if (!s.route(t)) return 0;
    v = t.chars();
    return 1;
}

}  // namespace

int route_mcluster_answer(QwStream& s, MClusterAnswer& a) {
    int32_t count = static_cast<int32_t>(a.clusters.size());
    if (!s.route(count)) return 0;
    // The count comes from the other side when decoding, so it is bounded to 0 through 11 before
    // it sizes the vector.
    if (count < 0 || count > MC_MAX_MEMBERS + 1) return 0;
    if (s.direction() == XDR_DECODE) a.clusters.assign(static_cast<std::size_t>(count), MClusterStanza());
    for (MClusterStanza& c : a.clusters) {
        if (!(route_text(s, c.name) && s.route(c.local) && s.route(c.inbound_port) && s.route(c.secure_port) &&
              route_text(s, c.security) && route_text(s, c.ssl_ciphers) && route_text(s, c.inbound_hosts) &&
              route_text(s, c.outbound_hosts) && route_text(s, c.include_users) && route_text(s, c.exclude_users) &&
              route_text(s, c.include_groups) && route_text(s, c.exclude_groups) &&
              route_text(s, c.include_classes) && route_text(s, c.exclude_classes)))
            return 0;
    }
    return route_text(s, a.gateway_version);
}

// Fills only what the configuration tells: names, ports and hosts. The remaining fields keep their
// empty or zero defaults, and outbound hosts are given for the local cluster alone.
MClusterAnswer mc_describe(const std::string& host, int schedd_port, const QwCluster* cluster) {
    MClusterAnswer a;
    std::vector<ClusterEntry> all;
    std::string why;
    if (!mc_cluster_list(all, why, cluster)) return a;
    for (const ClusterEntry& e : all) {
        MClusterStanza c;
        c.name = e.name;
        c.local = e.local ? 1 : 0;
        c.inbound_port = e.local ? schedd_port : e.schedd_port;
        c.inbound_hosts = e.local ? host : e.schedd_host;
        c.outbound_hosts = e.local ? host : std::string();
        a.clusters.push_back(c);
    }
    a.gateway_version = MC_GATEWAY_VERSION;
    return a;
}

int query_multicluster(const char* host, const std::string& cluster, MClusterAnswer& out, std::string& why) {
    out = MClusterAnswer();
    // A host takes precedence over a cluster name, and naming this cluster is the same as naming
    // none; only another cluster goes through the relay.
    const bool relay = !(host && *host) && !cluster.empty() && cluster != mc_local_cluster();
    if (relay && !mc_is_cluster(cluster)) {
        why = "Cluster " + cluster + " is not a cluster of the multicluster.";
        return QW_API_BAD_REQUEST;
    }
    std::unique_ptr<QwStream> s;
    string reason;
    const int rc = open_schedd(relay ? nullptr : host, s, reason);
    if (rc != QW_API_OK) {
        why = reason.chars();
        return rc;
    }
    s->set_timeout(REMOTE_QUERY_WAIT_S);
    s->encode();
    int32_t code = relay ? REMOTE_QUERY : MCLUSTER_QUERY, inner = MCLUSTER_QUERY;
    string target(cluster.c_str());
    // The relayed form wraps the query code behind the target's name; the direct form is the bare
    // code, as a daemon is asked about itself.
    const int sent = relay ? s->route(code) && s->route(target) && s->route(inner) && s->endofrecord(1)
                           : s->route(code) && s->endofrecord(1);
    if (!sent) {
        why = "the query could not be sent to the scheduling daemon";
        return QW_API_CONNECT;
    }
    s->decode();
    // Only a relayed answer begins with the verdict word and reason; reading them from a direct
    // answer would consume the start of the description.
    if (relay) {
        int32_t reached = 0;
        string w;
        if (!(s->route(reached) && s->route(w))) {
            why = "the scheduling daemon of this machine did not answer for cluster " + cluster;
            return QW_API_PROTOCOL;
        }
        if (reached != 1) {
            why = w.chars();
            return QW_API_CONNECT;
        }
    }
    // A half-read description is thrown away, so out is either complete or empty.
    if (!route_mcluster_answer(*s, out)) {
        out = MClusterAnswer();
        why = "the answer of the scheduling daemon could not be read";
        return QW_API_PROTOCOL;
    }
    return QW_API_OK;
}
