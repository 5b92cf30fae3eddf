// docs/architecture.md's layer tables against the build: every table with a
// "folder" and a "library" column names folders that exist and targets the
// build makes, names every library defined where its rows' libraries are,
// and lists its rows lowest layer first, so a library links only the
// libraries of the rows before its own.  The build's side is library_map.txt, written when the build is
// configured (cmake/LibraryMap.cmake).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Target {
    std::string type;
    std::string where;
    std::vector<std::string> links;
};

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    if (!text.empty() && text.back() == by) parts.emplace_back();
    return parts;
}

std::map<std::string, Target> read_map(const std::string& path) {
    std::map<std::string, Target> targets;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = split(line, '\t');
        if (fields.size() < 3) continue;
        Target t{fields[1], fields[2], {}};
        if (fields.size() > 3)
            for (const auto& link : split(fields[3], ','))
                if (!link.empty()) t.links.push_back(link);
        targets[fields[0]] = t;
    }
    return targets;
}

// The backticked words of a table cell.
std::vector<std::string> quoted(const std::string& cell) {
    static const std::regex word("`([^`]+)`");
    std::vector<std::string> words;
    for (std::sregex_iterator it(cell.begin(), cell.end(), word), end; it != end; ++it) words.push_back((*it)[1]);
    return words;
}

struct Row {
    int line = 0;
    std::vector<std::string> folders;
    std::vector<std::string> libraries;
};

struct Table {
    int line = 0;
    std::vector<Row> rows;
};

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    auto parts = split(line, '|');
    for (size_t i = 1; i + 1 < parts.size(); ++i) out.push_back(parts[i]);
    return out;
}

// The tables with a "folder" and a "library" column, their rows in order.
std::vector<Table> layer_tables(const std::string& path) {
    std::vector<Table> tables;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    int folder_col = -1, library_col = -1;
    bool in_table = false;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("|", 0) != 0) {
            in_table = false;
            folder_col = library_col = -1;
            continue;
        }
        const auto row = cells(line);
        if (!in_table) {
            in_table = true;
            for (size_t i = 0; i < row.size(); ++i) {
                std::string head = row[i];
                head.erase(0, head.find_first_not_of(' '));
                head.erase(head.find_last_not_of(' ') + 1);
                if (head == "folder") folder_col = int(i);
                if (head == "library") library_col = int(i);
            }
            if (folder_col >= 0 && library_col >= 0) tables.push_back(Table{number, {}});
            continue;
        }
        if (folder_col < 0 || library_col < 0 || line.find("---") != std::string::npos) continue;
        if (int(row.size()) <= std::max(folder_col, library_col)) continue;
        tables.back().rows.push_back(Row{number, quoted(row[folder_col]), quoted(row[library_col])});
    }
    return tables;
}

class ArchitectureMap : public ::testing::Test {
protected:
    void SetUp() override {
        targets = read_map(QW_LIBRARY_MAP);
        ASSERT_FALSE(targets.empty()) << "no libraries in " << QW_LIBRARY_MAP;
        tables = layer_tables(doc);
        ASSERT_FALSE(tables.empty()) << doc << " has no table with folder and library columns";
    }
    const std::string root = QW_SOURCE_DIR;
    const std::string doc = root + "/docs/architecture.md";
    std::map<std::string, Target> targets;
    std::vector<Table> tables;
};

TEST_F(ArchitectureMap, TablesNameFoldersAndTargetsThatExist) {
    for (const auto& table : tables)
        for (const auto& row : table.rows) {
            for (const auto& folder : row.folders)
                EXPECT_TRUE(fs::exists(fs::path(root) / folder))
                    << doc << ":" << row.line << ": no folder " << folder;
            for (const auto& library : row.libraries)
                EXPECT_TRUE(targets.count(library)) << doc << ":" << row.line << ": the build has no target " << library;
        }
}

TEST_F(ArchitectureMap, EveryLibraryOfATablesFoldersIsInIt) {
    for (const auto& table : tables) {
        std::set<std::string> named, places;
        for (const auto& row : table.rows)
            for (const auto& library : row.libraries) {
                named.insert(library);
                if (targets.count(library)) places.insert(targets[library].where);
            }
        for (const auto& [name, target] : targets) {
            if (target.type == "EXECUTABLE" || target.type == "OBJECT_LIBRARY") continue;
            if (places.count(target.where) && !named.count(name))
                ADD_FAILURE() << doc << ":" << table.line << ": the table leaves out " << name << ", defined in "
                              << target.where;
        }
    }
}

TEST_F(ArchitectureMap, EachRowLinksOnlyTheRowsBeforeIt) {
    for (const auto& table : tables) {
        std::map<std::string, size_t> row_of;
        for (size_t i = 0; i < table.rows.size(); ++i)
            for (const auto& library : table.rows[i].libraries) row_of[library] = i;
        for (const auto& [library, row] : row_of) {
            auto it = targets.find(library);
            if (it == targets.end()) continue;
            for (const auto& link : it->second.links) {
                auto other = row_of.find(link);
                if (other == row_of.end()) continue;
                EXPECT_LT(other->second, row) << doc << ":" << table.rows[row].line << ": " << library << " links "
                                              << link << ", which the table puts "
                                              << (other->second == row ? "in the same row" : "after it");
            }
        }
    }
}

}  // namespace
