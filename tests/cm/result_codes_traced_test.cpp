// Every answer a reservation request or a start request can give is shown
// by a golden trace: the replay runs the same decision functions as the
// handlers, so a code no trace reaches is a decision no trace checks.  The
// codes are read from the result enums, the answers from the expected
// outputs of tests/replay.  The few codes that only the wire can give are
// listed here with where they are checked instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Name -> code of the enumerators of `enum class name` in the header.
std::map<std::string, int> enumerators(const fs::path& header, const std::string& name) {
    const std::string text = read(header);
    std::map<std::string, int> out;
    const std::size_t from = text.find("enum class " + name);
    if (from == std::string::npos) return out;
    const std::size_t open = text.find('{', from), close = text.find("};", from);
    const std::string body = text.substr(open + 1, close - open - 1);
    static const std::regex item(R"((\w+)\s*=\s*(-?\d+))");
    for (std::sregex_iterator it(body.begin(), body.end(), item), end; it != end; ++it)
        out[(*it)[1].str()] = std::stoi((*it)[2].str());
    return out;
}

// Every code the pattern's first group captures in the expected outputs.
std::set<int> traced(const std::regex& answer) {
    std::set<int> codes;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(QW_REPLAY_TRACES)) {
        if (!e.is_regular_file() || e.path().extension() != ".expected") continue;
        const std::string text = read(e.path());
        for (std::sregex_iterator it(text.begin(), text.end(), answer), end; it != end; ++it)
            codes.insert(std::stoi((*it)[1].str()));
    }
    return codes;
}

void expect_traced(const std::map<std::string, int>& codes, const std::set<int>& seen,
                   const std::set<std::string>& wire_only) {
    ASSERT_GT(codes.size(), 10u);
    for (const auto& [name, code] : codes) {
        if (wire_only.count(name)) {
            EXPECT_EQ(seen.count(code), 0u) << name << " is traced now: take it off the wire-only list";
            continue;
        }
        EXPECT_EQ(seen.count(code), 1u) << name << " (" << code << ") appears in no golden trace";
    }
}

}  // namespace

TEST(ResultCodesTraced, EveryReservationAnswerIsInAGoldenTrace) {
    const auto codes = enumerators(fs::path(QW_CM_SOURCE_DIR) / "reservation/ReservationDecisions.h", "ReservationResult");
    const std::set<int> seen = traced(std::regex(R"((?:answer|refused rc) (-?\d+))"));
    // RequestNotReceived: a record that cannot be decoded never reaches the
    // decision (ReservationCommandsProcess.ARequestThatCannotBeReadIsNotReceived).
    expect_traced(codes, seen, {"RequestNotReceived"});
}

TEST(ResultCodesTraced, EveryStartAnswerIsInAGoldenTrace) {
    const auto codes = enumerators(fs::path(QW_CM_SOURCE_DIR) / "sched/StartDecision.h", "StartResult");
    const std::set<int> seen = traced(std::regex(R"(request start [^:\n]*: refused (-?\d+))"));
    std::set<int> with_ok = seen;
    with_ok.insert(0);  // "started"
    // NoIdentity: the requester's identity check of the user commands, which
    // no handler of this daemon makes.
    expect_traced(codes, with_ok, {"NoIdentity"});
}
