#include "submit/Submit.h"

#include "cmd/Multicluster.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd/Multicluster.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/Step.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/JobCommandFile.h"
#include "trans/Commands.h"
#include "util/QwString.h"

void QwError::explain(int severity, int) const {
    for (const QwError* e = this; e; e = e->next_) {
        if (e->severity_ != severity) continue;
        std::FILE* out = severity == 0 ? stdout : stderr;
        std::fprintf(out, "%s\n", e->text_.c_str());
        std::fflush(out);
    }
}

namespace {

// A descriptor that only counts what is written to it.
class CountingFileDesc : public FileDesc {
public:
    CountingFileDesc() : FileDesc(-1) {}
    int write(const void*, unsigned int len, int) override {
        bytes += len;
        return static_cast<int>(len);
    }
    std::size_t bytes = 0;
};

}  // namespace

std::size_t job_wire_bytes(Job& job) {
    CountingFileDesc* sink = new CountingFileDesc;
    QwStream s(sink);
    s.encode();
    if (!job.route(s) || !s.endofrecord(1)) return 0;
    return sink->bytes;
}

std::string job_too_large(Job& job) {
    const std::size_t bytes = job_wire_bytes(job);
    if (bytes > 0 && bytes <= JOB_MAX_WIRE_BYTES) return std::string();
    return "the job is too large for the system to carry (" +
           (bytes ? std::to_string(bytes) + " bytes" : std::string("it cannot be encoded")) + "; at most " +
           std::to_string(JOB_MAX_WIRE_BYTES) + " bytes, about " + std::to_string(JOB_MAX_WIRE_BYTES / 3500) +
           " steps of a plain job): split it into several jobs";
}

std::string schedd_unix_path(const std::string& comm_dir) { return comm_dir + "/schedd_stream"; }

