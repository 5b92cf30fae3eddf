// The cluster control of qwctl: the configuration checks, the machines of
// the cluster, the class check of a class drain or resume, and the control
// request to a machine's master daemon (or scheduling daemon).
//
// The control request (MASTER_CONTROL_COMMAND) is one record: the command
// code, then the CtlParms record.  The daemon answers one integer: 1 done,
// 0 failed, -3 the requester may not control the daemons.  A master on
// this machine is reached through its Unix socket "master_stream" in the
// communication directory, where the kernel names the requesting user;
// any other over TCP on MASTER_STREAM_PORT with the cluster key.
#pragma once

#include <cstdint>

#include "model/RequestParms.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class QwCluster;

constexpr int32_t MASTER_CONTROL_COMMAND = 33;
// The Unix sockets of the master and the scheduling daemon.
constexpr const char* kMasterSocketName = "master_stream";
constexpr const char* kScheddSocketName = "schedd_stream";

// The answers of a control request; NOT_AVAILABLE: the daemon has no
// such request.
enum ControlAnswer : int32_t {
    CONTROL_FAILED = 0,
    CONTROL_DONE = 1,
    CONTROL_NOT_PERMITTED = -3,
    CONTROL_NOT_AVAILABLE = -4
};

class InboundTransAction;

// Whether the sender of an inbound control request may control this
// machine's daemons: on a Unix socket root, the daemon's own user or an
// administrator of the configuration (QWRT_ADMIN), as the kernel names the
// peer; over TCP a peer that proved the cluster key.
bool control_requester_permitted(const InboundTransAction& t);

// A control request to a daemon of this machine over its Unix socket at
// path (a daemon passing a request on); the daemon's answer, CONTROL_FAILED
// when it cannot be reached or does not answer.
int32_t control_local_daemon(const char* path, CtlParms* parms, int timeout_s);

class ControlCommand {
public:
    // The daemons a request goes to.
    enum Daemon { SCHEDD = 1, MASTER = 3 };

    // Reads the configuration (the file QWRT_CONFIG names, else
    // /etc/Qwrt_config).
    explicit ControlCommand(const string& program);

    // 0 when the configuration allows the caller to control the cluster;
    // -1 no configuration was read, -2 no QWRT_ADMIN, -3 the caller is not
    // an administrator, -8 the configuration file does not exist.
    int verifyConfig();
    // The file verifyConfig found missing.
    const string& configFile() const { return config_file_; }

    // Checks the class list of a class drain or resume (parms->strList):
    // mode 0, each must be a class of the administration file; mode 1, each
    // must also be a class the machines of hosts (null-ended) run.  Prints
    // why a class is refused.  1 accepted, -1 refused.
    int verifyClasses(CtlParms* parms, int mode, char** hosts);

    // Sends the request to the daemon on host.  Non-zero with status 0 when
    // the daemon did it; otherwise 0, with status -3 when the requester was
    // not permitted, -4 when the daemon has no such request, -1 for any
    // other failure.
    int sendTransaction(CtlParms* parms, int daemon, const char* host);
    int status() const { return status_; }
    void set_status(int status) { status_ = status; }

    QwCluster* cluster() const;
    // This machine's name.
    const string& localHost() const;
    // The directory of the system's programs: BIN, else the directory of
    // the running program.
    string programDirectory() const;
    // The master daemon's program.
    string masterPath() const;

private:
    string program_;
    string config_file_;
    int status_ = 0;
};

// The machines of the cluster (the machine stanzas of the administration
// file, in name order) into names; selector 1 gives only the machines
// whose master the request can reach as the list stands (it may be empty),
// 0 every machine.  The other two vectors are left empty.
void getClusterMachineNames(Vector<string>& names, Vector<string>& unused1, Vector<string>& unused2, int selector);

// The directory of the running program (from /proc/self/exe); "." when it
// cannot be had.
string running_program_directory();

// Completes host to the machine's full name in place: this machine's own
// name for any name of it, else the canonical name the resolver gives;
// unchanged when it gives none.
void formFullHostname(string& host);
