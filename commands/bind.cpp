// qwbind: binds job steps to an advance reservation (-R), or unbinds them
// from the reservations they are bound to or asked for (-r).
#include <cstdlib>
#include <cstring>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "cmd/ReservationCmd.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Reservation.h"
#include "stream/Words.h"

namespace {

#include "tables/bind.inc"

void usage(int code) { reservation_usage(kUsage, code); }

void extended_usage() { reservation_help(kUsage, 46, 3, kHelp); }

// What the command line asks.
struct BindOptions {
    int quiet = 0, unbind = 0;
    std::string id;
    bool id_given = false;
    char** steps_words = nullptr;
    int step_count = 0;
};

void read_options(int argc, char** argv, BindOptions& o) {
    OptionTable table({{'q'}, {'r'}, {'R', OptionArg::value}, {'@', OptionArg::list}}, &usage);
    table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
            case 'q': o.quiet = 1; break;
            case 'r': o.unbind = 1; break;
            case 'R':
                if (!hit.value()) {
                    dprintfx(0x83, 47, 2,
                             "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job "
                             "steps to a reservation.\n",
                             MyName);
                    usage(1);
                }
                o.id = hit.value();
                o.id_given = true;
                break;
            case '@': {
                char** cursor = hit.list;
                free_words(o.steps_words);
                o.steps_words = GetStrings2(&cursor, &o.step_count);
                break;
            }
            default: usage(1);
        }
    });
}

// What became of the request.
void report(int rc, const BindOptions& o, const std::string& id, char** steps, char** jobs) {
    const int quiet = o.quiet, unbind = o.unbind;
    if (rc == 0) {
        if (!quiet) {
            if (unbind)
                dprintfx(0x83, 46, 2,
                         "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                         "Queuewright.\n",
                         MyName);
            else
                dprintfx(0x83, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Queuewright.\n",
                         MyName, id.c_str());
        }
    } else if (rc == -15 && say_none_exist(steps, jobs)) {
        // Nothing it names is known: no step of them was bound or unbound.
    } else if (rc == -5) {
        dprintfx(0x83, 45, 29,
                 "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
                 MyName, "qw_bind()", reservation_rc(-5), "qwq");
    } else {
        dprintfx(0x83, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                 "qw_bind()", reservation_rc(rc));
        if (unbind)
            dprintfx(0x83, 47, 4,
                     "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
                     "reservations.\n",
                     MyName);
        else
            dprintfx(0x83, 47, 3, "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                     MyName, id.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwbind", 0);
    if (!reservation_command_start(frame, argc, argv, {&usage, &extended_usage})) return 1;
    BindOptions o;
    read_options(argc, argv, o);
    const int unbind = o.unbind;
    std::string id = o.id;
    char** steps_words = o.steps_words;
    const int step_count = o.step_count;
    if (unbind == o.id_given) usage(1);
    if (!steps_words || step_count <= 0) {
        dprintfx(0x83, 47, 1,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 MyName);
        usage(1);
    }
    char** cursor = steps_words;
    PROC_ID* ids = nullptr;
    int count = 0;
    if (!GetProcs2(&cursor, &ids, &count)) std::exit(1);
    if (count <= 0) usage(1);
    char** steps = nullptr;
    char** jobs = nullptr;
    int nsteps = 0, njobs = 0;
    CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs);

    QwBindParms* parms = new QwBindParms(0);
    parms->get_ref("qwbind");
    copy_words(parms->stepList, steps);
    copy_words(parms->jobList, jobs);
    parms->reservationId = string(id.c_str());
    parms->unbind = unbind;
    const int rc = qw_bind(parms, nullptr);
    // The library completed the identifier in the record.
    if (!unbind) id = parms->reservationId.chars();
    report(rc, o, id, steps, jobs);
    parms->rel_ref("qwbind");
    free_words(steps);
    free_words(jobs);
    free_words(steps_words);
    free_procs(ids);
    std::fflush(stdout);
    return rc < 0 ? 1 : 0;
}
