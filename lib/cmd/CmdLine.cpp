/*
 * Holds the command line tools the commands share: an option reader, collectors that turn words
 * into arrays, parsers for job and reservation ids, column formatting, and small helpers for
 * messages and files. QwGetOpt splits argv into letters and their words; the collectors then walk
 * a null-terminated array through a cursor, which they move past the words they take. The arrays
 * they return are on the heap, end at a null slot or at a job number of 0, and go back through
 * free_words or free_procs. MyName and OfficialHostname are shared state that has to be set before
 * messages are printed or ids without a host are parsed.
 */
#include "cmd/CmdLine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <string>

#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/Reservation.h"

// Holds a pointer, not a copy, so the text assigned to it must live as long as messages can be
// printed.
const char* MyName = "";
// Empty until the configuration has been read; until then ConvertToProcId refuses a job number
// that has no host.
string OfficialHostname;

// ---- option reader ----

QwGetOpt::QwGetOpt(int argc, char** argv, const char* options, char, SimpleVector<string>& words)
    : argc_(argc), argv_(argv), options_(options ? options : ""), words_(words) {}

QwGetOpt::~QwGetOpt() = default;

// Accepts letters, digits and "?", each optionally followed by modifier characters. A modifier in
// first place has no letter to belong to and gives -1, as does a character of neither sort.
int QwGetOpt::check_valid_optlist() {
    const char* o = options_.chars();
    for (int i = 0; o[i]; ++i) {
        const char c = o[i];
        if (c == ':' || c == '^' || c == '#' || c == '%' || c == '!') {
            if (i == 0) return -1;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '?') return -1;
    }
    return 0;
}

// The character after a letter decides its kind: with "a:b^c", a is a VALUE, b a LIST and c a
// FLAG. A letter right after "!" is not an option of its own, and the modifiers themselves are
// never matched. -1 means the letter is unknown.
int QwGetOpt::kind_of(char letter) const {
    const char* o = options_.chars();
    for (int i = 0; o[i]; ++i) {
        if (o[i] != letter || (i > 0 && (o[i - 1] == '!'))) continue;
        if (letter == ':' || letter == '^' || letter == '#' || letter == '%' || letter == '!') continue;
        const char m = o[i + 1];
        if (m == ':') return VALUE;
        if (m == '^' || m == '#' || m == '!') return LIST;
        return FLAG;
    }
    return -1;
}

bool QwGetOpt::signed_list_option(char letter) const {
    const char* o = options_.chars();
    for (int i = 0; o[i]; ++i)
        if (o[i] == letter && o[i + 1] == '#' && !(i > 0 && o[i - 1] == '!')) return true;
    return false;
}

// Delivers one option, or one run of loose words, per call: 0 with the letter in c, or -1 at the
// end of argv. index_ is the current word and in_word_ the position in it, 0 meaning that a new
// word starts. With "ab:" and the words "-ab x", the first call gives a and stays in the word, the
// second gives b with x in words_.
int QwGetOpt::next(char* c) {
    // The words of the previous option are dropped here, so a caller has to use or copy them
    // before the next call.
    words_.clear();
    unknown_ = false;
    if (index_ >= argc_) return -1;
    const char* word = argv_[index_];
    if (in_word_ == 0) {
        // A lone "-" counts as a word, not as an option. Loose words are collected together and
        // reported under the letter "@".
        if (!word || word[0] != '-' || word[1] == '\0') {
            // Words that follow no option.
            while (index_ < argc_ && argv_[index_] && !(argv_[index_][0] == '-' && argv_[index_][1] != '\0'))
                words_.insert(string(argv_[index_++]));
            *c = '@';
            return 0;
        }
        in_word_ = 1;
    }
    const char letter = word[in_word_];
    *c = letter;
    const int kind = kind_of(letter);
    const bool last_letter = word[in_word_ + 1] == '\0';
    if (kind < 0 || kind == FLAG) {
        // An unknown letter is stepped over like a flag, so the letters behind it in the same word
        // are still read.
        unknown_ = kind < 0;
        if (last_letter) {
            in_word_ = 0;
            ++index_;
        } else {
            ++in_word_;
        }
        return 0;
    }
    // A value or a list: the rest of the word, then the following words.
    const char* rest = word + in_word_ + 1;
    // The rest of this word belongs to the option, so the position moves to the next word before
    // any following words are taken.
    in_word_ = 0;
    ++index_;
    // Both "-n5" and "-n 5" give 5. A next word that begins with "-" is not taken as the value;
    // words_ then stays empty and value() answers null.
    if (kind == VALUE) {
        if (*rest) {
            words_.insert(string(rest));
        } else if (index_ < argc_ && argv_[index_] && argv_[index_][0] != '-') {
            words_.insert(string(argv_[index_++]));
        }
        return 0;
    }
    // The first word of a "#" list may begin with + or - (a signed number
    // or a list of names to add or remove).
    const bool signed_list = signed_list_option(letter);
    // Text attached to the letter is the first word of the list, so a "#" list that starts this
    // way no longer accepts a following word such as "-5".
    if (*rest) words_.insert(string(rest));
    while (index_ < argc_ && argv_[index_]) {
        const char* w = argv_[index_];
        const bool first = words_.size() == 0;
        // The list ends at the next option. A lone "-" is still part of it, and so is a leading
        // "-5" as the first word of a "#" list.
        if (w[0] == '-' && w[1] != '\0' && !(first && signed_list)) break;
        words_.insert(string(w));
        ++index_;
    }
    return 0;
}

