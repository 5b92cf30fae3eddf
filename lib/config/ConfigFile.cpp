/*
 * Turns the two configuration files into checked values and stanza records, then puts them in
 * force in one step. Text flows from LineReader's logical lines through parse_config or
 * parse_admin into plain containers owned by the caller; read_files runs both parsers, and install
 * copies the result into the process's configuration. Because parsing touches nothing shared, a
 * failed read leaves the old configuration as it was. The paths and mode of the last successful
 * read are kept in a State behind its own mutex, and reread depends on them, so a read must have
 * succeeded first.
 */
#include "config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "thread/Semaphore.h"

namespace {

// ---- lines ----

std::string trim(const std::string& s) {
    // b and e close in on the text from both ends; a string of blanks only ends with b equal to e
    // and gives an empty result.
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The file's logical lines: comments cut, continuations joined, blank lines
// skipped; each with the number of its first physical line.
class LineReader {
public:
    // The FILE stays the caller's to close; the reader owns only the buffer that getline allocates
    // and grows, which the destructor frees.
    explicit LineReader(std::FILE* file) : file_(file) {}
    ~LineReader() { std::free(buffer_); }
    // A copy would free the same getline buffer a second time.
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Answers false at the end of the file and also on a read error, so the caller has to ask
    // failed() after the loop to tell the two apart. A file that ends in the middle of a
    // continuation still gives the text joined so far.
    bool next(std::string& text, int& line) {
        text.clear();
        line = 0;
        bool continued = false;
        for (;;) {
            ssize_t n = ::getline(&buffer_, &capacity_, file_);
            if (n < 0) break;
            ++physical_;
            std::string piece(buffer_, static_cast<std::size_t>(n));
            while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
            // The comment goes before the backslash is looked for, so a backslash inside a comment
            // does not continue the line.
            cut_comment(piece);
            piece = trim(piece);
            if (line == 0) line = physical_;
            const bool more = !piece.empty() && piece.back() == '\\';
            if (more) piece = trim(piece.substr(0, piece.size() - 1));
            // The joining blank goes in only between two pieces that hold text: "a \" followed by
            // "b" gives "a b", while an empty piece on either side adds none.
            if (continued && !piece.empty() && !text.empty()) text += ' ';
            text += piece;
            continued = more;
            if (more) continue;
            if (!text.empty()) return true;
            line = 0;  // a blank line: look further
        }
        return !text.empty();
    }

    bool failed() const { return std::ferror(file_) != 0; }

private:
    // A '#' at the start or after a blank begins a comment.
    static void cut_comment(std::string& piece) {
        // The blank before '#' is what counts: "a#b" stays whole, "a #b" is cut to "a ".
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] == '#' && (i == 0 || piece[i - 1] == ' ' || piece[i - 1] == '\t')) {
                piece.erase(i);
                return;
            }
        }
    }

    std::FILE* file_;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    int physical_ = 0;
};

// Opens a regular file for reading; null with the reason otherwise.
std::FILE* open_regular(const std::string& path, std::string& why) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging the
    // program; the type check below then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    // The check is made on the open descriptor, not the path, so the file examined is the very one
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "r");
    // Until fdopen succeeds nothing else owns the descriptor, so it is closed by hand here;
    // afterwards the caller's fclose closes it too.
    if (!file) {
        why = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The cast matters: isalnum is undefined for negative values, which a plain char above 127 may
// have.
bool is_keyword_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_keyword(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_keyword_char(c)) return false;
    }
    return true;
}

// Names of stanzas: host names, addresses, user, group and class names.
bool is_stanza_name(const std::string& s) {
    if (s.empty() || s[0] == '-') return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-:+@%", c))) return false;
    }
    return true;
}

struct SyntaxError {
    // 0 stands for an error that belongs to no line, such as a read error; log_syntax_error then
    // leaves the line number out.
    int line = 0;
    std::string what;
};

// ---- the configuration file ----

struct Assignment {
    // Points at the keyword's row in the table, whose apply function later stores the value; the
    // assignment does not own it.
    const KwRow* row;
    std::string index;
    KwValue value;
};

