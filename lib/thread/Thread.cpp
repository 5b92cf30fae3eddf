#include "thread/Thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/Debug.h"
#include "log/Printer.h"

// Gives the implementation below access to Thread's private parts.
struct ThreadAccess {
    static Thread* make(int number, const char* name) { return new Thread(number, name); }
    static void set_native(Thread* t) { t->native_id_ = std::this_thread::get_id(); }
    static bool& holds(Thread* t) { return t->holds_control_; }
};

namespace {

std::atomic<int> next_number{1};
std::atomic<int> running{0};

std::mutex& control_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: threads may outlive statics
    return *m;
}

void give_up_control(Thread* t) {
    bool& held = ThreadAccess::holds(t);
    if (held) {
        held = false;
        control_mutex().unlock();
    }
}

// The calling thread's object.  The holder owns it unless it is the origin
// thread's, and gives up the control lock for a thread that ends holding it.
struct CurrentThread {
    Thread* thread = nullptr;
    bool owned = false;
    ~CurrentThread() {
        if (!thread) return;
        give_up_control(thread);
        if (owned) delete thread;
    }
};
thread_local CurrentThread current_thread;

Thread* make_origin() {
    Thread* t = ThreadAccess::make(0, "origin");
    current_thread.thread = t;
    current_thread.owned = false;
    return t;
}

struct StartPayload {
    Thread* thread;
    void (*fn1)(void*);
    void (*fn2)(void*, void*);
    void* arg1;
    void* arg2;
};

extern "C" void* thread_body(void* raw) {
    StartPayload* payload = static_cast<StartPayload*>(raw);
    Thread* t = payload->thread;
    ThreadAccess::set_native(t);
    current_thread.thread = t;
    current_thread.owned = true;
    if (payload->fn1)
        payload->fn1(payload->arg1);
    else
        payload->fn2(payload->arg1, payload->arg2);
    delete payload;
    give_up_control(t);
    running.fetch_sub(1);
    return nullptr;
}

int launch(const char* who, ThreadAttrs& attrs, StartPayload* payload, const char* name) {
    pthread_attr_t pa;
    int err = pthread_attr_init(&pa);
    if (err == 0) err = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    if (err == 0 && attrs.stack_size > 0) err = pthread_attr_setstacksize(&pa, attrs.stack_size);
    const int number = next_number.fetch_add(1);
    payload->thread = ThreadAccess::make(number, name);
    int count = running.fetch_add(1) + 1;
    if (err == 0) {
        pthread_t id;
        SignalShield shield;
        err = pthread_create(&id, &pa, thread_body, payload);
    }
    pthread_attr_destroy(&pa);
    if (err != 0) {
        count = running.fetch_sub(1) - 1;
        delete payload->thread;
        delete payload;
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 who, count, std::strerror(err));
        return -err;
    }
    // The process's enabled flags, not the printer: a reconfiguration may
    // replace the printer while this thread starts another.
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", who, count);
    return number;
}

// Signals reach the registered handlers by two roads, both ending on a
// thread of the library's own that runs the handler in an ordinary thread
// context.  The process-directed signals of the shield are blocked in every
// thread the library starts and in every thread that registers a handler for
// one, so they wait in the process until the dispatcher reads them from its
// signal descriptor: none is taken by a thread on its way out.  A signal
// that still reaches a thread with it open (one the library did not start,
// or a signal aimed at one thread, as a broken pipe is) is caught by a
// handler that only writes its number into a pipe the dispatcher reads too.
std::atomic<void (*)()> signal_handlers[NSIG];
int signal_pipe[2] = {-1, -1};
int signal_fd = -1;
std::mutex signal_mutex;
sigset_t signal_fd_set;  // under signal_mutex

bool shielded(int signo);

