// A small external scheduler for the tests of SCHEDULER_TYPE API, written
// on the command interface only: it reads the idle steps and the machines
// from the central manager and starts each idle step (one task, one
// machine) on the first machine whose node daemon is up and not busy.
//
//   ext_scheduler                 schedule once, print one line per start
//   ext_scheduler start ID M...   start step ID on the named machines
//   ext_scheduler clean M...      the clean-machine request for the machines
//
// Each start prints "start <step> <machines>: <code>"; the exit status is 0
// when every start answered 0.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/AdminApi.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/RequestParms.h"

namespace {

int start(const std::string& id, const std::vector<std::string>& machines) {
    std::string error;
    const int rc = qw_start_step(QW_API_VERSION, id, machines, &error);
    std::string names;
    for (const std::string& m : machines) names += (names.empty() ? "" : ",") + m;
    std::printf("start %s %s: %d\n", id.c_str(), names.c_str(), rc);
    if (rc != 0 && !error.empty()) std::printf("%s\n", error.c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    QwCluster* cluster = ApiProcess::create(1)->config();
    if (!cluster) {
        std::printf("no configuration\n");
        return 2;
    }
    const string cm = cluster->central_manager();
    if (argc >= 3 && std::string(argv[1]) == "clean") {
        std::string error;
        const int rc = qw_clean_machines(QW_API_VERSION, std::vector<std::string>(argv + 2, argv + argc), &error);
        std::printf("clean: %d %s\n", rc, error.c_str());
        return rc == 0 ? 0 : 1;
    }
    if (argc >= 3 && std::string(argv[1]) == "start") {
        std::vector<std::string> machines(argv + 3, argv + argc);
        return start(argv[2], machines) == 0 ? 0 : 1;
    }
    // The free machines: node daemon up and idle.
    std::vector<std::string> free_machines;
    {
        QwQueryMachines q;
        q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        int count = 0, error = 0;
        for (QwMachine* m = q.getObjs(QW_CM, cm.chars(), &count, &error); m; m = q.nextObj())
            if (m->startd_state == "Idle") free_machines.push_back(m->name().chars());
        if (error != 0) {
            std::printf("machine query failed: %d\n", error);
            return 2;
        }
    }
    // The idle steps, in the order of the answer.
    std::vector<std::string> idle;
    QwQueryJobs jq;
    jq.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
    int count = 0, error = 0;
    for (Job* job = jq.getObjs(QW_CM, cm.chars(), &count, &error); job; job = jq.nextObj()) {
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) {
            Step* st = dynamic_cast<Step*>(js);
            if (st && st->state == Step::IDLE) idle.push_back(st->id().chars());
        }
    }
    if (error != 0) {
        std::printf("job query failed: %d\n", error);
        return 2;
    }
    int failures = 0;
    size_t next = 0;
    for (const std::string& id : idle) {
        if (next == free_machines.size()) {
            std::printf("no free machine for %s\n", id.c_str());
            continue;
        }
        if (start(id, {free_machines[next++]}) != 0) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
