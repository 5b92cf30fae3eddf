#include "QwUserProxy.h"

#include <fcntl.h>
#include <libgen.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd/CmdLine.h"
#include "cmd/Control.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "proxy/Credential.h"
#include "proxy/PipedNetFile.h"
#include "record/Element.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "submit/JobCommandFile.h"
#include "submit/Submit.h"

namespace {

constexpr std::uint64_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr std::uint64_t kTrace = D_FULLDEBUG | D_MUSTER;
// The route flag a job is sent back with.
constexpr uint32_t kJobRouteFlag = 0x8200008c;
constexpr int kFieldMax = 1023;

// The temporary files in plain storage, for the SIGTERM handler.
char term_tmp_file[4096];
char term_tmp_jcf[4096];

void remember(char* slot, const std::string& path) {
    std::snprintf(slot, sizeof term_tmp_file, "%s", path.c_str());
}

void on_sigterm(int) {
    static const char line[] = "Received SIGTERM, exiting...\n";
    if (::write(2, line, sizeof line - 1) < 0) {
    }
    if (term_tmp_file[0]) ::unlink(term_tmp_file);
    if (term_tmp_jcf[0]) ::unlink(term_tmp_jcf);
    ::_exit(15);
}

void at_exit_hook() {
    if (term_tmp_file[0]) ::unlink(term_tmp_file);
}

std::string directory_of(const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return ::dirname(buf.data());
}

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// A temporary file beside path's directory: "<dir>/<pid>.XXXXXX" made and
// opened (O_RDWR, O_CREAT, O_EXCL) with mode; -1 with errno.
int make_temporary(const std::string& dir, mode_t mode, std::string& name) {
    std::string tmpl = dir + "/" + std::to_string(::getpid()) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) return -1;
    name = buf.data();
    if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(name.c_str());
        name.clear();
        errno = err;
        return -1;
    }
    return fd;
}

// The user's environment, and the program executed in it; returns only
// when the execution failed.
void qwsetpenv(const char* user, const std::vector<std::string>& extra, std::vector<std::string>& argv) {
    std::vector<std::string> env;
    if (const passwd* pw = ::getpwnam(user)) {
        env.push_back(std::string("HOME=") + pw->pw_dir);
        env.push_back(std::string("SHELL=") + pw->pw_shell);
    }
    env.push_back(std::string("USER=") + user);
    env.push_back(std::string("LOGNAME=") + user);
    env.push_back("PATH=/usr/bin:/bin");
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp, args;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
}

}  // namespace

QwUserProxy* QwUserProxy::theQwUserProxy = nullptr;

QwUserProxy::QwUserProxy() : files_to_read_(0, 5), files_to_write_(0, 5), files_to_delete_(0, 5) {
    theQwUserProxy = this;
}

QwUserProxy::~QwUserProxy() {
    removeTmpFile();
    if (theQwUserProxy == this) theQwUserProxy = nullptr;
}

void QwUserProxy::exit(int status) {
    if (exiting_) return;
    exiting_ = 1;
    removeTmpFile();
    std::fflush(stderr);
    ::exit(status);
}

void QwUserProxy::removeTmpFile() {
    if (!tmp_file_.empty()) {
        ::unlink(tmp_file_.chars());
        tmp_file_ = "";
        term_tmp_file[0] = '\0';
    }
    if (!tmp_jcf_.empty()) {
        ::unlink(tmp_jcf_.c_str());
        tmp_jcf_.clear();
        term_tmp_jcf[0] = '\0';
    }
}

// Adds catalogue message number (set 56) to the message text.
void QwUserProxy::note(int number, const char* fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    string line;
    dprintfToBuf(line, kMsg, 56, number, "%s", buf);
    message_ += line;
}

// ---- options ----

void QwUserProxy::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", program_name_.c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, "This binary should only ever be invoked by the Qwrt_schedd daemon.\n");
    exit(2);
    ::exit(2);
}