// Null tells the caller that the option came without an argument. The text belongs to words_, so
// it must not be kept across a call of next().
const char* QwGetOpt::value() const { return words_.size() > 0 ? words_[0].chars() : nullptr; }

// Copies the words into an array the caller owns and gives back with freelist. The extra zeroed
// slot is the null that ends it. An option without words gives null, not an empty array.
char** QwGetOpt::list() const {
    if (words_.size() == 0) return nullptr;
    char** out = static_cast<char**>(std::calloc(static_cast<std::size_t>(words_.size()) + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (int i = 0; i < words_.size(); ++i) out[i] = strdup(words_[i].chars());
    return out;
}

// Also clears the caller's pointer, so a second call on the same list does nothing.
void QwGetOpt::freelist(char*** list) {
    if (!list || !*list) return;
    free_words(*list);
    *list = nullptr;
}

// ---- word arrays ----

namespace {

constexpr int kFirstCapacity = 128;
constexpr int kGrowth = 32;

void report_no_memory() {
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
}

// A word array of capacity + 1 null slots.
char** new_words(int capacity) {
    // The slot beyond capacity stays null even when the array is full, because the readers stop at
    // the first null.
    char** a = static_cast<char**>(std::calloc(static_cast<std::size_t>(capacity) + 1, sizeof(char*)));
    if (!a) report_no_memory();
    return a;
}

// Grows the array when count reached capacity: capacity + 32, the new slots
// null.  false when memory ran out (the array is then freed).
bool grow_words(char**& a, int count, int& capacity) {
    // Called before a word is stored at index count. With 128 words in an array of 128 the new
    // capacity is 160, in 161 slots.
    if (count < capacity) return true;
    const int next = capacity + kGrowth;
    char** b = static_cast<char**>(std::realloc(a, (static_cast<std::size_t>(next) + 1) * sizeof(char*)));
    // A failed realloc leaves the old block alive, so it is freed here and a is cleared; callers
    // must not free it again.
    if (!b) {
        free_words(a);
        a = nullptr;
        report_no_memory();
        return false;
    }
    // realloc does not clear the new part. The loop runs to next inclusive so that the closing
    // slot is null as well.
    for (int i = count; i <= next; ++i) b[i] = nullptr;
    a = b;
    capacity = next;
    return true;
}

// Unlike QwGetOpt::next, this counts a lone "-" as the start of an option.
bool starts_option(const char* w) { return w[0] == '-'; }

// Copies words up to the next option or the end and leaves the cursor on the first word not taken.
// No words at all gives null, while an option in first place gives an empty array, so a caller has
// to tell the two apart. On failure the result is null and count stays 0.
char** collect(char*** cursor, int* count, bool normalise) {
    if (count) *count = 0;
    if (!cursor || !*cursor || !**cursor) return nullptr;
    int capacity = kFirstCapacity;
    char** a = new_words(capacity);
    if (!a) return nullptr;
    int n = 0;
    while (**cursor && !starts_option(**cursor)) {
        if (!grow_words(a, n, capacity)) return nullptr;
        if (normalise) {
            string h(**cursor);
            adjustHostName(h);
            a[n] = strdup(h.chars());
        } else {
            a[n] = strdup(**cursor);
        }
        // The failed slot is null, so free_words stops there after freeing the n copies made
        // before it.
        if (!a[n]) {
            free_words(a);
            report_no_memory();
            return nullptr;
        }
        ++n;
        ++*cursor;
    }
    if (count) *count = n;
    return a;
}

bool all_digits(const char* b, const char* e) {
    // An empty range is no number; this is what refuses an id that ends in a dot.
    if (b == e) return false;
    for (const char* p = b; p < e; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool to_int(const char* b, const char* e, int32_t& out) {
    // INT_MAX has ten digits, so the length limit keeps strtoll from overflowing and the
    // comparison below does the rest: 2147483647 passes, 2147483648 does not. Leading zeros count
    // towards the ten.
    if (!all_digits(b, e) || e - b > 10) return false;
    const long long v = std::strtoll(std::string(b, e).c_str(), nullptr, 10);
    if (v > INT_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// Prints the message and hands over to usage with exit code 1; the other option errors end in the
// same way.
void option_incompatible(const char* option, const char* others, void (*usage)(int)) {
    dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, others);
    usage(1);
}

void option_argument_missing(const char* option, void (*usage)(int)) {
    dprintfx(0x83, 43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n", MyName,
             option);
    usage(1);
}

void option_none_given(const char* what, const char* option, bool article, void (*usage)(int)) {
    if (article)
        dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                 MyName, what, what, option);
    else
        dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
                 what, what, option);
    usage(1);
}

void option_no_hostlist(void (*usage)(int)) {
    dprintfx(0x83, 14, 316, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
             MyName);
    usage(1);
}

// A method of 0 means that none was chosen yet. A second method option is reported even when it is
// the same one again.
void option_take_method(char& method, char m, const char* option, const char* others, void (*usage)(int)) {
    if (method) option_incompatible(option, others, usage);
    method = m;
}

char** option_words(char**& list, int& count) {
    // The collector moves the cursor it is given, so it gets a copy; list must still point at the
    // start of the array when freelist frees it.
    char** cursor = list;
    count = 0;
    char** got = GetStrings2(&cursor, &count);
    QwGetOpt::freelist(&list);
    return got;
}

// Prints the message for the kind of list and returns; ending the program is left to the caller.
void name_list_errors(NameList kind) {
    switch (kind) {
        case NameList::users:
            dprintfx(0x83, 14, 322,
                     "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                     MyName);
            break;
        case NameList::groups:
            dprintfx(0x83, 43, 4,
                     "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                     MyName);
            break;
        case NameList::hosts:
            dprintfx(0x83, 14, 321,
                     "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                     MyName);
            break;
        case NameList::reservations:
            dprintfx(0x83, 14, 626,
                     "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
                     MyName);
            break;
        case NameList::base_partitions:
            dprintfx(0x83, 45, 4,
                     "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition "
                     "names.\n",
                     MyName);
            break;
    }
}

void reservation_not_answered(const char* call) {
    dprintfx(0x83, 45, 29,
             "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
             MyName, call, reservation_rc(-5), "qwqres");
}

// Checks the form only: one optional sign, then at least one digit. There is no limit on the
// length, so a value that passes can still be too large for an int.
bool is_signed_integer(const char* v) {
    if (!v || !*v) return false;
    const char* p = v;
    if (*p == '-' || *p == '+') ++p;
    if (!*p) return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Limits the value to 2147483647 on either side of zero, so 3000000000 becomes 2147483647. The
// lower bound is -2147483647, which can be negated without overflow.
int capped_int(const char* v) {
    const long long n = std::atoll(v);
    return n > 0x7fffffffLL ? 0x7fffffff : n < -0x7fffffffLL ? -0x7fffffff : static_cast<int>(n);
}

bool is_yes_or_no(const char* v) { return v && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "no") == 0); }

// Names the jobs first, then the steps, from null-terminated arrays that may themselves be null.
// The answer is true once at least one line was printed.
bool say_none_exist(char** steps, char** jobs) {
    bool said = false;
    for (char** j = jobs; j && *j; ++j, said = true)
        dprintfx(0x83, 0, 0, "%1$s: Job %2$s does not exist.\n", MyName, *j);
    for (char** s = steps; s && *s; ++s, said = true)
        dprintfx(0x83, 0, 0, "%1$s: Step %2$s does not exist.\n", MyName, *s);
    return said;
}

// Stops at the first null slot, so an array must have no gap: words behind one would not be freed.
void free_words(char** words) {
    if (!words) return;
    for (int i = 0; words[i]; ++i) std::free(words[i]);
    std::free(words);
}

// The end of the array is the entry with job 0, which is why a valid id needs a job number above
// 0.
void free_procs(PROC_ID* ids) {
    if (!ids) return;
    for (int i = 0; ids[i].job != 0; ++i) std::free(ids[i].host);
    std::free(ids);
}

// Changes letter case only; no domain is added or removed. The cast matters because tolower is not
// defined for negative char values.
void adjustHostName(string& host) {
    std::string h(host.chars());
    for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    host = string(h.c_str());
}

// Reads an id from its end, since host names may contain dots. With local host h, "12" is job 12
// on h, "12.3" step 3 of it, "n1.12" job 12 on n1 and "n1.12.3" its step 3. The result and its
// host are static and are overwritten by the next call, so callers copy what they keep. Null means
// that the text is not an id.
PROC_ID* ConvertToProcId(char* text) {
    static PROC_ID id;
    static std::string host;
    if (!text || !*text) return nullptr;
    const char* end = text + std::strlen(text);
    // Take the trailing numbers off: job, or job and step.
    const char* last_dot = std::strrchr(text, '.');
    int32_t a = 0, b = 0;
    if (!last_dot) {
        // A bare job number on the local host.
        if (!to_int(text, end, a) || a <= 0) return nullptr;
        host = OfficialHostname.chars();
        // Step -1 stands for the whole job. The host pointer is set at the end, once the string
        // has its final content.
        id = {a, -1, nullptr};
    } else if (!to_int(last_dot + 1, end, b)) {
        return nullptr;
    } else {
        // Walks back to the start of the word before the last number. In "n1.12.3" that word is
        // "12", and it is a job number, so 3 is a step.
        const char* prev = last_dot;
        while (prev > text && prev[-1] != '.') --prev;
        // prev .. last_dot is the word before the last number.
        if (prev > text && to_int(prev, last_dot, a) && a > 0) {
            host.assign(const_cast<const char*>(text), static_cast<std::size_t>(prev - 1 - text));  // host.job.step
            id = {a, b, nullptr};
        } else if (prev == text && to_int(prev, last_dot, a) && a > 0) {
            host = OfficialHostname.chars();  // job.step on the local host
            id = {a, b, nullptr};
        } else {
            // The word before is no job number, so the last number is the job: "a.b.7" is job 7 on
            // host a.b. A job has to be above 0, whereas a step may be 0.
            if (b <= 0) return nullptr;
            host.assign(const_cast<const char*>(text), static_cast<std::size_t>(last_dot - text));  // host.job
            id = {b, -1, nullptr};
        }
        // Refuses ".7", and also an id without a host while OfficialHostname is empty.
        if (host.empty()) return nullptr;
    }
    id.host = &host[0];
    return &id;
}

// Brings a reservation id to the form host.number.r. "n1.7", "n1.007" and "n1.7.r" all become
// "n1.7.r", and "7" gets the local host. On -1 the id is unchanged.
int formFullRid(string& id) {
    std::string text = id.chars();
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.resize(text.size() - 2);
    const std::size_t dot = text.rfind('.');
    const char* digits = dot == std::string::npos ? text.c_str() : text.c_str() + dot + 1;
    int32_t number = 0;
    if (!to_int(digits, text.c_str() + text.size(), number) || number <= 0) return -1;
    std::string host = dot == std::string::npos ? std::string(OfficialHostname.chars()) : text.substr(0, dot);
    // A host is one or more non-empty labels of printable characters.
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos)
        return -1;
    // isgraph refuses blanks and control characters inside the host.
    for (char ch : host)
        if (!std::isgraph(static_cast<unsigned char>(ch))) return -1;
    id = string((host + "." + std::to_string(number) + ".r").c_str());
    return 0;
}

// Replaces the words in place, each only once its new text exists. After -1 the earlier words are
// already in full form and the rest are as they were, so the array can still be freed as a whole.
int formFullRids(char** words) {
    for (char** w = words; w && *w; ++w) {
        string id(*w);
        if (formFullRid(id) < 0) return -1;
        char* full = strdup(id.chars());
        if (!full) {
            report_no_memory();
            return -1;
        }
        std::free(*w);
        *w = full;
    }
    return 0;
}

// Answers 1 at the first byte above 0x7f and 0 for pure ASCII, the empty word included.
int nls_verify_string(const char*, const char* word) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
        if (*p > 0x7f) return 1;
    return 0;
}

// These four share collect. The host variants put names in lower case, GetHosts when normalise is
// exactly 1 and GetHosts2 in each case.
char** GetHosts(char*** cursor, int normalise) { return collect(cursor, nullptr, normalise == 1); }
char** GetHosts2(char*** cursor, int* count) { return collect(cursor, count, true); }
char** GetStrings(char*** cursor) { return collect(cursor, nullptr, false); }
char** GetStrings2(char*** cursor, int* count) { return collect(cursor, count, false); }

namespace {

// Parses words into an array that ends at an entry with job 0. It answers 1 with the array in ids,
// which has no entries when there are no words, or 0 with ids null. After an invalid word the
// cursor still points at that word.
int get_procs(char*** cursor, PROC_ID** ids, int* count, bool stop_at_option) {
    if (count) *count = 0;
    int capacity = kFirstCapacity;
    PROC_ID* a = static_cast<PROC_ID*>(std::calloc(static_cast<std::size_t>(capacity) + 1, sizeof(PROC_ID)));
    *ids = a;
    if (!a) {
        report_no_memory();
        return 0;
    }
    int n = 0;
    // Without stop_at_option a word such as "-x" is parsed like the others and reported as an
    // invalid id.
    while (cursor && *cursor && **cursor && !(stop_at_option && starts_option(**cursor))) {
        PROC_ID* id = ConvertToProcId(**cursor);
        if (!id) {
            dprintfx(0x83, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Queuewright job or job step.\n",
                     MyName, **cursor);
            free_procs(a);
            *ids = nullptr;
            return 0;
        }
        if (n >= capacity) {
            const int next = capacity + kGrowth;
            PROC_ID* b = static_cast<PROC_ID*>(std::realloc(a, (static_cast<std::size_t>(next) + 1) * sizeof(PROC_ID)));
            if (!b) {
                free_procs(a);
                *ids = nullptr;
                report_no_memory();
                return 0;
            }
            // The new entries, the closing one included, must have job 0, since free_procs and
            // create_lists look for that to find the end.
            std::memset(b + n, 0, (static_cast<std::size_t>(next) + 1 - n) * sizeof(PROC_ID));
            a = b;
            capacity = next;
            *ids = a;
        }
        a[n].job = id->job;
        a[n].step = id->step;
        // ConvertToProcId reuses its host buffer on the next call, so each entry needs its own
        // copy.
        a[n].host = strdup(id->host);
        ++n;
        ++*cursor;
    }
    if (count) *count = n;
    return 1;
}

// Sorts the ids into two word arrays, host.job.step and host.job, keeping the order within each.
// It answers 0 with both arrays null when there are no ids or memory runs out.
int create_lists(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count) {
    *steps = nullptr;
    *jobs = nullptr;
    if (step_count) *step_count = 0;
    if (job_count) *job_count = 0;
    if (!ids || ids[0].job == 0) return 0;
    int scap = kFirstCapacity, jcap = kFirstCapacity;
    char** s = new_words(scap);
    // The second array is not tried when the first failed, so one shortage is reported once.
    char** j = s ? new_words(jcap) : nullptr;
    if (!s || !j) {
        free_words(s);
        return 0;
    }
    int ns = 0, nj = 0;
    for (int i = 0;; ++i) {
        // grow_words frees its own array on failure, so just the other one is left to free.
        // Growing each time round keeps a slot ready whichever list the next id goes to.
        if (!grow_words(s, ns, scap)) {
            free_words(j);
            return 0;
        }
        if (!grow_words(j, nj, jcap)) {
            free_words(s);
            return 0;
        }
        const PROC_ID& r = ids[i];
        if (r.job == 0) break;
        // Entries that cannot be written as an id are passed over. The limit on the host keeps the
        // text within line: 255 characters, two dots, two numbers of up to ten digits and the
        // closing null come to 278.
        if (r.job < 0 || !r.host || std::strlen(r.host) >= 256 || r.step < -1) continue;
        char line[300];
        if (r.step == -1) {
            std::snprintf(line, sizeof line, "%s.%d", r.host, r.job);
            j[nj++] = strdup(line);
        } else {
            std::snprintf(line, sizeof line, "%s.%d.%d", r.host, r.job, r.step);
            s[ns++] = strdup(line);
        }
    }
    *steps = s;
    *jobs = j;
    if (step_count) *step_count = ns;
    if (job_count) *job_count = nj;
    return 1;
}

}  // namespace

// Takes the words up to the end of the array, whereas GetProcs2 stops at the next option.
int GetProcs(char*** cursor, PROC_ID** ids) { return get_procs(cursor, ids, nullptr, false); }
int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return get_procs(cursor, ids, count, true); }

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    return create_lists(steps, jobs, ids, nullptr, nullptr);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count) {
    return create_lists(steps, jobs, ids, step_count, job_count);
}

int NLS_CommandLineCheck(int argc, char** argv, const char* program) {
    // Starts at 0, so the name the program was called by is checked along with its arguments.
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) continue;
        const int v = nls_verify_string(program, argv[i]);
        if (v != 0) return v;
    }
    return 0;
}

