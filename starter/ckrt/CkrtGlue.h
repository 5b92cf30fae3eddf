// What the checkpoint tools share: the checkpoint library loaded at run
// time with its three entry points, the configuration record handed to it,
// the initialisation callback it calls back, and the tools' printers.
#pragma once

#include <string>
#include <vector>

#include "ckrt.h"

class Job;
class Printer;
class QwError;

// The three entry points, bound by loadCkrtLibrary.
struct CkrtFunctions {
    ckrt_execute_t ckrt_execute = nullptr;
    ckrt_restart_t ckrt_restart = nullptr;
    ckrt_checkpoint_t ckrt_checkpoint = nullptr;
};
extern CkrtFunctions ckrt_func;

// The tool's name in its messages ("qw_ckrt-checkpoint" ...); set by main.
extern const char* cmdName;
// The printer to standard error; made by setupPrinters.
extern Printer* errorPrinter;

// The library's path: /usr/lib/libckrt.so, or the file QW_CKRT_LIBRARY
// names.
std::string ckrt_library_path();
// Loads the library and binds its entry points; throws a QwError* (message
// 2512-027 when it cannot be opened, 2512-713 naming the first symbol
// missing).
void loadCkrtLibrary();
// Unloads it; dlclose's result, 0 when nothing was loaded.
int closeCkrtLibrary();
// Installs the tools' printers (QW_CKRT_SLEEP, QW_CKRT_LOG).
void setupPrinters();
// Fills the record from the environment.
void setupCkrtConfig(_ckrt_cfg_t* cfg);
// The callback the library calls during ckrt_execute and ckrt_restart:
// writes the per-node server's arguments, each followed by a blank, and a
// new-line on standard output and closes it; 0, or 1 when it could not.
extern "C" int ckrt_init_callback(ckrt_mode_t mode, int ckrts_count, const char** nodes, const char* vip_mask,
                                  const char** vips, int ckrts_argc, char** ckrts_argv, void* init_data);

// The job of the running step, read from the file QWRT_JOBINFO_FILE
// names, with one reference; throws a QwError* when there is none.
Job* getJobInfo();
// The step's node pairs for the library: the step's own host and virtual
// address first, then each machine of each node with its virtual address
// there; count and both arrays (strdup copies, freed by freeNodeList).
// Throws a QwError* for a job without steps or a machine without its usage.
void buildNodeList(Job* job, int* count, char*** nodes, char*** vnodes);
void freeNodeList(int count, char** nodes, char** vnodes);

class QwMachine;
class Step;
// The machines ckrt_restarter starts a remote task on, in order: for each
// node of the step, each of its tasks that is not the master task, and
// each instance of it (its instances on each machine of the node, in the
// node's order), the instance's machine, a machine repeating the one
// before it skipped.
std::vector<QwMachine*> restarter_machines(Step* step);

// A QwError of severity 1 whose text is the tool's name, ": " and the
// formatted message (a final new-line dropped).
QwError* ckrt_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Makes errorPrinter the default printer and explains the error (which is
// deleted).
void report_error(QwError* error);
// An error line on standard error, through errorPrinter.
void error_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
