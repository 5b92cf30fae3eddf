// qwchres: sends the changes of one advance reservation to the central
// manager in one request.  Each option is one change, in command-line
// order; the central manager applies them all or refuses the request.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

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

#include "tables/chres.inc"

// The change list holds at most this many entries.
constexpr size_t kMaxChanges = 255;

void usage(int code) { reservation_usage(kUsage, code); }

void extended_usage() { reservation_help(kUsage, 50, 2, kHelp); }

void missing_argument(const char* option) { option_argument_missing(option, &usage); }

void none_given(const char* what, const char* option, bool article) {
    option_none_given(what, option, article, &usage);
}

std::vector<std::string> words_of(char** list) {
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; ++i) out.push_back(list[i]);
    return out;
}

// A signed number option (-t signed, -d, -n): the code of its plain or its
// signed form and the number.  Usage on anything but one number, or a
// sign word followed by one number.
bool signed_number(const std::vector<std::string>& w, int plain, int with_sign, ReservationChange& out) {
    if (w.empty()) return false;
    const bool sign = w[0][0] == '+' || w[0][0] == '-';
    out.code = sign ? with_sign : plain;
    size_t at = 0;
    bool negate = false;
    if (w[0] == "+" || w[0] == "-") {
        negate = w[0] == "-";
        at = 1;
    }
    if (at >= w.size() || w.size() != at + 1 || !is_signed_integer(w[at].c_str())) usage(1);
    out.number = capped_int(w[at].c_str());
    if (negate) out.number = -out.number;
    return true;
}

// A signed name list (-h, -U, -G): the "new list", "add" or "remove" code
// by the first word's sign, the sign taken off; the names stop at a word
// that begins with '-'.  The number of names taken.
int signed_names(const std::vector<std::string>& w, int plain, int add, int remove, ReservationChange& out) {
    std::vector<std::string> words = w;
    out.code = plain;
    if (!words.empty() && (words[0][0] == '+' || words[0][0] == '-')) {
        out.code = words[0][0] == '+' ? add : remove;
        words[0].erase(0, 1);
        if (words[0].empty()) words.erase(words.begin());
    }
    std::vector<char*> raw;
    for (std::string& s : words) raw.push_back(&s[0]);
    raw.push_back(nullptr);
    char** cursor = raw.data();
    int count = 0;
    char** got = GetStrings2(&cursor, &count);
    out.words = words_of(got);
    free_words(got);
    return count;
}

