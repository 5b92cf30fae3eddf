// qwfs: shows the fair-share standing of users and groups (allocated
// against used shares, and the shares used on the torus machine), or asks
// the central manager to save its fair-share data in a directory (-s),
// restore it from a saved file (-r file) or reset it (-r).
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/FairShareApi.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/RequestParms.h"

namespace {

// Exits with the given code, except for 2, which prints the line and returns so that
// extended_usage can go on with the option texts. The parser below relies on usage(1) not
// returning: it has no other way to stop after a bad option.
void usage(int code) {
    dprintfx(0x83, 1, 1,
             "Usage: %1$s [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n",
             MyName);
    if (code != 2) std::exit(code);
}

// Code 2 makes usage return here; any other code would end the program before the option list is
// printed.
void extended_usage() {
    usage(2);
    dprintfx(0x83, 1, 60, "Options:\n");
    dprintfx(0x83, 1, 62, "  -?  Provides a short usage message.\n");
    dprintfx(0x83, 1, 61, "  -H  Provides extended help information.\n");
    dprintfx(0x83, 1, 114,
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n");
    dprintfx(0x83, 57, 1,
             "  -s savedir\n      Saves the historic fair share data in the directory savedir, which the\n"
             "      central manager must be able to write.\n");
    dprintfx(0x83, 57, 2,
             "  -r [savedfile]\n      Restores the historic fair share data from savedfile; without a file,\n"
             "      resets it (all historic data is cleared).\n");
    dprintfx(0x83, 57, 3, "  -u userlist\n      Shows the fair share data of the listed users.\n");
    dprintfx(0x83, 57, 4, "  -g grouplist\n      Shows the fair share data of the listed groups.\n");
    std::exit(0);
}

// An absolute form of a path the user typed: the central manager does not
// share this command's working directory.
std::string absolute(const char* path) {
    // A path that starts with a slash passes unchanged. Otherwise the working directory is put in
    // front without tidying: "old/fs" typed in /home/x becomes "/home/x/old/fs", and ".." parts
    // stay in the text.
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    // If the working directory cannot be read, the path goes on as typed, still relative, rather
    // than ending the command.
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Formats a time in the local zone into the caller's buffer and returns that same buffer, so the
// text lives only as long as buf does. The result takes 25 bytes with its terminator in the C
// locale, as in "Thu Jan 01 00:00:00 1970".
const char* time_text(int32_t t, char* buf, std::size_t n) {
    std::time_t tt = t;
    std::tm tmv;
    // strftime returns 0 when the text does not fit and then leaves the buffer's contents
    // unspecified, so both failures are turned into an empty string. This needs n to be at least
    // 1.
    if (!localtime_r(&tt, &tmv) || !std::strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tmv)) buf[0] = 0;
    return buf;
}

// What the command line asks.
struct FsOptions {
    // read_options never leaves save together with restore, or either of them together with
    // by_user or by_group. The last two may both be set.
    bool save = false, restore = false, by_user = false, by_group = false;
    // Both pointers refer to argv and own nothing. A null savedfile together with restore means a
    // reset, not a missing argument.
    const char* savedir = nullptr;
    const char* savedfile = nullptr;
    std::vector<std::string> users, groups;
};

void read_options(int argc, char** argv, FsOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-s") == 0) {
            // The conflict test looks at what was read before this option, and the branches for
            // -r, -u and -g do the same in turn, so a forbidden pair is refused whichever comes
            // first.
            if (o.restore || o.by_user || o.by_group) usage(1);
            o.save = true;
            // The directory is required, and a word that begins with "-" counts as the next
            // option. A directory with such a name has to be typed as "./-name".
            if (i + 1 >= argc || argv[i + 1][0] == '-') usage(1);
            o.savedir = argv[++i];
        } else if (std::strcmp(a, "-r") == 0) {
            if (o.save || o.by_user || o.by_group) usage(1);
            o.restore = true;
            // The file is optional: in "-r fs.data" the word is taken and skipped by the ++i,
            // while a plain "-r" leaves savedfile null.
            if (i + 1 < argc && argv[i + 1][0] != '-') o.savedfile = argv[++i];
        } else if (std::strcmp(a, "-u") == 0 || std::strcmp(a, "-g") == 0) {
            const bool user = a[1] == 'u';
            if (o.save || o.restore) usage(1);
            (user ? o.by_user : o.by_group) = true;
            // A reference, so names from a repeated option are added to the earlier ones: "-u ann
            // bob -u cy" gives three users. Words are taken up to the next one that begins with
            // "-".
            std::vector<std::string>& list = user ? o.users : o.groups;
            while (i + 1 < argc && argv[i + 1][0] != '-') list.push_back(argv[++i]);
            if (list.empty()) {
                if (user)
                    dprintfx(0x83, 14, 317,
                             "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                             MyName);
                else
                    dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             MyName, "grouplist", "grouplist", "-g");
                usage(1);
            }
        } else {
            usage(1);
        }
    }
}