void QwUserProxy::parse_p_argument(const char* text) {
    dprintfx(D_MUSTER, "Received argv[2] %s\n", text);
    char pword[kFieldMax + 1] = "", cwd[kFieldMax + 1] = "", host[kFieldMax + 1] = "", exe[kFieldMax + 1] = "",
         copy[kFieldMax + 1] = "";
    int jobid = 0, steps = 0;
    std::sscanf(text, "%1023s %1023s %d %1023s %d %1023s %1023s", pword, cwd, &jobid, host, &steps, exe, copy);
    submit_cwd_ = cwd;
    schedd_host_ = host;
    executable_name_ = exe;
    jobid_ = jobid;
    expected_steps_ = steps;
    dprintfx(D_MUSTER, "Received %s %s %d %s %d %s %s\n", pword, cwd, jobid, host, steps, exe, copy);
    if (std::strcmp(copy, "-w") == 0) {
        if (modes_ & (MODE_DELETE | MODE_READ)) usage();
        modes_ |= MODE_WRITE;
        dprintfx(D_MUSTER, "setting copy_file_write\n");
    } else if (std::strcmp(copy, "-rw") == 0) {
        if (modes_ & MODE_DELETE) usage();
        modes_ |= MODE_READ | MODE_WRITE;
        dprintfx(D_MUSTER, "setting copy_file_read and copy_file_write\n");
    }
}

void QwUserProxy::initialize(int argc, char** argv) {
    const char* slash = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    program_name_ = slash ? slash + 1 : (argv[0] ? argv[0] : "qwuserproxy");
    ::setsid();
    ::umask(0);
    if (argc < 2) usage();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || arg[0] != '-') continue;
        const std::size_t len = std::strlen(arg);
        switch (arg[1]) {
            case 'i':
                if (modes_ & MODE_FINAL) usage();
                modes_ |= MODE_IDENTITY;
                break;
            case 'f':
                if (modes_ & MODE_IDENTITY) usage();
                modes_ |= MODE_FINAL;
                break;
            case 'd':
                if (modes_ & (MODE_WRITE | MODE_READ)) usage();
                modes_ |= MODE_DELETE;
                break;
            case 'r':
                if (len == 3) {
                    if (arg[2] != 'w' || (modes_ & MODE_DELETE)) usage();
                    modes_ |= MODE_READ | MODE_WRITE;
                } else {
                    if (modes_ & (MODE_DELETE | MODE_WRITE)) usage();
                    modes_ |= MODE_READ;
                }
                break;
            case 'w':
                if (modes_ & (MODE_DELETE | MODE_READ)) usage();
                modes_ |= MODE_WRITE;
                dprintfx(D_MUSTER, "setting copy_file_write\n");
                break;
            case 'p':
                if (modes_ & (MODE_DELETE | MODE_READ)) usage();
                modes_ |= MODE_PARSE;
                parse_p_argument(argc > 2 && argv[2] ? argv[2] : "");
                break;
            case 'v': {
                PrinterToStdout* out = new PrinterToStdout();
                Printer* p = new Printer(out, D_ALWAYS);
                Printer::setDefPrinter(p);
                print_version_line(program_name_.c_str());
                std::fflush(stdout);
                exit(0);
                break;
            }
            default:
                usage();
        }
    }
}

void QwUserProxy::initStdIO() {
    in_.reset(new QwStream(new FileDesc(0)));
    out_.reset(new QwStream(new FileDesc(1)));
    in_->decode();
    out_->encode();
}

void QwUserProxy::set_sigs() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &on_sigterm;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTRAP);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// ---- the conversation ----

int QwUserProxy::sendFlag(int flag, const char* log_line) {
    if (log_line) dprintfx(kTrace, log_line, program_name_.c_str(), flag);
    out_->encode();
    const int ok = out_->route(flag) && out_->endofrecord(1);
    stream_ok_ = stream_ok_ && ok;
    return ok;
}

