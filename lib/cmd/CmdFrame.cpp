/*
 * Carries out the steps a command shares with others: the constructor makes the printers,
 * first_pass answers the help and version flags, read_configuration loads the configuration, and
 * the destructor takes the printers down. The default printer is state of the whole program, so a
 * step that needs another one installs it through use().
 */
#include "cmd/CmdFrame.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"
#include "log/Printer.h"

namespace {

Printer* make_printer(PrinterObj* out, std::uint64_t flags, const char* program) {
    Printer* p = new Printer(out, flags);
    p->catalog("qwrt.cat", program, 0);
    p->set_header(false);
    return p;
}

}  // namespace

CommandFrame::CommandFrame(const char* program, std::uint64_t severe_flags) {
    MyName = program;
    set_dprintf_command(program);
    // When /dev/null cannot be opened the null printer writes to standard error, so it still has a
    // valid FILE.
    FILE* devnull = std::fopen("/dev/null", "a");
    null_printer = make_printer(new PrinterToFile(devnull ? devnull : stderr, nullptr, 1), 1, program);
    // Standard output is flushed when the program ends (exit flushes it),
    // not after each of the lines of a long listing.
    PrinterToStdout* out = new PrinterToStdout();
    out->set_flush_each_line(false);
    out_printer = make_printer(out, 1, program);
    Printer::setDefPrinter(out_printer);
    if (severe_flags) severe_printer = make_printer(new PrinterToStderr(), severe_flags, program);
}

CommandFrame::~CommandFrame() {
    // The default is cleared before the printers go, or it would point at a deleted one. The flush
    // is needed because out_printer does not flush line by line.
    Printer::setDefPrinter(nullptr);
    std::fflush(stdout);
    delete severe_printer;
    delete out_printer;
    delete null_printer;
}

void CommandFrame::use(Printer* p) { Printer::setDefPrinter(p); }

void CommandFrame::check_characters(int argc, char** argv) {
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(0x83, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        std::exit(1);
    }
}

void CommandFrame::first_pass(int argc, char** argv, const Texts& texts) {
    SimpleVector<string> words(0, 5);
    QwGetOpt opt(argc, argv, "?Hv", ' ', words);
    opt.check_valid_optlist();
    char c = 0;
    while (opt.next(&c) != -1) {
        // Letters outside "?Hv" belong to the program's own options and are passed over here
        // without a message.
        if (opt.unknown() && c != '?') continue;
        switch (c) {
            case '?':
                use(out_printer);
                texts.usage(0);
                std::fflush(stdout);
                std::exit(0);
            case 'H':
                use(out_printer);
                texts.extended_usage();
                std::fflush(stdout);
                std::exit(0);
            case 'v':
                use(out_printer);
                print_version_line(MyName);
                std::fflush(stdout);
                std::exit(0);
            default:
                break;
        }
    }
}

int CommandFrame::read_configuration(Printer* during) {
    use(during ? during : null_printer);
    ApiProcess* p = ApiProcess::create(1);
    use(out_printer);
    // Job and reservation ids written without a host take this name, so such ids can be parsed
    // only after this step.
    OfficialHostname = p->hostName();
    return p->config() ? 1 : 0;
}

void CommandFrame::no_configuration() {
    dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
}