// Adds the clusters named after an option to the list, in the order they are first met; a name
// already in clusters is not added again. Thus "b all" keeps b in front of the multicluster's
// names.
void GetClusters(char*** cursor, QwCluster* cluster, SimpleVector<string>& clusters) {
    auto add = [&](const std::string& w) {
        for (int i = 0; i < clusters.size(); ++i)
            if (std::strcmp(clusters[i].chars(), w.c_str()) == 0) return;
        clusters.insert(string(w.c_str()));
    };
    while (cursor && *cursor && **cursor && !starts_option(**cursor)) {
        std::string w(**cursor);
        // Blanks around the word are cut off before it is compared with the reserved words, so "
        // all " counts as "all".
        const auto b = w.find_first_not_of(' ');
        const auto e = w.find_last_not_of(' ');
        w = b == std::string::npos ? std::string() : w.substr(b, e - b + 1);
        if (w == "any") {
            dprintfx(1, "The reserved word \"%s\" is not a valid value for -X for this command.\n", "any");
            std::exit(1);
        }
        if (w != "all") {
            add(w);
        } else if (QwMCluster* mc = cluster ? cluster->getMCluster() : nullptr) {
            // "all": the multicluster's own name, then every other cluster
            // of it (without a multicluster, nothing).
            add(mc->name.chars());
            for (const QwMClusterMember& m : mc->members) add(m.name.chars());
            // Released after the names have been copied into clusters.
            mc->rel_ref();
        }
        ++*cursor;
    }
}

