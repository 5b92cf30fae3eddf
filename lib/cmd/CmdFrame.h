// The skeleton every command program runs: its printers bound to the
// message catalogue, the check of the argument characters, the first pass
// that answers -?, -H and -v, the configuration read with a printer of the
// program's choice installed, and the tear-down.
#pragma once

#include <cstdint>

class Printer;

class CommandFrame {
public:
    struct Texts {
        void (*usage)(int exit_code);  // short usage; exits unless given -1
        void (*extended_usage)();      // exits 0
    };

    // Sets MyName and makes the printers: null_printer over /dev/null
    // (flag 1), out_printer over standard output (flag 1), and, when
    // severe_flags is not 0, severe_printer over standard error.
    // out_printer becomes the default.
    CommandFrame(const char* program, std::uint64_t severe_flags);
    ~CommandFrame();
    CommandFrame(const CommandFrame&) = delete;
    CommandFrame& operator=(const CommandFrame&) = delete;

    // 2512-297 and exit 1 when an argument is not ASCII.
    void check_characters(int argc, char** argv);
    // The first pass with "?Hv": the first of them met decides.
    void first_pass(int argc, char** argv, const Texts& texts);
    // Reads the configuration with `during` the default printer (null:
    // null_printer), then out_printer again.  Answers 1 when a
    // configuration was read; sets OfficialHostname.
    int read_configuration(Printer* during);
    // 2512-023.
    void no_configuration();

    void use(Printer* p);
    Printer* null_printer = nullptr;
    Printer* out_printer = nullptr;
    Printer* severe_printer = nullptr;
};
