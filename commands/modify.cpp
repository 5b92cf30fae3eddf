// qwmodify: changes one attribute of one queued job step (its consumable
// CPUs or memory, wall-clock limits, class, account number, system
// priority, preemptability, resources or torus requirements) through the
// central manager.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobCmd.h"
#include "cmd/JobControl.h"
#include "cmd/OptionTable.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "record/Context.h"
#include "submit/Submit.h"

namespace {

// The environment keeps a pointer into it.
std::string clusterName;

// Prints the usage piece by piece from the included table, passing the program's name to each
// piece. A negative code returns to extended_usage; 0 and above flush the output and exit.
void usage(int code) {
    struct Piece {
        int set, num;
        const char* text;
    } const pieces[] = {
#include "tables/modify_usage.inc"
    };
    for (const Piece& p : pieces) dprintfx(0x83, p.set, p.num, p.text, MyName);
    dprintfx(3, "\n");
    if (code >= 0) {
        std::fflush(stdout);
        std::exit(code);
    }
}

void extended_usage() {
    usage(-1);
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 60, "Options:");
    dprintfx(3, "\n\n");
    struct Row {
        int set, num;
        const char* title;
        int tset, tnum;
        const char* text;
    } const rows[] = {
#include "tables/modify_help.inc"
    };
    for (const Row& r : rows) {
        dprintfx(0x83, r.set, r.num, r.title);
        dprintfx(3, "\n\n");
        // A row may have a title without a text, hence the null test.
        if (r.text) dprintfx(0x83, r.tset, r.tnum, r.text);
    }
    dprintfx(0x83, 38, 19, "     jobstep\n     The step to change, host.jobid.stepid.\n");
    std::fflush(stdout);
    std::exit(0);
}

// Does not return. The callers, invalid among them, count on this and carry on as if the value
// were good.
void not_sent() {
    dprintfx(0x83, 1, 72, "%1$s: request has not been sent to Queuewright.\n", MyName);
    std::fflush(stdout);
    std::exit(1);
}

void invalid(const char* value, const char* name) {
    dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
             value, name);
    not_sent();
}

bool IsStringOfDigits(const char* s) {
    // Null and empty words are refused, as is any sign, blank or point, so a word that passes is a
    // plain decimal number of any length.
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The decimal value of a word, held to the 32-bit range; 0 for a word that
// is not a number.
int32_t atoix(const char* s) {
    errno = 0;
    char* end = nullptr;
    // Reads the leading number and ignores what follows it: "12abc" gives 12. Larger values are
    // held at the limit, so "99999999999" gives 2147483647; strtoll itself stops at the 64-bit
    // ends, which the two tests below bring down further.
    const long long v = std::strtoll(s ? s : "", &end, 10);
    if (end == s) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(v);
}

// The 32-bit value of a word; error 1 when it is not a number or does not
// fit.
int32_t atoi32x(const char* s, int* error) {
    *error = 0;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s ? s : "", &end, 10);
    // Stricter than atoix: the whole word must be used up, so "12abc" is an error, and a value out
    // of range is reported instead of held. The null test comes first because end then points into
    // the empty literal, not to s.
    if (!s || end == s || *end || errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        *error = 1;
        return 0;
    }
    return static_cast<int32_t>(v);
}

int64_t atoi64(const char* s) {
    errno = 0;
    const long long v = std::strtoll(s ? s : "", nullptr, 10);
    // A number too large for 64 bits becomes the largest value. The caller has already checked
    // that the word is all digits, so no negative number gets here.
    return errno == ERANGE ? LLONG_MAX : v;
}

// "keyword=value": both parts, white space around them dropped; false when
// the word has no "=" or an empty keyword.
bool get_keyword_value_pair(const char* word, std::string& key, std::string& value) {
    // Splits at the first "=", so a value may contain more of them: "vx_requirements=Memory >= 5"
    // gives the value "Memory >= 5".
    const char* eq = std::strchr(word, '=');
    if (!eq) return false;
    auto trim = [](std::string t) {
        const auto a = t.find_first_not_of(" \t");
        const auto b = t.find_last_not_of(" \t");
        // A part made up of blanks alone becomes empty. That is refused for the keyword, while an
        // empty value is left for the keyword's own check.
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    key = trim(std::string(word, eq));
    value = trim(std::string(eq + 1));
    return !key.empty();
}

// The number of dimensions of "XxYxZ" (each a number above 0); -1 when
// the text is not of that form.
int parseDimension(const char* text) {
    // "4x4x8" gives 3. An empty or null text gives 0, not -1, so callers should compare with the
    // count they want, as the shape check does.
    int n = 0;
    const char* p = text;
    while (p && *p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v <= 0) return -1;
        ++n;
        p = end;
        if (*p == 'x' || *p == 'X') {
            ++p;
            // A separator must be followed by another number; without this test "4x4x" would end
            // the loop and pass as two dimensions.
            if (!*p) return -1;
        } else if (*p) {
            return -1;
        }
    }
    return n;
}

