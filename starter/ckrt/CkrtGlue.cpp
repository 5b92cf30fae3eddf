/*
 * Gives the checkpoint tools their common support: messages, the library loaded at run time, the
 * job's node arrays and the callback that passes arguments to standard output. To start or restart
 * a step, a tool sets cmdName, calls setupPrinters, reads the job, builds the node arrays, loads
 * the library and calls through ckrt_func, whose pointers hold until closeCkrtLibrary. Errors
 * travel as QwError pointers from ckrt_error to report_error, which deletes them. The printers,
 * the handle and the bound functions are plain globals without locking.
 */
#include "CkrtGlue.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "log/Debug.h"
#include "log/Printer.h"
#include "model/JobInfo.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "submit/Submit.h"

CkrtFunctions ckrt_func;
const char* cmdName = "qw_ckrt";
Printer* errorPrinter = nullptr;

namespace {

void* ckrt_handle = nullptr;

// Text beyond 2047 characters is cut. All trailing new-lines go, so a message may end with one or
// not; error_line puts one back.
std::string vformat(const char* format, va_list ap) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, ap);
    std::string s = text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Nothing here switches back, so after the first error the error printer stays the default in
// place of the QW_CKRT_LOG one. Before setupPrinters the pointer is null and the default is left
// alone.
void use_error_printer() {
    if (errorPrinter) Printer::setDefPrinter(errorPrinter);
}

}  // namespace

QwError* ckrt_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return new QwError(1, std::string(cmdName) + ": " + text);
}

void report_error(QwError* error) {
    use_error_printer();
    if (!error) return;
    error->explain(1, 0);
    delete error;
}

void error_line(const char* format, ...) {
    use_error_printer();
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    // The text is passed through "%s" so that a percent sign in it is not read as a conversion.
    dprintfx(D_SEVERE | D_NOHEADER, "%s: %s\n", cmdName, text.c_str());
}

std::string ckrt_library_path() {
    static const char* const libckrt_name = "/usr/lib/libckrt.so";
    const char* env = std::getenv("QW_CKRT_LIBRARY");
    return env && *env ? std::string(env) : std::string(libckrt_name);
}

void loadCkrtLibrary() {
    const std::string path = ckrt_library_path();
    dlerror();
    ckrt_handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!ckrt_handle) {
        const char* why = dlerror();
        throw ckrt_error("2512-027 Dynamic load of %s from %s failed. errno=%d [%s]\n", path.c_str(), "", 0,
                         why ? why : "");
    }
    struct Entry {
        const char* name;
        void** slot;
    } const entries[] = {
        {"ckrt_execute", reinterpret_cast<void**>(&ckrt_func.ckrt_execute)},
        {"ckrt_restart", reinterpret_cast<void**>(&ckrt_func.ckrt_restart)},
        {"ckrt_checkpoint", reinterpret_cast<void**>(&ckrt_func.ckrt_checkpoint)},
    };
    for (const Entry& e : entries) {
        // Clears any older error, because success is judged by dlerror after the lookup and not by
        // the pointer: a symbol's value may itself be null.
        dlerror();
        void* sym = dlsym(ckrt_handle, e.name);
        const char* why = dlerror();
        if (why) {
            // dlclose can overwrite the text dlerror returned, so it is copied first. Entry points
            // bound in earlier rounds would dangle after the unload, so all three go back to null.
            const std::string text = why;
            dlclose(ckrt_handle);
            ckrt_handle = nullptr;
            ckrt_func = CkrtFunctions();
            throw ckrt_error("2512-713 Dynamic symbol %s not found in library %s. error was \"%s\"\n", e.name,
                             path.c_str(), text.c_str());
        }
        *e.slot = sym;
    }
}

// After a failed load, or on a second call, the handle is null and this returns 0, so a tool need
// not track whether the load took place.
int closeCkrtLibrary() {
    if (!ckrt_handle) return 0;
    const int rc = dlclose(ckrt_handle);
    ckrt_handle = nullptr;
    ckrt_func = CkrtFunctions();
    return rc;
}

