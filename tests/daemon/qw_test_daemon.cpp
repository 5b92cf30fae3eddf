// qw_test_daemon: a small daemon on the framework, for the process tests.
//
//   qw_test_daemon --key FILE [--config FILE] [--log FILE] [--debug "FLAGS"]
//                  [--port N] [--collector-port N] [--unix PATH]
//                  [--dgram-port N] [--unix-dgram PATH] [--portfile FILE]
//                  [--hostname NAME]
//
// Ports of 0 take free ports; a negative port (the default for all but the
// stream port) starts no such listener.  Once every listener runs, the
// bound ports are written to the port file as "stream=N", "collector=N" and
// "dgram=N" lines (through a rename, so a reader never sees half of it).
//
// The configuration file holds "key = value" lines:
//   hosts = NAME NAME ...    the peer hosts served over TCP
//   max_connections = N
//   read_timeout = SECONDS
//   idle_timeout = SECONDS
//   auth_timeout_ms = MS
//   max_handshakes = N
//   buffer_budget = BYTES    the process-wide budget of buffered requests
//   shutdown_wait = SECONDS
// SIGHUP reads it again (the new hosts are served from then on); SIGTERM and
// SIGINT shut the daemon down and end it with status 0.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "TestProtocol.h"
#include "daemon/NetConnection.h"
#include "daemon/NetProcess.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"

namespace {

// One TestDaemon, reachable through the_daemon, parses the options in initialize(), registers a
// handler class for each command code and supplies ports, paths and settings to the framework
// through its overrides. A handler's do_command() works on the connection's stream: it decodes the
// arguments if there are any, switches to encoding, routes the answer and ends the record, leaving
// the outcome in status_. State shared between requests is small: the last note under note_mutex,
// the host list under hosts_mutex_ and an atomic count of reconfigurations. SIGHUP reads the
// configuration file again while the daemon runs, and SIGTERM and SIGINT leave through
// stop_and_exit().
class TestDaemon;
TestDaemon* the_daemon = nullptr;

// ---- handlers ----

// Answers with whatever it read.
class EchoCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // The same route() call reads the text while the stream decodes and writes it once encode()
    // has turned the stream round. A failed read returns before encode(), so no part of an answer
    // is written.
    void do_command() override {
        QwStream& s = *stream();
        string text;
        s.decode();
        status_ = s.route(text);
        if (!status_) return;
        s.encode();
        status_ = s.route(text) && s.endofrecord(1);
    }
};

// Answers n strings; runs beside other requests (gives the control lock up).
class ListCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int set_thread_control() override { return Thread::loseControl(); }
    void do_command() override {
        QwStream& s = *stream();
        int n = 0;
        s.decode();
        status_ = s.route(n);
        if (!status_) return;
        // The count comes from the peer, so it is bounded before it drives the loop, and a refused
        // count gets no answer. Zero is allowed and answers with the count 0 and no strings.
        if (n < 0 || n > TEST_LIST_MAX) {
            status_ = 0;
            return;
        }
        s.encode();
        // The count goes first so that the reader knows how many strings follow: n = 2 sends 2,
        // "item-0", "item-1". The loop stops at the first string that fails, and the record is
        // then not ended.
        status_ = s.route(n);
        for (int i = 0; status_ && i < n; ++i) {
            string item = string::format("item-%d", i);
            status_ = s.route(item);
        }
        if (status_) status_ = s.endofrecord(1);
    }
};

// Sleeps before it answers.
class StallCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int set_thread_control() override { return Thread::loseControl(); }
    void do_command() override {
        QwStream& s = *stream();
        int seconds = 0;
        s.decode();
        status_ = s.route(seconds);
        if (!status_) return;
        // Limits how long one request can sleep. A value out of range fails at once without an
        // answer, while 0 is answered without a delay.
        if (seconds < 0 || seconds > TEST_STALL_MAX) {
            status_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        int one = 1;
        s.encode();
        status_ = s.route(one) && s.endofrecord(1);
    }
};