// Collects the accepted assignments in file order without applying them. False means a syntax
// error or a read error and fills error; unknown keywords and refused values are only logged, and
// the loop goes on.
bool parse_config(const std::string& path, std::FILE* file, std::vector<Assignment>& out, SyntaxError& error) {
    const KwTable& table = QwCluster::keywords();
    // The text in force for each keyword (and index), for the messages
    // about refused values.
    std::map<std::string, std::string> in_force;
    LineReader reader(file);
    std::string text;
    int line = 0;
    while (reader.next(text, line)) {
        // The split is at the first '=', so a value may itself contain '='.
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) {
            error = {line, "a line is KEYWORD = value"};
            return false;
        }
        std::string lhs = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        std::string index;
        const std::size_t open = lhs.find('[');
        if (open != std::string::npos) {
            if (lhs.back() != ']') {
                error = {line, "\"" + kw_printable(lhs) + "\" is not KEYWORD or KEYWORD[name]"};
                return false;
            }
            // Takes what stands between the brackets: in "PREEMPT_CLASS[small]" the '[' is at 13
            // and the length is 20, so 20 - 13 - 2 = 5 characters from position 14 give "small".
            index = trim(lhs.substr(open + 1, lhs.size() - open - 2));
            lhs = trim(lhs.substr(0, open));
            if (!is_stanza_name(index)) {
                error = {line, "\"" + kw_printable(index) + "\" is not a name"};
                return false;
            }
        }
        if (!is_keyword(lhs)) {
            error = {line, "\"" + kw_printable(lhs) + "\" is not a keyword"};
            return false;
        }
        const KwRow* row = kw_find(table, lhs.c_str());
        if (!row) {
            dprintfx(D_ALWAYS, "%s, line %d: unknown keyword %s is ignored.\n", path.c_str(), line,
                     kw_printable(lhs).c_str());
            continue;
        }
        // The brackets must match the kind of keyword in both directions: an indexed one without a
        // name and a plain one with a name are both syntax errors, not skipped lines.
        if (kw_is_indexed(row->type) && index.empty()) {
            error = {line, std::string(row->name) + " is written " + row->name + "[class]"};
            return false;
        }
        if (!kw_is_indexed(row->type) && !index.empty()) {
            error = {line, std::string(row->name) + " takes no [name]"};
            return false;
        }
        // Built from the table's spelling of the name, so differently cased spellings of one
        // keyword share an entry, while each index has its own.
        const std::string key = index.empty() ? std::string(row->name) : std::string(row->name) + "[" + index + "]";
        Assignment a{row, index, KwValue()};
        // A non-null answer is the reason for the refusal. The assignment is then not added to
        // out, so whatever was accepted earlier for this key, or else the default, stays in
        // effect.
        if (const char* reason = kw_convert(*row, value, a.value)) {
            auto kept = in_force.find(key);
            dprintfx(D_ALWAYS, "%s, line %d: the value \"%s\" of %s is not valid (%s); %s \"%s\" is kept.\n",
                     path.c_str(), line, kw_printable(value).c_str(), key.c_str(), reason,
                     kept == in_force.end() ? "the default" : "the earlier value",
                     kw_printable(kept == in_force.end() ? row->default_text : kept->second).c_str());
            continue;
        }
        // An empty value means the default, so the default's text is recorded for a later message,
        // not an empty string.
        in_force[key] = value.empty() ? row->default_text : value;
        out.push_back(std::move(a));
    }
    if (reader.failed()) {
        error = {0, std::string("read error: ") + std::strerror(errno)};
        return false;
    }
    return true;
}

// ---- the administration file ----

