// qwq against a stand-in central manager whose answer breaks off after its
// first job record: the listing makes that job's rows as the record comes
// in, yet the user sees only the receive error, never a row, and the
// command fails.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommandRunner.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../support/MemStream.h"

namespace {

// The bytes of one job record holding one idle step.
std::vector<uint8_t> one_job() {
    Job* job = new Job();
    job->get_ref("test");
    job->_name = string("localhost.1");
    job->owner = string("alice");
    job->scheddHost = string("localhost");
    job->queueDate = 1700000000;
    Step* step = new Step();
    step->setId(string("localhost.1.0"));
    step->state = Step::IDLE;
    step->stepVars()->jobClass = string("small");
    job->addStep(step);
    std::vector<uint8_t> bytes = testsupport::wire_form(*job);
    EXPECT_FALSE(bytes.empty()) << "the job did not encode";
    job->rel_ref("test");
    return bytes;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes, each wait bounded.
bool read_all(int fd, uint8_t* to, std::size_t n) {
    while (n > 0) {
        if (!readable(fd, 60000)) return false;
        const ssize_t r = ::read(fd, to, n);
        if (r <= 0) return false;
        to += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Serves one connection on the socket: reads the request record whole,
// then sends the first fragment of an answer (one job record) and hangs up.
void serve_broken_answer(int listener, std::vector<uint8_t> answer, bool& served) {
    if (!readable(listener, 60000)) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    for (bool last = false; !last;) {
        uint8_t h[4];
        if (!read_all(fd, h, 4)) break;
        const uint32_t header = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        last = (header & 0x80000000u) != 0;
        std::vector<uint8_t> body(header & 0x7fffffffu);
        if (!read_all(fd, body.data(), body.size())) break;
        if (last) {
            const uint32_t n = static_cast<uint32_t>(answer.size());  // not the record's last fragment
            const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            served = ::write(fd, len, 4) == 4 &&
                     ::write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        }
    }
    ::close(fd);
}

}  // namespace

TEST(QwqBrokenAnswer, AnAnswerCutAfterAJobListsNothingAndFails) {
    qwtest::ScratchTree tree("qw_qwq_broken", {"log", "comm", "out"});
    tree.write("Qwrt_admin", "localhost: type = machine\nsmall: type = class\nalice: type = user\n");
    const std::string config =
        tree.write("Qwrt_config", "CENTRAL_MANAGER_LIST = localhost\nADMIN_FILE = " + tree.path("Qwrt_admin") +
                                      "\nCLUSTER_KEY_FILE = " + tree.key_path() + "\nLOG = " + tree.path("log") +
                                      "\nCOMM = " + tree.path("comm") + "\n");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = tree.path("comm/Qwrt_negotiator_stream");
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    bool served = false;
    std::thread peer(serve_broken_answer, listener, one_job(), std::ref(served));
    const qwtest::CommandResult r = qwtest::run_command(QW_QWQ_PATH, {}, config, tree.path("out"));
    peer.join();
    ::close(listener);
    ASSERT_TRUE(served);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE((r.out + r.err).find("2512-301 An error occurred while receiving data from the Qwrt_negotiator daemon"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("localhost.1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("alice"), std::string::npos) << r.out;
}