// ---- the active central-manager file ----

FILE* OpenCmFile(const char* dir, const char* mode) {
    if (!dir) return nullptr;
    // A file created here gets mode 0644 whatever umask the caller had: fopen asks for 0666 and
    // 022 takes the write bits of group and others away. The mask belongs to the whole process, so
    // it is put back before returning.
    const mode_t before = ::umask(022);
    char path[4096];
    const int n = std::snprintf(path, sizeof path, "%s/%s", dir, "Qwrt_CM");
    // A path cut short by snprintf would name another file, so it is not opened.
    FILE* fp = (n < 0 || n >= static_cast<int>(sizeof path)) ? nullptr : std::fopen(path, mode);
    ::umask(before);
    return fp;
}

// Returns at most the first 256 bytes as text the caller frees, or null when the file cannot be
// opened. A line end in the file is kept.
char* ReadCmRec(const char* dir) {
    FILE* fp = OpenCmFile(dir, "rb");
    if (!fp) return nullptr;
    // One byte more than is read leaves room for the closing null.
    char buf[257];
    const std::size_t n = std::fread(buf, 1, 256, fp);
    std::fclose(fp);
    buf[n] = '\0';
    return strdup(buf);
}

// ---- display records ----

void set_disp_rec(DISPLAY_RECORD* rec, const char* header, int set, int number, int width) {
    rec->header = header;
    rec->msg_set = set;
    rec->msg_number = number;
    rec->width = width;
}

