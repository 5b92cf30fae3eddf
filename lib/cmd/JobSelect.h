// The job selection of the job-control commands (qwcancel, qwhold): job and
// step identifiers, or user and host names, with quiet mode and one
// cluster for -X, read from the command line by one option loop.
#pragma once

#include <functional>
#include <vector>

#include "cmd/CmdLine.h"
#include "log/OptionRules.h"

class OptionTable;

class JobSelection {
public:
    JobSelection() = default;
    ~JobSelection();
    JobSelection(const JobSelection&) = delete;
    JobSelection& operator=(const JobSelection&) = delete;

    // Reads the options through the command's table (whose usage is
    // usage).  Bare identifiers, -q, -h, -u and -X are taken here; every
    // other letter goes to own(letter, words) (words: the option's list,
    // which own may read but not keep), which answers false for a letter the
    // command does not take.  An unknown or refused letter, or a bad
    // identifier, ends the program (usage(1), or exit 1 after the
    // collector's message).
    void read(int argc, char** argv, OptionTable& table, void (*usage)(int),
              const std::function<bool(char, char**)>& own);
    // The rows of the options read here (-q, -h, -u, -o, -X and the
    // identifiers) after the command's own.
    static std::vector<OptionRow> option_rows(std::vector<OptionRow> own);
    // After read: with -X the host names stand as typed (not completed to
    // this cluster's domain); empty lists count as not given; a request to
    // another cluster that names users but no host prints
    // users_without_hosts and the usage.
    void settle(const char* users_without_hosts, void (*usage)(int));
    // Without identifiers a user, host or other selection must be given:
    // 2512-282 and the usage otherwise.
    void require_selection(void (*usage)(int)) const;
    // The invoking user and this host where no user or host was named.
    void default_users_and_hosts();
    bool have_ids() const { return ids && ids[0].job != 0; }
    // The step and job lists of the identifiers (empty lists without any);
    // the caller frees them with free_words.
    void step_and_job_lists(char*** steps, char*** jobs) const;
    // The request goes to a cluster other than this one.
    bool to_other_cluster() const;

    bool quiet = false;
    bool remote = false;
    // A user, host or command-specific selection was given (identifiers
    // then are refused with 2512-019).
    bool selection = false;
    string cluster;
    PROC_ID* ids = nullptr;
    char** users = nullptr;
    char** hosts = nullptr;

private:
    char** hosts_typed_ = nullptr;
};
