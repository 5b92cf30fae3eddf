// The node's switch adapters whose switch tables could not be unloaded: the
// bad-adapter list, its failure and recovery, the windows restored at every
// poll and reviewed after a reconfiguration, the switch-table error's mail,
// action and drain, and the reconfiguration for adapter changes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/Startd.h"
#include "steps/StarterTable.h"
#include "config/Keywords.h"
#include "daemon/LocalMailer.h"
#include "log/Debug.h"
#include "model/AdapterUsage.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

namespace {

const char* const kBadAdaptersLock = "bad adapters lock";

std::string base_name(const char* path) {
    const std::string p = path ? path : "";
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The network type of the switch adapters whose documentation the mail
// points to on its own.
bool is_switch_network(QwSwitchAdapter* adapter) {
    // The null test comes first, so swtblErrorMail may pass a missing adapter. The comparison
    // ignores case: "Switch" and "switch" both match.
    return adapter && strcasecmp(adapter->network_type.chars(), "switch") == 0;
}

}  // namespace

// The list holds each adapter once, with one reference of its own, however often the adapter
// fails. adapterRecovery or reviewWindows gives that reference back when the entry leaves the
// list.
void Startd::adapterFailure(QwSwitchAdapter* adapter) {
    static const char* const who = "virtual void Startd::adapterFailure(QwSwitchAdapter*)";
    if (!adapter) return;
    write_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    if (std::find(badAdapters_.begin(), badAdapters_.end(), adapter) == badAdapters_.end()) {
        adapter->get_ref(who);
        badAdapters_.push_back(adapter);
        dprintfx(D_ADAPTER, "%s: adapter %s is on the bad-adapter list.\n", who, adapter->adapterName().chars());
    }
    release_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    // Called after the lock is released, because it may send a mail and wait for a configured
    // program, which would otherwise block every user of the list.
    handleSWTBLerror(adapter);
}

// The startd is resumed only when no bad adapter is left. With A and B listed, the recovery of A
// returns early and that of B resumes. A null adapter skips the list and resumes directly.
void Startd::adapterRecovery(QwSwitchAdapter* adapter) {
    static const char* const who = "virtual void Startd::adapterRecovery(QwSwitchAdapter*)";
    if (adapter) {
        write_lock(bad_adapters_lock_, who, kBadAdaptersLock);
        auto at = std::find(badAdapters_.begin(), badAdapters_.end(), adapter);
        if (at != badAdapters_.end()) {
            badAdapters_.erase(at);
            dprintfx(D_ADAPTER, "%s: adapter %s has recovered.\n", who, adapter->adapterName().chars());
            // The release follows the message because it may drop the last reference, after which
            // the adapter's name could not be read.
            adapter->rel_ref(who);
        }
        const bool remain = !badAdapters_.empty();
        release_lock(bad_adapters_lock_, who, kBadAdaptersLock);
        if (remain) return;
    }
    starterTable.resumeStartdOnAdapterRecovery();
}

int Startd::get_bad_adapters_size() {
    static const char* const who = "int Startd::get_bad_adapters_size()";
    read_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    const int n = static_cast<int>(badAdapters_.size());
    release_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    return n;
}

void Startd::restoreWindows() {
    static const char* const who = "void Startd::restoreWindows()";
    std::vector<QwSwitchAdapter*> copy;
    read_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    for (QwSwitchAdapter* a : badAdapters_) {
        // The copy takes references of its own: adapterRecovery may drop the list's reference in
        // the middle of restoreWindows, and the adapter must outlive that call.
        a->get_ref(who);
        copy.push_back(a);
    }
    release_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    // Outside the lock: an adapter whose windows came back calls
    // adapterRecovery, which takes it.
    for (QwSwitchAdapter* a : copy) {
        a->restoreWindows();
        a->rel_ref(who);
    }
}

// Takes the adapters that are no longer current off the list and then settles the node's state:
// the switch-table error is handled again if any remain, otherwise the startd is resumed.
void Startd::reviewWindows() {
    static const char* const who = "void Startd::reviewWindows()";
    std::vector<QwSwitchAdapter*> moved;
    write_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    for (auto it = badAdapters_.begin(); it != badAdapters_.end();) {
        if (!(*it)->isCurrent()) {
            // The list's reference moves along with the pointer, so none is taken here and the one
            // release below balances adapterFailure. erase returns the next entry, which is why
            // the iterator advances only in the other branch.
            moved.push_back(*it);
            it = badAdapters_.erase(it);
        } else {
            ++it;
        }
    }
    const bool remain = !badAdapters_.empty();
    release_lock(bad_adapters_lock_, who, kBadAdaptersLock);
    for (QwSwitchAdapter* a : moved) {
        dprintfx(D_ADAPTER, "%s: the bad windows of adapter %s are reset.\n", who, a->adapterName().chars());
        // The windows are reset before the reference is given back, and outside the list's lock.
        a->windowIds().resetBadWindows();
        a->rel_ref(who);
    }
    if (remain)
        handleSWTBLerror(nullptr);
    else
        starterTable.resumeStartdOnAdapterRecovery();
}

// The order is mail, then action, then drain. With a null adapter, as from reviewWindows, there is
// no mail but the other two still apply.
void Startd::handleSWTBLerror(QwSwitchAdapter* adapter) {
    // Despite its name the flag guards all of the handling: while it is set, a further error
    // brings no mail, no action and no drain.
    if (switchTableErrorMailSent.exchange(1)) return;
    if (adapter) swtblErrorMail(adapter);
    if (!actionOnSwitchTableError_.empty()) {
        dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", actionOnSwitchTableError_.chars());
        // Waits for the program to end, so a drain starts only after the action has finished.
        run_action_on_switch_table_error();
    }
    QwCluster* c = cluster();
    if (c && c->drain_on_switch_table_error) {
        const int rc =
            Thread::start(Thread::default_attrs, &Startd::swtbl_drain_thread, nullptr, 0, "Startd::drainStartd");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
            exit(1);
        }
    }
}

