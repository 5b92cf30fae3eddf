// The control keywords and their operands as CtlParms::setCtlParms reads
// them: the command type, the operand list, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/RequestParms.h"

namespace {

// When rc is not 0, type and operands are placeholders that the test does not compare.
struct Case {
    std::vector<std::string> words;  // from the keyword on
    int rc;
    int32_t type;
    std::vector<std::string> operands;
};

}  // namespace

TEST(ControlKeywords, TypesOperandsAndRefusals) {
    // Extra words can select another command: "drain startd" alone drains the startd, with names
    // after it the classes. Keywords are case-sensitive, so "Stop" is refused with -2 like a
    // surplus word; a missing operand gives -1 for purge and -3 for capture.
    const std::vector<Case> cases = {
        {{"start"}, 0, CTL_START, {}},
        {{"start", "drained"}, 0, CTL_START_DRAINED, {}},
        {{"start", "now"}, -2, 0, {}},
        {{"stop"}, 0, CTL_STOP, {}},
        {{"recycle"}, 0, CTL_RECYCLE, {}},
        {{"reconfig"}, 0, CTL_RECONFIG, {}},
        {{"version"}, 0, CTL_VERSION, {}},
        {{"purgeschedd"}, 0, CTL_PURGESCHEDD, {}},
        {{"drain"}, 0, CTL_DRAIN, {}},
        {{"drain", "schedd"}, 0, CTL_DRAIN_SCHEDD, {}},
        {{"drain", "startd"}, 0, CTL_DRAIN_STARTD, {}},
        {{"drain", "startd", "small", "large"}, 0, CTL_DRAIN_STARTD_CLASSES, {"small", "large"}},
        {{"drain", "startd", "allclasses"}, 0, CTL_DRAIN_STARTD_CLASSES, {"allclasses"}},
        {{"drain", "schedd", "small"}, -2, 0, {}},
        {{"resume", "schedd"}, 0, CTL_RESUME_SCHEDD, {}},
        {{"resume", "startd", "small"}, 0, CTL_RESUME_STARTD_CLASSES, {"small"}},
        {{"resume", "node"}, -2, 0, {}},
        {{"purge", "n1", "n2"}, 0, CTL_PURGE, {"n1", "n2"}},
        {{"purge"}, -1, 0, {}},
        {{"capture", "ev"}, 0, CTL_CAPTURE, {"ev"}},
        {{"capture"}, -3, 0, {}},
        {{"capture", "a", "b"}, -2, 0, {}},
        {{"Stop"}, -2, 0, {}},
        {{"stop", "x"}, -2, 0, {}},
    };
    for (const Case& k : cases) {
        std::vector<std::string> words{"qwctl", "-q"};
        words.insert(words.end(), k.words.begin(), k.words.end());
        std::vector<char*> argv;
        // The words are complete by now, so the pointers into them stay valid.
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        CtlParms p(0);
        SCOPED_TRACE(k.words[0] + (k.words.size() > 1 ? " " + k.words[1] : std::string()));
        // The keyword is at index 2, after the program name and "-q", while the count covers all
        // words.
        ASSERT_EQ(p.setCtlParms(static_cast<int>(words.size()), argv.data(), 2), k.rc);
        if (k.rc != 0) continue;
        EXPECT_EQ(p.cmdType, k.type);
        // Must hold before the loop indexes both lists.
        ASSERT_EQ(p.strList.size(), static_cast<int>(k.operands.size()));
        for (int i = 0; i < p.strList.size(); ++i) EXPECT_STREQ(p.strList[i].chars(), k.operands[i].c_str());
        // Only the first word comes back: CTL_START_DRAINED gives "start", not "start drained".
        EXPECT_STREQ(CtlParms::keyword_of(p.cmdType), k.words[0].c_str());
    }
}
