// ckrt_execute: starts the running step's program under the checkpoint
// library.  The job comes from the file QWRT_JOBINFO_FILE names; the
// library's callback writes the per-node server's arguments on standard
// output, for the starter to start the server with the step's program.
// COOPERATE=0 asks for a run of a program that does not cooperate.  Exit 0
// done, 1 any failure.
#include <cstdlib>

#include "CkrtGlue.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "submit/Submit.h"

int main() {
    cmdName = "qw_ckrt-execute";
    setupPrinters();
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "\t%s\n", cmdName);
    dprintfx(D_ALWAYS, "\n");
    Job* job = nullptr;
    int count = 0;
    char** nodes = nullptr;
    char** vnodes = nullptr;
    int status = 1;
    try {
        job = getJobInfo();
        buildNodeList(job, &count, &nodes, &vnodes);
        ContextList<JobStep>::cursor_t c = nullptr;
        Step* step = dynamic_cast<Step*>(job->steps().list().next(c));
        if (!step) throw ckrt_error("Unable to get Step object.\n");
        const Step::CkptTexts& ck = step->ckptView();
        if (ck.ckptJobId.empty()) throw ckrt_error("Unable to get the jobid.\n");
        if (ck.ckptPhysnet.empty()) throw ckrt_error("Unable to get the physnet.\n");
        if (ck.ckptVmask.empty()) throw ckrt_error("Unable to get the vipserver netmask.\n");
        const char* co = std::getenv("COOPERATE");
        const bool cooperate = !(co && std::atoi(co) == 0);
        dprintfx(D_ALWAYS, "Done processing Job object:\n");
        dprintfx(D_ALWAYS, "   jobid: %s\n", ck.ckptJobId.chars());
        dprintfx(D_ALWAYS, "   physnet: %s\n", ck.ckptPhysnet.chars());
        dprintfx(D_ALWAYS, "   cooperate: %s\n", cooperate ? "true" : "false");
        dprintfx(D_ALWAYS, "   vmask: %s\n", ck.ckptVmask.chars());
        dprintfx(D_ALWAYS, "   node count is %d.\n", count);
        for (int i = 0; i < count; ++i) dprintfx(D_ALWAYS, "      nodes[%d] = %s\n", i, nodes[i]);
        for (int i = 0; i < count; ++i) dprintfx(D_ALWAYS, "      vnodes[%d] = %s\n", i, vnodes[i]);
        _ckrt_cfg_t cfg;
        setupCkrtConfig(&cfg);
        loadCkrtLibrary();
        char** result = ckrt_func.ckrt_execute(ck.ckptJobId.chars(), ck.ckptPhysnet.chars(), cooperate ? 0 : 1, 0,
                                               count, const_cast<const char**>(nodes), ck.ckptVmask.chars(),
                                               const_cast<const char**>(vnodes), &cfg, ckrt_init_callback, 0, 0, 0, 0, 0);
        if (!result) {
            status = 0;
        } else {
            error_line("ckrt_execute returns %s: %s\n", result[0] ? result[0] : "", result[1] ? result[1] : "");
        }
    } catch (QwError* e) {
        report_error(e);
    }
    freeNodeList(count, nodes, vnodes);
    if (job) job->rel_ref("qw_get_job_info");
    closeCkrtLibrary();
    return status;
}