// A record that answers Memory = 0, for the check of a torus requirement.
class MemoryZero : public Context {
public:
    using Context::fetch;
    // Names are compared without regard to case, and for any other name the answer is null.
    Element* fetch(const char* name) override {
        return name && strcasecmp(name, "Memory") == 0 ? Element::allocate_int64(0) : nullptr;
    }
    const char* type_name() const override { return "MemoryZero"; }
};

// The torus requirement mentions Memory and is a truth value over it.
bool requirement_ok(const char* v) {
    bool mentions = false;
    // Looks for the letters at each position without regard to case. This is a search in the text
    // and not for a whole word; the evaluation below does the real check.
    for (const char* p = v; *p && !mentions; ++p) mentions = strncasecmp(p, "Memory", 6) == 0;
    if (!mentions) return false;
    char buffer[1024];
    // The requirement is wrapped as an assignment before it is scanned. The prefix takes 8 of the
    // 1024 bytes and the terminator one, so up to 1015 characters fit; a longer text is refused
    // rather than cut.
    const int n = std::snprintf(buffer, sizeof buffer, "DUMMY = %s", v);
    if (n < 0 || n >= static_cast<int>(sizeof buffer)) return false;
    EXPR* e = scan(buffer);
    if (!e) return false;
    MemoryZero memory;
    memory.get_ref(nullptr);
    int truth = 0;
    const int rc = evaluate_bool(e, truth, &memory);
    free_expr(e);
    // Only the success of the evaluation counts. The truth value itself is ignored: "Memory > 100"
    // is false against a Memory of 0 and is still a good requirement.
    return rc == 1;
}

