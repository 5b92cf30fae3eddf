/*
 * Decides whether the caller may control the cluster, checks the classes named in a drain or
 * resume, and carries a control request to a daemon and its answer back. Both senders use the same
 * exchange: the stream encodes the command code and the CtlParms record, ends the record, then
 * turns to decoding for one integer. Configuration is reached through the ApiProcess object or
 * QwConfig::this_cluster, and a stanza obtained from find_stanza is held by reference until
 * rel_ref. The receiving side judges a sender from its connection alone, not from the request's
 * contents.
 */
#include "cmd/Control.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "config/Security.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "daemon/NetConnection.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "trans/TransAction.h"

namespace {

// An empty QWRT_CONFIG counts as unset and gives the default path.
const char* config_path() {
    const char* path = std::getenv("QWRT_CONFIG");
    return path && *path ? path : "/etc/Qwrt_config";
}

// The machine stanza of host, or null; the caller releases it.
MachineStanza* machine_stanza(const string& host) {
    // A stanza of another type is released here, because the caller gets null and has nothing left
    // to release.
    QwConfig* s = QwConfig::find_stanza(host, QW_MACHINE_STANZA);
    MachineStanza* m = dynamic_cast<MachineStanza*>(s);
    if (s && !m) s->rel_ref("machine_stanza");
    return m;
}

// The central manager counts even without a machine stanza, its name compared without regard to
// case. For another host the flags are read into a local before rel_ref, since the stanza must not
// be touched after it.
bool runs_a_daemon(const string& host) {
    QwCluster* c = QwConfig::this_cluster;
    if (c && stricmp(c->central_manager().chars(), host.chars()) == 0) return true;
    MachineStanza* m = machine_stanza(host);
    if (!m) return false;
    const bool any = m->schedd_runs_here || m->startd_runs_here;
    m->rel_ref("runs_a_daemon");
    return any;
}

}  // namespace

ControlCommand::ControlCommand(const string& program) : program_(program) { ApiProcess::create(1); }

QwCluster* ControlCommand::cluster() const { return ApiProcess::create(1)->config(); }

const string& ControlCommand::localHost() const { return ApiProcess::create(1)->hostName(); }

string ControlCommand::programDirectory() const {
    QwCluster* c = cluster();
    return c && !c->bin_dir.empty() ? c->bin_dir : running_program_directory();
}

// Without a configuration the master is taken from the directory of the running program.
string ControlCommand::masterPath() const {
    QwCluster* c = cluster();
    if (!c) return running_program_directory() + "/Qwrt_master";
    return c->program_path(c->master_path, "Qwrt_master", running_program_directory());
}

int ControlCommand::verifyConfig() {
    QwCluster* c = cluster();
    if (!c) {
        // The file is looked at only when no cluster was read: -8 when stat fails, with the path
        // kept for configFile(), and -1 when the file exists but gave no configuration.
        struct stat st;
        if (::stat(config_path(), &st) != 0) {
            config_file_ = config_path();
            return -8;
        }
        return -1;
    }
    const SecuritySettings sec = security_settings(c);
    const passwd* pw = ::getpwuid(::getuid());
    // Under DCE the DCE administrators' group decides; under CSVKSEC the
    // masters do (they answer -3 to others).
    if (sec.dce) return pw && qw_user_is_administrator(string(pw->pw_name), nullptr, c) ? 0 : -4;
    if (sec.csvksec) return 0;
    // The empty list is tested before the caller's identity, so -2 wins over -3 even for a user
    // with no password entry. The names below are compared exactly, case included.
    if (c->administrators.size() == 0) return -2;
    if (!pw) return -3;
    for (int i = 0; i < c->administrators.size(); ++i)
        if (std::strcmp(c->administrators[i].chars(), pw->pw_name) == 0) return 0;
    return -3;
}