// With machines_later, the machine stanzas' lines are checked as lines
// only and their values kept unconverted (StanzaSet::install_machines_later).
bool parse_admin(const std::string& path, std::FILE* file, bool machines_later, std::vector<ParsedStanza>& out,
                 SyntaxError& error) {
    // Where each stanza was first defined, by type and name.
    std::map<std::pair<int32_t, std::string>, int> defined;
    // User names already seen in the current class stanza only; emptied at each new stanza, so two
    // classes may both hold a substanza for the same user.
    std::map<std::string, int> sub_defined;
    // Positions are kept, not pointers, because push_back may move the vectors' elements. -1 means
    // that none is open.
    int current = -1;   // index in out of the stanza being read
    int sub = -1;       // index of its open substanza
    int sub_line = 0;
    LineReader reader(file);
    std::string text;
    int line = 0;
    while (reader.next(text, line)) {
        // The closing brace must be a logical line of its own.
        if (text == "}") {
            if (sub < 0) {
                error = {line, "a '}' without an open substanza"};
                return false;
            }
            sub = -1;
            continue;
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) {
            error = {line, "a line is \"name: type = kind\" or \"keyword = value\""};
            return false;
        }
        const std::string lhs = trim(text.substr(0, eq));
        std::string rhs = trim(text.substr(eq + 1));
        // The last colon separates the name from "type", so names may contain colons: "fe80::1:
        // type = machine" gives the name "fe80::1". A left side with a colon is always taken as a
        // header, never as a keyword.
        const std::size_t colon = lhs.rfind(':');
        if (colon != std::string::npos) {
            // A stanza header: "name: type = kind", a substanza's ending in '{'.
            const std::string name = trim(lhs.substr(0, colon));
            if (stricmp(trim(lhs.substr(colon + 1)).c_str(), "type") != 0) {
                error = {line, "a stanza begins with \"name: type = kind\""};
                return false;
            }
            const bool opens = !rhs.empty() && rhs.back() == '{';
            if (opens) rhs = trim(rhs.substr(0, rhs.size() - 1));
            const int32_t type = stanza_type_code(rhs.c_str());
            if (type < 0) {
                error = {line, "unknown stanza type \"" + kw_printable(rhs) +
                                   "\" (machine, class, user, group, adapter, feature or pool)"};
                return false;
            }
            if (!is_stanza_name(name)) {
                error = {line, "\"" + kw_printable(name) + "\" is not a stanza name"};
                return false;
            }
            // A new header while a substanza is open means that its '}' was forgotten. This also
            // rules out nested substanzas.
            if (sub >= 0) {
                error = {line, "a substanza opened at line " + std::to_string(sub_line) + " is not closed"};
                return false;
            }
            if (opens) {
                if (current < 0 || out[current].type != QW_CLASS_STANZA) {
                    error = {line, "only a class stanza holds substanzas"};
                    return false;
                }
                if (type != QW_USER_STANZA) {
                    error = {line, "a class stanza holds user substanzas only"};
                    return false;
                }
                auto seen = sub_defined.find(name);
                if (seen != sub_defined.end()) {
                    error = {line, "user substanza \"" + name + "\" of class \"" + out[current].name +
                                       "\" is already defined at line " + std::to_string(seen->second)};
                    return false;
                }
                sub_defined[name] = line;
                ParsedStanza s;
                // The substanza gets a type of its own, distinct from a top-level user stanza,
                // though both are written "type = user".
                s.type = QW_CLASS_USER_STANZA;
                s.name = name;
                s.line = line;
                out[current].substanzas.push_back(std::move(s));
                sub = static_cast<int>(out[current].substanzas.size()) - 1;
                sub_line = line;
                continue;
            }
            // Machine names are compared without regard to case, so "Node1" and "node1" clash;
            // names of the other types must match exactly to count as duplicates. The stanza
            // itself keeps the spelling of the file.
            const std::string key = type == QW_MACHINE_STANZA ? lower(name) : name;
            auto seen = defined.find({type, key});
            if (seen != defined.end()) {
                error = {line, std::string(stanza_type_name(static_cast<QW_Type>(type))) + " stanza \"" + name +
                                   "\" is already defined at line " + std::to_string(seen->second)};
                return false;
            }
            defined[{type, key}] = line;
            sub_defined.clear();
            ParsedStanza s;
            s.type = static_cast<QW_Type>(type);
            s.name = name;
            s.line = line;
            out.push_back(std::move(s));
            current = static_cast<int>(out.size()) - 1;
            continue;
        }
        // A keyword of the stanza being read.
        if (current < 0) {
            error = {line, "\"" + kw_printable(lhs) + "\" comes before the first stanza"};
            return false;
        }
        if (!is_keyword(lhs)) {
            error = {line, "\"" + kw_printable(lhs) + "\" is not a keyword"};
            return false;
        }
        // The reference is good for this one line only; a later header may add to the vector and
        // move its elements.
        ParsedStanza& target = sub >= 0 ? out[current].substanzas[sub] : out[current];
        if (machines_later && target.type == QW_MACHINE_STANZA)
            target.unconverted.push_back(UnconvertedValue{line, lhs, std::move(rhs)});
        else
            convert_stanza_value(path, line, target, lhs, rhs);
    }
    if (reader.failed()) {
        error = {0, std::string("read error: ") + std::strerror(errno)};
        return false;
    }
    // The opening line is reported because line has been reset to 0 by the end of the file.
    if (sub >= 0) {
        error = {sub_line, "the substanza is not closed with '}'"};
        return false;
    }
    return true;
}

// ---- reading and installing ----

