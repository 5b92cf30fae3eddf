// A mail to local users, sent through the configured mail program (MAIL):
// the one mailer of every daemon.
//
// The program is run as  PROGRAM -s SUBJECT USER...  with the mail's text
// on its standard input (the interface of the classic mail command).  It
// is run without a shell, so neither the subject nor a user name is ever
// read as shell text.  Sending waits at most a bounded time for the
// program; one that does not end by then is killed.
#pragma once

#include <string>
#include <vector>

#include "util/QwString.h"

class LocalMailer {
public:
    // The mail program (empty: MAIL of the configuration) and how long
    // send waits for it.
    explicit LocalMailer(const std::string& program = std::string(), int timeout_ms = 30000);

    // recipients: user names separated by blanks; host: appended to each
    // name as user@host when not empty; subject: the mail's subject (a
    // final line end is dropped).
    void initialize(const string& recipients, const string& host, const string& subject);
    // Appends printf-formatted text to the body.
    void append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Sends the mail; 0 when the program ran and exited 0, else -1 (the
    // reason is logged).
    int send();

    const std::string& body() const { return body_; }
    const std::vector<std::string>& recipients() const { return recipients_; }

private:
    std::string program_;
    int timeout_ms_;
    std::vector<std::string> recipients_;
    std::string subject_;
    std::string body_;
};

// The administrators' names (QWRT_ADMIN of the configuration read), each
// followed by one blank.
string admin_recipients();

// A mail to the administrators (to empty: QWRT_ADMIN's users) or to the users
// named, from host when not empty, with extra after the body; the mailer's
// result.
int send_admin_mail(const string& to, const string& from, const string& subject, const string& body,
                    const string& extra);
