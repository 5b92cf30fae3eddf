#include "cmd/SubmitApi.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/Multicluster.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/Step.h"
#include "submit/JobCommandFile.h"
#include "util/QwString.h"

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
    // The submission needs no machine stanza: theirs are read only if asked for.
    if (!QwConfig::this_cluster && !ConfigFile::read(config.c_str(), ConfigFile::MachinesOnFirstUse)) {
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