struct State {
    // Guards the fields below, not the installed cluster or stanzas, which are protected by the
    // caller's "Configuration" lock during a re-read.
    std::mutex mutex;
    std::string config_path;
    std::string admin_path;
    ConfigFile::Machines machines = ConfigFile::MachinesRead;
};

// The object is never deleted, so code that still runs during process exit finds a usable mutex.
State& state() {
    static State* s = new State;
    return *s;
}

void log_syntax_error(const std::string& path, const SyntaxError& e) {
    if (e.line > 0)
        dprintfx(D_ALWAYS, "%s, line %d: syntax error: %s.\n", path.c_str(), e.line, e.what.c_str());
    else
        dprintfx(D_ALWAYS, "%s: %s.\n", path.c_str(), e.what.c_str());
}

// Reads both files into values and stanzas; false after a logged reason.
bool read_files(const std::string& config_path, ConfigFile::Machines machines, ClusterValues& values,
                std::vector<ParsedStanza>& stanzas, std::string& admin_path) {
    std::string why;
    std::FILE* file = open_regular(config_path, why);
    if (!file) {
        dprintfx(D_ALWAYS, "Cannot open the configuration file %s: %s.\n", config_path.c_str(), why.c_str());
        return false;
    }
    std::vector<Assignment> assignments;
    SyntaxError error;
    const bool ok = parse_config(config_path, file, assignments, error);
    std::fclose(file);
    if (!ok) {
        log_syntax_error(config_path, error);
        return false;
    }
    // Defaults come first and the assignments follow in file order; the reverse would wipe out
    // what the file sets, and the order lets a later assignment win over an earlier one.
    kw_apply_defaults(QwCluster::keywords(), &values);
    for (const Assignment& a : assignments)
        a.row->apply(&values, a.value, a.index.empty() ? nullptr : a.index.c_str());

    // Can be taken only now, since ADMIN_FILE is itself one of the values just applied.
    admin_path = values.admin_file.chars();
    if (admin_path.empty()) {
        dprintfx(D_ALWAYS, "%s: ADMIN_FILE is not set; only the built-in \"default\" stanzas exist.\n",
                 config_path.c_str());
        // A missing ADMIN_FILE is not an error: the read succeeds with no stanzas from a file.
        return true;
    }
    file = open_regular(admin_path, why);
    if (!file) {
        dprintfx(D_ALWAYS, "Cannot open the administration file %s: %s.\n", admin_path.c_str(), why.c_str());
        return false;
    }
    const bool admin_ok =
        parse_admin(admin_path, file, machines == ConfigFile::MachinesOnFirstUse, stanzas, error);
    std::fclose(file);
    if (!admin_ok) {
        log_syntax_error(admin_path, error);
        return false;
    }
    return true;
}

// Takes no lock itself: reread holds the configuration lock around it, while read relies on being
// called before other threads look. The stanzas are moved away in the on-first-use mode, so the
// caller must not use them afterwards.
void install(const ClusterValues& values, std::vector<ParsedStanza>& stanzas, ConfigFile::Machines machines,
             const std::string& admin_path) {
    const int32_t generation = QwConfig::global_config_count.load() + 1;
    QwCluster* cluster = QwConfig::this_cluster;
    if (!cluster) {
        cluster = new QwCluster;
        // This is the reference that reset gives back under the same tag.
        cluster->get_ref("ConfigFile");
    }
    // Only the ClusterValues part is overwritten, so the record keeps its address and its
    // references, and pointers held elsewhere see the new values.
    static_cast<ClusterValues&>(*cluster) = values;
    cluster->set_config_generation(generation);
    if (machines == ConfigFile::MachinesOnFirstUse)
        StanzaSet::install_machines_later(std::move(stanzas), generation, admin_path);
    else
        StanzaSet::install(stanzas, generation);
    QwConfig::this_cluster = cluster;
    // The count is raised last, once the records of the new generation are in place.
    QwConfig::global_config_count.store(generation);
}

}  // namespace