bool case_blind(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The change asked and its value.
struct Change {
    // For a number, value points at int_value or long_value in this same object. A copy of a
    // Change would still point into the original, so the object is passed by reference and must
    // outlive the request.
    QW_MODIFY_ENTRY entry{0, nullptr};
    int32_t int_value = 0;
    int64_t long_value = 0;
    std::string text_value;
};

// How a -k keyword's value is read.
enum class ValueKind { digits, digits_as_64, text, yes_no, sysprio, shape, connection, true_false, requirement };

// One line of the table that keyword_change searches: the name, how it is compared, the operation
// to send and the way its value is checked.
struct KeywordRow {
    const char* key;
    bool any_case;  // the keyword's letters in any case
    int32_t op;
    ValueKind kind;
};

const KeywordRow kKeywords[] = {
    {"consumableCpus", true, QW_MODIFY_CONSUMABLE_CPUS, ValueKind::digits},
    {"consumableMemory", true, QW_MODIFY_CONSUMABLE_MEMORY, ValueKind::digits_as_64},
    {"wclimit_add", true, QW_MODIFY_WCLIMIT_ADD_MIN, ValueKind::digits},
    {"class", true, QW_MODIFY_JOB_CLASS, ValueKind::text},
    {"account_no", true, QW_MODIFY_ACCOUNT_NO, ValueKind::text},
    {"preemptable", true, QW_MODIFY_PREEMPTABLE, ValueKind::yes_no},
    {"sysprio", true, QW_MODIFY_SYSPRIO, ValueKind::sysprio},
    {"vx_size", true, QW_MODIFY_VX_SIZE, ValueKind::digits},
    {"vx_shape", true, QW_MODIFY_VX_SHAPE, ValueKind::shape},
    {"vx_connection", true, QW_MODIFY_VX_CONNECTION, ValueKind::connection},
    {"vx_partition", true, QW_MODIFY_VX_PARTITION, ValueKind::text},
    {"vx_rotate", true, QW_MODIFY_VX_ROTATE, ValueKind::true_false},
    {"vx_requirements", true, QW_MODIFY_VX_REQUIREMENTS, ValueKind::requirement},
    {"resources", false, QW_MODIFY_RESOURCES, ValueKind::text},
    {"node_resources", false, QW_MODIFY_NODE_RESOURCES, ValueKind::text},
};

// The value of a word list such as {"torus", 1, "mesh", 0}: false for none.
bool one_of(const char* v, std::initializer_list<std::pair<const char*, int32_t>> words, int32_t& out) {
    // The first word that matches sets the output; without a match it is left untouched.
    for (const auto& w : words)
        if (strcasecmp(v, w.first) == 0) {
            out = w.second;
            return true;
        }
    return false;
}

// A -k keyword's value v, read as its row says (name: the keyword as typed).
void keyword_value(const KeywordRow& row, const char* v, const char* name, Change& ch) {
    // Starts at the 32-bit slot, the commonest case. The 64-bit kind redirects it, and kinds sent
    // as text set it to null so that main supplies the text instead.
    void* number = &ch.int_value;
    bool good = true;
    switch (row.kind) {
        case ValueKind::digits:
            good = IsStringOfDigits(v);
            if (good) ch.int_value = atoix(v);
            break;
        case ValueKind::digits_as_64:
            good = IsStringOfDigits(v);
            if (good) ch.long_value = static_cast<int64_t>(atoix(v));
            number = &ch.long_value;
            break;
        case ValueKind::yes_no: good = one_of(v, {{"yes", 1}, {"no", 0}}, ch.int_value); break;
        case ValueKind::true_false: good = one_of(v, {{"true", 1}, {"false", 0}}, ch.int_value); break;
        case ValueKind::connection:
            // Values are names here, not numbers, and any other word makes the input invalid.
            good = one_of(v, {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}}, ch.int_value);
            break;
        case ValueKind::sysprio: {
            int err = 0;
            // The number is converted first and its form checked after: strtoll skips leading
            // blanks and one sign, so the scan below steps over the same characters and then wants
            // digits. "+5" and "-5" both pass.
            ch.int_value = atoi32x(v, &err);
            const char* d = v;
            while (*d == ' ' || *d == '\t') ++d;
            if (*d == '+' || *d == '-') ++d;
            good = err != 1 && IsStringOfDigits(d);
            break;
        }
        // The shape is only checked, for exactly three dimensions; it is the text that is sent.
        // "4x4" gives 2 and is refused.
        case ValueKind::shape: good = parseDimension(v) == 3; number = nullptr; break;
        case ValueKind::requirement: good = requirement_ok(v); number = nullptr; break;
        case ValueKind::text: number = nullptr; break;
    }
    // Does not return for a bad value, so the entry is filled in only with one that has passed.
    if (!good) invalid(v, name);
    ch.entry = {row.op, number};
}

// -k keyword=value.
void keyword_change(const char* word, Change& ch) {
    std::string key, value;
    if (!get_keyword_value_pair(word, key, value)) {
        dprintfx(0x83, 1, 140, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, word);
        usage(1);
    }
    // Stored for every keyword, before the row is known. The local value goes away when this
    // function returns, while text entries are read from ch later, in main.
    ch.text_value = value;
    for (const KeywordRow& row : kKeywords)
        if (row.any_case ? case_blind(key, row.key) : key == row.key) {
            keyword_value(row, value.c_str(), key.c_str(), ch);
            return;
        }
    dprintfx(0x83, 1, 140, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, word);
    not_sent();
}

// One of the change options (-c, -m, -W, -C, -a, -s, -p).
void option_change(char c, const char* v, Change& ch) {
    switch (c) {
        case 'c':
            if (!IsStringOfDigits(v)) invalid(v, "ConsumableCpus");
            ch.int_value = atoix(v);
            ch.entry = {QW_MODIFY_CONSUMABLE_CPUS, &ch.int_value};
            break;
        case 'm':
            if (!IsStringOfDigits(v)) invalid(v, "ConsumableMemory");
            // Uses the 64-bit reader, so the value may exceed the 32-bit range, and stores it in
            // the slot that matches.
            ch.long_value = atoi64(v);
            ch.entry = {QW_MODIFY_CONSUMABLE_MEMORY, &ch.long_value};
            break;
        case 'W':
            ch.int_value = atoix(v);
            ch.entry = {QW_MODIFY_WCLIMIT_ADD_MIN, &ch.int_value};
            break;
        case 'C':
        case 'a':
            ch.text_value = v;
            // The value stays null for now; main points it at text_value once the options have all
            // been read.
            ch.entry = {c == 'C' ? QW_MODIFY_JOB_CLASS : QW_MODIFY_ACCOUNT_NO, nullptr};
            break;
        case 's': {
            int err = 0;
            ch.int_value = atoi32x(v, &err);
            // Steps over a minus sign only, so "-5" is accepted here and "+5" is refused.
            const char* digits = v[0] == '-' ? v + 1 : v;
            if (err == 1 || !IsStringOfDigits(digits)) invalid(v, "q_sysprio");
            ch.entry = {QW_MODIFY_SYSPRIO, &ch.int_value};
            break;
        }
        case 'p':
            if (!one_of(v, {{"preempt", 1}, {"nopreempt", 0}}, ch.int_value)) invalid(v, "Preemptable");
            ch.entry = {QW_MODIFY_PREEMPTABLE, &ch.int_value};
            break;
    }
}

