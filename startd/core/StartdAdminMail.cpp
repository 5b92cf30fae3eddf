// The node daemon's mails to its administrators (the prolog/epilog access
// error, a status file it cannot write, a process-tracking module of
// another version) and the drain that follows an I/O error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "daemon/LocalMailer.h"
#include "core/Startd.h"
#include "steps/StartdStep.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "thread/Thread.h"

namespace {

// Gives what follows the last slash: "/var/log/StartLog" becomes "StartLog", a name without a
// slash comes back whole, and a path ending in a slash gives an empty string.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last n lines of the file at path; false when it cannot be read.
bool last_lines(const std::string& path, int n, std::deque<std::string>& out) {
    // Reads the file from its start but keeps no more than n lines at a time, so memory depends on
    // the length of the lines, not on the size of the log.
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[8192];
    std::string line;
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        // fgets hands over at most 8191 characters, so a longer line arrives in pieces and is
        // gathered until its newline or the end of the file. A 10000-character line takes two
        // reads and still counts as one.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) continue;
        out.push_back(line);
        line.clear();
        // The oldest line goes as soon as there is one too many: with n = 2 and lines a, b, c,
        // adding c makes three, a is dropped, and b and c remain.
        if (static_cast<int>(out.size()) > n) out.pop_front();
    }
    // Catches a last line without a newline whose length exactly filled the buffer: the end of
    // file was not yet seen then, so the loop went on and the next fgets returned nothing.
    if (!line.empty()) {
        out.push_back(line);
        if (static_cast<int>(out.size()) > n) out.pop_front();
    }
    std::fclose(f);
    return true;
}

}  // namespace

// Only writes and sends the mail; the drain it speaks of is not started here. kind and path go
// into the text as given, so neither may be null.
void Startd::PrologErrorMail(const char* kind, const char* path) {
    dprintfx(D_STARTD, "Reporting %s access error to administrators.\n", kind);
    const string host = myHostName();
    LocalMailer mail;
    mail.initialize(admin_recipients(), string(), string("Queuewright Reconfig Problem\n"));
    mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, host.chars());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", base_name(myName()).c_str(), host.chars());
    mail.append_line("Please verify that the prolog/epilog file indicated exists on this machine,\n");
    mail.append_line("that the file is in the correct directory, and that the directory and the \n");
    mail.append_line("file have the correct access permissions.  If the file is not going to be \n");
    mail.append_line("available on the machine, remove the specification in the the Qwrt_config file.\n\n\n");
    mail.append_line("Once the prolog/epilog problem has been corrected, use the following  \n");
    mail.append_line("procedure to resume the startd: \n\n");
    mail.append_line("\texec:  qwctl -h <host> reconfig.\n");
    mail.append_line("\tverify in all of the logs that there are no more errors - if any errors \n");
    mail.append_line("\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
    mail.append_line("\tWhen reconfig has been executed with out any errors,\n\n");
    mail.append_line("\texec:  qwctl -h <host> resume.\n");
    mail.send();
}

void Startd::tailLogIntoMail(LocalMailer& mail, int lines) {
    // A zero or negative count falls back to 20, which also keeps last_lines from being called
    // with a limit that would leave nothing.
    if (lines <= 0) lines = 20;
    const std::string log = log_file_.chars();
    const std::string name = base_name(log);
    std::deque<std::string> tail;
    // The empty name is tested first, so no open is tried without a configured log. On failure the
    // mail gets a notice in place of the lines, and the caller can still send it.
    if (log.empty() || !last_lines(log, lines, tail)) {
        const std::string temp = log + ".temp";
        dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", temp.c_str(), log.c_str());
        mail.append_line("Can't open %s, unable to append lines from %s\n", temp.c_str(), log.c_str());
    } else {
        mail.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, name.c_str());
        // Each line is passed as an argument, not as the format, so a percent sign in the log is
        // printed as it stands. The lines bring their own newlines.
        for (const std::string& l : tail) mail.append_line("%s", l.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, name.c_str());
}

// The int argument is not used. The mail goes out with the log's tail, and handleIOerror, its
// caller, starts the drain once this returns.
void Startd::ioErrorMail(int) {
    const std::string log = log_file_.chars();
    const string host = myHostName();
    dprintfx(D_STARTD, "Reporting file I/O error to administrators.\n");
    LocalMailer mail;
    mail.initialize(admin_recipients(), string(), string("Queuewright Problem\n"));
    mail.append_line("%s Error attempting to write a status file on \"%s\"\n", base_name(log).c_str(), host.chars());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", base_name(myName()).c_str(), host.chars());
    tailLogIntoMail(mail, 20);
    mail.send();
}

// Sends a mail and nothing more: no drain is started here, and there is no sent-already flag, so
// each call sends another mail.
void Startd::KE_ErrorMail() {
    dprintfx(D_STARTD, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(D_STARTD, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    LocalMailer mail;
    mail.initialize(admin_recipients(), string(), string("Queuewright KE Problem\n"));
    mail.append_line("A different version of the Kernel Extension was detected.  You will need to reboot the "
                     "node,\"%s\", to get the correct Kernel Extension into effect.\n\n",
                     myHostName().chars());
    mail.send();
}

void Startd::handleIOerror() {
    // exchange returns the earlier value, so only the first failure to get here logs and mails,
    // even when several threads fail together. The drain below lies outside this test and is
    // started on every call.
    if (!ioErrorMailSent.exchange(1)) {
        dprintfx(D_ALWAYS, "Startd cannot write the status files of its steps in %s; the node is drained.\n",
                 executeDir_.chars());
        ioErrorMail(-1);
    }
    // The thread gets a null argument, so drain_thread cannot depend on being handed this object.
    // If no thread can be had, the daemon ends, since it could neither write its status files nor
    // drain.
    const int rc = Thread::start(Thread::default_attrs, &Startd::drain_thread, nullptr, 0, "Startd::drainStartd");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        exit(1);
    }
}
