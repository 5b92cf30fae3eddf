// The node daemon's folders include one another downward only: no folder
// of startd/ reaches, through its includes, one that reaches it back.  The
// include roots stop a folder-named include upward, but a relative include
// ("../orders/X.h") finds its file beside the includer, so only the sources
// can tell: this reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// folder -> folder it includes -> the first "<file>:<line>" that does.
using FolderGraph = std::map<std::string, std::map<std::string, std::string>>;

// The folder of root a quoted include of a file in folder lands in, or ""
// when it lands in no folder of root (a library header).
std::string included_folder(const fs::path& root, const std::string& folder, const std::string& name,
                            const std::set<std::string>& folders) {
    const std::string first = name.substr(0, name.find('/'));
    if (name.find('/') != std::string::npos && folders.count(first)) return first;
    const fs::path beside = (root / folder / name).lexically_normal();
    if (!fs::exists(beside)) return "";
    const fs::path rel = beside.lexically_relative(root);
    const std::string top = rel.begin()->string();
    return folders.count(top) ? top : "";
}

// The quoted includes of one source: line number and name.
std::vector<std::pair<int, std::string>> quoted_includes(const fs::path& file) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::pair<int, std::string>> found;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    for (int n = 1; std::getline(in, line); ++n)
        if (std::regex_search(line, m, include)) found.emplace_back(n, m[1].str());
    return found;
}

FolderGraph folder_graph(const fs::path& root) {
    std::set<std::string> folders;
    for (const fs::directory_entry& e : fs::directory_iterator(root))
        if (e.is_directory()) folders.insert(e.path().filename().string());
    FolderGraph graph;
    for (const std::string& folder : folders) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / folder)) {
            const fs::path& file = e.path();
            if (!e.is_regular_file() || (file.extension() != ".h" && file.extension() != ".cpp")) continue;
            for (const auto& [line, name] : quoted_includes(file)) {
                const std::string to = included_folder(root, folder, name, folders);
                if (!to.empty() && to != folder)
                    graph[folder].emplace(to, fs::relative(file, root).string() + ":" + std::to_string(line));
            }
        }
    }
    return graph;
}

// Every circle of the graph, once, as "a -> b -> a (a/X.h:3, b/Y.cpp:9)",
// each starting at its least folder.
std::vector<std::string> circles(const FolderGraph& graph) {
    std::vector<std::string> found;
    std::vector<std::string> path;
    std::function<void(const std::string&)> walk = [&](const std::string& at) {
        auto out = graph.find(at);
        if (out == graph.end()) return;
        for (const auto& [to, where] : out->second) {
            if (to == path.front()) {
                std::string text, sites;
                for (std::size_t i = 0; i < path.size(); ++i) {
                    text += path[i] + " -> ";
                    const std::string next = i + 1 < path.size() ? path[i + 1] : path.front();
                    sites += (i ? ", " : "") + graph.at(path[i]).at(next);
                }
                found.push_back(text + path.front() + " (" + sites + ")");
            } else if (to > path.front() && std::find(path.begin(), path.end(), to) == path.end()) {
                path.push_back(to);
                walk(to);
                path.pop_back();
            }
        }
    };
    for (const auto& entry : graph) {
        path = {entry.first};
        walk(entry.first);
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(StartdFolderIncludes, NoFolderOfTheNodeDaemonIncludesItselfInACircle) {
    const fs::path root = QW_STARTD_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "core")) << root;
    const FolderGraph graph = folder_graph(root);
    EXPECT_FALSE(graph.empty()) << "the folders include nothing of one another: the reading is broken";
    EXPECT_EQ(joined(circles(graph)), "");
}

// The check finds the circles a planted tree holds, and only those: by
// folder-named and relative includes, in headers and sources, across two
// and three folders; an include in a comment, of a library header or of a
// file beside the includer makes no edge.
TEST(StartdFolderIncludes, FindsEveryCircleOfAPlantedTree) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"downward only",
         {{"low/A.h", "#include \"util/QwString.h\"\n"},
          {"mid/B.cpp", "#include \"low/A.h\"\n#include \"B.h\"\n"},
          {"mid/B.h", ""},
          {"top/C.cpp", "#include \"mid/B.h\"\n// #include \"top/C.h\" from low would be a circle\n"},
          {"low/D.cpp", "//#include \"top/C.h\"\n#include <top/C.h>\n"}},
         ""},
        {"two folders by name",
         {{"low/A.cpp", "#include \"low/A.h\"\n  #  include \"top/C.h\"\n"},
          {"low/A.h", ""},
          {"top/C.h", "#include \"low/A.h\"\n"}},
         "low -> top -> low (low/A.cpp:2, top/C.h:1)\n"},
        {"three folders, one relative",
         {{"a/X.h", "#include \"b/Y.h\"\n"},
          {"b/Y.h", "#include \"../c/Z.h\"\n"},
          {"c/Z.h", ""},
          {"c/Z.cpp", "#include \"Z.h\"\n#include \"a/X.h\"\n"}},
         "a -> b -> c -> a (a/X.h:1, b/Y.h:1, c/Z.cpp:2)\n"},
    };
    for (const Case& c : cases) {
        char pattern[] = "/tmp/qw_startd_folders.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path root = pattern;
        for (const auto& [rel, text] : c.files) {
            fs::create_directories((root / rel).parent_path());
            std::ofstream(root / rel) << text;
        }
        EXPECT_EQ(joined(circles(folder_graph(root))), c.expected) << c.name;
        fs::remove_all(root);
    }
}
