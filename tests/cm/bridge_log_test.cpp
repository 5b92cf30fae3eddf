// The bridge log thread: lines the torus bridge writes into the pipe are
// copied into the daemon log one by one, however the reads cut them.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/CentralManager.h"
#include "core/TorusBridgeLog.h"
#include "log/LogCapture.h"
#include "stream/FileDesc.h"

namespace {

// The log lines the thread wrote for the bridge (its own messages start
// with its name).
std::vector<std::string> bridge_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind("void cm::startVxBridgeLog", 0) != 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Runs the thread over a pipe, writes the chunks one at a time (each read
// by the thread before the next is written) and closes the pipe.
std::vector<std::string> copy_through(cm& process, const std::vector<std::string>& chunks,
                                      std::string* own_messages = nullptr) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    FileDesc* ends[2] = {nullptr, nullptr};
    if (FileDesc::pipe(ends) != 0) return {"pipe failed"};
    std::thread reader(&cm::vxBridgeLogThread, &process, ends[0]);
    for (const std::string& c : chunks) {
        ends[1]->write(c.data(), static_cast<unsigned>(c.size()), 10);
        // Let the thread read this chunk on its own: a pipe with no reader
        // waiting would hand two chunks over in one read.
        for (int i = 0; i < 200; ++i) {
            int pending = 0;
            if (::ioctl(ends[0]->fd(), FIONREAD, &pending) == 0 && pending == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ends[1]->close();
    reader.join();
    delete ends[0];
    delete ends[1];
    if (own_messages) *own_messages = log.text();
    return bridge_lines(log.text());
}

}  // namespace

TEST(BridgeLogTest, LinesAreLoggedWholeAndInOrder) {
    cm process;
    const std::string long_text(5000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"two lines in one read", {"first\nsecond\n"}, {"first", "second"}},
        {"a line split over two reads", {"hal", "f line\n"}, {"half line"}},
        {"an empty line", {"\n", "after\n"}, {"", "after"}},
        {"a full buffer without a newline",
         {long_text.substr(0, 2500), long_text.substr(2500), "\n"},
         {std::string(4095, 'x'), std::string(905, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copy_through(process, c.chunks), c.lines);
    }
}

TEST(BridgeLogTest, EndOfInputEndsTheThreadAfterTheRestIsLogged) {
    cm process;
    std::string messages;
    EXPECT_EQ(copy_through(process, {"done\nno newline"}, &messages),
              std::vector<std::string>({"done", "no newline"}));
    EXPECT_NE(messages.find("void cm::startVxBridgeLog(FileDesc*): the bridge API message pipe was closed"),
              std::string::npos);
}

TEST(BridgeLogTest, StartedOnceAndFedThroughTheBridgeStream) {
    cm process;
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    ASSERT_EQ(start_bridge_log(process), 1);
    const int marker = process.bridge_log_descriptor;
    ASSERT_GE(marker, 0);
    auto** ends = static_cast<FileDesc**>(process.bridge_log_pipe);
    ASSERT_NE(ends, nullptr);
    EXPECT_EQ(marker, ends[1]->fd());
    // A second start finds the marker set and starts nothing.
    EXPECT_EQ(start_bridge_log(process), 1);
    EXPECT_EQ(process.bridge_log_descriptor, marker);

    std::FILE* stream = static_cast<std::FILE*>(process.bridge_log_stream);
    std::fputs("bridge says hello\n", stream);
    std::fflush(stream);
    // The bridge's stream and the pipe end are closed here only so that
    // the thread ends with the test.
    std::fclose(stream);
    process.bridge_log_stream = nullptr;
    ends[1]->close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains("message pipe was closed") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.contains("bridge says hello\n"));
    ASSERT_TRUE(log.contains("message pipe was closed"));
    EXPECT_EQ(log.count("Can not"), 0);
    // The thread logs that line after its last read of the pipe.
    delete ends[0];
    delete ends[1];
    delete[] ends;
    process.bridge_log_pipe = nullptr;
    process.bridge_log_write_end = nullptr;
}