void QwUserProxy::run(int argc, char** argv) {
    // The log goes to standard error: standard output is the conversation.
    Printer* log = new Printer(new PrinterToStderr(), D_ALWAYS);
    Printer::setDefPrinter(log);
    if (const char* flags = std::getenv("QW_COMMAND_DEBUG")) set_dprintf_flags(D_ALWAYS | dprintf_parse_flags(flags));
    initialize(argc, argv);
    initStdIO();
    set_sigs();
    startThreads();
    exit(0);
    ::exit(0);
}

void QwUserProxy::startThreads() {
    if (modes_ & MODE_IDENTITY) {
        string reason;
        becomeUser(reason);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", program_name_.c_str(), reason.chars());
        out_->encode();
        int zero = 0;
        if (out_->route(zero) && out_->route(reason)) out_->endofrecord(1);
        exit(1);
    }
    dprintfx(kTrace, "(MUSTER) %s: Writing ready flag to Schedd.\n", program_name_.c_str());
    if (!sendFlag(1, nullptr)) {
        dprintfx(kTrace, "%s: Unable to send ready-to-read flag to Schedd.\n", program_name_.c_str());
        exit(4);
    }
    int code = 0;
    if (modes_ & MODE_PARSE) {
        dprintfx(kTrace, "(MUSTER) %s: Calling parseUsersJCF.\n", program_name_.c_str());
        const int rc = parseUsersJCF();
        if (rc != 0) {
            dprintfx(kTrace, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", program_name_.c_str(), rc);
            exit(rc);
        }
    }
    if (modes_ & (MODE_READ | MODE_WRITE | MODE_DELETE)) {
        dprintfx(kTrace, "Calling getFileLists\n");
        int result = 1;
        if (!getFileLists()) {
            code = 8;
            // The lists did not come: that is a failure, and said so.
            result = 0;
        } else if ((modes_ & MODE_READ) && (modes_ & MODE_WRITE)) {
            result = localFileCopy();
            if (result < 1) code = 10;
        } else if (modes_ & MODE_READ) {
            result = writeFilesToPipe();
            if (result < 1) code = 12;
        } else if (modes_ & MODE_WRITE) {
            result = readFilesFromPipe();
            if (result < 1) code = 14;
        } else {
            result = deleteFiles();
            if (result < 1) code = 16;
        }
        sendFinal(result);
    }
    dprintfx(kTrace, "Calling exit\n");
    exit(code);
}

void QwUserProxy::sendFinal(int result) {
    dprintfx(kTrace, "Sending acknowledgement(%d).\n", result);
    out_->encode();
    int value = result;
    stream_ok_ = stream_ok_ && out_->route(value);
    if (result == 0) {
        dprintfx(kTrace, "Sending acknowledgement message (%s).\n", message_.chars());
        if (stream_ok_) stream_ok_ = out_->route(message_);
    }
    if (stream_ok_) stream_ok_ = out_->endofrecord(1);
    if (!stream_ok_) dprintfx(kTrace, "%s: Unable to send acknowledgement to Schedd.\n", program_name_.c_str());
}

void QwUserProxy::becomeUser(string& message) {
    const std::string me = program_name_ + ": ";
    const std::string host = host_name();
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    in_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*in_, e) || !e || e->sub_type() != QW_CREDENTIAL) {
        if (e) Element::discard(e);
        note(45, "%s2539-870 Cannot read the user credentials from the Schedd.\n", me.c_str());
        message = message_;
        return;
    }
    in_->skiprecord();
    Credential* cred = static_cast<Credential*>(e);
    cred->get_ref("QwUserProxy::becomeUser");
    string text;
    int rc;
    if ((rc = cred->setUserEuid()) != 0) {
        cred->errorMsg(rc, string(program_name_.c_str()), text);
        note(46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", me.c_str(), host.c_str(),
             text.chars());
    } else if ((rc = cred->setCredentials()) != 0) {
        cred->errorMsg(rc, string(program_name_.c_str()), text);
        note(47, "%s2539-872 Cannot set the user credentials. %s\n", me.c_str(), text.chars());
    } else {
        cred->mailMsg(string(program_name_.c_str()), text);
        if (!text.empty()) dprintfx(D_ALWAYS, "%s", text.chars());
        std::vector<std::string> env;
        if (const char* flags = std::getenv("QW_COMMAND_DEBUG"))
            if (*flags) env.push_back(std::string("QW_COMMAND_DEBUG=") + flags);
        ::setpgid(0, ::getpid());
        if ((rc = cred->setGroups()) != 0) {
            cred->errorMsg(rc, string(program_name_.c_str()), text);
            note(48, "%s2539-873 Cannot set the groups for the specified user on %s. %s\n", me.c_str(),
                 host.c_str(), text.chars());
        } else if ((rc = cred->setProcessCredentials(256)) != 0) {
            cred->errorMsg(rc, string(program_name_.c_str()), text);
            note(49, "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n",
                 me.c_str(), host.c_str(), text.chars());
        } else {
            const std::string path = std::string(running_program_directory().chars()) + "/qwuserproxy";
            std::vector<std::string> argv{path, "-f"};
            char mode[kFieldMax + 1] = "";
            const unsigned m = modes_;
            const bool p = m & MODE_PARSE, r = m & MODE_READ, w = m & MODE_WRITE;
            if (p && r && w) {
                std::snprintf(mode, sizeof mode, "-p %s %d %s %d %s -rw", submit_cwd_.c_str(), jobid_,
                              schedd_host_.c_str(), expected_steps_, executable_name_.c_str());
                dprintfx(D_MUSTER, "BecomeUser creating -p and -rw flags.\n");
            } else if (r && w) {
                std::snprintf(mode, sizeof mode, "-rw");
            } else if (p && w) {
                std::snprintf(mode, sizeof mode, "-p %s %d %s %d %s -w", submit_cwd_.c_str(), jobid_,
                              schedd_host_.c_str(), expected_steps_, executable_name_.c_str());
                dprintfx(D_MUSTER, "BecomeUser creating -p and -w flags.\n");
            } else if (p) {
                std::snprintf(mode, sizeof mode, "-p %s %d %s %d %s", submit_cwd_.c_str(), jobid_,
                              schedd_host_.c_str(), expected_steps_, executable_name_.c_str());
                dprintfx(D_MUSTER, "BecomeUser creating -p flag.\n");
            } else if (m & MODE_DELETE) {
                std::snprintf(mode, sizeof mode, "-d");
            } else if (w) {
                std::snprintf(mode, sizeof mode, "-w");
            } else if (r) {
                std::snprintf(mode, sizeof mode, "-r");
            }
            if (mode[0]) argv.push_back(mode);
            qwsetpenv(cred->userName.chars(), env, argv);
            const int err = errno;
            note(50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n", me.c_str(), path.c_str(),
                 static_cast<long>(err), std::strerror(err));
            dprintfx(D_ALWAYS, "%s: %s\n", program_name_.c_str(), message_.chars());
        }
    }
    cred->rel_ref("QwUserProxy::becomeUser");
    message = message_;
}

