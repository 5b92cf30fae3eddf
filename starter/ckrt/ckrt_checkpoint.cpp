// ckrt_checkpoint <jobid> <directory> [-k]: takes a checkpoint of the job
// into the directory through the checkpoint library and makes it the
// current one ("ckpt_current" beside it).  Exit 0 done; 1 the library
// failed; 2 wrong arguments; 3 the directory or the library is not to be
// had.
#include <cstring>

#include "CkrtDirectory.h"
#include "CkrtGlue.h"
#include "log/Debug.h"
#include "submit/Submit.h"

int main(int argc, char** argv) {
    cmdName = "qw_ckrt-checkpoint";
    setupPrinters();
    if (argc != 3 && argc != 4) {
        error_line("Incorrect parameters passed (received %d args).\n", argc);
        return 2;
    }
    const char* jobid = argv[1];
    const char* dir = argv[2];
    if (!jobid || !*jobid) {
        error_line("First argument must be the jobid.\n");
        return 2;
    }
    if (!dir || !*dir) {
        error_line("Second argument must be the checkpoint directory .\n");
        return 2;
    }
    dprintfx(D_ALWAYS, "jobid is %s.\n", jobid);
    dprintfx(D_ALWAYS, "checkpoint directory is %s.\n", dir);
    const char* option = nullptr;
    if (argc == 4 && std::strcmp(argv[3], "-k") == 0) {
        option = argv[3];
        dprintfx(D_ALWAYS, "option is %s.\n", option);
    }
    try {
        verifyPath(dir);
        loadCkrtLibrary();
    } catch (QwError* e) {
        report_error(e);
        closeCkrtLibrary();
        return 3;
    }
    char** result = ckrt_func.ckrt_checkpoint(jobid, dir, option, 0, 0);
    if (result) {
        error_line("ckrt_checkpoint returns \"%s\" (%s)\n", result[0] ? result[0] : "", result[1] ? result[1] : "");
        closeCkrtLibrary();
        return 1;
    }
    try {
        setCurrentLink(dir);
    } catch (QwError* e) {
        report_error(e);
        closeCkrtLibrary();
        return 3;
    }
    closeCkrtLibrary();
    return 0;
}
