#include "cmd/JobCmd.h"

#include <cstdlib>
#include <cstring>

#include "log/Debug.h"

void job_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts) {
    frame.check_characters(argc, argv);
    if (argc < 2) texts.usage(1);
    frame.first_pass(argc, argv, texts);
}

int job_command_reply(int rc, char** steps, char** jobs, bool quiet, const JobReplyTexts& texts,
                      const std::function<void()>& refused) {
    if (rc == 1) {
        if (!quiet) dprintfx(0x83, texts.set, texts.sent_number, texts.sent, MyName);
        return 0;
    }
    // Nothing it names is known: the request changed nothing.
    if (rc == -2 && say_none_exist(steps, jobs)) return 1;
    if (rc == -1 && refused) refused();
    if (!quiet) dprintfx(0x83, texts.set, texts.not_sent_number, texts.not_sent, MyName);
    return 1;
}

void say_not_owner_or_administrator() {
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Queuewright "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
}

void name_cluster_list(const char* name, std::string& env_text, void (*usage)(int), int usage_code) {
    if (std::strcmp(name, "all") == 0 || std::strcmp(name, "any") == 0) {
        dprintfx(0x83, 1, 131, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, name);
        usage(usage_code);
    }
    env_text = std::string("QW_CLUSTER_LIST=") + name;
    ::putenv(const_cast<char*>(env_text.c_str()));
}

void job_usage(int set, int number, const char* text, int code) {
    dprintfx(0x83, set, number, text, MyName);
    if (code >= 0) std::exit(code);
}

void job_help(int set, int number, const char* usage_line, const char* rest) {
    job_usage(set, number, (std::string(usage_line) + rest).c_str(), 0);
    std::exit(0);
}

void check_and_answer_question(CommandFrame& frame, int argc, char** argv, void (*usage)(int)) {
    frame.check_characters(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usage(0);
}
