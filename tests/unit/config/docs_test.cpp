// docs/configuration.md lists exactly the keywords of the tables, with their
// types, defaults and readers; the sample configuration in etc/ reads
// cleanly.

#include "config_test_util.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

struct DocRow {
    std::string type;
    std::string default_text;
    std::string readers;
};

// Strips blanks at both ends only, so "  a b " becomes "a b". A cell of nothing but blanks gives
// an empty string.
std::string cell(const std::string& s) {
    std::size_t b = s.find_first_not_of(' ');
    std::size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The rows of every table under the headings of the document: heading text
// -> keyword -> row.
std::map<std::string, std::map<std::string, DocRow>> doc_tables(const std::string& path) {
    std::map<std::string, std::map<std::string, DocRow>> tables;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::string line;
    std::string heading;
    std::string section;  // the "## " heading
    while (std::getline(in, line)) {
        // The two heading tests cannot both match: a "### " line has a third # where "## " needs a
        // blank.
        if (line.rfind("## ", 0) == 0) section = line.substr(3);
        if (line.rfind("### ", 0) == 0) heading = line.substr(4);
        // Only rows whose first cell opens with a backquote are keywords; this passes over table
        // headers, separator rows and plain text.
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar makes the keyword cell number 0. The closing bar adds no empty
        // cell, because getline finds nothing after it.
        std::stringstream ss(line.substr(1));
        std::string c;
        while (std::getline(ss, c, '|')) cells.push_back(cell(c));
        if (cells.size() < 5) continue;
        // Takes the text between the backquotes, then cuts an index in brackets: `LOG[x]` would
        // give LOG. Without a bracket, find returns npos and the whole name stays.
        std::string name = cells[0].substr(1, cells[0].find('`', 1) - 1);
        name = name.substr(0, name.find('['));
        // The word none stands for an empty default; any other cell loses its first and last
        // character, the quoting marks, so `5` gives 5.
        std::string def = cells[2] == "none" ? "" : cells[2].substr(1, cells[2].size() - 2);
        // The configuration file section is gathered into one table whatever subheadings it has,
        // while other rows are filed under their "### " heading.
        const std::string key = section == "Configuration file keywords" ? section : heading;
        EXPECT_EQ(tables[key].count(name), 0u) << name << " is listed twice under " << key;
        tables[key][name] = DocRow{cells[1], def, cells[3]};
    }
    return tables;
}

std::string doc_type(const KwRow& row) {
    std::string type = kw_type_name(row.type);
    if (row.choices) {
        type += " (";
        // The list of choices ends at an entry with a null name. A type with choices a and b reads
        // "type (a, b)".
        for (const KwChoice* c = row.choices; c->name; ++c) type += std::string(c == row.choices ? "" : ", ") + c->name;
        type += ")";
    }
    return type;
}

void expect_documented(const KwTable& table, const std::map<std::string, DocRow>& doc, const std::string& where) {
    std::set<std::string> listed;
    for (int i = 0; i < table.count; ++i) {
        const KwRow& row = table.rows[i];
        listed.insert(row.name);
        auto it = doc.find(row.name);
        if (it == doc.end()) {
            // A missing keyword is reported without ending the loop, so one run shows every gap;
            // the continue keeps the comparisons below from using the end iterator.
            ADD_FAILURE() << row.name << " is not documented under " << where;
            continue;
        }
        EXPECT_EQ(it->second.type, doc_type(row)) << row.name;
        EXPECT_EQ(it->second.default_text, row.default_text) << row.name;
        EXPECT_EQ(it->second.readers, kw_readers_text(row.readers)) << row.name;
    }
    // The reverse direction: a row left in the document after its keyword is gone from the table
    // fails here.
    for (const auto& entry : doc) {
        EXPECT_TRUE(listed.count(entry.first)) << entry.first << " is documented under " << where
                                               << " but is no keyword";
    }
}

TEST(ConfigurationDocs, ListExactlyTheKeywordsOfTheTables) {
    // The map is not const because operator[] is used on it; a heading that the document lacks
    // gives an empty table, and each of its keywords is then reported.
    auto tables = doc_tables(repo_root() + "/docs/configuration.md");
    expect_documented(QwCluster::keywords(), tables["Configuration file keywords"], "the configuration file");
    // The texts have to match the document's "### " headings exactly, since they are the keys of
    // the parsed tables.
    const std::pair<const char*, QW_Type> stanzas[] = {
        {"machine stanza", QW_MACHINE_STANZA},
        {"class stanza", QW_CLASS_STANZA},
        {"user substanza of a class stanza", QW_CLASS_USER_STANZA},
        {"user stanza", QW_USER_STANZA},
        {"group stanza", QW_GROUP_STANZA},
        {"adapter stanza", QW_ADAPTER_STANZA},
    };
    for (const auto& s : stanzas) expect_documented(*StanzaSet::fields_of(s.second), tables[s.first], s.first);
}

class SampleConfigTest : public ConfigTest {};

TEST_F(SampleConfigTest, ReadsWithoutAMessage) {
    // The sample names its administration file under the demo's prefix; the
    // copy read here appends the one in the repository.
    std::ifstream in(repo_root() + "/etc/Qwrt_config");
    ASSERT_TRUE(in);
    std::stringstream text;
    // The leading newline ends the sample's last line in case it has none. The appended assignment
    // comes last and so replaces the sample's own.
    text << in.rdbuf() << "\nADMIN_FILE = " << repo_root() << "/etc/Qwrt_admin\n";
    LogCapture log;
    ASSERT_EQ(ConfigFile::read(dir.write("Qwrt_config", text.str()).c_str()), 1) << log.text();
    // The read returns 1 even with unknown keywords or refused values, so only the empty log shows
    // that the sample has neither.
    EXPECT_EQ(log.text(), "");

    QwCluster* c = QwConfig::this_cluster;
    EXPECT_EQ(text_of(c->central_manager()), "localhost");
    EXPECT_EQ(c->negotiator_stream_port, 9614);
    EXPECT_EQ(c->Sched_Type, SCHEDULER_BACKFILL);
    EXPECT_FALSE(c->starter_path.empty());
    EXPECT_FALSE(c->release_dir.empty());
    Held<MachineStanza> self(QwConfig::find_stanza(c->central_manager(), QW_MACHINE_STANZA));
    ASSERT_TRUE(self) << "the central manager's machine has a stanza";
    EXPECT_EQ(self->max_starters, 2);
}

}  // namespace