int QwUserProxy::receiveUsersJCF() {
    std::string tmpl = "/tmp/qw_proxy_UJCF." + std::to_string(::getpid()) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot create a temporary file from %s: %s\n", program_name_.c_str(), tmpl.c_str(),
                 std::strerror(errno));
        return 0;
    }
    tmp_jcf_ = buf.data();
    remember(term_tmp_jcf, tmp_jcf_);
    dprintfx(kTrace, "%s: Creating/opening temp file %s.\n", program_name_.c_str(), tmp_jcf_.c_str());
    if (!sendFlag(1, "%s: Writing ready to receive flag %d to Schedd.\n")) {
        dprintfx(kTrace, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", program_name_.c_str(),
                 tmp_jcf_.c_str());
        ::close(fd);
        return 0;
    }
    dprintfx(kTrace, "%s: Calling receiveFile.\n", program_name_.c_str());
    PipedNetFile file(fd, in_.get(), out_.get(), string(tmp_jcf_.c_str()));
    int ok = 1;
    try {
        file.receiveFile();
    } catch (QwError* e) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", program_name_.c_str(), tmp_jcf_.c_str(),
                 errno);
        delete e;
        ok = 0;
    }
    ::close(fd);
    in_->skiprecord();
    return ok;
}

int QwUserProxy::parseUsersJCF() {
    int job_flag = 1;
    int result = 0;
    Job* job = nullptr;
    if (!receiveUsersJCF()) {
        dprintfx(kTrace, "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        job_flag = 2;
        result = -2;
    } else {
        dprintfx(kTrace,
                 "(MUSTER) parseUsersJCF: Calling qwparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 submit_cwd_.c_str(), jobid_, schedd_host_.c_str(), executable_name_.c_str(), 1);
        std::string text, error;
        JobCommandFileOptions options;
        options.file_name = executable_name_.empty() ? std::string("job command file") : executable_name_;
        options.initial_dir = submit_cwd_;
        if (read_job_command_file(tmp_jcf_.c_str(), text, error)) job = parse_job_command_file(text, options, error);
        if (!job) {
            dprintfx(kTrace, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
            dprintfx(D_ALWAYS, "%s: %s\n", program_name_.c_str(), error.c_str());
            job_flag = 2;
            result = 3;
        } else {
            job->number = jobid_;
            job->scheddHost = schedd_host_.c_str();
            const int steps = job->steps().count();
            if (steps != expected_steps_) {
                dprintfx(kTrace,
                         "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the "
                         "original step count %d\n",
                         steps, expected_steps_);
                job_flag = 3;
                result = -1;
            }
        }
    }
    if (!tmp_jcf_.empty()) {
        dprintfx(kTrace, "%s: Removing temporary JCF file %s\n", program_name_.c_str(), tmp_jcf_.c_str());
        if (::unlink(tmp_jcf_.c_str()) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot remove %s, errno = %d (%s)\n", program_name_.c_str(), tmp_jcf_.c_str(),
                     errno, std::strerror(errno));
        tmp_jcf_.clear();
        term_tmp_jcf[0] = '\0';
    }
    if (!sendFlag(job_flag, "%s: Writing ready to send job flag %d to Schedd.\n")) {
        dprintfx(kTrace, "%s: Unable to send ready to receive flag to Schedd for job object.\n",
                 program_name_.c_str());
        if (job) job->rel_ref("QwUserProxy::parseUsersJCF");
        return -3;
    }
    if (job_flag == 1) {
        dprintfx(kTrace, "(MUSTER) Routing job object for job %s back to schedd\n", executable_name_.c_str());
        out_->encode();
        out_->set_route_flag(kJobRouteFlag);
        Element* e = job;
        if (e->route(*out_)) stream_ok_ = stream_ok_ && out_->endofrecord(1);
        else stream_ok_ = 0;
        dprintfx(kTrace, "(MUSTER) Done routing job object for job %s back to schedd\n", executable_name_.c_str());
    }
    if (job) job->rel_ref("QwUserProxy::parseUsersJCF");
    return result;
}

int QwUserProxy::getFileLists() {
    in_->decode();
    int ok = 1;
    if (modes_ & MODE_READ) {
        dprintfx(kTrace, "Reading names of files to read.\n");
        ok = ok && files_to_read_.route(*in_);
    }
    if (modes_ & MODE_WRITE) {
        dprintfx(kTrace, "%s: Reading names of files to write.\n", program_name_.c_str());
        ok = ok && files_to_write_.route(*in_);
    }
    if (modes_ & MODE_DELETE) {
        dprintfx(kTrace, "Reading names of files to delete.\n");
        ok = ok && files_to_delete_.route(*in_);
    }
    in_->skiprecord();
    if (!ok) note(38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n", (program_name_ + ": ").c_str());
    return ok;
}

void QwUserProxy::directCopy(const string& source, const string& destination) {
    const char* me = program_name_.c_str();
    dprintfx(kTrace, "%s: Copying source file, %s, to destination file, %s.\n", me, source.chars(),
             destination.chars());
    struct stat st;
    const mode_t bits = ::stat(source.chars(), &st) == 0 ? (st.st_mode & 06777) : 06777;
    char text[8192];
    const int in = ::open(source.chars(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        const int err = errno;
        std::snprintf(text, sizeof text, "%s is unable to open input file %s, errno = %ld (%s).\n", me, source.chars(),
                      static_cast<long>(err), std::strerror(err));
        throw new QwError(1, text);
    }
    std::string tmp;
    const int out = make_temporary(directory_of(destination.chars()), bits, tmp);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        std::snprintf(text, sizeof text, "%s is unable to open output file %s (temporary for %s), errno = %ld (%s).\n",
                      me, (directory_of(destination.chars()) + "/" + std::to_string(::getpid()) + ".XXXXXX").c_str(),
                      destination.chars(), static_cast<long>(err), std::strerror(err));
        throw new QwError(1, text);
    }
    dprintfx(kTrace, "%s: Created temporary file, %s, for initial output.\n", me, tmp.c_str());
    text[0] = '\0';
    char buf[4096];
    ::lseek(in, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            std::snprintf(text, sizeof text, "%s encountered an error trying to read file %s, rc = %d, errno = %ld (%s).\n",
                          me, source.chars(), static_cast<int>(n), static_cast<long>(err), std::strerror(err));
            break;
        }
        const ssize_t w = ::write(out, buf, static_cast<std::size_t>(n));
        if (w != n) {
            const int err = errno;
            std::snprintf(text, sizeof text,
                          "%s encountered an error trying to write file %s (temporary for %s), rc = %d, errno = %ld "
                          "(%s).\n",
                          me, tmp.c_str(), destination.chars(), static_cast<int>(w), static_cast<long>(err),
                          std::strerror(err));
            break;
        }
    }
    if (!text[0]) {
        dprintfx(kTrace, "%s: Renaming temporary file, %s, to destination file, %s.\n", me, tmp.c_str(),
                 destination.chars());
        if (::rename(tmp.c_str(), destination.chars()) != 0)
            std::snprintf(text, sizeof text, "%s cannot rename %s to %s. errno = %d.\n", me, tmp.c_str(),
                          destination.chars(), errno);
    }
    ::close(in);
    ::close(out);
    if (text[0]) {
        ::unlink(tmp.c_str());
        throw new QwError(1, text);
    }
}

int QwUserProxy::localFileCopy() {
    const int n = files_to_read_.size();
    if (n != files_to_write_.size()) {
        note(39, "%s2539-864 The number of source files %d does not match the number of destination files %d.\n", "",
             n, files_to_write_.size());
        dprintfx(kTrace, "(MUSTER) %s: %s", program_name_.c_str(), message_.chars());
        return 0;
    }
    int last_failed = -1;
    for (int i = 0; i < n; ++i) {
        if (strcmpx(files_to_read_[i].chars(), files_to_write_[i].chars()) == 0) continue;
        try {
            directCopy(files_to_read_[i], files_to_write_[i]);
        } catch (QwError* e) {
            message_ += e->text().c_str();
            delete e;
            last_failed = i;
        }
    }
    if (last_failed < 0) return 1;
    for (int i = 0; i <= last_failed; ++i)
        if (strcmpx(files_to_read_[i].chars(), files_to_write_[i].chars()) != 0) ::unlink(files_to_write_[i].chars());
    return 0;
}

int QwUserProxy::writeFilesToPipe() {
    const std::string me = program_name_ + ": ";
    for (int i = 0; i < files_to_read_.size(); ++i) {
        const string& name = files_to_read_[i];
        const int fd = ::open(name.chars(), O_RDONLY | O_CLOEXEC);
        int flag = 1;
        if (fd < 0) {
            const int err = errno;
            note(43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n", me.c_str(), name.chars(),
                 static_cast<long>(err), std::strerror(err));
            flag = 0;
        }
        dprintfx(kTrace, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name.chars());
        if (!sendFlag(flag, nullptr)) {
            dprintfx(kTrace, "%s: Unable to send ready to send flag to Schedd for file %s.\n", program_name_.c_str(),
                     name.chars());
            if (fd >= 0) ::close(fd);
            return -1;
        }
        if (flag == 0) return 0;
        in_->skiprecord();
        dprintfx(kTrace, "%s: Step 3: Writing file %s.\n", program_name_.c_str(), name.chars());
        PipedNetFile file(fd, in_.get(), out_.get(), name);
        int result = 1;
        try {
            file.sendFile();
        } catch (QwError* e) {
            message_ += e->text().c_str();
            message_ += "\n";
            result = e->severity() == 1 ? -1 : 0;
            if (result < 0) stream_ok_ = 0;
            delete e;
        }
        ::close(fd);
        if (result < 1) return result;
    }
    return 1;
}

int QwUserProxy::readFilesFromPipe() {
    const std::string me = program_name_ + ": ";
    std::atexit(&at_exit_hook);
    for (int i = 0; i < files_to_write_.size(); ++i) {
        const string& dest = files_to_write_[i];
        std::string tmp;
        int flag = 1, result = 1, ack = 1;
        const int fd = make_temporary(directory_of(dest.chars()), 0700, tmp);
        if (fd < 0) {
            const int err = errno;
            note(41, "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n", me.c_str(),
                 (directory_of(dest.chars()) + "/" + std::to_string(::getpid()) + ".XXXXXX").c_str(), dest.chars(),
                 static_cast<long>(err), std::strerror(err));
            flag = 0;
            result = 0;
        } else {
            tmp_file_ = tmp.c_str();
            remember(term_tmp_file, tmp);
            in_->skiprecord();
            dprintfx(kTrace, "%s: Writing temp file %s for dest file %s.\n", program_name_.c_str(), tmp.c_str(),
                     dest.chars());
        }
        dprintfx(kTrace, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.chars());
        const int sent = sendFlag(flag, nullptr);
        if (!sent) {
            dprintfx(kTrace, "%s: Unable to send ready to receive flag to Schedd for file %s.\n",
                     program_name_.c_str(), dest.chars());
            result = -1;
        }
        if (flag == 1 && sent) {
            PipedNetFile file(fd, in_.get(), out_.get(), dest);
            try {
                file.receiveFile();
                in_->skiprecord();
                if (::rename(tmp.c_str(), dest.chars()) == 0) {
                    tmp_file_ = "";
                    term_tmp_file[0] = '\0';
                } else {
                    const int err = errno;
                    char text[8192];
                    std::snprintf(text, sizeof text, "%s cannot rename %s to %s. errno = %d. (%s).\n",
                                  program_name_.c_str(), tmp.c_str(), dest.chars(), err, std::strerror(err));
                    message_ += text;
                    ack = 0;
                    result = 0;
                }
            } catch (QwError* e) {
                message_ += e->text().c_str();
                message_ += "\n";
                result = e->severity() == 1 ? -1 : 0;
                if (result < 0) stream_ok_ = 0;
                else in_->skiprecord();
                delete e;
            }
        }
        if (fd >= 0) ::close(fd);
        removeTmpFile();
        dprintfx(kTrace, "Sending acknowledgement(%d).\n", ack);
        out_->encode();
        int a = ack;
        int ok = stream_ok_ && out_->route(a);
        if (ok && ack == 0) {
            dprintfx(kTrace, "Sending acknowledgement message (%s).\n", message_.chars());
            ok = out_->route(message_);
        }
        ok = ok && out_->endofrecord(1);
        if (!ok) dprintfx(kTrace, "%s: Unable to send acknowledgement to Schedd.\n", program_name_.c_str());
        stream_ok_ = stream_ok_ && ok;
        if (result < 1) return result;
    }
    return 1;
}

int QwUserProxy::deleteFiles() {
    int result = 1;
    const std::string me = program_name_ + ": ";
    for (int i = 0; i < files_to_delete_.size(); ++i) {
        if (::unlink(files_to_delete_[i].chars()) == 0) continue;
        const int err = errno;
        note(40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", me.c_str(), files_to_delete_[i].chars(),
             err, std::strerror(err));
        result = 0;
    }
    return result;
}
