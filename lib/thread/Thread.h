// Threads of the library.  Every thread that runs library code has a Thread
// object of its own (threads the library did not start get one on first use
// of Thread::current()); it carries the thread's number, its name, whether it
// holds the process-wide control lock, and the transaction it serves.
//
// The control lock serialises the work of threads that must not run beside
// each other: a received request gains it while the library executes it, and
// handlers that may run beside the scheduler give it up.  gainControl and
// loseControl act on the calling thread's hold; both are harmless when the
// thread already is in the asked-for state.  A thread that ends while holding
// the lock gives it up.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "util/QwString.h"

// Attributes of a thread to start.
struct ThreadAttrs {
    // Stack size in bytes; 0 for the system's default.
    std::size_t stack_size = 0;
};

class Thread {
public:
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // The process's origin thread: the thread that loaded the library.
    static Thread* origin_thread;
    // The attributes the library's threads are started with by default.
    static ThreadAttrs default_attrs;

    // The calling thread's object; never null.
    static Thread* current();

    // Starts a detached thread running fn(arg) (or fn(arg1, arg2)) under the
    // given name (null: none).  Answers the new thread's number (0 or more),
    // or a negated error number when no thread could be started; -99 is kept
    // for a start refused without an error, which is not logged.  A failure
    // is logged under D_ALWAYS, a success under D_THREAD when the default
    // printer has it.  `flag` is kept for the callers' sake; every thread runs
    // the same way.
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2,
                     int flag, const char* name);

    // Number of threads started through start() that are still running.
    static int running_threads();

    // Takes the process-wide control lock for the calling thread.  Answers 1
    // once the thread holds it (also when it held it already).
    static int gainControl();
    // Gives up the calling thread's hold of the control lock.  Answers 1 when
    // it was held, 0 when the thread did not hold it (nothing happens then).
    static int loseControl();

    // Makes handler run when signal signo arrives.  The handler runs on a
    // thread of the library's own, not in the signal's context, so it may
    // take locks and log.  For a signal the shield below keeps off the
    // library's threads, the calling thread blocks it too and leaves it to
    // that thread.  A null handler puts back the default action (and opens
    // the signal again in the calling thread).  Answers 0, or -1 for a
    // signal that cannot be caught.
    static int register_signal_handler(int signo, void (*handler)());

    int number() const { return number_; }
    const string& name() const { return name_; }
    std::thread::id native_id() const { return native_id_; }
    bool holds_control() const { return holds_control_; }

    // The transaction the thread is serving, null when none; the thread's
    // own business, set and read by the thread itself.
    void* transaction() const { return transaction_; }
    void set_transaction(void* transaction) { transaction_ = transaction; }

private:
    friend struct ThreadAccess;
    Thread(int number, const char* name);

    int number_;
    string name_;
    std::thread::id native_id_;
    bool holds_control_ = false;
    void* transaction_ = nullptr;
};

// The process-directed signals the library hands to its handlers (hang-up,
// interrupt, quit, terminate, stop, the two user signals, continue, child
// ended) are kept off every thread the library starts: such a thread begins
// with them blocked, and the library's signal thread reads them where they
// wait.  A signal taken by a thread on its way out could otherwise be lost.
// Construct a shield around the creation of a thread; the creating thread's
// own mask is put back when the shield ends.
class SignalShield {
public:
    SignalShield();
    ~SignalShield();
    SignalShield(const SignalShield&) = delete;
    SignalShield& operator=(const SignalShield&) = delete;

    // For a child between fork and exec: the shielded signals get their
    // default actions back and every signal is unblocked, so the program it
    // runs starts as a freshly started one would.  Async-signal-safe.
    static void reset_for_child();

private:
    sigset_t saved_;
};
