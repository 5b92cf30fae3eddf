// The command-line support of the command programs: the option reader
// QwGetOpt, the collectors that turn word lists into arrays and records
// (host, user and name lists, job and step identifiers, the cluster list of
// -X), the check that refuses non-ASCII arguments, the reader of the active
// central-manager file, and the display records that lay out the columns of
// a listing.
//
// Word arrays are null-terminated arrays of malloc'ed copies; the caller
// owns the array and every string and frees them with free (free_words
// does both).  They start with room for 128 words and grow by 32, and are
// null-terminated at every moment.  A collector reads its words through a
// cursor (the address of the caller's pointer into a list), moves it past
// every word it takes and leaves it on the word that ended the collection.
#pragma once

#include <string>

#include <cstdint>
#include <cstdio>

#include "util/QwString.h"
#include "util/SimpleVector.h"

class QwCluster;

// The program's name, the first argument of every message a command prints.
extern const char* MyName;
// The local host's official name (set by the command once its
// configuration is read).
extern string OfficialHostname;

// ---- extended help ----

// The head of an administrator command's -H text: the "Options:" title and
// the -?, -H and -v entries, each followed by an empty line.  With quiet the
// -q entry follows.
void print_standard_options_help(bool quiet);

// ---- option reader ----

// Marks in the option string: a letter alone is a flag; "x:" takes one
// value; "x^" a list of words; "x#" a list whose first word may begin with
// "+" or "-"; "x!%" a list of field specifiers.  Words that follow no option
// come back as '@' with their list.
class QwGetOpt {
public:
    QwGetOpt(int argc, char** argv, const char* options, char separator, SimpleVector<string>& words);
    ~QwGetOpt();
    QwGetOpt(const QwGetOpt&) = delete;
    QwGetOpt& operator=(const QwGetOpt&) = delete;

    // 0 when the option string is well formed, -1 otherwise.
    int check_valid_optlist();
    // -1 when the arguments are used up; otherwise *c holds the letter met,
    // '@' for words that follow no option, or the letter itself when the
    // option string does not name it (unknown() is then true).
    int next(char* c);
    bool unknown() const { return unknown_; }
    // The single value of the last option; null when it has none.
    const char* value() const;
    // The words of the last option (or of '@') as a new null-terminated
    // array of copies; null when there are none.  Free with freelist.
    char** list() const;
    int listsize() const { return words_.size(); }
    static void freelist(char*** list);

private:
    enum Kind { FLAG, VALUE, LIST };
    int kind_of(char letter) const;
    bool signed_list_option(char letter) const;

    int argc_;
    char** argv_;
    string options_;
    int index_ = 1;
    int in_word_ = 0;  // position inside a bundle of flag letters
    bool unknown_ = false;
    SimpleVector<string>& words_;
};

// ---- identifiers ----

struct PROC_ID {
    int32_t job;   // 0 ends an array
    int32_t step;  // -1: the whole job
    char* host;
};

// The common library's normalisation of a host name (in place): lower case.
void adjustHostName(string& host);
// Parses "host.job" or "host.job.step" (a bare "job" or "job.step" takes
// the local host); null for any other text.  The record and its host text
// are static: valid until the next call.
PROC_ID* ConvertToProcId(char* text);
// Completes a reservation identifier written "[host.]rid[.r]" in place to
// its full form "host.rid.r" (rid a positive decimal number, written
// without leading zeros; a bare rid takes the local host): 0, or -1 for a
// text of another form (then id is left as it was).
int formFullRid(string& id);
// formFullRid on every word of a null-terminated word array, each replaced
// by its full identifier: 0, or -1 at the first word that does not
// complete (the words before it are completed, the rest left as given).
int formFullRids(char** words);
// 0 for a word made only of ASCII characters, else 1.
int nls_verify_string(const char* program, const char* word);

char** GetHosts(char*** cursor, int normalise);
char** GetHosts2(char*** cursor, int* count);
char** GetStrings(char*** cursor);
// The -f and -r category words ("%id" ...) from the cursor on, for qwq and
// qwstatus: each word's bit through `check` (0 good, -1 unknown, -2 a
// duplicate of one in `selected`), at most 32 kept; 0 when every word is
// good, -1 for an empty list or any bad word, each bad word with its
// message.  A word past the 32nd is refused as a duplicate, since 32
// words name every category.
int read_format_categories(char*** cursor, int* selected, int* count,
                           int (*check)(const char* code, int* selected, int count, int* bit));
