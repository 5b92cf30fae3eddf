// ckrt_restart: restarts the running step from its current checkpoint
// (<ckpt_dir>/ckpt_current, a relative checkpoint directory taken under the
// step's initial directory) through the checkpoint library.  The job comes
// from the file QWRT_JOBINFO_FILE names; the library's callback writes the
// per-node server's arguments on standard output.  Exit 0 done, 1 any
// failure.
#include <string>

#include "CkrtGlue.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "submit/Submit.h"

int main() {
    cmdName = "qw_ckrt-restart";
    setupPrinters();
    Job* job = nullptr;
    Step* step = nullptr;
    int count = 0;
    char** nodes = nullptr;
    char** vnodes = nullptr;
    int status = 1;
    try {
        job = getJobInfo();
        buildNodeList(job, &count, &nodes, &vnodes);
        ContextList<JobStep>::cursor_t c = nullptr;
        step = dynamic_cast<Step*>(job->steps().list().next(c));
        if (!step) throw ckrt_error("Unable to get the Step object.\n");
        step->get_ref("ckrt_restart.main");
        if (step->ckpt().ckptJobId.empty()) throw ckrt_error("Unable to get jobid.\n");
        dprintfx(D_ALWAYS, "jobid is %s\n", step->ckpt().ckptJobId.chars());
        if (step->ckpt().ckptPhysnet.empty()) throw ckrt_error("Unable to get physnet.\n");
        dprintfx(D_ALWAYS, "physnet is %s\n", step->ckpt().ckptPhysnet.chars());
        StepVars* vars = step->stepVars();
        const std::string ckpt = vars ? vars->ckptDir.chars() : "";
        std::string dir = !ckpt.empty() && ckpt[0] == '/' ? ckpt
                                                          : std::string(vars ? vars->initialDir.chars() : "") + "/" + ckpt;
        dir += "/ckpt_current";
        dprintfx(D_ALWAYS, "ckpt_dir is %s\n", dir.c_str());
        loadCkrtLibrary();
        _ckrt_cfg_t cfg;
        setupCkrtConfig(&cfg);
        char** result = ckrt_func.ckrt_restart(step->ckpt().ckptJobId.chars(), step->ckpt().ckptPhysnet.chars(), count,
                                               const_cast<const char**>(nodes), dir.c_str(), &cfg, ckrt_init_callback,
                                               0, 0, 0, 0, 0, 0, 0);
        if (!result)
            status = 0;
        else
            error_line("ckrt_restart returns %s: %s\n", result[0] ? result[0] : "", result[1] ? result[1] : "");
    } catch (QwError* e) {
        report_error(e);
    }
    freeNodeList(count, nodes, vnodes);
    if (step) step->rel_ref("ckrt_restart.main");
    if (job) job->rel_ref("qw_get_job_info");
    closeCkrtLibrary();
    return status;
}