// cmdName must be set before this call, as both printers' catalogs are given it.
void setupPrinters() {
    if (const char* s = std::getenv("QW_CKRT_SLEEP")) {
        const int seconds = std::atoi(s);
        if (seconds > 0) sleep(static_cast<unsigned>(seconds));
    }
    Printer* log = nullptr;
    const char* path = std::getenv("QW_CKRT_LOG");
    if (path && *path) {
        auto* file = new PrinterToFile(path, 0);
        // A log file that cannot be opened is no error: log stays null and the error printer
        // becomes the default below.
        if (file->get_fp()) {
            log = new Printer(file, D_SEVERE | D_ALWAYS);
            log->catalog("qwrt.cat", cmdName, 0);
            Printer::setDefPrinter(log);
        } else {
            delete file;
        }
    }
    errorPrinter = new Printer(new PrinterToStderr(), D_SEVERE);
    errorPrinter->catalog("qwrt.cat", cmdName, 0);
    errorPrinter->set_header(false);
    if (!log) Printer::setDefPrinter(errorPrinter);
}

void setupCkrtConfig(_ckrt_cfg_t* cfg) {
    static const char* const names[7] = {"CKRT_LOG_FILE", "CKRT_LOG_PRIORITY", "CKRT_CKRTS_LOG", "CKRT_CKE_LOG",
                                         "CKE_LOG_PRIORITY", nullptr, "CKRT_FD_RESTORESTDIO0"};
    // The record points into the environment itself, not at copies, so these variables must not be
    // changed while it is in use. Slot 5 and unset variables give null.
    for (int i = 0; i < 7; ++i) cfg->words[i] = names[i] ? std::getenv(names[i]) : nullptr;
}

extern "C" int ckrt_init_callback(ckrt_mode_t mode, int ckrts_count, const char** nodes, const char* vip_mask,
                                  const char** vips, int ckrts_argc, char** ckrts_argv, void* init_data) {
    dprintfx(D_ALWAYS, "In ckrt_init_callback.\n");
    dprintfx(D_ALWAYS, "   a_mode=%d\n", mode);
    dprintfx(D_ALWAYS, "   a_ckrts_count=%d\n", ckrts_count);
    for (int i = 0; nodes && i < ckrts_count; ++i) dprintfx(D_ALWAYS, "   a_nodes[%d]=%s\n", i, nodes[i] ? nodes[i] : "");
    dprintfx(D_ALWAYS, "   a_vip_mask=%s\n", vip_mask ? vip_mask : "");
    for (int i = 0; vips && i < ckrts_count; ++i) dprintfx(D_ALWAYS, "   a_vips[%d]=%s\n", i, vips[i] ? vips[i] : "");
    dprintfx(D_ALWAYS, "   a_ckrts_argc=%d\n", ckrts_argc);
    for (int i = 0; ckrts_argv && i < ckrts_argc; ++i)
        dprintfx(D_ALWAYS, "   a_ckrts_argv[%d]=%s\n", i, ckrts_argv[i] ? ckrts_argv[i] : "");
    dprintfx(D_ALWAYS, "   a_init_data=%p\n", init_data);
    if (ckrts_argc <= 0 || !ckrts_argv) {
        use_error_printer();
        dprintfx(D_SEVERE, "ckrt_init_callback received 0 arguments for ckrts.\n");
        return 1;
    }
    if (mode != 0 && mode != 1) {
        use_error_printer();
        dprintfx(D_SEVERE, "ckrt_init_callback invoked with mode %d.\n", mode);
        return 1;
    }
    // The arguments "-a" and "b" become "-a b " and a new-line; a null argument adds just its
    // blank.
    std::string text;
    for (int i = 0; i < ckrts_argc; ++i) {
        text += ckrts_argv[i] ? ckrts_argv[i] : "";
        text += ' ';
    }
    text += '\n';
    dprintfx(D_ALWAYS, "About to write string over stdout: \n\t%s", text.c_str());
    // write may take part of the text, so done marks where to go on: of 10 bytes, if 4 are taken,
    // the next call offers 6 from offset 4. An interrupted call is repeated; a result of 0 counts
    // as failure, which keeps the loop from spinning.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            use_error_printer();
            dprintfx(D_SEVERE, "Unable to write ckrts arguments.  rc=%d, errno=%d (%s).\n", static_cast<int>(n), err,
                     std::strerror(err));
            return 1;
        }
        dprintfx(D_ALWAYS, "Wrote %d bytes over stdout.\n", static_cast<int>(n));
        done += static_cast<size_t>(n);
    }
    // On a pipe this gives the reader its end of file, once no other process holds the write end.
    // The tool can write nothing to standard output afterwards.
    close(1);
    return 0;
}