// A column goes to the slot its index names, so the table may be in any order, and recs must reach
// up to the largest index. Slots no column names are left as they were.
void set_disp_recs(DISPLAY_RECORD* recs, int set, const ColumnTitle* columns, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        set_disp_rec(&recs[columns[i].index], columns[i].header, set, columns[i].number, columns[i].width);
}

// Widens a column and never narrows it. The sign says whether the width is fixed or a minimum and
// is kept: -8 with length 12 becomes -12, while 8 with length 5 stays 8.
void resize_disp_rec(DISPLAY_RECORD* rec, int length) {
    const int w = rec->width < 0 ? -rec->width : rec->width;
    const int l = length < 0 ? -length : length;
    const int m = w > l ? w : l;
    rec->width = rec->width < 0 ? -m : m;
}

void resize_disp_rec(DISPLAY_RECORD* rec, const char* text) {
    resize_disp_rec(rec, text ? static_cast<int>(std::strlen(text)) : 0);
}

// With "abcdefg", width 5 gives "abcde" and width -5 the whole text; with "abc" both add two
// blanks. Width 0 neither cuts nor pads. A right other than 0 puts the blanks in front.
void append_with_width(std::string& line, const DISPLAY_RECORD* rec, const char* text, int right) {
    // A fixed width cuts the text and pads it, a minimum only pads it.
    const char* t = text ? text : "";
    std::size_t len = std::strlen(t), width = 0;
    if (rec->width > 0) {
        width = static_cast<std::size_t>(rec->width);
        len = std::min(len, width);
    } else if (rec->width < 0) {
        width = static_cast<std::size_t>(-static_cast<long>(rec->width));
    }
    const std::size_t pad = width > len ? width - len : 0;
    if (right) line.append(pad, ' ');
    line.append(t, len);
    if (!right) line.append(pad, ' ');
}

