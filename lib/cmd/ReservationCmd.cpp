#include "cmd/ReservationCmd.h"

#include <cstdlib>

#include "cmd/QwApi.h"
#include "cmd/CmdLine.h"
#include "config/Security.h"
#include "log/Debug.h"
#include "model/Reservation.h"

bool reservation_command_start(CommandFrame& frame, int argc, char** argv, const CommandFrame::Texts& texts) {
    frame.check_characters(argc, argv);
    frame.first_pass(argc, argv, texts);
    ApiProcess::create(1);
    if (!frame.read_configuration(frame.null_printer)) {
        frame.no_configuration();
        return false;
    }
    return dce_security_check(MyName) >= 0;
}

void reservation_request_failed(int rc, int set, const char* call) {
    if (rc == -5) {
        reservation_not_answered(call);
        return;
    }
    dprintfx(0x83, set, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName, call,
             reservation_rc(rc));
}

void reservation_usage(const char* text, int code) {
    dprintfx(0x83, 1, 1, text, MyName);
    if (code != 2) std::exit(code);
}

void reservation_help(const char* usage_text, int set, int number, const char* help) {
    reservation_usage(usage_text, 2);
    // The help names no program: MyName is there for the format's sake.
    dprintfx(0x83, set, number, help, MyName);
    std::exit(0);
}