// Only declared here: the body calls TestDaemon::reconfigs() and so has to follow the full
// definition of that class.
class ReconfigsCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class WhoamiCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Takes no arguments, so it goes straight to encoding. A null context is reported as
    // "datagram"; otherwise peer credentials win over the host name, giving for example "uid 1000"
    // rather than "host localhost". The cast is unchecked and relies on a context that is not null
    // being a NetConnection.
    void do_command() override {
        NetConnection* c = static_cast<NetConnection*>(context());
        string who = !c ? string("datagram")
                        : c->has_peer_cred ? string::format("uid %d", static_cast<int>(c->peer_cred.uid))
                                           : string::format("host %s", c->peer_host.chars());
        QwStream& s = *stream();
        s.encode();
        status_ = s.route(who) && s.endofrecord(1);
    }
};

// Guards last_note, which NoteCommand replaces and LastNoteCommand copies. Until the first note
// arrives the stored text is empty, and that is what LastNote answers.
std::mutex note_mutex;
string last_note;

class NoteCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QwStream& s = *stream();
        string text;
        s.decode();
        status_ = s.route(text);
        if (!status_) return;
        {
            // The lock covers only the assignment, so neither logging nor a slow peer holds up
            // other requests for the note. The answer follows the store, so a client that has
            // received the 1 knows its note is in place.
            std::lock_guard<std::mutex> lk(note_mutex);
            last_note = text;
        }
        dprintfx(D_ALWAYS, "Note: %s\n", text.chars());
        int one = 1;
        s.encode();
        status_ = s.route(one) && s.endofrecord(1);
    }
};

// Finds no memory for its work.
class OutOfMemoryCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Throws before touching the stream, so the exception leaves do_command() with nothing read or
    // written by it.
    void do_command() override { throw std::bad_alloc(); }
};

class LastNoteCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string text;
        {
            // Copies under the lock and encodes the copy after releasing it, so that writing to
            // the peer never happens with note_mutex held.
            std::lock_guard<std::mutex> lk(note_mutex);
            text = last_note;
        }
        QwStream& s = *stream();
        s.encode();
        status_ = s.route(text) && s.endofrecord(1);
    }
};

// ---- the daemon ----

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A blank string has no first character to keep; without this return, substr() would throw for
    // a start of npos.
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t\r\n");
    // Both ends are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, which gives a length
    // of 2.
    return s.substr(b, e - b + 1);
}

class TestDaemon : public QwNetProcess {
public:
    TestDaemon() : QwNetProcess(1) {}

    int initialize(int argc, char** argv) override {
        QwNetProcess::initialize(argc, argv);
        for (int i = 1; i < argc; ++i) {
            const std::string opt = argv[i];
            // Looks ahead without consuming; take() advances i past the value. An option at the
            // end of the line has a null value and ends in usage().
            const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
            auto take = [&](std::string& into) {
                // Relies on usage() not returning, since assigning a null pointer to the string
                // below would be undefined.
                if (!value) usage();
                into = value;
                ++i;
            };
            auto take_int = [&](int& into) {
                std::string v;
                take(v);
                into = std::atoi(v.c_str());
            };
            if (opt == "--key") take(key_file_);
            else if (opt == "--config") take(config_file_);
            else if (opt == "--log") take(log_file_);
            else if (opt == "--debug") take(debug_);
            else if (opt == "--port") take_int(stream_port_);
            else if (opt == "--collector-port") take_int(collector_port_);
            else if (opt == "--unix") take(unix_path_);
            else if (opt == "--dgram-port") take_int(dgram_port_);
            else if (opt == "--unix-dgram") take(unix_dgram_path_);
            else if (opt == "--portfile") take(port_file_);
            else if (opt == "--hostname") take(hostname_);
            else usage();
        }
        if (key_file_.empty()) usage();
        registerCommand(TEST_CMD_ECHO, "Echo", &CommandDriver<EchoCommand>::run);
        registerCommand(TEST_CMD_LIST, "List", &CommandDriver<ListCommand>::run);
        registerCommand(TEST_CMD_STALL, "Stall", &CommandDriver<StallCommand>::run);
        registerCommand(TEST_CMD_RECONFIGS, "Reconfigs", &CommandDriver<ReconfigsCommand>::run);
        registerCommand(TEST_CMD_WHOAMI, "Whoami", &CommandDriver<WhoamiCommand>::run);
        registerCommand(TEST_CMD_NOTE, "Note", &CommandDriver<NoteCommand>::run);
        registerCommand(TEST_CMD_LAST_NOTE, "LastNote", &CommandDriver<LastNoteCommand>::run);
        registerCommand(TEST_CMD_OUT_OF_MEMORY, "OutOfMemory", &CommandDriver<OutOfMemoryCommand>::run);
        // Every code registered above except TEST_CMD_NOTE is in this list. A new command has to
        // be added here separately if it is to be open as well.
        for (int32_t code : {TEST_CMD_ECHO, TEST_CMD_LIST, TEST_CMD_STALL, TEST_CMD_RECONFIGS, TEST_CMD_WHOAMI,
                             TEST_CMD_LAST_NOTE, TEST_CMD_OUT_OF_MEMORY})
            commandTable()->open_to_local_users(code);
        // D_ALWAYS is added to whatever was asked for, so start, reconfiguration and shutdown
        // messages are still logged when --debug names other flags.
        if (!debug_.empty()) debug_flags_ = dprintf_parse_flags(debug_.c_str()) | D_ALWAYS;
        return 0;
    }