// Replaces out with the one cell, where append_with_width adds to the line.
void print_with_width(string& out, DISPLAY_RECORD* rec, const char* text, int right) {
    std::string cell;
    append_with_width(cell, rec, text, right);
    out = string(cell.c_str());
}

// Repeats text once per column: "-" with width 5 or -5 gives "-----". Width 0 still gives it once.
void print_separator(string& out, DISPLAY_RECORD* rec, const char* text) {
    const int w = rec->width < 0 ? -rec->width : rec->width;
    std::string s(text ? text : "");
    const std::string unit = s;
    for (int i = 1; i < w; ++i) s += unit;
    out = string(s.c_str());
}

// ---- shared helpers ----

namespace {
// Return code shared through set_rc and get_rc; 0 until something sets it.
int the_rc = 0;
}

void set_rc(int rc) { the_rc = rc; }
int get_rc() { return the_rc; }

void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

void OutOfMemory() {
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
    std::exit(1);
}

void NewLine() { dprintfx(0x83, 15, 6, "%1$s\n", ""); }

// The three int limits share the upper bound and differ below zero: p_imax gives 0, z_imax gives
// -1 and x_imax keeps small negative values.
int p_imax(int v, int max) { return v < 0 ? 0 : (v > max ? max : v); }
int z_imax(int v, int max) { return v < 0 ? -1 : (v > max ? max : v); }
int x_imax(int v, int max) {
    // A tenth of the maximum leaves room for the minus sign: with max 99999 the lowest value is
    // -9999, which is also five characters wide.
    const int low = -(max / 10);
    return v < low ? low : (v > max ? max : v);
}
double p_dmax(double v, double max) { return v < 0 ? 0 : (v > max ? max : v); }