// A change option: only one change may be asked.
OptionRow change_row(char letter) {
    static const Refusal one_change{1, 31,
                                    "%1$s: 2512-039 The %2$s option is not compatible with any of the following "
                                    "options: %3$s.\n",
                                    RefusalArgs::option_text, "-x, -c, -m, -W, -C, -a, -s, -p"};
    // The same list of letters serves every change option, including -k, because a Change has room
    // for a single entry. A new change option must be added to this list and to the test at the
    // end of read_options.
    return {letter, OptionArg::value, {{"cmWCaspk", one_change}}};
}

// The options; answers false after -v.
bool read_options(int argc, char** argv, bool& quiet, Change& ch, std::string& step) {
    OptionTable table({{'q'}, {'v'}, {'?'}, {'H'}, change_row('c'), change_row('m'), change_row('W'), change_row('C'),
                       change_row('a'), change_row('s'), {'X', OptionArg::value}, change_row('p'), change_row('k'),
                       {'@', OptionArg::list}},
                      &usage, OptionStyle::getopt);
    bool go_on = true;
    int steps = 0;
    table.walk(argc, argv, [&](OptionHit& hit) {
        const char c = hit.letter;
        switch (c) {
            case 'q': quiet = true; break;
            case 'H':
            case 'v':
                answer_help_or_version(table, c, &extended_usage);
                // Help and version requests clear this flag, which lifts the demand for a step and
                // a change at the end and makes main return 0 without sending anything.
                go_on = false;
                break;
            case 'X': name_cluster_list(hit.value(), clusterName, &usage, 1); break;
            case 'k': keyword_change(hit.value(), ch); break;
            case 'c': case 'm': case 'W': case 'C': case 'a': case 's': case 'p': option_change(c, hit.value(), ch); break;
            case '@':
                // The count is kept even when it is wrong, so that several steps are refused after
                // the walk; the step's name is copied only when there is exactly one.
                steps = hit.count;
                if (steps == 1) step = hit.value();
                break;
            default: usage(1);
        }
    });
    // Exactly one step and at least one change are needed; a second change is dealt with by the
    // rows' refusals during the walk.
    if (go_on && (steps != 1 || !table.first_given("cmWCaspk"))) usage(1);
    return go_on;
}

}  // namespace

// Reads one change and one step, sends them with qw_modify and reports the result. Everything the
// request points to, in ch and step, lives in this function until the call is over.
int main(int argc, char** argv) {
    CommandFrame frame("qwmodify", 0);
    check_and_answer_question(frame, argc, argv, &usage);
    bool quiet = false;
    Change ch;
    std::string step;
    if (!read_options(argc, argv, quiet, ch, step)) return 0;
    QW_MODIFY_ENTRY entry = ch.entry;
    // Text is attached here, after parsing, because text_value is no longer changed from now on
    // and the pointer into it stays valid.
    if (modify_kind_has_text(entry.op)) entry.value = const_cast<char*>(ch.text_value.c_str());
    // Both arrays end with a null pointer, the entry and the step each being the only member
    // before it.
    QW_MODIFY_ENTRY* entries[2] = {&entry, nullptr};
    char* steps[2] = {&step[0], nullptr};
    QwError* error = nullptr;
    const int rc = qw_modify(QW_API_VERSION, &error, entries, steps);
    // Makes the variable empty again, on success and failure alike. putenv keeps the pointer it is
    // given instead of copying, which suits a literal, as it lasts until the program ends.
    putenv(const_cast<char*>("QW_CLUSTER_LIST="));
    if (rc != 0) {
        qw_error(&error, 1);
        // Exits with 1, so the message that the request was sent cannot follow an error. The -q
        // option does not silence this path.
        not_sent();
    }
    if (!quiet) dprintfx(0x83, 1, 71, "%1$s: request has been sent to Queuewright.\n", MyName);
    std::fflush(stdout);
    return 0;
}