Job* getJobInfo() {
    const char* path = std::getenv("QWRT_JOBINFO_FILE");
    if (!path || !*path) throw ckrt_error("No jobinfo file has been provided.\n");
    Job* job = nullptr;
    QwError* error = nullptr;
    const int rc = qw_get_job_info(QW_JOB_INFO_VERSION, 0, path, &job, &error);
    if (rc == 0) return job;
    // The reader's own error object is passed on when there is one; the catcher then owns it.
    if (error) throw error;
    throw ckrt_error("Unable to read jobinfo file. rc=%d\n", rc);
}

// Takes the job's first step. The outputs are set at the end, so a throw leaves the caller's
// values as they were. Repeats are kept: step host h1 with a node on h1 and h2 gives h1, h1, h2
// and a count of 3.
void buildNodeList(Job* job, int* count, char*** nodes, char*** vnodes) {
    ContextList<JobStep>::cursor_t c = nullptr;
    Step* step = job ? dynamic_cast<Step*>(job->steps().list().next(c)) : nullptr;
    if (!step) throw ckrt_error("Unable to get Step object.\n");
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back(step->ckpt().ckptHost.chars(), step->ckpt().ckptVip.chars());
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes.list().next(nc)) {
        Node::MachineList::cursor_t mc = nullptr;
        while (auto* a = n->machines.list().next(mc)) {
            const std::string name = a->object ? a->object->name().chars() : "";
            if (!a->attribute) throw ckrt_error("NodeMachineUsage object for machine %s does not exist.\n", name.c_str());
            pairs.emplace_back(name, a->attribute->vip.chars());
        }
    }
    const int n = static_cast<int>(pairs.size());
    char** a = static_cast<char**>(std::calloc(pairs.size(), sizeof(char*)));
    char** b = static_cast<char**>(std::calloc(pairs.size(), sizeof(char*)));
    for (int i = 0; a && b && i < n; ++i) {
        a[i] = strdup(pairs[static_cast<std::size_t>(i)].first.c_str());
        b[i] = strdup(pairs[static_cast<std::size_t>(i)].second.c_str());
    }
    *count = n;
    *nodes = a;
    *vnodes = b;
}

std::vector<QwMachine*> restarter_machines(Step* step) {
    std::vector<QwMachine*> out;
    // Outlives the task and node loops, so only a direct repeat is dropped. With two non-master
    // tasks, a node on A alone gives A once, while a node on A and B gives A, B, A, B. More
    // instances add nothing, and a task with none is left out. The pointers are borrowed from the
    // step.
    QwMachine* last = nullptr;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = step ? step->nodes.list().next(nc) : nullptr) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.list().next(tc)) {
            if (t->taskType == Task::TASK_MASTER) continue;
            Node::MachineList::cursor_t mc = nullptr;
            while (auto* a = n->machines.list().next(mc)) {
                for (int32_t i = 0; i < t->instances; ++i) {
                    if (!a->object || a->object == last) continue;
                    last = a->object;
                    out.push_back(a->object);
                }
            }
        }
    }
    return out;
}

// Accepts the 0 and null values the tools start with, as free ignores null, so it can follow a
// failure that came before the arrays were built.
void freeNodeList(int count, char** nodes, char** vnodes) {
    for (int i = 0; i < count; ++i) {
        if (nodes) std::free(nodes[i]);
        if (vnodes) std::free(vnodes[i]);
    }
    std::free(nodes);
    std::free(vnodes);
}
