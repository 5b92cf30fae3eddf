/*
 * Turns the quoted includes of a source tree into a graph of folders and finds the sets of folders
 * that reach one another. All file reading happens in the constructor, which passes each source to
 * read; read resolves the includes and fills edges_. After that circles and describe work from
 * edges_ alone, so later changes on disk go unnoticed. describe expects a circle that circles of
 * the same graph returned.
 */
#include "FolderGraph.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>

namespace fs = std::filesystem;

namespace qwlayout {

namespace {

// The extension is compared exactly, case included; a file with another one is neither read nor
// counted in files().
bool is_source(const fs::path& p) {
    static const std::set<std::string> kinds{".h", ".hpp", ".c", ".cc", ".cpp"};
    return kinds.count(p.extension().string()) > 0;
}

// Strongly connected sets of a graph (Tarjan), each in name order.
class Components {
public:
    explicit Components(const std::map<std::string, std::map<std::string, Include>>& edges) : edges_(edges) {
        for (const auto& [from, tos] : edges_) {
            if (!index_.count(from)) visit(from);
        }
    }
    std::vector<std::vector<std::string>> found;

private:
    // index_ is the order of discovery and low_ the smallest index v is known to reach among open
    // folders. For a -> b -> a: a gets 0, b gets 1, b sees a on the stack and drops to 0, and back
    // in a low equals index, so b and a are popped as one set.
    void visit(const std::string& v) {
        index_[v] = low_[v] = next_++;
        stack_.push_back(v);
        on_stack_.insert(v);
        auto out = edges_.find(v);
        if (out != edges_.end()) {
            for (const auto& [w, via] : out->second) {
                if (!index_.count(w)) {
                    visit(w);
                    low_[v] = std::min(low_[v], low_[w]);
                } else if (on_stack_.count(w)) {
                    // A folder already off the stack belongs to a finished set that cannot reach
                    // v; counting its index would keep v's own set from being closed.
                    low_[v] = std::min(low_[v], index_[w]);
                }
            }
        }
        // With a lower low_, v stays on the stack for the earlier folder that closes the set.
        if (low_[v] != index_[v]) return;
        std::vector<std::string> set;
        std::string w;
        do {
            w = stack_.back();
            stack_.pop_back();
            on_stack_.erase(w);
            set.push_back(w);
        } while (w != v);
        std::sort(set.begin(), set.end());
        found.push_back(set);
    }

    const std::map<std::string, std::map<std::string, Include>>& edges_;
    std::map<std::string, int> index_, low_;
    std::vector<std::string> stack_;
    std::set<std::string> on_stack_;
    int next_ = 0;
};

}  // namespace

// The root is made canonical first, since resolve and folder_of compare paths against it as text.
// A folder that does not exist is skipped silently.
FolderGraph::FolderGraph(const fs::path& root, const std::vector<std::string>& folders)
    : root_(fs::weakly_canonical(root)) {
    for (const std::string& folder : folders) {
        const fs::path top = root_ / folder;
        if (!fs::is_directory(top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (entry.is_regular_file() && is_source(entry.path())) read(entry.path());
        }
    }
}

std::string FolderGraph::folder_of(const fs::path& path) const {
    return path.parent_path().lexically_relative(root_).generic_string();
}

// Returns an empty path when nothing is found. From startd/core, "machine/M.h" is tried as
// startd/core/machine/M.h, then as startd/machine/M.h. The root itself is tried before the loop
// stops, and the second stop condition ends the climb at the filesystem's root.
fs::path FolderGraph::resolve(const fs::path& dir, const std::string& named) const {
    for (fs::path at = dir;; at = at.parent_path()) {
        const fs::path candidate = (at / named).lexically_normal();
        if (fs::is_regular_file(candidate)) return candidate;
        if (at == root_ || at == at.parent_path()) break;
    }
    const fs::path in_lib = (root_ / "lib" / named).lexically_normal();
    return fs::is_regular_file(in_lib) ? in_lib : fs::path();
}

void FolderGraph::read(const fs::path& file) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    ++files_;
    std::ifstream in(file);
    const std::string from = folder_of(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] != '#' || line.find("include", first) == std::string::npos)
            continue;
        if (!std::regex_search(line, m, include_line)) continue;
        const fs::path target = resolve(file.parent_path(), m[1].str());
        if (target.empty()) continue;
        const std::string to = folder_of(target);
        // A leading ".." marks a target outside the tree.
        if (to == from || to.rfind("..", 0) == 0) continue;
        edges_[from].emplace(to, Include{file.lexically_relative(root_).generic_string(), m[1].str()});
    }
}

std::vector<std::vector<std::string>> FolderGraph::circles() const {
    std::vector<std::vector<std::string>> out;
    // The loop keeps the temporary Components alive because it binds to a data member; a getter
    // returning a reference would not extend its life before C++23. A set of one folder is no
    // circle, as read stores no edge from a folder to itself.
    for (auto& set : Components(edges_).found) {
        if (set.size() > 1) out.push_back(set);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string FolderGraph::describe(const std::vector<std::string>& circle) const {
    // The shortest walk inside the circle from its first folder back to it.
    const std::set<std::string> inside(circle.begin(), circle.end());
    const std::string& start = circle.front();
    std::map<std::string, std::string> came_from;
    std::deque<std::string> queue{start};
    std::string last;
    while (!queue.empty() && last.empty()) {
        const std::string v = queue.front();
        queue.pop_front();
        for (const auto& [w, via] : edges_.at(v)) {
            if (!inside.count(w)) continue;
            if (w == start) {
                last = v;
                break;
            }
            // A folder keeps the predecessor that reached it first, which is what makes the walk
            // shortest. The walk may therefore leave out some folders of a larger circle.
            if (came_from.emplace(w, v).second) queue.push_back(w);
        }
    }
    std::vector<std::string> walk{start};
    // Goes backwards from the last folder, inserting each right after the start. With last =
    // lib/stream reached from lib/util, the walk grows from record, stream to record, util,
    // stream.
    for (std::string v = last; v != start; v = came_from.at(v)) walk.insert(walk.begin() + 1, v);
    walk.push_back(start);
    std::string text;
    for (std::size_t i = 0; i + 1 < walk.size(); ++i) {
        const Include& via = edges_.at(walk[i]).at(walk[i + 1]);
        text += walk[i] + " -> " + walk[i + 1] + " (" + via.file + " includes \"" + via.named + "\")\n";
    }
    return text;
}

}  // namespace qwlayout