char** GetStrings2(char*** cursor, int* count);
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count);
int NLS_CommandLineCheck(int argc, char** argv, const char* program);
void GetClusters(char*** cursor, QwCluster* cluster, SimpleVector<string>& clusters);
// Frees a word array and every word in it; null does nothing.
void free_words(char** words);
// The answer to a request that named only jobs and steps the central
// manager does not know: "<MyName>: Job <id> does not exist." for each job
// and "... Step <id> does not exist." for each step of the lists (null
// lists name none); false when they name none at all.
bool say_none_exist(char** steps, char** jobs);

// Command-line checks the reservation commands share: each prints its
// catalogue message with MyName and ends through the command's usage(1).
void option_incompatible(const char* option, const char* others, void (*usage)(int));
void option_argument_missing(const char* option, void (*usage)(int));
// "No what was specified"; article puts "A" before the second what.
void option_none_given(const char* what, const char* option, bool article, void (*usage)(int));
// "No hostlist was specified" for -h.
void option_no_hostlist(void (*usage)(int));
// The one method option of a make or change request: a second one (method
// already set) is incompatible with the others; else method becomes m.
void option_take_method(char& method, char m, const char* option, const char* others, void (*usage)(int));
// The good words of an option's list (GetStrings2, count set to their
// number, the caller frees them); the list itself is freed.
char** option_words(char**& list, int& count);
// The name lists of the reservation commands, and the message of a list
// none of whose names is good ("Encountered one or more errors while
// processing the list of ... names."); the caller decides how to end.
enum class NameList { users, groups, hosts, reservations, base_partitions };
void name_list_errors(NameList kind);
// The line for a request whose answer did not come: call (for example
// "qw_make_reservation()") returned the time-out code, and qwqres tells
// whether it was granted.
void reservation_not_answered(const char* call);
// Whether v is a whole number with an optional sign.
bool is_signed_integer(const char* v);
// v as an int, held within +-0x7fffffff.
int capped_int(const char* v);
// Whether v is "yes" or "no", in any case.
bool is_yes_or_no(const char* v);
// Frees a PROC_ID array and the host texts it holds.
void free_procs(PROC_ID* ids);

// ---- the active central-manager file ----

FILE* OpenCmFile(const char* dir, const char* mode);
char* ReadCmRec(const char* dir);

// ---- display records ----

struct DISPLAY_RECORD {
    const char* header;
    int msg_set;
    int msg_number;
    int width;  // > 0 fixed (cut), < 0 minimum, 0 free
};

void set_disp_rec(DISPLAY_RECORD* rec, const char* header, int set, int number, int width);
// One column of a listing: the index of its record, its header, the
// header's number in the listing's catalogue set, its width.
struct ColumnTitle {
    int index;
    const char* header;
    int number;
    int width;
};
// set_disp_rec for each of count columns, their headers in set.
void set_disp_recs(DISPLAY_RECORD* recs, int set, const ColumnTitle* columns, std::size_t count);
void resize_disp_rec(DISPLAY_RECORD* rec, int length);
void resize_disp_rec(DISPLAY_RECORD* rec, const char* text);
void print_with_width(string& out, DISPLAY_RECORD* rec, const char* text, int right);
// The same cell appended to line.
void append_with_width(std::string& line, const DISPLAY_RECORD* rec, const char* text, int right);
void print_separator(string& out, DISPLAY_RECORD* rec, const char* text);

// ---- shared helpers of the query commands ----

void set_rc(int rc);
int get_rc();
[[noreturn]] void InternalErrors();
[[noreturn]] void OutOfMemory();
void NewLine();
int p_imax(int v, int max);
int z_imax(int v, int max);
int x_imax(int v, int max);
double p_dmax(double v, double max);
// The local time of when as the listings show it ("Sun Dec 27 05:01:02
// 2026"); the empty text for 0 or a negative time.
string locale_time_text(long when);
// A word array of one copy of word.
char** one_word_list(const char* word);
// The one cluster of -X (qwcancel, qwhold): a missing name (2512-284) and
// the reserved words "all" and "any" print their message and the usage,
// which ends the program with 1.
void single_cluster(const char* value, void (*usage)(int), string& cluster);
// The invoking user's login name as a word array; 2512-230 and exit 1 when
// the user has no password entry.
char** login_user_list();

// The version line of -v (set 1, number 1) for the program.
void print_version_line(const char* program);

// ---- the copy of standard input of qwsubmit - ----

// Copies standard input to the end into a new file of the temporary
// directory (TMPDIR, else /tmp), readable and writable by its owner only.
// Answers the file's name (free it with free), or null when the file could
// not be made or written (nothing is left behind then).
char* write_stdin();
// Removes a file that write_stdin made; 0 when removed.
int rm_temp_file(const char* name);