void print_version_line(const char* program) {
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, "1.0.0.0", "qw1000", "2026/12/27",
             "Linux", 170);
}

string locale_time_text(long when) {
    // Zero and negative times count as not set and give an empty text, not a date in 1970.
    if (when <= 0) return string();
    const time_t t = when;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &lt);
    return string(buf);
}

// Makes the same kind of array the collectors return, so free_words frees it. A null word becomes
// an empty one, because a null slot would end the array.
char** one_word_list(const char* word) {
    char** a = new_words(1);
    if (a) a[0] = strdup(word ? word : "");
    return a;
}

// Relies on usage(1) not returning: the lines below compare value with strcmp, which must not be
// given null.
void single_cluster(const char* value, void (*usage)(int), string& cluster) {
    if (!value) {
        dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
        usage(1);
    }
    if (std::strcmp(value, "all") == 0 || std::strcmp(value, "any") == 0) {
        dprintfx(0x83, 1, 131, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, value);
        usage(1);
    }
    cluster = string(value);
}

char** login_user_list() {
    // Uses the real user id, so a program running with another effective id still finds the user
    // who called it. The entry is storage of the C library, and one_word_list copies the name out
    // of it.
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) {
        dprintfx(0x83, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                 static_cast<int>(::getuid()));
        std::exit(1);
    }
    return one_word_list(pw->pw_name);
}

