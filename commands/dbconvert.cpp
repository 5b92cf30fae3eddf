// qwdbconvert: converts the job queue of the older release (the database
// job_queue.dir / job_queue.pag of the spool directory) into the journal
// the scheduling daemon keeps now (job_queue.journal), so that a drained
// and stopped scheduling daemon's queued jobs survive the migration.  Run
// in the spool directory; docs/dbconvert.md.
//
// The files change only at the end: the new journal is written under
// another name (job_queue_out.journal, each record on disk before the
// next), and only then is the old database moved aside to job_queue_in
// and the new journal given its name.  A journal that is already there is
// never written over, and nothing is done while the scheduling daemon
// answers on its socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "JobQueue.h"
#include "Journal.h"
#include "Schedd.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "cmd/OptionTable.h"
#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "submit/JobCommandFile.h"

namespace {

const char* const kOldRelease = "0.9";
const char* const kNewRelease = "1.0";
const char* const kInput = "job_queue";
const char* const kOutput = "job_queue_out";
const char* const kSaved = "job_queue_in";
const char* const kJournal = "job_queue.journal";
const char* const kOutputJournal = "job_queue_out.journal";
const char* const kHistory = "history";
const char* const kSavedHistory = "history_in";

unsigned jobs_converted = 0, steps_converted = 0;
std::string opsys_replacement;

void usage() {
    dprintfx(0x83, 9, 1,
             "Usage: %1$s [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n\t-o <OpSys> : Convert Release %2$s spool to Release "
             "%3$s spool, \n\t             forcing OpSys test to: 'OpSys == \"<OpSys>\"' if it occurs\n\t           "
             "  in Requirements or Preferences\n\t-d : Display contents of input spool (no conversion)\n\t-D : Convert "
             "Release %4$s spool to Release %5$s spool and\n\t     display contents of output spool after "
             "conversion\n\t-? : display syntax message\n\t-H : display extended help information\n\t-v : display "
             "version number\n\n\n",
             MyName, kOldRelease, kNewRelease, kOldRelease, kNewRelease);
}

void extended_help() {
    dprintfx(0x83, 9, 2,
             "%1$s: This utility is intended to assist Queuewright administrators in migrating a  \nQueuewright "
             "cluster from Release %2$s to Release %3$s.\n\nIf completing or flushing all existing Queuewright jobs "
             "prior to converting from\nthe current release is not possible, then the Queuewright administrator "
             "can\nuse this utility to create job_queue.dir and job_queue.pag files compatible\nwith Release %4$s "
             "from the Release %5$s files.\n\nAfter the Schedd node to be migrated has been drained and stopped, "
             "the\nQueuewright administrator should login to the machine and change to the\nlocal Queuewright "
             "\"spool\" directory.  Then she or he should execute the \"qwdbconvert\"\ncommand to migrate from %6$s "
             "to %7$s.  If the operating\nsystem requirement must be changed, specify the new operating system with "
             "the\n\"-o\" option.\n\n\"qwdbconvert\" saves a copy of the job_queue.dir and job_queue.pag files "
             "as\njob_queue%8$s.dir and job_queue%9$s.pag before converting the files.\nThe history file is also "
             "backed up to history%10$s.\n\n\n",
             MyName, kOldRelease, kNewRelease, kNewRelease, kOldRelease, kOldRelease, kNewRelease, "_in", "_in",
             "_in");
}

void cannot_rename(const std::string& from, const std::string& to, int err) {
    dprintfx(0x83, 9, 15, "%1$s: Cannot rename file name %2$s to file name %3$s.  Error (%4$ld) was: %5$s\n", MyName,
             from.c_str(), to.c_str(), static_cast<long>(err), std::strerror(err));
}

// Moves from to to without ever replacing a file of that name (a link,
// then the old name goes); 0, or -1 with errno set.
int move_no_replace(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// The database's two files from to to; the .dir goes back when the .pag
// cannot follow.  0 or -1 (reported).
int rename_database(const std::string& from, const std::string& to) {
    if (move_no_replace(from + ".dir", to + ".dir") != 0) {
        cannot_rename(from, to, errno);
        return -1;
    }
    if (move_no_replace(from + ".pag", to + ".pag") != 0) {
        cannot_rename(from, to, errno);
        move_no_replace(to + ".dir", from + ".dir");
        return -1;
    }
    return 0;
}

void sync_directory() {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string date_text(int32_t when) {
    const time_t t = when;
    char buf[64];
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

void show(const std::string& name, int32_t number, const std::string& owner, uint32_t uid, int32_t queued,
          int32_t steps, const std::string& file, const std::string& dir, const std::string& text) {
    std::fprintf(stderr,
                 "Job %s (number %d)\n  owner: %s (uid %u)\n  queued: %s\n  steps: %d\n  job command file: %s\n"
                 "  initial directory: %s\n",
                 name.c_str(), number, owner.c_str(), uid, date_text(queued).c_str(), steps, file.c_str(),
                 dir.c_str());
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::fprintf(stderr, "    %s\n", text.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
}

// The number of steps the job command file queues; 0 when it does not
// parse (why says why).
int parsed_steps(const OmJob& job, std::string& why) {
    JobCommandFileOptions opt;
    opt.file_name = job.file_name;
    opt.initial_dir = job.initial_dir;
    Job* parsed = parse_job_command_file(job.text, opt, why);
    if (!parsed) return 0;
    int n = 0;
    UiLink<JobStep>* at = nullptr;
    while (parsed->steps().list().next(at)) ++n;
    parsed->rel_ref("qwdbconvert");
    return n;
}

void convert(OmJob& job, Journal& out) {
    if (!opsys_replacement.empty()) rewrite_command_file_opsys(job.text, opsys_replacement);
    if (job.number2 < 0) job.number2 = job.number;
    job.cluster = 0;
    std::string why;
    const int steps = parsed_steps(job, why);
    int64_t stored = -1;
    if (steps == job.steps) {
        JobRecord r;
        r.number = job.number;
        r.uid = job.uid;
        r.queue_date = job.queue_date;
        r.steps = job.steps;
        r.owner = job.owner;
        r.file_name = job.file_name;
        r.initial_dir = job.initial_dir;
        r.text = job.text;
        stored = out.append(encode_job_record(r));
    } else if (steps > 0) {
        why = "its job command file queues " + std::to_string(steps) + " step(s), the record " +
              std::to_string(job.steps);
    }
    if (stored < 0) {
        dprintfx(0x83, 9, 14, "%1$s: Unable to store job %2$u, %3$s in %4$s files.\n", MyName,
                 static_cast<unsigned>(job.number), job.name.c_str(), kOutput);
        if (!why.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", MyName, why.c_str());
        return;
    }
    dprintfx(0x83, 9, 5, "%1$s: Job %2$u, %3$s, has %4$u steps and\nwas successfully converted to %5$s format\n",
             MyName, static_cast<unsigned>(job.number), job.name.c_str(), static_cast<unsigned>(job.steps),
             kNewRelease);
    ++jobs_converted;
    steps_converted += static_cast<unsigned>(job.steps);
}

// Whether the scheduling daemon of this machine answers on its socket.
bool schedd_answers() {
    QwCluster* c = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->config() : nullptr;
    if (!c || c->comm_dir.empty()) return false;
    const int fd = connect_unix_socket(c->comm_dir + "/schedd_stream");
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool journal_holds_records() {
    struct stat st {};
    return ::lstat(kJournal, &st) == 0 && (st.st_size > 0 || !S_ISREG(st.st_mode));
}

void display_journal() {
    Journal j;
    std::string note, error;
    j.open(kJournal,
           [&](uint64_t, const std::string& payload) {
               JobRecord r;
               if (!decode_job_record(payload, r)) return;
               show(std::to_string(r.number), r.number, r.owner, r.uid, r.queue_date, r.steps, r.file_name,
                    r.initial_dir, r.text);
           },
           note, error);
    if (!error.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", error.c_str());
}

// The options: false when the command ends here with code.
bool read_options(int argc, char** argv, bool& display_only, bool& display_after, int& code) {
    OptionTable table({{'o', OptionArg::value}, {'d'}, {'D'}, {'v'}, {'H'}, {'?'}, {'@', OptionArg::list}}, nullptr,
                      OptionStyle::getopt);
    bool go_on = true;
    // Every answer but the conversion itself ends the command here.
    auto end_with = [&](int c) {
        std::fflush(stdout);
        code = c;
        go_on = false;
        table.stop();
    };
    table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
        case 'o': opsys_replacement = std::string("\"") + hit.value() + "\""; break;
        case 'd': display_only = true; break;
        case 'D': display_after = true; break;
        case 'H':
            usage();
            extended_help();
            end_with(0);
            break;
        case 'v':
            dprintfx(0x83, 1, 1, "%1$s: \t\t %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "1.0.0.0", "qw1000",
                     "2026/12/27", "Linux", 170);
            end_with(0);
            break;
        case '@':
            usage();
            end_with(-1);
            break;
        default:
            usage();
            // -? asks for the usage; any other letter gets getopt's
            // complaint and the usage as well, exit 0.
            end_with(0);
        }
    });
    return go_on;
}

// The jobs of the old queue into a new journal, never over a live spool
// nor a journal that already holds records: false when the command ends
// here with code.
bool convert_queue(JobQueueDatabase& in, int& code) {
    // Never over a live spool: not while the scheduling daemon answers,
    // and never over a journal that is already there.
    if (schedd_answers()) {
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "%s: The scheduling daemon of this machine is running; drain and stop it before the conversion.\n",
                 MyName);
        code = 1;
        return false;
    }
    if (journal_holds_records()) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s already holds a job queue; it is not written over.\n", MyName,
                 kJournal);
        code = 1;
        return false;
    }
    // A journal left by an earlier run that did not finish is made anew.
    ::unlink(kOutputJournal);
    Journal output;
    std::string note, error;
    if (!output.open(kOutputJournal, [](uint64_t, const std::string&) {}, note, error)) {
        dprintfx(0x83, 9, 12,
                 "%1$s Error: Unable to open the files %2$s.dir, %3$s.pag\nThis program must be run as the primary "
                 "\"qwrt\" userid from\nthe local Queuewright \"spool\" directory.\n",
                 MyName, kOutput, kOutput);
        code = 999;
        return false;
    }
    jobs_converted = steps_converted = 0;
    const int whole = in.scan([&](OmJob& j) { convert(j, output); });
    in.close();
    if (!whole) {
        // Nothing of a damaged queue is taken: the old files stay as they
        // are and the partial journal goes.
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s Nothing was converted.\n", MyName, in.error().c_str());
        ::unlink(kOutputJournal);
        code = -1;
        return false;
    }
    return true;
}

// The new journal takes the old queue's place, and the old history file is
// set aside; the summary follows.
void put_in_place(bool display_after) {
    if (rename_database(kInput, kSaved) != 0) {
        display_after = false;
    } else if (move_no_replace(kOutputJournal, kJournal) != 0) {
        cannot_rename(kOutputJournal, kJournal, errno);
        display_after = false;
    }
    sync_directory();
    if (display_after) display_journal();
    if (move_no_replace(kHistory, kSavedHistory) == 0)
        dprintfx(0x83, 9, 6, "%1$s: %2$s has been renamed to %3$s\n", MyName, kHistory, kSavedHistory);
    else
        cannot_rename(kHistory, kSavedHistory, errno);
    sync_directory();
    dprintfx(0x83, 9, 7,
             "%1$s: SUMMARY:\nNumber of jobs in converted job_queue     : %2$u\nNumber of job steps in converted "
             "job_queue: %3$u\n\nThe files:\n%4$s.dir and %5$s.pag\nhave been renamed to\n%6$s.dir and "
             "%7$s.pag\n\nYou may now bring up Queuewright %8$s\n",
             MyName, jobs_converted, steps_converted, kInput, kInput, kSaved, kSaved, kNewRelease);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwdbconvert", 0);
    frame.check_characters(argc, argv);
    bool display_only = false, display_after = false;
    int code = 0;
    if (!read_options(argc, argv, display_only, display_after, code)) return code;

    frame.use(frame.null_printer);
    ApiProcess* process = ApiProcess::create(1);
    frame.use(frame.out_printer);
    if (!process || !process->config()) {
        frame.no_configuration();
        return 1;
    }

    std::unique_ptr<JobQueueDatabase> input(new JobQueueDatabase(kInput, JobQueueDatabase::READ_ONLY, 0600));
    if (!input->ok()) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", input->error().c_str());
        return -1;
    }
    if (display_only) {
        const int whole = input->scan([](OmJob& j) {
            show(j.name, j.number, j.owner, j.uid, j.queue_date, j.steps, j.file_name, j.initial_dir, j.text);
        });
        if (!whole) {
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", MyName, input->error().c_str());
            return -1;
        }
        return 0;
    }
    if (!convert_queue(*input, code)) return code;
    sync_directory();
    put_in_place(display_after);
    std::fflush(stdout);
    return 0;
}