extern "C" void catch_signal(int signo) {
    const int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void dispatch(int signo) {
    if (signo <= 0 || signo >= NSIG) return;
    void (*handler)() = signal_handlers[signo].load();
    if (handler) handler();
}

extern "C" void* signal_dispatcher(void*) {
    for (;;) {
        struct pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {signal_fd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char byte;
            if (read(signal_pipe[0], &byte, 1) == 1) dispatch(byte);
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return nullptr;
        }
        if (fds[1].revents & POLLIN) {
            // Read under the lock that changes the descriptor's set (the
            // descriptor does not block); the handlers run without it.
            int got[NSIG];
            int count = 0;
            {
                std::lock_guard<std::mutex> lk(signal_mutex);
                struct signalfd_siginfo info;
                while (count < NSIG && read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    got[count++] = static_cast<int>(info.ssi_signo);
            }
            for (int i = 0; i < count; ++i) dispatch(got[i]);
        }
    }
}

bool start_signal_dispatcher() {
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
    // A full pipe drops the extra signals rather than blocking the handler;
    // signals of one number coalesce anyway.
    fcntl(signal_pipe[1], F_SETFL, fcntl(signal_pipe[1], F_GETFL) | O_NONBLOCK);
    sigemptyset(&signal_fd_set);
    signal_fd = signalfd(-1, &signal_fd_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
        return false;
    }
    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int err;
    {
        SignalShield shield;
        err = pthread_create(&id, &pa, signal_dispatcher, nullptr);
    }
    pthread_attr_destroy(&pa);
    if (err != 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        close(signal_fd);
        signal_pipe[0] = signal_pipe[1] = signal_fd = -1;
        return false;
    }
    return true;
}

}  // namespace

Thread* Thread::origin_thread = make_origin();
ThreadAttrs Thread::default_attrs;

Thread::Thread(int number, const char* name)
    : number_(number), name_(name ? name : ""), native_id_(std::this_thread::get_id()) {}

Thread::~Thread() = default;

Thread* Thread::current() {
    if (!current_thread.thread) {
        current_thread.thread = ThreadAccess::make(next_number.fetch_add(1), nullptr);
        current_thread.owned = true;
    }
    return current_thread.thread;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int /*flag*/,
                  const char* name) {
    return launch("static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                  attrs, new StartPayload{nullptr, fn, nullptr, arg, nullptr}, name);
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2,
                  int /*flag*/, const char* name) {
    return launch(
        "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)",
        attrs, new StartPayload{nullptr, nullptr, fn, arg1, arg2}, name);
}

int Thread::running_threads() { return running.load(); }

int Thread::gainControl() {
    Thread* t = current();
    if (!t->holds_control_) {
        control_mutex().lock();
        t->holds_control_ = true;
    }
    return 1;
}

int Thread::loseControl() {
    Thread* t = current();
    if (!t->holds_control_) return 0;
    give_up_control(t);
    return 1;
}

int Thread::register_signal_handler(int signo, void (*handler)()) {
    if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) return -1;
    static const bool dispatcher_ok = start_signal_dispatcher();
    if (!dispatcher_ok) return -1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (handler) {
        signal_handlers[signo].store(handler);
        sa.sa_handler = catch_signal;
        sa.sa_flags = SA_RESTART;
    } else {
        sa.sa_handler = SIG_DFL;
    }
    if (sigaction(signo, &sa, nullptr) != 0) return -1;
    if (!handler) signal_handlers[signo].store(nullptr);
    if (shielded(signo)) {
        // The dispatcher reads the signal while it has a handler; the
        // calling thread leaves it to the dispatcher, or takes it back for
        // its default action.
        std::lock_guard<std::mutex> lk(signal_mutex);
        if (handler)
            sigaddset(&signal_fd_set, signo);
        else
            sigdelset(&signal_fd_set, signo);
        signalfd(signal_fd, &signal_fd_set, 0);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signo);
        pthread_sigmask(handler ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
    }
    return 0;
}

// ---- signal shield ----

namespace {

const int kShielded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGCHLD};

bool shielded(int signo) {
    for (int s : kShielded)
        if (s == signo) return true;
    return false;
}

sigset_t shielded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kShielded) sigaddset(&set, signo);
    return set;
}

}  // namespace

SignalShield::SignalShield() {
    const sigset_t set = shielded_set();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalShield::~SignalShield() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void SignalShield::reset_for_child() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int signo : kShielded) sigaction(signo, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