// Copies standard input to a new temporary file and returns its name. The caller frees the name
// and removes the file. Null means failure, with no name or file left for the caller to clean up.
char* write_stdin() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qwsubmit.stdin.XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a copy that can be
    // changed.
    char* name = strdup(path.c_str());
    if (!name) return nullptr;
    // mkstemp makes the file with mode 0600, so no other user reads the job.
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        std::free(name);
        return nullptr;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal can interrupt the read before any data arrives; the read is simply tried
            // again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than it is offered, so the loop goes on from done until the
        // block is out.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    // Some write errors show up only at close, so a failure here also counts as a failed copy.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(name);
        std::free(name);
        return nullptr;
    }
    return name;
}

int rm_temp_file(const char* name) { return name && ::unlink(name) == 0 ? 0 : -1; }

// Reads words of the form %code and stops at the first word without "%", leaving the cursor there.
// check gets the code without its "%" and the bits chosen so far, and answers -1 for invalid or -2
// for a duplicate. Having no word at all gives -1 without a message.
int read_format_categories(char*** cursor, int* selected, int* count,
                           int (*check)(const char* code, int* selected, int count, int* bit)) {
    *count = 0;
    if (!cursor || !*cursor || !**cursor) return -1;
    int result = 0;
    while (**cursor && (**cursor)[0] == '%') {
        int bit = 0;
        // selected must have room for 32 entries. Once they are used up a further category is
        // reported as a duplicate without asking check.
        const int rc = *count < 32 ? check(**cursor + 1, selected, *count, &bit) : -2;
        if (rc == -1) {
            dprintfx(0x83, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        } else if (rc == -2) {
            dprintfx(0x83, 15, 85, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        }
        // Reading goes on after an error so that each bad category gets its message in one run. A
        // refused one still takes a slot, so selected is of use only when the result is 0.
        if (*count < 32) selected[(*count)++] = bit;
        ++*cursor;
    }
    return result;
}

// ---- extended help ----

void print_standard_options_help(bool quiet) {
    dprintfx(0x83, 0, 0, "\n");
    dprintfx(0x83, 1, 60, "Options:");
    dprintfx(0x83, 0, 0, "\n\n");
    dprintfx(0x83, 1, 62, " -?  Provides a short usage message.");
    dprintfx(0x83, 0, 0, "\n\n");
    dprintfx(0x83, 1, 61, " -H  Provides extended help information.");
    dprintfx(0x83, 0, 0, "\n\n");
    dprintfx(0x83, 1, 114,
             " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
             "operating system used to build the command.");
    dprintfx(0x83, 0, 0, "\n\n");
    // The -q text is printed only for commands that ask for it with quiet.
    if (!quiet) return;
    dprintfx(0x83, 1, 65, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(0x83, 0, 0, "\n\n");
}