// Goes through the whole list instead of stopping at the first refusal, so each bad class or
// machine gets its own message. With mode 1, hosts h1 and h2, and a class that only h1 runs, one
// message names h2 and the result is -1. A null parms or an empty list gives -1 without a message.
int ControlCommand::verifyClasses(CtlParms* parms, int mode, char** hosts) {
    if (!parms || parms->strList.size() == 0) return -1;
    int refused = 0;
    for (int i = 0; i < parms->strList.size(); ++i) {
        const string& name = parms->strList[i];
        QwConfig* s = QwConfig::find_stanza(name, QW_CLASS_STANZA);
        // The name "default" is refused even when a stanza of that name exists.
        if (!s || std::strcmp(name.chars(), "default") == 0) {
            dprintfx(0x83, 8, 0, "%1$s: The class %2$s is not defined in the administration file.\n",
                     program_.chars(), name.chars());
            ++refused;
        }
        if (s) s->rel_ref("ControlCommand::verifyClasses");
        // After the release s serves only as a null test. A class without a stanza skips the
        // machine check, as it has had its message already.
        if (mode != 1 || !hosts || !s) continue;
        for (int h = 0; hosts[h]; ++h) {
            // A host without a machine stanza leaves runs false, so it is refused with the same
            // message as a machine that lacks the class.
            MachineStanza* m = machine_stanza(string(hosts[h]));
            bool runs = false;
            for (int k = 0; m && k < m->run_class_names.size(); ++k)
                if (std::strcmp(m->run_class_names[k].chars(), name.chars()) == 0) runs = true;
            if (m) m->rel_ref("ControlCommand::verifyClasses");
            if (!runs) {
                dprintfx(0x83, 8, 0, "%1$s: The machine %2$s does not run the class %3$s.\n", program_.chars(),
                         hosts[h], name.chars());
                ++refused;
            }
        }
    }
    return refused ? -1 : 1;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host) {
    QwCluster* c = cluster();
    if (!c || !parms) {
        status_ = -1;
        return 0;
    }
    // Any value other than SCHEDD selects the master's port and socket.
    const bool to_schedd = daemon == SCHEDD;
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_daemon_stream(host, to_schedd ? c->schedd_stream_port : c->master_stream_port,
                           to_schedd ? kScheddSocketName : kMasterSocketName, s, reason) != QW_API_OK) {
        dprintfx(D_FULLDEBUG, "%s: %s\n", program_.chars(), reason.chars());
        status_ = -1;
        return 0;
    }
    s->encode();
    int32_t code = MASTER_CONTROL_COMMAND;
    Element* e = parms;
    if (!(s->route(code) && e->route(*s) && s->endofrecord(1))) {
        status_ = -1;
        return 0;
    }
    s->decode();
    int answer = CONTROL_FAILED;
    // A failed read is turned back into CONTROL_FAILED, so a lost answer ends as status -1, just
    // like an answer of 0.
    if (!s->route(answer)) answer = CONTROL_FAILED;
    if (answer == CONTROL_DONE) {
        status_ = 0;
        return 1;
    }
    status_ = answer == CONTROL_NOT_PERMITTED ? -3 : answer == CONTROL_NOT_AVAILABLE ? -4 : -1;
    return 0;
}

bool control_requester_permitted(const InboundTransAction& t) {
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    if (!c || !c->validated) return false;
    // With kernel credentials the decision is made entirely in this block: root and the daemon's
    // own effective user pass before the configuration is needed, others need a loaded cluster and
    // a user name. A peer without credentials passes only over TCP, from a known machine with a
    // recorded host name.
    if (c->has_peer_cred) {
        if (c->peer_cred.uid == 0 || c->peer_cred.uid == ::geteuid()) return true;
        QwCluster* cl = QwConfig::this_cluster;
        if (!cl || c->peer_cred.user.empty()) return false;
        return qw_user_is_administrator(c->peer_cred.user, nullptr, cl) == 1;
    }
    return c->kind() == Socket::STREAM_INET && is_machine(t.machine()) && !c->peer_host.empty();
}

int32_t control_local_daemon(const char* path, CtlParms* parms, int timeout_s) {
    const int fd = connect_unix_socket(string(path));
    if (fd < 0 || !parms) {
        // The descriptor belongs to no stream yet, so it is closed by hand when parms is null.
        if (fd >= 0) ::close(fd);
        return CONTROL_FAILED;
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(timeout_s);
    s.encode();
    int32_t code = MASTER_CONTROL_COMMAND;
    Element* e = parms;
    if (!(s.route(code) && e->route(s) && s.endofrecord(1))) return CONTROL_FAILED;
    s.decode();
    int32_t answer = CONTROL_FAILED;
    if (!s.route(answer)) answer = CONTROL_FAILED;
    return answer;
}

void getClusterMachineNames(Vector<string>& names, Vector<string>&, Vector<string>&, int selector) {
    names.clear();
    for (const std::string& n : StanzaSet::names(QW_MACHINE_STANZA)) {
        // The "default" stanza is not a machine of the cluster.
        if (n == "default") continue;
        const string name(n.c_str());
        if (selector == 1 && !runs_a_daemon(name)) continue;
        names.insert(name);
    }
}

void formFullHostname(string& host) {
    if (host.empty()) return;
    const string& me = ApiProcess::create(1)->hostName();
    // A local name is settled before the resolver is asked, so it becomes exactly the name
    // localHost() gives.
    if (host_is_local(host.chars(), me)) {
        host = me;
        return;
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.chars(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname && *found->ai_canonname) host = found->ai_canonname;
        ::freeaddrinfo(found);
    }
}

string running_program_directory() {
    char buf[4096];
    // readlink does not terminate its result; one byte is held back for the null written below.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return string(".");
    buf[n] = '\0';
    char* slash = std::strrchr(buf, '/');
    if (!slash) return string(".");
    // A program directly under the root keeps "/" as its directory; otherwise "/opt/qw/bin/qwctl"
    // gives "/opt/qw/bin".
    if (slash == buf) return string("/");
    *slash = '\0';
    return string(buf);
}