    // Must end the process: the option parsing carries on as if a value were present once this has
    // been called.
    void usage() override {
        std::fprintf(stderr,
                     "usage: %s --key FILE [--config FILE] [--log FILE] [--debug FLAGS] [--port N]\n"
                     "       [--collector-port N] [--unix PATH] [--dgram-port N] [--unix-dgram PATH]\n"
                     "       [--portfile FILE] [--hostname NAME]\n",
                     programName().chars());
        exit(2);
    }

    void form_logfilename(string& name) override { name = log_file_.c_str(); }
    uint64_t* get_debugflags() override { return &debug_flags_; }
    const char* myName() override { return "qw_test_daemon"; }
    int netprocessStreamPort() override { return stream_port_; }
    int netprocessDgramPort() override { return dgram_port_; }
    const char* netprocessUnixPath() override { return unix_path_.empty() ? nullptr : unix_path_.c_str(); }
    const char* netprocessUnixDgramPath() override {
        return unix_dgram_path_.empty() ? nullptr : unix_dgram_path_.c_str();
    }

    // The key file and host name come from the command line and are set only here; SIGHUP repeats
    // just read_config().
    void config() override {
        settings().key_file = key_file_.c_str();
        if (!hostname_.empty()) settings().my_host = hostname_.c_str();
        read_config("void TestDaemon::config()");
        dprintfx(D_ALWAYS, "qw_test_daemon starting up\n");
    }

    void startThreads() override {
        startStreamConnectionThread();
        if (collector_port_ >= 0) {
            // The port and service name have to be filled in before the listener thread is started
            // on this structure.
            collector_.port = collector_port_;
            collector_.set_service("qw_test_collector");
            startStreamConnectionThread(&collector_);
        }
        if (!unix_path_.empty()) startUnixConnectionThread();
        if (dgram_port_ >= 0) startDgramConnectionThread();
        if (!unix_dgram_path_.empty()) startUnixDgramConnectionThread();
        // Comes last because the file holds the bound ports. If a listener failed, no file is
        // written, so its absence tells a waiting starter that the daemon is not fully up.
        if (failedListeners() == 0) write_port_file();
    }

    // Compares without regard to case, so "NodeA" in the file matches "nodea". The lock is needed
    // because SIGHUP may replace the list meanwhile; an empty list knows no host.
    int knownPeerHost(const char* host) override {
        std::lock_guard<std::mutex> lk(hosts_mutex_);
        for (const std::string& h : hosts_)
            if (stricmp(h.c_str(), host) == 0) return 1;
        return 0;
    }

    void handleSighup() override {
        static const char* const who = "virtual void TestDaemon::handleSighup()";
        configWriteLock(who);
        read_config(who);
        // Counted after read_config(), so a client that sees the number grow can expect the new
        // hosts to be served. It also grows when the file could not be read. fetch_add() returns
        // the old value, so the first SIGHUP logs 1.
        const int n = reconfigs_.fetch_add(1) + 1;
        configUnlock(who);
        dprintfx(D_ALWAYS, "Reconfiguration %d done\n", n);
    }

    void handleSigterm() override {
        dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
        stop_and_exit();
    }

    void handleSigint() override {
        dprintfx(D_ALWAYS, "Killed by SIGINT\n");
        stop_and_exit();
    }