void Startd::swtbl_drain_thread(void*) { drainStartdOnSWTBLerror(); }

void Startd::run_action_on_switch_table_error() {
    // The configured program and its arguments, run as they were given:
    // nothing of them is read as shell text.
    QwCluster* c = cluster();
    if (!c || c->action_on_switch_table_error.size() == 0) return;
    std::vector<std::string> args;
    for (int i = 0; i < c->action_on_switch_table_error.size(); ++i)
        args.push_back(c->action_on_switch_table_error[i].chars());
    // The pointers are taken only once args is complete, as a later push_back could move the
    // strings and leave them dangling. execv needs the closing null and does not search PATH, so
    // the first argument must name the program's path.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Cannot run action_on_switch_table_error, errno = %d\n", errno);
        return;
    }
    if (pid == 0) {
        // The child keeps descriptors 0 to 2 and closes 3 to 1023, so the program does not hold
        // the daemon's files and sockets in that range.
        for (int i = 3; i < 1024; ++i) ::close(i);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal that interrupts the wait only repeats it, so the child is collected and leaves no
    // zombie. The exit status is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void Startd::swtblErrorMail(QwSwitchAdapter* adapter) {
    dprintfx(D_STARTD, "Reporting Switch Table failure to administrators.\n");
    QwCluster* c = cluster();
    // Read once, so that the paragraph on the drain and the one on resuming appear together or not
    // at all.
    const bool drain = c && c->drain_on_switch_table_error;
    const string host = myHostName();
    LocalMailer mail;
    mail.initialize(admin_recipients(), string(), string("Queuewright Problem\n"));
    mail.append_line("Error unloading the switch table on \"%s\"\n\n", host.chars());
    if (drain) mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", base_name(myName()).c_str(), host.chars());
    if (is_switch_network(adapter))
        mail.append_line("Refer to the switch adapter documentation (docs/adapters.md) for the recovery of the "
                         "switch adapter %s.\n\n",
                         adapter->adapterName().chars());
    else
        mail.append_line("Refer to the documentation of adapter %s and its network for the recovery of its "
                         "windows (docs/adapters.md).\n\n",
                         adapter ? adapter->adapterName().chars() : "");
    if (drain)
        mail.append_line("Once the switch table problem has been corrected the startd \ncan be resumed using the "
                         "command \"qwctl -h <host> resume startd\".\n");
    mail.send();
}

// Needs both marks: a pending adapter change and dynamic adapters in use. The event threads only
// set the first; the reconfiguration itself is done by the caller of this method.
void Startd::checkReconfigAdapters() {
    if (get_reconfig_adapters() && get_dynamic_adapters()) reconfigAdapters();
}

void Startd::reconfigAdapters() {
    const string host = myHostName();
    dprintfx(D_ADAPTER, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", myName(), host.chars());
    // The re-read takes the configuration lock for write itself.
    clear_reconfig_adapters();
    // The pending mark is cleared before the re-read, so a change that arrives meanwhile sets it
    // again and gets its own pass. This flag is up only while reconfig runs, so that it can tell
    // an adapter-only pass from a full one.
    adapterOnlyReconfig_.store(1);
    reconfig();
    adapterOnlyReconfig_.store(0);
    dprintfx(D_ADAPTER, "%s: dynamic reconfig for adapter changes for %s has completed.\n", myName(), host.chars());
}
