// The history transfer (HISTORY_TRANSFER_COMMAND, acct/AcctMrg.h): qwacctmrg
// takes the whole records of this daemon's history file, and once it has
// them safely the daemon takes them out of its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "Schedd.h"
#include "ScheddTransactions.h"
#include "acct/AcctMrg.h"
#include "cmd/Control.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

namespace {

class HistoryTransferInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

int answer(QwStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

// The length of the file's whole lines: the records to send.
int64_t whole_lines(int fd, int64_t size) {
    char buf[4096];
    int64_t at = size;
    while (at > 0) {
        const int64_t from = at > static_cast<int64_t>(sizeof buf) ? at - static_cast<int64_t>(sizeof buf) : 0;
        const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(at - from), from);
        if (n <= 0) return 0;
        for (ssize_t i = n - 1; i >= 0; --i)
            if (buf[i] == '\n') return from + i + 1;
        at = from;
    }
    return 0;
}

// The requester's own job records: only to a peer on the Unix socket,
// whom the kernel names, and only the records of its uid; the file is
// read, not taken.  Pieces of at most HISTORY_CHUNK_BYTES, then an empty
// one.
int own_records(QwStream& s, const NetConnection* c, const char* who) {
    if (!c || !c->has_peer_cred) {
        dprintfx(D_ALWAYS, "History request refused: %s is not a local user on the Unix socket.\n", who);
        return answer(s, -6);
    }
    const uid_t uid = c->peer_cred.uid;
    const std::string path = Schedd::theSchedd->history_path(false);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return answer(s, -4);
    s.encode();
    int one = 1;
    if (!s.route(one)) return 0;
    std::string piece;
    bool ok = true;
    auto flush = [&] {
        for (std::size_t at = 0; ok && at < piece.size(); at += HISTORY_CHUNK_BYTES) {
            const std::size_t n = std::min(piece.size() - at, static_cast<std::size_t>(HISTORY_CHUNK_BYTES));
            string chunk(piece.data() + at, static_cast<int>(n));
            ok = s.route(chunk);
        }
        piece.clear();
    };
    qwacct::HistoryScan scan;
    std::string error;
    // An empty file, or one that holds no record of this version, holds
    // none of the user's either.
    qwacct::read_history_file(
        path,
        [&](const qwacct::JobHistory& j) {
            if (!ok || j.kind != qwacct::JobHistory::JOB || j.uid != uid) return;
            piece += qwacct::format_history_line(j);
            if (piece.size() >= static_cast<std::size_t>(HISTORY_CHUNK_BYTES) / 2) flush();
        },
        scan, error);
    flush();
    string end;
    ok = ok && s.route(end) && s.endofrecord(1);
    if (!ok) dprintfx(D_ALWAYS, "History records for %s were cut short.\n", who);
    return ok ? 1 : 0;
}

void HistoryTransferInbound::do_command() {
    QwStream& s = *stream_;
    const NetConnection* c = static_cast<const NetConnection*>(context());
    const char* who = c ? c->peer_text.chars() : "an unknown peer";
    s.decode();
    int kind = -1;
    if (!s.route(kind) || (kind != HISTORY_KIND_JOBS && kind != HISTORY_KIND_RESERVATIONS &&
                           kind != HISTORY_KIND_OWN_JOBS)) {
        dprintfx(D_ALWAYS, "History transfer request from %s could not be read; ignored.\n", who);
        status_ = 0;
        return;
    }
    s.skiprecord();
    if (kind == HISTORY_KIND_OWN_JOBS) {
        status_ = own_records(s, c, who);
        return;
    }
    const bool reservations = kind == 1;
    if (!control_requester_permitted(*this)) {
        dprintfx(D_ALWAYS, "History transfer refused: %s may not take this daemon's history.\n", who);
        status_ = answer(s, -6);
        return;
    }
    Schedd& d = *Schedd::theSchedd;
    const std::string path = d.history_path(reservations);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status_ = answer(s, -4);
        return;
    }
    struct stat st;
    const int64_t size = ::fstat(fd, &st) == 0 ? whole_lines(fd, st.st_size) : 0;
    if (size == 0) {
        ::close(fd);
        status_ = answer(s, -3);
        return;
    }
    s.encode();
    int one = 1;
    int64_t announced = size;
    bool ok = s.route(one) && s.route(announced);
    std::string buf(static_cast<std::size_t>(HISTORY_CHUNK_BYTES), '\0');
    for (int64_t at = 0; ok && at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(HISTORY_CHUNK_BYTES, size - at));
        const ssize_t n = ::pread(fd, &buf[0], want, at);
        if (n <= 0) {
            // What was announced cannot be sent: the connection ends and
            // the file stays as it is.
            ok = false;
            break;
        }
        string chunk(buf.data(), static_cast<int>(n));
        ok = s.route(chunk);
        at += n;
    }
    ::close(fd);
    ok = ok && s.endofrecord(1);
    if (!ok) {
        dprintfx(D_ALWAYS, "History transfer to %s was cut short; the history file is kept.\n", who);
        status_ = 0;
        return;
    }
    s.decode();
    int receipt = 0;
    if (!s.route(receipt) || receipt != 1) {
        dprintfx(D_ALWAYS, "History transfer to %s was not taken; the history file is kept.\n", who);
        status_ = 1;
        return;
    }
    s.skiprecord();
    std::string error;
    const bool cut = d.history_taken(reservations, static_cast<uint64_t>(size), error);
    if (!cut)
        dprintfx(D_ALWAYS, "The history file could not be cut after its transfer: %s\n", error.c_str());
    else
        dprintfx(D_ALWAYS, "History transferred to %s (%lld bytes).\n", who, static_cast<long long>(size));
    status_ = answer(s, cut ? 1 : 0);
}

}  // namespace

void register_history_transfer_command(Schedd& p) {
    p.registerCommand(HISTORY_TRANSFER_COMMAND, "HistoryTransfer", &CommandDriver<HistoryTransferInbound>::run);
    // Administrators who are not the daemon's user; the handler checks.
    p.commandTable()->open_to_local_users(HISTORY_TRANSFER_COMMAND);
}