// The change one option asks for (every option but -q and -R); method
// holds the method option met so far.
ReservationChange change_of(char c, const std::vector<std::string>& w, char& method) {
    const char* v = w.empty() ? nullptr : w[0].c_str();
    auto take_method = [&](char m, const char* option, const char* others) {
        option_take_method(method, m, option, others, &usage);
    };
    ReservationChange change;
    switch (c) {
        case 't':
            if (w.empty()) {
                dprintfx(0x83, 43, 1,
                         "%1$s: 2512-846 Time is not specified or the time format is not valid. The time should "
                         "be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM\n",
                         MyName);
                usage(1);
            }
            if (w[0][0] == '+' || w[0][0] == '-') {
                signed_number(w, RESERVATION_START_TIME, RESERVATION_ADD_START_TIME, change);
            } else {
                if (w.size() > 2) {
                    dprintfx(0x83, 43, 1,
                             "%1$s: 2512-846 Time is not specified or the time format is not valid. The time "
                             "should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                             MyName);
                    usage(1);
                }
                change.code = RESERVATION_START_TIME;
                change.text = w[0] + " " + (w.size() > 1 ? w[1] : "");
            }
            break;
        case 'd':
            if (w.empty()) missing_argument("-d");
            signed_number(w, RESERVATION_DURATION, RESERVATION_ADD_DURATION, change);
            break;
        case 'n':
            take_method('n', "-n", "-h, -j, -f, -c, -F");
            if (w.empty()) missing_argument("-n");
            signed_number(w, RESERVATION_BY_NODE, RESERVATION_ADD_NUM_NODE, change);
            break;
        case 'h':
            take_method('h', "-h", "-n, -j, -f, -c, -F");
            if (w.empty()) option_no_hostlist(&usage);
            if (signed_names(w, RESERVATION_BY_HOSTLIST, RESERVATION_ADD_HOSTS, RESERVATION_DEL_HOSTS, change) <=
                0) {
                name_list_errors(NameList::hosts);
                std::exit(1);
            }
            break;
        case 'j':
        case 'f':
        case 'F':
            if (c == 'j') take_method('j', "-j", "-n, -h, -f, -c, -F");
            else if (c == 'f') take_method('f', "-f", "-n, -h, -j, -c, -F");
            else take_method('F', "-F", "-n, -j, -f, -c, -h");
            if (!v) {
                if (c == 'j') none_given("jobstep", "-j", false);
                else if (c == 'f') none_given("job_command_file", "-f", false);
                else none_given("host_file", "-F", true);
            }
            change.code = c == 'j' ? static_cast<int32_t>(RESERVATION_BY_JOBSTEP)
                          : c == 'f' ? static_cast<int32_t>(RESERVATION_BY_JCF)
                                     : static_cast<int32_t>(RESERVATION_BY_HOSTFILE);
            change.text = v;
            break;
        case 'c':
            take_method('c', "-c", "-n, -h, -j, -f, -F");
            if (!v) missing_argument("-c");
            if (w.size() != 1 || !is_signed_integer(v)) usage(1);
            change.code = RESERVATION_BY_VX_CNODE;
            change.number = capped_int(v);
            break;
        case 'U':
        case 'G': {
            if (w.empty()) none_given(c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G", false);
            const int n = c == 'U' ? signed_names(w, RESERVATION_USERLIST, RESERVATION_ADD_USERS,
                                                  RESERVATION_DEL_USERS, change)
                                   : signed_names(w, RESERVATION_GROUPLIST, RESERVATION_ADD_GROUPS,
                                                  RESERVATION_DEL_GROUPS, change);
            if (n <= 0) {
                name_list_errors(c == 'U' ? NameList::users : NameList::groups);
                std::exit(1);
            }
            break;
        }
        case 's':
        case 'i':
            if (!v) missing_argument(c == 's' ? "-s" : "-i");
            if (!is_yes_or_no(v)) usage(1);
            change.code = c == 's' ? RESERVATION_MODE_SHARED : RESERVATION_MODE_REMOVE_ON_IDLE;
            change.number = strcasecmp(v, "yes") == 0 ? 1 : 0;
            break;
        case 'u':
        case 'g':
            if (!v) none_given(c == 'u' ? "user" : "group", c == 'u' ? "-u" : "-g", false);
            change.code = c == 'u' ? RESERVATION_OWNER : RESERVATION_GROUP;
            change.text = v;
            break;
        default: usage(1);
    }
    return change;
}

// The options: -q, -R and the changes (beyond the list's room they are not
// sent).
void read_options(int argc, char** argv, int& quiet, std::string& id, bool& has_id,
                  std::vector<ReservationChange>& changes) {
    char method = 0;
    OptionTable table({{'q'}, {'t', OptionArg::signed_list}, {'d', OptionArg::signed_list},
                       {'n', OptionArg::signed_list}, {'h', OptionArg::signed_list}, {'j', OptionArg::value},
                       {'f', OptionArg::value}, {'c', OptionArg::value}, {'U', OptionArg::signed_list},
                       {'G', OptionArg::signed_list}, {'s', OptionArg::value}, {'i', OptionArg::value},
                       {'u', OptionArg::value}, {'g', OptionArg::value}, {'R', OptionArg::value},
                       {'F', OptionArg::value}},
                      usage);
    table.walk(argc, argv, [&](OptionHit& hit) {
        const std::vector<std::string> w = words_of(hit.list);
        if (hit.letter == 'q') {
            quiet = 1;
        } else if (hit.letter == 'R') {
            if (w.empty()) none_given("reservation", "-R", false);
            id = w[0];
            has_id = true;
        } else {
            const ReservationChange change = change_of(hit.letter, w, method);
            if (changes.size() < kMaxChanges) changes.push_back(change);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwchres", 0);
    if (!reservation_command_start(frame, argc, argv, {&usage, &extended_usage})) return 1;

    int quiet = 0;
    bool has_id = false;
    std::string id;
    std::vector<ReservationChange> changes;
    read_options(argc, argv, quiet, id, has_id, changes);
    if (!has_id) {
        dprintfx(0x83, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", MyName);
        usage(1);
    }
    if (changes.empty()) usage(0);

    QwError* messages = nullptr;
    // The library completes the identifier ("5" or "host.5" is host.5.r).
    string full(id.c_str());
    const int rc = qw_change_reservation(full, changes, nullptr, &messages);
    id = full.chars();
    if (rc != 0) print_message_chain(&messages);
    if (rc == 0) {
        if (!quiet) {
            // The messages of a submitted job command file come first.
            print_message_chain(&messages);
            dprintfx(0x83, 50, 14, "%1$s: The request to change reservation %2$s has been sent to Queuewright.\n",
                     MyName, id.c_str());
        }
    } else {
        if (rc == -18) usage(2);
        reservation_request_failed(rc, 43, "qw_change_reservation()");
    }
    delete messages;
    std::fflush(stdout);
    return rc < 0 ? 1 : 0;
}
