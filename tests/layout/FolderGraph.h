// The include graph of a source tree between folders, and its circles.
//
// Every source under the scanned folders is read; each quoted include is
// found as the build finds it: beside the including file, then in each
// folder above it up to the tree's root (where the include roots of the
// programs' layers are), then under lib/.  An include found in another
// folder is an edge from the including file's folder to that one; includes
// of the system and of files outside the tree are no edges.  A circle is a
// set of two or more folders each reaching the others.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qwlayout {

// One include that makes an edge: the including file and the include as
// written, both relative to the tree's root.
struct Include {
    std::string file;
    std::string named;
};

class FolderGraph {
public:
    // Reads every source under root/<folder> for each of folders.
    FolderGraph(const std::filesystem::path& root, const std::vector<std::string>& folders);

    // The circles, each its folders in name order; the circles in the order
    // of their first folder.
    std::vector<std::vector<std::string>> circles() const;
    // A circle as a text: a walk from its first folder round to it again,
    // each step with one include that makes it.
    std::string describe(const std::vector<std::string>& circle) const;
    // Number of source files read.
    std::size_t files() const { return files_; }

private:
    void read(const std::filesystem::path& file);
    std::filesystem::path resolve(const std::filesystem::path& dir, const std::string& named) const;
    std::string folder_of(const std::filesystem::path& path) const;

    std::filesystem::path root_;
    std::size_t files_ = 0;
    // edges_[from][to]: the first include seen that makes the edge.
    std::map<std::string, std::map<std::string, Include>> edges_;
};

}  // namespace qwlayout
