// qwmkres: asks the central manager to make one advance reservation and
// prints its identifier.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "cmd/ReservationCmd.h"
#include "cmd/OptionTable.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "submit/Submit.h"
#include "model/Reservation.h"
#include "stream/Words.h"

namespace {

#include "tables/mkres.inc"

void usage(int code) { reservation_usage(kUsage, code); }

void extended_usage() { reservation_help(kUsage, 44, 2, kHelp); }

// Callers go on to use the option's value straight after this call, so it must not return when the
// value is null.
void missing_argument(const char* option) { option_argument_missing(option, &usage); }

// The same holds here: after it the callers copy the value or walk the list without another test.
void none_given(const char* what, const char* option, bool article) {
    option_none_given(what, option, article, &usage);
}

// What the command line asks.
struct MakeOptions {
    // For the numbers, -1 stands for not given; read_option stores only values above 0, so the two
    // cannot be confused.
    int quiet = 0, duration = -1, nodes = -1, cnodes = -1;
    bool start_given = false, duration_given = false;
    std::string start1, start2;
    // The letter of the chosen way to name the nodes, 0 while none is chosen. fill_method switches
    // on it and reads only the field that belongs to that letter.
    char method = 0;
    std::string text_value;  // -j, -f, -F
    char** hosts = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    std::string shared, idle, group;
    bool group_given = false;
};

// -t start_time: one word, or a date and a time.
void read_start(const OptionHit& hit, MakeOptions& o) {
    char** list = hit.list;
    if (!list || !list[0]) {
        dprintfx(0x83, 43, 1,
                 "%1$s: 2512-846 Time is not specified or the time format is not valid. The time should "
                 "be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                 MyName);
        usage(1);
    }
    // Two words at most, as in "01/31 12:00"; a third prints the usage. Whether the words form a
    // valid time is not tested here but in main, once they are joined.
    if (list[1] && list[2]) usage(1);
    o.start_given = true;
    o.start1 = list[0];
    o.start2 = list[1] ? list[1] : "";
}

void read_option(OptionHit& hit, MakeOptions& o) {
    const char c = hit.letter;
    const char* v = hit.value();
    // Hands over the slot for the method, the new letter and the options it cannot be combined
    // with, so that the node options share one check. It comes first in each of their cases,
    // before the value is looked at.
    auto take_method = [&](char m, const char* option, const char* others) {
        option_take_method(o.method, m, option, others, &usage);
    };
    switch (c) {
        case 'q': o.quiet = 1; break;
        case 't': read_start(hit, o); break;
        case 'd':
            if (!v) missing_argument("-d");
            // Signed numbers pass this test on purpose of the next one: "-5" gets the message
            // about the minimum duration, while "5x" gets the usage.
            if (!is_signed_integer(v)) usage(1);
            // The duration stays in minutes here; main turns it into seconds.
            o.duration = capped_int(v);
            o.duration_given = true;
            if (o.duration <= 0) {
                dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                         MyName, 1L);
                std::exit(1);
            }
            break;
        case 'n':
        case 'c': {
            if (c == 'n') take_method('n', "-n", "-h, -j, -f -c, -F");
            else take_method('c', "-c", "-n, -h, -j, -f, -F");
            if (!v) missing_argument(c == 'n' ? "-n" : "-c");
            if (!is_signed_integer(v)) usage(1);
            const int n = capped_int(v);
            // Zero and negative counts end the command here, so a stored count is at least 1.
            if (n <= 0) {
                dprintfx(0x83, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         MyName, 1L);
                std::exit(1);
            }
            (c == 'n' ? o.nodes : o.cnodes) = n;
            break;
        }
        case 'h': {
            take_method('h', "-h", "-n, -j, -f, -c, -F");
            char**& list = hit.list;
            if (!list || !list[0]) option_no_hostlist(&usage);
            // The count is set by option_words and tells a list without usable names from a good
            // one; the returned pointer alone is not relied on.
            int count = 0;
            o.hosts = option_words(list, count);
            if (count <= 0) {
                name_list_errors(NameList::hosts);
                std::exit(1);
            }
            break;
        }
        case 'j':
        case 'f':
        case 'F': {
            if (c == 'j') take_method('j', "-j", "-n, -h, -f, -c, -F");
            else if (c == 'f') take_method('f', "-f", "-n, -h, -j, -c, -F");
            else take_method('F', "-F", "-n, -j, -f, -c, -h");
            if (!v) none_given(c == 'j' ? "jobstep" : c == 'f' ? "job_command_file" : "host_file",
                               c == 'j' ? "-j" : c == 'f' ? "-f" : "-F", true);
            // One field serves all three options. That works because only one method can be
            // chosen, and its letter says whether the text is a step, a job command file or a host
            // file.
            o.text_value = v;
            break;
        }
        case 'U':
        case 'G': {
            char**& list = hit.list;
            if (!list || !list[0]) none_given(c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G", c == 'U');
            int count = 0;
            char** got = option_words(list, count);
            if (count <= 0) {
                name_list_errors(c == 'U' ? NameList::users : NameList::groups);
                std::exit(1);
            }
            char**& slot = c == 'U' ? o.users : o.groups;
            // The old list is released only once the new one has been read successfully. A
            // repeated -U or -G therefore replaces the earlier names instead of adding to them.
            free_words(slot);
            slot = got;
            break;
        }
        case 's':
        case 'i':
            if (!v) missing_argument(c == 's' ? "-s" : "-i");
            // Just the form is checked here and the word is kept as typed; fill_the_rest compares
            // it with "yes" without regard to case.
            if (!is_yes_or_no(v)) usage(1);
            (c == 's' ? o.shared : o.idle) = v;
            break;
        case 'g':
            if (!v) none_given("group", "-g", false);
            o.group = v;
            // A separate flag, because fill_the_rest must tell a group that was typed from one it
            // should look up itself.
            o.group_given = true;
            break;
        default: usage(1);
    }
}

void read_options(int argc, char** argv, MakeOptions& o) {
    // Words that follow no option print the usage.
    OptionTable table({{'q'}, {'t', OptionArg::list}, {'d', OptionArg::value}, {'n', OptionArg::value},
                       {'h', OptionArg::list}, {'j', OptionArg::value}, {'f', OptionArg::value},
                       {'c', OptionArg::value}, {'U', OptionArg::list}, {'G', OptionArg::list},
                       {'s', OptionArg::value}, {'i', OptionArg::value}, {'g', OptionArg::value},
                       {'F', OptionArg::value}},
                      usage);
    table.walk(argc, argv, [&](OptionHit& hit) { read_option(hit, o); });
    // Start and duration are both required, but options may come in any order, so this can be
    // tested only after the whole line has been walked.
    if (!o.start_given) {
        dprintfx(0x83, 43, 1,
                 "%1$s: 2512-846 Time is not specified or the time format is not valid. The time should be specified "
                 "using the format:  [mm/dd[/[cc]yy] ]HH:MM\n.",
                 MyName);
        usage(1);
    }
    if (!o.duration_given) {
        dprintfx(0x83, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n", MyName, 1L);
        usage(1);
    }
}

// The nodes by the method chosen: 0, or -18 when they cannot be given.
int fill_method(QwMakeReservationParms* parms, const MakeOptions& o) {
    // Sets data_type and the one field that goes with it. The -18 has the same form as a code from
    // the reservation call, so main can report it in the same way.
    switch (o.method) {
        case 0:
            dprintfx(0x83, 45, 1,
                     "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified using "
                     "one of the following options: %2$s.\n",
                     MyName, "-j, -n, -h, -f, -c, -F");
            // Ends the program, so the break after it is not reached and no request without a
            // method is ever sent.
            usage(1);
            break;
        case 'n':
            parms->data_type = RESERVATION_BY_NODE;
            parms->number_of_nodes = o.nodes;
            break;
        case 'h':
            parms->data_type = RESERVATION_BY_HOSTLIST;
            copy_words(parms->node_list, o.hosts);
            break;
        case 'F':
            parms->data_type = RESERVATION_BY_HOSTLIST;
            // A file that cannot be read and a file that names no hosts are treated alike, since a
            // host list without entries reserves nothing.
            if (!read_reservation_host_file(o.text_value.c_str(), parms->node_list) || parms->node_list.size() == 0)
                return -18;
            break;
        case 'j':
            parms->data_type = RESERVATION_BY_JOBSTEP;
            parms->job_step = string(o.text_value.c_str());
            break;
        case 'c':
            parms->data_type = RESERVATION_BY_VX_CNODE;
            parms->number_of_vx_cnodes = o.cnodes;
            break;
        case 'f':
            // Submitted by the library, which reserves by the job's first step.
            parms->data_type = RESERVATION_BY_JCF;
            // For this type job_step carries the name of the command file, not a step identifier;
            // data_type is what tells the two apart.
            parms->job_step = string(o.text_value.c_str());
            break;
        default:
            return -18;
    }
    return 0;
}

// The sharing, the users, groups and owning group, and where the request
// comes from.
void fill_the_rest(QwMakeReservationParms* parms, const MakeOptions& o) {
    // Only "yes" sets a bit. "no" and an option that was not given both leave the mode as the
    // constructor made it.
    if (o.shared.size() && strcasecmp(o.shared.c_str(), "yes") == 0) parms->mode |= Reservation::MODE_SHARED;
    if (o.idle.size() && strcasecmp(o.idle.c_str(), "yes") == 0) parms->mode |= Reservation::MODE_REMOVE_ON_IDLE;
    copy_words(parms->user_list, o.users);
    copy_words(parms->group_list, o.groups);
    if (o.group_given) {
        parms->qw_group = string(o.group.c_str());
    } else if (struct group* g = getgrgid(getgid())) {
        parms->qw_group = string(g->gr_name);
    }
    parms->schedd_host = OfficialHostname;
    parms->submit_host = OfficialHostname;
    parms->reservation_number = 0;
}

}  // namespace

// Reads the options, fills one request object, makes the reservation and reports the outcome. The
// word lists in MakeOptions are plain pointers without a destructor, so they are freed by hand at
// the end; the error paths that call exit leave them to the system.
int main(int argc, char** argv) {
    CommandFrame frame("qwmkres", 0);
    if (!reservation_command_start(frame, argc, argv, {&usage, &extended_usage})) return 1;
    MakeOptions o;
    read_options(argc, argv, o);
    const int quiet = o.quiet;
    QwMakeReservationParms* parms = new QwMakeReservationParms(0);
    parms->get_ref("qwmkres");
    // A date and a time become one text again, "01/31" and "12:00" giving "01/31 12:00"; a single
    // word is used as it is.
    const std::string start_text = o.start2.empty() ? o.start1 : o.start1 + " " + o.start2;
    int32_t start = 0;
    if (!reservation_time_of(start_text.c_str(), start)) {
        dprintfx(0x83, 43, 1,
                 "%1$s: 2512-846 Time is not specified or the time format is not valid. The time should be specified "
                 "using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                 MyName);
        std::exit(1);
    }
    parms->start_time = start;
    // Minutes become seconds, with the limit tested before multiplying so that the int cannot
    // overflow. 0x7fffffff / 60 is 35791394, which still gives 2147483640; 35791395 minutes or
    // more are held at 2147483647.
    parms->duration = o.duration > 0x7fffffff / 60 ? 0x7fffffff : o.duration * 60;
    int rc = fill_method(parms, o);
    fill_the_rest(parms, o);

    string id;
    QwError* messages = nullptr;
    // Sent only when the nodes could be filled in. Otherwise rc keeps -18 and passes through the
    // same failure messages below.
    if (rc == 0) rc = qw_make_reservation(parms, id, nullptr, &messages);
    if (rc == 0) {
        // Quiet hides the identifier and any messages that came with a success; messages that come
        // with a failure are printed regardless.
        if (!quiet) {
            dprintfx(0x83, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", MyName, id.chars());
            print_message_chain(&messages);
        }
    } else {
        print_message_chain(&messages);
    }
    delete messages;
    // Code -5 has a message of its own, so the general text with the name of the return code is
    // used for the other failures.
    if (rc == -5) {
        reservation_not_answered("qw_make_reservation()");
    } else if (rc != 0) {
        dprintfx(0x83, 45, 2, "%1$s: 2512-876 The reservation has not been created. qw_make_reservation() returns %2$s.\n",
                 MyName, reservation_rc(rc));
    }
    parms->rel_ref("qwmkres");
    free_words(o.hosts);
    free_words(o.users);
    free_words(o.groups);
    std::fflush(stdout);
    return rc < 0 ? 1 : 0;
}
