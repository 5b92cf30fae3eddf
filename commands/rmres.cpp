// qwrmres: asks the central manager to cancel advance reservations, named
// by identifier (or all), or owned by users or groups, or using hosts or
// torus base partitions.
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

#include "tables/rmres.inc"

void usage(int code) { reservation_usage(kUsage, code); }

void extended_usage() { reservation_help(kUsage, 48, 2, kHelp); }

void none_given(const char* what, const char* option) { option_none_given(what, option, false, &usage); }

// The options: -q, and the user, group, host, base partition and
// reservation lists (u g h B R).
void read_options(int argc, char** argv, int& quiet, char** lists[5]) {
    OptionTable table({{'q'}, {'u', OptionArg::list}, {'g', OptionArg::list}, {'h', OptionArg::list},
                       {'B', OptionArg::list}, {'R', OptionArg::list}},
                      &usage);
    table.walk(argc, argv, [&](OptionHit& hit) {
        const char c = hit.letter;
        char**& list = hit.list;
        if (c == 'q') {
            quiet = 1;
            return;
        }
        const int slot = c == 'u' ? 0 : c == 'g' ? 1 : c == 'h' ? 2 : c == 'B' ? 3 : c == 'R' ? 4 : -1;
        if (slot < 0) usage(1);
        if (slot == 4 && lists[4]) usage(1);
        if (!list || !list[0]) {
            QwGetOpt::freelist(&list);
            if (slot == 0) none_given("userlist", "-u");
            if (slot == 1) none_given("grouplist", "-g");
            if (slot == 2) option_no_hostlist(&usage);
            if (slot == 3) {
                dprintfx(0x83, 45, 3,
                         "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required "
                         "with the -B option.\n",
                         MyName);
                usage(1);
            }
            none_given("reservationlist", "-R");
        }
        if ((slot == 2 && lists[3]) || (slot == 3 && lists[2])) {
            QwGetOpt::freelist(&list);
            dprintfx(0x83, 1, 31,
                     "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                     MyName, "-B", "-h");
            usage(1);
        }
        if (slot == 4 && std::strcmp(list[0], "all") == 0 && list[1]) {
            QwGetOpt::freelist(&list);
            usage(1);
        }
        int count = 0;
        char** got = option_words(list, count);
        if (count <= 0) {
            free_words(got);
            if (slot < 4) {
                const NameList kinds[] = {NameList::users, NameList::groups, NameList::hosts,
                                          NameList::base_partitions};
                name_list_errors(kinds[slot]);
                if (slot == 3) std::exit(1);
            } else {
                none_given("reservationlist", "-R");
            }
            usage(1);
        }
        free_words(lists[slot]);
        lists[slot] = got;
    });
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwrmres", 0);
    if (!reservation_command_start(frame, argc, argv, {&usage, &extended_usage})) return 1;

    int quiet = 0;
    char** lists[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // u g h B R
    read_options(argc, argv, quiet, lists);
    if (!lists[0] && !lists[1] && !lists[2] && !lists[3] && !lists[4]) usage(1);

    QwRemoveReservationParms* parms = new QwRemoveReservationParms(0);
    parms->get_ref("qwrmres");
    copy_words(parms->userList, lists[0]);
    copy_words(parms->groupList, lists[1]);
    copy_words(parms->hostList, lists[2]);
    copy_words(parms->basePartitionList, lists[3]);
    copy_words(parms->reservationList, lists[4]);
    const int rc = qw_remove_reservation(parms, nullptr);
    if (rc == 0) {
        if (!quiet)
            dprintfx(0x83, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                     MyName);
    } else {
        reservation_request_failed(rc, 45, "qw_remove_reservation()");
    }
    parms->rel_ref("qwrmres");
    for (char** l : lists) free_words(l);
    std::fflush(stdout);
    return rc < 0 ? 1 : 0;
}
