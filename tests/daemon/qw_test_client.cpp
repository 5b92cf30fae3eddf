// qw_test_client: talks to qw_test_daemon and prints the answers.
//
//   qw_test_client (--port N --key FILE [--as HOST] | --unix PATH)
//                  [--timeout S] COMMAND [ARGS]
//   commands: echo TEXT | list N | stall SECONDS | reconfigs | whoami |
//             note TEXT | last-note | partial TEXT
// `partial` sends the start of an Echo request (its code and the first half
// of the text's record) and then waits for good, as a client that dies
// mid-record would leave it.
//
// Exit status: 0 when every answer came, 1 when a request failed, 2 for a
// usage error, 3 when the connection could not be made or authenticated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestClient.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "security/ClusterKey.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qw_test_client (--port N --key FILE [--as HOST] | --unix PATH) [--timeout S]\n"
                 "       echo TEXT | list N | stall SECONDS | reconfigs | whoami | note TEXT |\n"
                 "       last-note | partial TEXT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    int timeout = 10;
    std::string key_file, as_host = "localhost", unix_path;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt.rfind("--", 0) != 0) break;
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (opt == "--port") port = std::atoi(value.c_str());
        else if (opt == "--key") key_file = value;
        else if (opt == "--as") as_host = value;
        else if (opt == "--unix") unix_path = value;
        else if (opt == "--timeout") timeout = std::atoi(value.c_str());
        else return usage();
    }
    if (i >= argc || (port < 0 && unix_path.empty())) return usage();
    const std::string command = argv[i++];
    const std::string arg = i < argc ? argv[i] : "";

    qwtest::Client client;
    std::string reason;
    if (!unix_path.empty()) {
        if (!client.open_unix(unix_path.c_str(), reason, timeout)) {
            std::fprintf(stderr, "qw_test_client: %s: %s\n", unix_path.c_str(), reason.c_str());
            return 3;
        }
    } else {
        ClusterKey key;
        if (key_file.empty() || !key.load(key_file.c_str())) {
            std::fprintf(stderr, "qw_test_client: no usable key file\n");
            return 3;
        }
        if (!client.open_tcp(port, key, as_host.c_str(), reason, timeout)) {
            std::fprintf(stderr, "qw_test_client: port %d: %s\n", port, reason.c_str());
            return 3;
        }
    }

    bool ok = false;
    if (command == "echo") {
        std::string answer;
        ok = client.echo(arg, answer);
        if (ok) std::printf("%s\n", answer.c_str());
    } else if (command == "list") {
        std::vector<std::string> items;
        ok = client.list(std::atoi(arg.c_str()), items);
        for (const std::string& item : items) std::printf("%s\n", item.c_str());
    } else if (command == "stall") {
        ok = client.stall(std::atoi(arg.c_str()));
        if (ok) std::printf("1\n");
    } else if (command == "reconfigs") {
        int n = 0;
        ok = client.reconfigs(n);
        if (ok) std::printf("%d\n", n);
    } else if (command == "whoami") {
        std::string who;
        ok = client.whoami(who);
        if (ok) std::printf("%s\n", who.c_str());
    } else if (command == "note") {
        ok = client.note(arg);
        if (ok) std::printf("1\n");
    } else if (command == "last-note") {
        std::string text;
        ok = client.last_note(text);
        if (ok) std::printf("%s\n", text.c_str());
    } else if (command == "partial") {
        // Code, the text's length and half its bytes, in a fragment that
        // claims the whole record: the daemon waits for the rest.
        std::vector<uint8_t> request;
        std::string text = arg.empty() ? std::string("partial request") : arg;
        if (!encode_request(TEST_CMD_ECHO, qwtest::fill_text, &text, request)) return 1;
        const std::size_t cut = request.size() - (text.size() + 1) / 2;
        if (::write(client.fd(), request.data(), cut) != static_cast<ssize_t>(cut)) return 1;
        std::printf("sent %zu of %zu bytes\n", cut, request.size());
        std::fflush(stdout);
        for (;;) ::pause();
    } else {
        return usage();
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
