// The readers of the configuration file (Qwrt_config) and of the
// administration file that its ADMIN_FILE keyword names.
//
// The configuration file holds one assignment per line:
//
//     KEYWORD = value
//     PREEMPT_CLASS[small] = ALL { large }
//
// Keywords are upper case with underscores and are matched case-blind; the
// table of keywords is QwCluster::keywords() (config/Keywords.h).  A later
// assignment of a keyword replaces an earlier one; an empty value stands for
// the keyword's default.
//
// The administration file holds stanzas.  A stanza begins with a line
// "name: type = kind" (kind: machine, class, user, group, adapter, feature
// or pool) and holds the "keyword = value" lines that follow it, up to the
// next stanza.  A class stanza may hold user substanzas, each written
//
//     alice: type = user {
//         max_steps_running = 2
//     }
//
// The stanza named "default" of a type gives the values that the other
// stanzas of the type do not set (config/Stanzas.h).
//
// In both files: a '#' at the start of a line or after a blank begins a
// comment that ends with the line; a line that ends in '\' continues on the
// next line (the two are joined with one blank); blank lines are skipped.
//
// Errors: a syntax error (a line that is not an assignment or a stanza
// header, an unknown stanza type, a stanza defined twice, an unclosed
// substanza ...) is logged with the file and the line and fails the whole
// read.  An unknown keyword is logged (D_ALWAYS) and skipped.  A value that
// does not convert to its keyword's type or that its validator refuses is
// logged with the file, the line, the keyword and the value, and skipped:
// the keyword keeps its default (or the value of an earlier assignment).
// Values are only converted and stored: nothing here runs a program.
#pragma once

#include "util/QwString.h"

class QwCluster;
class Semaphore;
class StanzaTable;

class ConfigFile {
public:
    // Reads the configuration file and the administration file and installs
    // both: the cluster record QwConfig::this_cluster (made on the first
    // read, updated in place afterwards) and the stanza records, all in a
    // new configuration generation (QwConfig::global_config_count is raised
    // by one).  Answers 1; 0 after a logged reason when a file cannot be
    // read or holds a syntax error, and then nothing is changed.  Meant for
    // start-up, before other threads read the configuration.
    //
    // With MachinesOnFirstUse, the machine stanzas' lines are checked as
    // lines (a syntax error still fails the read), but their values are
    // converted, their records made and their messages logged only at the
    // first look-up of a machine, feature or pool stanza: for a program
    // that may never ask for one (qwsubmit).  A re-read reads as the read
    // did.
    enum Machines { MachinesRead, MachinesOnFirstUse };
    static int read(const char* config_path, Machines machines = MachinesRead);
    // Reads the two files as read does (MachinesRead), into cluster and
    // stanzas instead of the process's configuration, which stays as it is;
    // the records are of the current generation, which is not raised.
    // Answers 1; 0 after a logged reason, and then nothing is changed.
    // The files are not remembered for reread (config/Configuration.h).
    static int read_apart(const char* config_path, QwCluster& cluster, StanzaTable& stanzas);
    // Whether the file at path holds at least one line that is neither
    // blank nor a comment; 1 also when it cannot be opened (read then says
    // why).
    static int sets_anything(const char* config_path);
    // Reads again the configuration file of the last successful read (and
    // the administration file it names now).  The files are read first; only
    // when both read cleanly is the process's "Configuration" lock taken
    // exclusively, the new configuration installed as by read, and the lock
    // released.  A failed re-read changes nothing and logs why.  The caller
    // must not hold the lock.  Answers 1 or 0.
    static int reread(Semaphore& configuration_lock);

    // The files of the last successful read; empty before one.
    static string config_path();
    static string admin_path();

    // Drops the installed configuration: the stanza set is emptied and
    // QwConfig::this_cluster released and set to null.  Records that others
    // hold live on.  The generation count is not lowered.
    static void reset();
};
