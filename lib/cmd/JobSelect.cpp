#include "cmd/JobSelect.h"

#include <cstdlib>

#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"

JobSelection::~JobSelection() {
    free_words(users);
    free_words(hosts);
    free_words(hosts_typed_);
    free_procs(ids);
}

void JobSelection::read(int argc, char** argv, OptionTable& table, void (*usage)(int),
                        const std::function<bool(char, char**)>& own) {
    table.walk(argc, argv, [&](OptionHit& hit) {
        char** list = hit.list;
        char** cursor = list;
        switch (hit.letter) {
            case '@':
                if (selection) {
                    dprintfx(0x83, 1, 13,
                             "%1$s: 2512-019 Job ids must not be specified when host or user names are also "
                             "specified.\n",
                             MyName);
                    std::exit(1);
                }
                free_procs(ids);
                ids = nullptr;
                if (!GetProcs(&cursor, &ids)) std::exit(1);
                break;
            case 'q':
                quiet = true;
                break;
            case 'h': {
                selection = true;
                free_words(hosts);
                free_words(hosts_typed_);
                char** again = list;
                hosts = GetHosts(&cursor, 1);
                hosts_typed_ = GetHosts(&again, 0);
                break;
            }
            case 'u':
                selection = true;
                free_words(users);
                users = GetStrings(&cursor);
                break;
            case 'X':
                single_cluster(hit.value(), usage, cluster);
                remote = true;
                break;
            default:
                if (!own(hit.letter, list)) usage(1);
        }
    });
}

std::vector<OptionRow> JobSelection::option_rows(std::vector<OptionRow> own) {
    own.insert(own.begin(), OptionRow{'q'});
    for (const OptionRow& r : {OptionRow{'h', OptionArg::list}, OptionRow{'u', OptionArg::list},
                               OptionRow{'o', OptionArg::value}, OptionRow{'X', OptionArg::value},
                               OptionRow{'@', OptionArg::list}})
        own.push_back(r);
    return own;
}

void JobSelection::settle(const char* users_without_hosts, void (*usage)(int)) {
    if (remote) {
        free_words(hosts);
        hosts = hosts_typed_;
        hosts_typed_ = nullptr;
    }
    if (hosts && !hosts[0]) {
        free_words(hosts);
        hosts = nullptr;
    }
    if (users && !users[0]) {
        free_words(users);
        users = nullptr;
    }
    if (remote && users && !hosts && !isThisMyLocalCluster(cluster)) {
        dprintfx(1, "%s: %s\n", MyName, users_without_hosts);
        usage(1);
    }
}

void JobSelection::require_selection(void (*usage)(int)) const {
    if (have_ids() || selection) return;
    dprintfx(0x83, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n", MyName);
    usage(1);
}

void JobSelection::default_users_and_hosts() {
    if (!users) users = login_user_list();
    if (!hosts) hosts = one_word_list(OfficialHostname.chars());
}

void JobSelection::step_and_job_lists(char*** steps, char*** jobs) const {
    PROC_ID none = {0, 0, nullptr};
    CreateSteplistJoblist(steps, jobs, have_ids() ? ids : &none);
}

bool JobSelection::to_other_cluster() const { return remote && !isThisMyLocalCluster(cluster); }