int submit_over(int fd, const std::string& file_name, const std::string& initial_dir, const std::string& text,
                const UserCredential* cred, int timeout_s, SubmitReply& reply) {
    reply = SubmitReply();
    if (text.size() > static_cast<std::size_t>(kJobCommandFileMaxBytes)) {
        ::close(fd);
        reply.reason = "the job command file is too large";
        return 0;
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(timeout_s);
    s.encode();
    int code = SUBMIT_JOB_COMMAND, version = SUBMIT_PROTOCOL_VERSION;
    string name(file_name.c_str()), dir(initial_dir.c_str());
    char* data = const_cast<char*>(text.data());
    unsigned int size = static_cast<unsigned int>(text.size());
    int has_cred = cred ? 1 : 0;
    int ok = s.route(code) && s.route(version) && s.route(name) && s.route(dir) &&
             xdr_bytes(s.xdrs(), &data, &size, static_cast<unsigned int>(kJobCommandFileMaxBytes)) &&
             s.route(has_cred);
    if (ok && cred) {
        unsigned char buf[CREDENTIAL_MAX_BYTES];
        const int n = encode_credential(*cred, buf, sizeof buf);
        char* cp = reinterpret_cast<char*>(buf);
        unsigned int cn = static_cast<unsigned int>(n > 0 ? n : 0);
        ok = n > 0 && xdr_bytes(s.xdrs(), &cp, &cn, CREDENTIAL_MAX_BYTES);
    }
    ok = ok && s.endofrecord(1);
    if (!ok) {
        reply.reason = "the job could not be sent to the scheduling daemon";
        return 0;
    }
    s.decode();
    int answer = -1;
    if (!s.route(answer)) {
        reply.reason = "the scheduling daemon did not answer";
        return 0;
    }
    if (answer == 1) {
        string id, host;
        int number = 0, steps = 0;
        if (!(s.route(id) && s.route(host) && s.route(number) && s.route(steps))) {
            reply.reason = "the scheduling daemon's answer was cut short";
            return 0;
        }
        reply.ok = 1;
        reply.job_id = id.chars();
        reply.host = host.chars();
        reply.number = number;
        reply.steps = steps;
    } else {
        string why;
        s.route(why);
        reply.reason = why.empty() ? "the scheduling daemon refused the job" : why.chars();
    }
    s.skiprecord();
    return 1;
}

namespace {

int connect_unix_path(const std::string& path, std::string& why) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof sun.sun_path) {
        if (fd >= 0) ::close(fd);
        why = "cannot reach the scheduling daemon at " + path;
        return -1;
    }
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        why = "cannot reach the scheduling daemon at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int qw_submit_xtnd(const char* job_cmd_file, JobManagement** jm, Job** job, const char*, const char*, int,
                   const char*, QwError** error, int) {
    if (jm) *jm = nullptr;
    if (job) *job = nullptr;
    if (error) *error = nullptr;
    auto refuse = [&](const std::string& text) {
        if (error) *error = new QwError(1, "qwsubmit: " + text, *error);
        return -1;
    };
    if (!job_cmd_file || !*job_cmd_file) return refuse("no job command file was given");
    std::string text, why;
    if (!read_job_command_file(job_cmd_file, text, why)) return refuse(why);
    // What the file copies from this environment goes with it as values.
    if (!expand_environment_statements(text, environ, job_cmd_file, why)) return refuse(why);
    char cwd[4096];
    JobCommandFileOptions opt;
    opt.file_name = job_cmd_file;
    opt.initial_dir = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    Job* parsed = parse_job_command_file(text, opt, why);
    if (!parsed) return refuse(why);
    why = job_too_large(*parsed);
    if (!why.empty()) {
        parsed->rel_ref("qw_submit_xtnd");
        return refuse(job_cmd_file + std::string(": ") + why);
    }

    const char* env = std::getenv("QWRT_CONFIG");
    const std::string config = env && *env ? env : "/etc/Qwrt_config";
    if (!QwConfig::this_cluster && !ConfigFile::read(config.c_str())) {
        parsed->rel_ref("qw_submit_xtnd");
        return refuse("cannot read the configuration file " + config);
    }
    QwCluster* c = QwConfig::this_cluster;
    // qwsubmit -X names the clusters the job may go to: one of them is
    // chosen, and a job for another cluster goes there through this
    // machine's scheduling daemon.
    const std::vector<std::string> asked = mc_environment_clusters();
    if (!asked.empty()) {
        std::string requested;
        for (const std::string& w : asked) requested += (requested.empty() ? "" : " ") + w;
        const std::string target = mc_choose_cluster(asked, why, c);
        if (target.empty()) {
            parsed->rel_ref("qw_submit_xtnd");
            return refuse(why);
        }
        if (target != mc_local_cluster(c)) {
            RemoteSubmitReply remote;
            if (!submit_to_cluster(target, requested, job_cmd_file, opt.initial_dir, text, remote)) {
                parsed->rel_ref("qw_submit_xtnd");
                return refuse("the job was not submitted to cluster " + target + ": " + remote.reason);
            }
            parsed->_name = string(remote.job_id.c_str());
            parsed->number = remote.number;
            parsed->scheddHost = string(remote.host.c_str());
            parsed->submitHost = parsed->scheddHost;
            parsed->mcluster().schedulingCluster = string(target.c_str());
            parsed->mcluster().requestedCluster = string(requested.c_str());
            if (jm) {
                *jm = new JobManagement;
                (*jm)->schedd_host = remote.host;
                (*jm)->job_id = remote.job_id;
            }
            if (job) *job = parsed;
            else parsed->rel_ref("qw_submit_xtnd");
            return 0;
        }
    }
    const std::string comm = c && !c->comm_dir.empty() ? c->comm_dir.chars() : "/var/qwrt/comm";
    const int fd = connect_unix_path(schedd_unix_path(comm), why);
    if (fd < 0) {
        parsed->rel_ref("qw_submit_xtnd");
        return refuse(why);
    }
    SubmitReply reply;
    if (!submit_over(fd, job_cmd_file, opt.initial_dir, text, nullptr, 60, reply) || !reply.ok) {
        parsed->rel_ref("qw_submit_xtnd");
        return refuse(reply.reason);
    }
    parsed->_name = string(reply.job_id.c_str());
    parsed->number = reply.number;
    parsed->scheddHost = string(reply.host.c_str());
    parsed->submitHost = parsed->scheddHost;
    if (jm) {
        *jm = new JobManagement;
        (*jm)->schedd_host = reply.host;
        (*jm)->job_id = reply.job_id;
    }
    if (job) *job = parsed;
    else parsed->rel_ref("qw_submit_xtnd");
    return 0;
}
