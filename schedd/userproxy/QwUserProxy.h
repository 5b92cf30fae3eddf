// qwuserproxy: what the scheduling daemon does under a user's identity,
// in a process of its own whose standard input and output are its
// conversation with the daemon (two record streams, see
// proxy/UserProxyClient.h for the daemon's side).
//
// Modes: -i reads the user's credential, takes on the user's identity and
// runs the program again with -f and the remaining mode; -p "<-p> <cwd>
// <jobid> <schedd host> <steps> <file name> [-w|-rw]" receives a job
// command file, parses it and sends the job back; -r sends files, -w
// receives files, -rw copies files locally, -d deletes files; -v prints
// the version line.  The conversation, in order:
//   1. (-i) daemon: the credential; on failure proxy: 0, the reason; exit 1.
//   2. proxy: 1 (ready).
//   3. (-p) proxy: 1 (ready for the file); daemon: the file's contents;
//      proxy: the job flag (1 parsed, 2 not received or not parsed, 3 the
//      step count differs) and for 1 the job.
//   4. (-r, -w, -rw, -d) daemon: the lists (read, write, delete, those of
//      the mode), then per file: -r proxy: ready flag (1: the contents
//      follow); -w proxy: ready flag, daemon: the contents (for 1), proxy:
//      acknowledgement (0: and the reason).
//   5. proxy: the final acknowledgement (1; 0 and the reasons; -1 the
//      transfer itself failed).
// Every group of items is one record.  The exit status completes the
// answer: 0 success, 1 identity, 2 usage, 4 ready flag, 8 lists, 10 copy,
// 12 sending, 14 receiving, 15 SIGTERM, 16 deleting, 255 the job did not
// verify or its step count differed, 254 the file was not received, 253
// the job flag could not be sent, 3 the file did not parse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream/Vector.h"
#include "util/QwString.h"

class QwStream;

class QwUserProxy {
public:
    enum Mode : unsigned {
        MODE_IDENTITY = 0x1,
        MODE_FINAL = 0x2,
        MODE_READ = 0x4,   // copy_file_read
        MODE_WRITE = 0x8,  // copy_file_write
        MODE_DELETE = 0x10,
        MODE_PARSE = 0x20,
    };

    QwUserProxy();
    ~QwUserProxy();

    // The whole run: options, streams, the work; never returns.
    [[noreturn]] void run(int argc, char** argv);
    // Ends the process with status (the first call only; later calls
    // return); removes the temporary files.
    void exit(int status);

    static QwUserProxy* theQwUserProxy;

    // What the options gave (for the tests of the option reader).
    unsigned modes() const { return modes_; }

private:
    void initialize(int argc, char** argv);
    [[noreturn]] void usage();
    void parse_p_argument(const char* text);
    void initStdIO();
    void set_sigs();
    void startThreads();
    // Returns only when taking on the user failed, with the reason.
    void becomeUser(string& message);
    int parseUsersJCF();
    int receiveUsersJCF();
    int getFileLists();
    int localFileCopy();
    void directCopy(const string& source, const string& destination);
    int writeFilesToPipe();
    int readFilesFromPipe();
    int deleteFiles();
    void sendFinal(int result);
    int sendFlag(int flag, const char* log_line);
    void removeTmpFile();
    void note(int number, const char* fmt, ...);

    std::string program_name_;
    int stream_ok_ = 1;
    unsigned modes_ = 0;
    string tmp_file_;
    std::string tmp_jcf_;
    std::string schedd_host_, submit_cwd_, executable_name_;
    int jobid_ = 0;
    int expected_steps_ = 0;
    int exiting_ = 0;
    Vector<string> files_to_read_;
    Vector<string> files_to_write_;
    Vector<string> files_to_delete_;
    std::unique_ptr<QwStream> in_;
    std::unique_ptr<QwStream> out_;
    string message_;  // what travels with an acknowledgement of 0
};