int ConfigFile::sets_anything(const char* config_path) {
    // Opened as the read opens it: a FIFO does not hold the caller up, and
    // a directory or anything else that is not a file is left to the read,
    // which refuses it with its reason.
    std::string why;
    std::FILE* file = open_regular(config_path ? config_path : "", why);
    // Answers 1 so that the caller goes on to the read, which logs the reason.
    if (!file) return 1;
    int sets = 0;
    char buf[4096];
    // Both flags live outside the loops because a line longer than the buffer arrives in several
    // pieces, and a comment must stay a comment across them.
    bool line_start = true, in_comment = false;
    while (!sets && std::fgets(buf, sizeof buf, file)) {
        for (const char* c = buf; *c && !sets; ++c) {
            if (*c == '\n') {
                line_start = true;
                in_comment = false;
            } else if (in_comment || *c == ' ' || *c == '\t' || *c == '\r') {
            } else if (line_start && *c == '#') {
                in_comment = true;
            } else {
                sets = 1;
            }
            // Runs after the tests above, so the '#' that opens a comment still sees line_start
            // set; leading blanks leave it set too.
            if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') line_start = false;
        }
    }
    std::fclose(file);
    return sets;
}

namespace {

// The two files of a first read, as read_files; false after its message.
struct FirstRead {
    std::string path;
    ClusterValues values;
    std::vector<ParsedStanza> stanzas;
    std::string admin;

    bool read(const char* config_path, ConfigFile::Machines machines) {
        // A null path becomes an empty one, which fails to open and is reported like other
        // unreadable files.
        path = config_path ? config_path : "";
        if (read_files(path, machines, values, stanzas, admin)) return true;
        dprintfx(D_ALWAYS, "The configuration was not read.\n");
        return false;
    }
};

}  // namespace

int ConfigFile::read(const char* config_path, Machines machines) {
    FirstRead first;
    if (!first.read(config_path, machines)) return 0;
    const std::string& path = first.path;
    const std::string& admin = first.admin;
    install(first.values, first.stanzas, machines, admin);
    // Reached only after a successful install, so a failed read leaves the remembered files of the
    // earlier one for reread.
    std::lock_guard<std::mutex> guard(state().mutex);
    state().config_path = path;
    state().admin_path = admin;
    state().machines = machines;
    return 1;
}

int ConfigFile::read_apart(const char* config_path, QwCluster& cluster, StanzaTable& stanzas) {
    FirstRead first;
    if (!first.read(config_path, MachinesRead)) return 0;
    // Uses the current count without adding 1, unlike install, since the process's configuration
    // does not change.
    const int32_t generation = QwConfig::global_config_count.load();
    static_cast<ClusterValues&>(cluster) = first.values;
    cluster.set_config_generation(generation);
    stanzas.install(first.stanzas, generation);
    return 1;
}

int ConfigFile::reread(Semaphore& configuration_lock) {
    static const char* const who = "static int ConfigFile::reread(Semaphore&)";
    std::string path;
    Machines machines = MachinesRead;
    {
        // The path and mode are copied out and the mutex released before the files are read, so
        // config_path() and admin_path() do not wait for disk access.
        std::lock_guard<std::mutex> guard(state().mutex);
        path = state().config_path;
        machines = state().machines;
    }
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s: no configuration was read before; nothing to read again.\n", who);
        return 0;
    }
    ClusterValues values;
    std::vector<ParsedStanza> stanzas;
    std::string admin;
    // Parsing happens before the write lock is taken, so readers are held up only for the install,
    // and a bad file never costs them a wait.
    if (!read_files(path, machines, values, stanzas, admin)) {
        dprintfx(D_ALWAYS, "The configuration was not read again; the configuration in force is kept.\n");
        return 0;
    }

    // May be null, hence the tests in the trace calls below.
    SemInternal* lock_state = configuration_lock.internal();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", who,
                 lock_state ? lock_state->state() : "");
    configuration_lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", who,
                 lock_state ? lock_state->state() : "");
    install(values, stanzas, machines, admin);
    configuration_lock.v();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 who, lock_state ? lock_state->state() : "", lock_state ? lock_state->reader_count() : 0);

    std::lock_guard<std::mutex> guard(state().mutex);
    // Only the administration path can have changed; the configuration path and the mode are the
    // ones this re-read started from.
    state().admin_path = admin;
    return 1;
}

string ConfigFile::config_path() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return string(state().config_path.c_str());
}

string ConfigFile::admin_path() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return string(state().admin_path.c_str());
}

void ConfigFile::reset() {
    StanzaSet::clear();
    QwCluster* cluster = QwConfig::this_cluster;
    // The global pointer is cleared before the reference is dropped, since dropping it may free
    // the record.
    QwConfig::this_cluster = nullptr;
    if (cluster) cluster->rel_ref("ConfigFile");
    std::lock_guard<std::mutex> guard(state().mutex);
    state().config_path.clear();
    state().admin_path.clear();
    state().machines = MachinesRead;
}
