// qwq: lists the job queue of the central manager in the standard layout
// (one line per step under a header), the long layout (-l, a block of
// labelled lines per step) or the torus layout (-b), with a footer that
// counts the listed steps by state.
#include <cstdlib>
#include <cstring>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Security.h"
#include "queue.h"

int main(int argc, char** argv) {
    using namespace qwq;
    CommandFrame f("qwq", 0x80000000ull);
    frame = &f;
    f.check_characters(argc, argv);
    f.first_pass(argc, argv, {&usage, &extended_usage});

    const bool configured = f.read_configuration(f.severe_printer);
    QwQueryJobs* query = new QwQueryJobs();
    if (!configured) f.no_configuration();
    if (dce_security_check(MyName) < 0) {
        delete query;
        return 1;
    }
    DCE_is_inuse = security_settings().dce ? 1 : 0;
    QwCluster* cluster = ApiProcess::theApiProcess->config();
    if (cluster) {
        char* cm = ReadCmRec(cluster->log_dir.chars());
        activeCM = cm ? cm : strdup(cluster->central_manager().chars());
    }

    Request request;
    read_options(argc, argv, cluster, request);
    const int rc = run(request, query, cluster);
    query->freeObjs();
    delete query;
    free_status_lines();
    std::free(activeCM);
    return rc;
}
