// The administration calls of the command interface that act on the
// cluster as a whole: a dispatch cycle now (run-scheduler, 134), the
// machines whose scheduling daemon is active (14), machines that are gone
// (clean-machine, 21) and the creation of the cluster's key.
//
// Each answers 0 on success; any other value is a failure whose reason is
// put in *error (when error is not null) as one line of text.
#pragma once

#include <string>
#include <vector>

// The version every caller passes.
constexpr int QW_API_VERSION = 340;

// Asks the central manager for a dispatch cycle.  -7: the requester is not
// an administrator; -4: the negotiator interval is not 0; -1: the request
// could not be delivered or the answer was not understood.
int qw_run_scheduler(int version, std::string* error);

// The names of the machines whose scheduling daemon the central manager
// holds as active, and whether the requester is an administrator.  -1 when
// the answer could not be had.
int qw_active_schedds(int version, std::vector<std::string>& names, int* administrator, std::string* error);

// Tells the central manager that the machines of hosts are gone.  0 when it
// took the request, -7 when it refused it as not an administrator's, -1
// when it could not be sent, was not answered or was refused otherwise.
int qw_clean_machines(int version, const std::vector<std::string>& hosts, std::string* error);

// Creates the cluster's key at the configured CLUSTER_KEY_FILE (32 random
// bytes as hexadecimal text, mode 0600).  An existing file is never
// overwritten.  *report says what was made.  -1 no configuration or no key
// file configured; -2 the key file exists; -3 the key could not be written.
int qw_cluster_auth(int version, std::string* report, std::string* error);

// The external scheduler's start request: starts the step on the machines,
// one name per task (the tasks of one node instance name its machine each),
// optionally with adapter usages (devices empty: none).  Answers the
// central manager's code (0 started; see the central manager's StartCommand
// for the refusals), or 1 when the request could not be delivered.
int qw_start_step(int version, const std::string& step_id, const std::vector<std::string>& machines,
                  std::string* error);
