/*
 * Checks the folder graph on the real source tree and on small trees written under /tmp. The first
 * test fails once for each circle among the scanned folders and prints the includes behind it. The
 * others build a Tree, let FolderGraph read it and compare the circles or their description with
 * what is expected. Their files must sit under a folder named in kScanned, or the graph does not
 * read them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "FolderGraph.h"

namespace fs = std::filesystem;

namespace {

// The folders of the programs and the library, whose includes must form no
// folder circle.
const std::vector<std::string> kScanned{"lib", "cm", "startd", "schedd", "master", "commands", "starter"};

TEST(FolderCircles, TheTreeHasNone) {
    const qwlayout::FolderGraph graph(QW_SOURCE_DIR, kScanned);
    // A wrong QW_SOURCE_DIR would give an empty graph, which has no circles and would pass; the
    // lower bound on files read rules that out.
    ASSERT_GT(graph.files(), 500u) << "the sources were not found under " << QW_SOURCE_DIR;
    for (const auto& circle : graph.circles()) {
        std::string names;
        for (const std::string& f : circle) names += (names.empty() ? "" : ", ") + f;
        // This failure does not end the test, so one run reports every circle.
        ADD_FAILURE() << "folder include circle {" << names << "}:\n" << graph.describe(circle);
    }
}

// A small tree written under a fresh directory, removed afterwards.
class Tree {
public:
    explicit Tree(const std::vector<std::pair<std::string, std::string>>& files) {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/qwlayoutXXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const auto& [name, text] : files) {
            // Opening a file for writing does not create its folders, so they are made first.
            fs::create_directories((root_ / name).parent_path());
            std::ofstream(root_ / name) << text;
        }
    }
    ~Tree() { fs::remove_all(root_); }
    // A copy would remove the same directory a second time, and while the other object still used
    // it.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// files pairs a path relative to the root with its text. circles must be given in the order the
// graph returns: names sorted within a circle, circles sorted by their first name.
struct CircleCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::vector<std::string>> circles;
};

TEST(FolderCircles, FindsEachCircleOfASmallTree) {
    // In the three-folder case "startd/core/A.h" is found from lib/model only at the tree's root,
    // and the nearly empty A.h is there because an include counts only if its file exists. In the
    // missing-file case lib/b reaches lib/a but nothing leads back, so there is no circle.
    const std::vector<CircleCase> cases{
        {"downward includes only",
         {{"lib/util/S.h", "#include <vector>\n"},
          {"lib/log/D.h", "#include \"util/S.h\"\n"},
          {"lib/log/D.cpp", "#include \"D.h\"\n#include \"log/D.h\"\n"}},
         {}},
        {"two library folders including each other",
         {{"lib/util/V.h", "#include \"stream/N.h\"\n"}, {"lib/stream/N.h", "  #  include \"util/V.h\"\n"}},
         {{"lib/stream", "lib/util"}}},
        {"three folders of a program, found from the program's root, closed through the library",
         {{"startd/core/A.cpp", "#include \"machine/M.h\"\n"},
          {"startd/machine/M.h", "#include \"model/R.h\"\n"},
          {"lib/model/R.h", "#include \"startd/core/A.h\"\n"},
          {"startd/core/A.h", "\n"}},
         {{"lib/model", "startd/core", "startd/machine"}}},
        {"a folder and the one inside it",
         {{"cm/state/S.h", "#include \"state/ports/P.h\"\n"}, {"cm/state/ports/P.h", "#include \"../S.h\"\n"}},
         {{"cm/state", "cm/state/ports"}}},
        {"includes of missing files, of the system and in comments make no edge",
         {{"lib/a/A.h", "#include \"b/Gone.h\"\n#include <b/B.h>\n// #include \"b/B.h\"\n"},
          {"lib/b/B.h", "#include \"a/A.h\"\n"}},
         {}},
        {"two separate circles",
         {{"lib/a/A.h", "#include \"b/B.h\"\n"},
          {"lib/b/B.h", "#include \"a/A.h\"\n"},
          {"master/x/X.h", "#include \"y/Y.h\"\n"},
          {"master/y/Y.h", "#include \"x/X.h\"\n"}},
         {{"lib/a", "lib/b"}, {"master/x", "master/y"}}},
    };
    for (const CircleCase& c : cases) {
        const Tree tree(c.files);
        const qwlayout::FolderGraph graph(tree.root(), kScanned);
        // Matching the file count shows that the whole tree was read, so an empty list of circles
        // really comes from its includes.
        EXPECT_EQ(graph.files(), c.files.size()) << c.what;
        EXPECT_EQ(graph.circles(), c.circles) << c.what;
    }
}

TEST(FolderCircles, ACircleIsNamedWithTheIncludesThatCloseIt) {
    const Tree tree({{"lib/util/V.h", "#include \"stream/N.h\"\n"},
                     {"lib/stream/N.h", "#include \"record/C.h\"\n"},
                     {"lib/record/C.h", "#include \"util/V.h\"\n"}});
    const qwlayout::FolderGraph graph(tree.root(), kScanned);
    // Must be fatal, since front() below needs at least one circle.
    ASSERT_EQ(graph.circles().size(), 1u);
    // The walk starts at lib/record, the first folder by name, although lib/util is written first.
    EXPECT_EQ(graph.describe(graph.circles().front()),
              "lib/record -> lib/util (lib/record/C.h includes \"util/V.h\")\n"
              "lib/util -> lib/stream (lib/util/V.h includes \"stream/N.h\")\n"
              "lib/stream -> lib/record (lib/stream/N.h includes \"record/C.h\")\n");
}

}  // namespace