    int reconfigs() const { return reconfigs_.load(); }

private:
    // Ends in exit(0), so control does not return to main() and the delete there is not reached
    // this way.
    void stop_and_exit() {
        shutdown();
        // The collector listener is stopped once more the way a daemon
        // stops a listener of its own; the framework has stopped it already,
        // so the state word is not 0 and nothing is cancelled twice.
        int expected = LISTEN_ACTIVE;
        if (compare_and_swap(&collector_.state, &expected, LISTEN_STOPPING))
            pthread_cancel(collector_.thread_id);
        collector_.close();
        dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
        exit(0);
    }

    // Reads the configuration file; its settings replace the framework's
    // (under the framework's settings lock, since requests may be running).
    void read_config(const char* who) {
        if (config_file_.empty()) return;
        std::ifstream in(config_file_);
        if (!in) {
            // Returns before anything has been changed, so an unreadable file leaves the present
            // settings and hosts in force.
            dprintfx(D_ALWAYS, "%s: cannot read %s\n", who, config_file_.c_str());
            return;
        }
        std::vector<std::string> hosts;
        // Numbers are gathered first and applied together below, which keeps file reading out of
        // the settings update.
        std::vector<std::pair<std::string, int>> numbers;
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            // A comment needs its '#' in the first column. An indented "  # x = 1" is parsed as
            // the key "# x", which matches no setting and has no effect.
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            const std::string key = trim(line.substr(0, eq));
            const std::string value = trim(line.substr(eq + 1));
            if (key == "hosts") {
                // Names are appended, so several "hosts" lines add up to one list.
                std::istringstream words(value);
                std::string w;
                while (words >> w) hosts.push_back(w);
            } else {
                numbers.emplace_back(key, std::atoi(value.c_str()));
            }
        }
        updateSettings([&](NetProcessSettings& s) {
            // Applied in file order, so the last of several equal keys wins and unknown keys are
            // passed over. Only keys present in the file are assigned.
            for (const auto& kv : numbers) {
                if (kv.first == "max_connections") s.max_connections = kv.second;
                else if (kv.first == "read_timeout") s.read_timeout_s = kv.second;
                else if (kv.first == "idle_timeout") s.idle_timeout_s = kv.second;
                else if (kv.first == "auth_timeout_ms") s.auth_timeout_ms = kv.second;
                else if (kv.first == "shutdown_wait") s.shutdown_wait_s = kv.second;
                else if (kv.first == "max_handshakes") s.max_handshakes = kv.second;
                else if (kv.first == "buffer_budget")
                    RecordFileDesc::set_buffer_budget(static_cast<std::size_t>(kv.second));
            }
        });
        // The list is replaced as a whole under the lock knownPeerHost() takes, so a lookup sees
        // either the old hosts or the new ones. A file without a "hosts" line empties it.
        std::lock_guard<std::mutex> lk(hosts_mutex_);
        hosts_ = hosts;
    }

    void write_port_file() {
        if (port_file_.empty()) return;
        // Placed beside the target so that the rename stays within one directory and replaces the
        // file in a single step.
        const std::string tmp = port_file_ + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return;
        // Writes the bound port, not the requested one, which may be 0.
        std::fprintf(f, "stream=%d\n", streamListener().bound_port);
        if (collector_port_ >= 0) std::fprintf(f, "collector=%d\n", collector_.bound_port);
        if (dgram_port_ >= 0) std::fprintf(f, "dgram=%d\n", dgramListener().bound_port);
        std::fclose(f);
        std::rename(tmp.c_str(), port_file_.c_str());
    }

    std::string key_file_, config_file_, log_file_, debug_, unix_path_, unix_dgram_path_, port_file_,
        hostname_;
    int stream_port_ = 0;
    int collector_port_ = -1;
    int dgram_port_ = -1;
    uint64_t debug_flags_ = D_ALWAYS;
    InetListenInfo collector_;
    std::mutex hosts_mutex_;
    std::vector<std::string> hosts_;
    std::atomic<int> reconfigs_{0};
};

void ReconfigsCommand::do_command() {
    int n = the_daemon ? the_daemon->reconfigs() : 0;
    QwStream& s = *stream();
    s.encode();
    status_ = s.route(n) && s.endofrecord(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before main() runs so that ReconfigsCommand finds the daemon while requests are served;
    // with a null pointer it would answer 0.
    the_daemon = new TestDaemon;
    const int rc = the_daemon->main(argc, argv);
    delete the_daemon;
    the_daemon = nullptr;
    return rc;
}