// -s saves the fair-share data, -r restores it: the exit code.
int save_or_restore(const FsOptions& o) {
    std::string path;
    // The two strings are kept in locals because the request gets pointers into them, which must
    // stay valid until the call returns.
    const std::string dir = o.savedir ? absolute(o.savedir) : std::string();
    const std::string file = o.savedfile ? absolute(o.savedfile) : std::string();
    // The first argument tells saving (1) from restoring (0). The directory is passed only for a
    // save, and a null file asks for the reset. The path argument is filled by the call and is
    // what the success message for a save shows.
    const int rc = qw_fair_share_order(o.save ? 1 : 0, o.save ? dir.c_str() : nullptr,
                                       o.savedfile ? file.c_str() : nullptr, path);
    if (rc == 0) {
        if (o.save)
            dprintfx(0x83, 1, 150, "%1$s: The fair share data has been saved in %2$s.\n", MyName, path.c_str());
        else
            dprintfx(0x83, 1, 71, "%1$s: request has been sent to Queuewright.\n", MyName);
        return 0;
    }
    switch (rc) {
        case -41:
            dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                     MyName);
            break;
        case -40:
            dprintfx(0x83, 1, 143, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", MyName);
            break;
        case -39:
            dprintfx(0x83, 1, 73,
                     "%1$s: The scheduler in use does not support this function. This function is only available "
                     "under the \"%2$s\" scheduler.\n",
                     MyName, "BACKFILL");
            break;
        case -6:
            dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Queuewright.\n", MyName);
            break;
        default:
            dprintfx(0x83, 1, 151, "%1$s: The central manager refused the request (%2$d).\n", MyName, rc);
            break;
    }
    // These three codes have no case of their own above, so they have already printed the general
    // refusal with its number; this adds where to look for the cause.
    if (rc == -43 || rc == -42 || rc == -38)
        dprintfx(0x83, 1, 145, "%1$s: Check the %2$s log for more information.\n", MyName, "central manager");
    return 1;
}

// The listing of the fair-share query.
void print_listing(const FairShareListing& listing) {
    char buf[64];
    dprintfx(3, "Current Time: %s\n", time_text(listing.current_time, buf, sizeof buf));
    dprintfx(3, "FAIR_SHARE_TOTAL_SHARES = %d\n", listing.total_shares);
    dprintfx(3, "FAIR_SHARE_INTERVAL = %d hours\n", listing.interval_hours);
    QwCluster* c = QwConfig::this_cluster;
    // With no cluster configured the listing falls back to the narrower table, so the null test
    // must come before the field is read.
    const bool torus = c && c->vx_enabled;
    if (torus) {
        // The dashes match the widths in the row formats below: 20, 5, 16 and 11, and 14 for the
        // extra column. A width changed in one place must change in the other. Names longer than
        // 20 characters are not cut and push the rest of their row to the right.
        dprintfx(3, "\nName                 Type  Allocated Shares Used Shares VX Used Shares\n");
        dprintfx(3, "-------------------- ----- ---------------- ----------- --------------\n");
    } else {
        dprintfx(3, "\nName                 Type  Allocated Shares Used Shares\n");
        dprintfx(3, "-------------------- ----- ---------------- -----------\n");
    }
    for (const FairShareListing::Entry& e : listing.entries) {
        if (torus)
            dprintfx(3, "%-20s %-5s %16d %11d %14d\n", e.name.c_str(), e.type == 0 ? "user" : "group", e.allocated,
                     e.used, e.used_vx);
        else
            dprintfx(3, "%-20s %-5s %16d %11d\n", e.name.c_str(), e.type == 0 ? "user" : "group", e.allocated, e.used);
    }
}

}  // namespace

// Runs either a save or restore request or a query with a listing, never both. The usage functions
// are handed to first_pass, since read_options itself does not know -?, -H or -v and would answer
// them with the usage and code 1.
int main(int argc, char** argv) {
    CommandFrame frame("qwfs", 0);
    frame.check_characters(argc, argv);
    frame.first_pass(argc, argv, {&usage, &extended_usage});
    frame.read_configuration(frame.null_printer);
    FsOptions o;
    read_options(argc, argv, o);
    // The save and restore path ends here with its own exit code, so the query below can take it
    // that only -u and -g may have been given.
    if (o.save || o.restore) return save_or_restore(o);
    const bool by_user = o.by_user, by_group = o.by_group;
    const std::vector<std::string>& users = o.users;
    const std::vector<std::string>& groups = o.groups;
    int32_t flags = 0;
    if (by_user) flags |= QueryParms::QUERY_USER;
    if (by_group) flags |= QueryParms::QUERY_GROUP;
    // With neither -u nor -g the query asks for everything. With both, the two bits are joined and
    // both name lists go along.
    if (!flags) flags = QueryParms::QUERY_ALL;
    FairShareListing listing;
    const int rc = qw_fair_share_query(flags, users, groups, listing);
    if (rc != 0) {
        if (rc == -40)
            dprintfx(0x83, 1, 143, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", MyName);
        else if (rc == -39)
            dprintfx(0x83, 1, 73,
                     "%1$s: The scheduler in use does not support this function. This function is only available "
                     "under the \"%2$s\" scheduler.\n",
                     MyName, "BACKFILL");
        else if (rc == -41)
            dprintfx(0x83, 1, 18, "%1$s: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n",
                     MyName);
        else
            dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Queuewright.\n", MyName);
        return 1;
    }
    print_listing(listing);
    return 0;
}
