/*
 * Fetches accounting history from scheduling daemons over a stream, either to append it to one
 * merged file or to read the caller's own records into memory. A merge is set up by the
 * constructor, checked by verifyConfig and named by buildFileName; sendTransaction then writes to
 * file_name, so the name must be built first. Calls for several machines on one object append to
 * the same file one after the other. A merge ends with a receipt that decides whether the daemon
 * drops its records, while fetch_own_history sends none.
 */
#include "acct/AcctMrg.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "cmd/QwApi.h"
#include "config/Security.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "stream/NetStream.h"

AcctMrgCommand::AcctMrgCommand(const string& program, bool reservation)
    : program_(program), reservation_(reservation) {
    ApiProcess* p = ApiProcess::create(1);
    if (p && p->config()) directory = p->config()->global_history;
}

// The security mode is looked at before the administrators' list, so under DCE or CSVKSEC an empty
// list does not give -2. A user refused under DCE gets -4, a result of its own beside -1 to -3.
int AcctMrgCommand::verifyConfig() {
    ApiProcess* p = ApiProcess::create(1);
    QwCluster* c = p ? p->config() : nullptr;
    if (!c) return -1;
    const SecuritySettings sec = security_settings(c);
    // Under DCE the DCE administrators' group decides; under CSVKSEC the
    // scheduling daemons do (they answer -6 to others).
    if (sec.dce) return p->userIsAdministrator() ? 0 : -4;
    if (sec.csvksec) return 0;
    if (c->administrators.size() == 0) return -2;
    if (!p->userIsAdministrator()) return -3;
    return 0;
}

// The stamp is local time to the minute: at 09:07 the name ends in 0907, and two merges of one
// kind into one directory within that minute append to the same file.
void AcctMrgCommand::buildFileName() {
    const time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    file_name = directory;
    if (!file_name.empty() && file_name.chars()[file_name.length() - 1] != '/') file_name += "/";
    file_name += reservation_ ? "reservation_globalhist." : "globalhist.";
    file_name += stamp;
}

int AcctMrgCommand::sendTransaction(int /*daemon*/, const string& machine) {
    status = 0;
    bytes = 0;
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_schedd(machine.chars(), s, reason) != QW_API_OK) {
        dprintfx(D_FULLDEBUG, "%s: %s: %s\n", program_.chars(), machine.chars(), reason.chars());
        return status = 0;
    }
    s->encode();
    int32_t code = HISTORY_TRANSFER_COMMAND;
    int kind = reservation_ ? 1 : 0;
    if (!(s->route(code) && s->route(kind) && s->endofrecord(1))) return status = -1;
    s->decode();
    int answer = 0;
    if (!s->route(answer)) return status = -1;
    if (answer != 1) {
        s->skiprecord();
        return status = (answer == -3 || answer == -4 || answer == -6) ? answer : -5;
    }
    int64_t size = 0;
    if (!s->route(size) || size < 0) return status = -5;
    // Room for it where it goes, before a byte is taken.
    struct statvfs fs;
    // A failed statvfs leaves room true, and the open and the writes then find out. With room
    // false no file is opened.
    bool room = true;
    if (::statvfs(directory.empty() ? "." : directory.chars(), &fs) == 0)
        room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize > static_cast<unsigned long long>(size);
    int fd = -1;
    if (room) fd = ::open(file_name.chars(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok = true;
    int64_t got = 0;
    // The pieces are read to the end even when none can be kept, since the receipt follows the
    // whole answer. For a size of 600000 they could be 262144, 262144 and 75712 bytes; an empty
    // piece, or one that would pass the size, ends the transfer with -5.
    while (got < size) {
        string chunk;
        if (!s->route(chunk) || chunk.length() == 0 || chunk.length() > HISTORY_CHUNK_BYTES ||
            got + static_cast<int64_t>(chunk.length()) > size) {
            if (fd >= 0) ::close(fd);
            return status = -5;
        }
        if (fd >= 0 && ok) {
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(chunk.length())) {
                const ssize_t n = ::write(fd, chunk.chars() + done, chunk.length() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        }
        got += chunk.length();
    }
    s->skiprecord();
    // Synced before the receipt goes out: on a 1 the daemon takes the records out of its file, and
    // the merged file is then what holds them.
    if (fd >= 0 && ::fdatasync(fd) != 0) ok = false;
    if (fd >= 0) ::close(fd);
    const bool kept = room && fd >= 0 && ok;
    // The receipt: only what is safely here leaves the daemon's file.
    s->encode();
    int receipt = kept ? 1 : 0;
    int cut = 0;
    // A receipt of 0 gets no reply, so kept is tested before the stream is turned round to read
    // one.
    if (s->route(receipt) && s->endofrecord(1) && kept) {
        s->decode();
        if (!s->route(cut)) cut = 0;
    }
    // Where the daemon could not let go of them, its file keeps the records
    // that the merged file holds too: a later merge takes them again.
    if (kept && cut != 1)
        dprintfx(D_FULLDEBUG, "%s: %s kept its history after the transfer.\n", program_.chars(), machine.chars());
    if (!room || (fd < 0 && errno == ENOSPC) || (!ok && errno == ENOSPC)) return status = -2;
    if (!kept) return status = -5;
    bytes = static_cast<uint64_t>(size);
    return status = 1;
}

bool fetch_own_history(std::string& text, std::string& reason) {
    text.clear();
    std::unique_ptr<QwStream> s;
    string why;
    if (open_schedd(nullptr, s, why) != QW_API_OK) {
        reason = std::string("cannot reach this machine's scheduling daemon: ") + why.chars();
        return false;
    }
    s->encode();
    int32_t code = HISTORY_TRANSFER_COMMAND;
    int kind = HISTORY_KIND_OWN_JOBS;
    if (!(s->route(code) && s->route(kind) && s->endofrecord(1))) {
        reason = "the scheduling daemon could not be asked for the history";
        return false;
    }
    s->decode();
    int answer = 0;
    if (!s->route(answer)) {
        reason = "the scheduling daemon did not answer";
        return false;
    }
    if (answer == -4) return true;  // no history file yet: no record
    if (answer != 1) {
        reason = answer == -6 ? "the scheduling daemon gives the records of one's own jobs only on this machine"
                              : "the scheduling daemon could not read its history file";
        return false;
    }
    // Pieces until an empty one.
    for (;;) {
        string chunk;
        // No size is announced in this exchange, so the total is checked before each piece is
        // added. The text is emptied on failure so that part of an answer is not taken for the
        // whole.
        if (!s->route(chunk) || chunk.length() > HISTORY_CHUNK_BYTES ||
            static_cast<int64_t>(text.size()) + chunk.length() > HISTORY_OWN_MOST_BYTES) {
            reason = "the scheduling daemon's answer was cut short or too long";
            text.clear();
            return false;
        }
        if (chunk.length() == 0) break;
        text.append(chunk.chars(), static_cast<std::size_t>(chunk.length()));
    }
    s->skiprecord();
    return true;
}
