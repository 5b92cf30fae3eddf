// The frame of the job commands that send one request about jobs to the
// central manager (qwcancel, qwhold, qwprio): the start, the sending to this
// or another cluster, and the answer printed; and the help lines they share.
#pragma once

#include <functional>
#include <string>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"

// The head of the -H texts of the job commands, after the usage line.
#define QW_JOB_HELP_HEAD                                                        \
    "Options:\n"                                                                \
    "  -?  Provides a short usage message.\n"                                   \
    "  -H  Provides extended help information.\n"                               \
    "  -v  Outputs the name of the command, release number, service level,\n"   \
    "      service level date, and operating system used to build the command.\n"
#define QW_JOB_HELP_QUIET "  -q  Specifies quiet mode: print no messages other than error messages.\n"
#define QW_JOB_HELP_CLUSTER        \
    "  -X cluster_name\n"          \
    "      Sends the request to the named cluster.\n"

// The argument check, usage(1) without arguments and the first pass.
void job_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts);

// Sends the request to the named cluster when it is another one, else to
// the central manager; answers the command object's code.
template <class Command, class Parms>
int send_job_request(Command& command, Parms* parms, bool other_cluster, const string& cluster) {
    return other_cluster ? command.sendRemoteCommand(parms, cluster) : command.sendTransaction(parms, 2, nullptr);
}

// The lines of a job command's answer, of its message set.
struct JobReplyTexts {
    int set;
    int sent_number;
    const char* sent;  // "%1$s: ... command has been sent to the central manager.\n"
    int not_sent_number;
    const char* not_sent;
};

// Prints the answer to a sent request and answers the exit code: 0 when the
// central manager took it (1); for -2 each named job and step that does not
// exist, when they name any; for -1 what refused prints; the not-sent line
// (unless quiet) in every other case.
int job_command_reply(int rc, char** steps, char** jobs, bool quiet, const JobReplyTexts& texts,
                      const std::function<void()>& refused);

// The refusal of a request by someone who neither owns the jobs nor
// administers the cluster.
void say_not_owner_or_administrator();

// -X cluster of qwmodify and qwckpt: the reserved words "all" and "any" are
// refused (usage(usage_code)); otherwise QW_CLUSTER_LIST names the cluster
// in the environment, which keeps a pointer into env_text.
void name_cluster_list(const char* name, std::string& env_text, void (*usage)(int), int usage_code);

// A job command's usage text (catalogue set and number; MyName its first
// argument), then exit with code unless it is negative.
void job_usage(int set, int number, const char* text, int code);
// -H: the usage line and the rest of the help, one message; exit 0.
[[noreturn]] void job_help(int set, int number, const char* usage_line, const char* rest);

// A job command's texts: its message set (usage 1, help 2), its usage line
// and the rest of its -H text.
struct JobTexts {
    int set;
    const char* usage;
    const char* help;
};
// The command's usage(int) and extended_usage() made from its texts.
template <const JobTexts& T>
void job_usage_of(int code) {
    job_usage(T.set, 1, T.usage, code);
}
template <const JobTexts& T>
void job_help_of() {
    job_help(T.set, 2, T.usage, T.help);
}

// The argument check, then the short usage and exit 0 for any argument
// that starts "-?" (qwmodify, qwckpt and the administrator commands read
// their options with getopt, which would take it for a bad option).
void check_and_answer_question(CommandFrame& frame, int argc, char** argv, void (*usage)(int));
