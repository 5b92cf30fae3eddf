// The diagnostic listing of a submitted job's records (qwsubmit -P): the
// job, the submitter's credential, the per-step environments, the step
// list, and each step with its adapter requirements, variables, nodes and
// tasks.  One labelled line per member; every record opens and closes with
// its banner.  The routines only read the records and answer 0.
#pragma once

#include <sys/types.h>

#include <ostream>

#include "util/QwString.h"

class AdapterReq;
class Job;
class Node;
class Step;
class StepVars;
class Task;
template <class Object>
class ContextList;
class JobStep;

// Who submitted the job, as the dump shows it.  The job carries only its
// owner's name; the rest is what the user database says of that user.
struct SubmitterCredential {
    string uname;
    uid_t uid = 0;
    string gname;
    gid_t gid = 0;
    const void* afsToken = nullptr;
    const void* dce_env = nullptr;
};

// The credential of the user running the process (the submitter).
SubmitterCredential submitter_credential();

int print_job(Job* job, std::ostream& out);
int print_credential(SubmitterCredential* cred, std::ostream& out);
int print_environment(Job* job, std::ostream& out);
int print_steplist(ContextList<JobStep>* steps, std::ostream& out);
int print_step(Step* step, std::ostream& out);
int print_stepvars(StepVars* vars, std::ostream& out);
int print_node(Node* node, std::ostream& out);
int print_task(Task* task, std::ostream& out);
// A task's variables are held by the task itself.
int print_taskvars(Task* task, std::ostream& out);
int print_adapter_requirements(const AdapterReq* req, std::ostream& out);

// print_job to standard output.
int print_job(Job* job);
