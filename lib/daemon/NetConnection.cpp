/*
 * Serves requests that reach a daemon over connections and as datagrams. NetConnection::serve
 * validates the peer, then repeatedly fetches one whole record, looks its command code up in the
 * command table and runs the handler under the configuration's read lock. RecordFileDesc gathers
 * the record's fragments in a RecordBuffer, within a time limit, a size limit and a byte budget
 * shared by the whole process, and can refuse a record on its code. Datagrams are built and
 * checked with a tag from the cluster key, and serve_datagram decodes them through MemoryFileDesc,
 * so the same handlers serve them.
 */
#include "daemon/NetConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "daemon/NetProcess.h"
#include "log/Debug.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Thread.h"
#include "trans/Commands.h"
#include "trans/TransAction.h"

const char DGRAM_TAG_CONTEXT[] = "qw-dgram-v1";

namespace {

// Set by serve while it runs, so code further down the same thread can reach its connection
// through current().
thread_local NetConnection* current_connection = nullptr;

constexpr std::size_t DGRAM_TIME_BYTES = 8;
// The string's terminating null is left out: "qw-dgram-v1" counts 11 bytes.
constexpr std::size_t DGRAM_CONTEXT_BYTES = sizeof DGRAM_TAG_CONTEXT - 1;

// The text after which a log line names a peer.
string address_of(int fd, Socket::Kind kind) {
    if (kind != Socket::STREAM_INET) return string("local");
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    char ip[INET_ADDRSTRLEN];
    if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0 ||
        !::inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip))
        return string("unknown address");
    return string::format("%s:%d", ip, ntohs(sin.sin_port));
}

// Most significant byte first, whatever the machine's own byte order: 258 becomes six zero bytes,
// then 1 and 2. get_time reverses it.
void put_time(std::int64_t now, uint8_t* at) {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(now & 0xff);
        now >>= 8;
    }
}

std::int64_t get_time(const uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | at[i];
    return static_cast<std::int64_t>(v);
}

// context | time | host length | host | request
std::vector<uint8_t> dgram_material(const uint8_t* time_host, std::size_t time_host_len,
                                    const uint8_t* request, std::size_t n) {
    // The maker and the checker of a datagram both build the hashed bytes here, so the two cannot
    // drift apart. The context is hashed but not sent.
    std::vector<uint8_t> m(DGRAM_CONTEXT_BYTES + time_host_len + n);
    uint8_t* at = m.data();
    std::memcpy(at, DGRAM_TAG_CONTEXT, DGRAM_CONTEXT_BYTES);
    at += DGRAM_CONTEXT_BYTES;
    if (time_host_len) std::memcpy(at, time_host, time_host_len);
    at += time_host_len;
    if (n) std::memcpy(at, request, n);
    return m;
}

}  // namespace

// ---- NetConnection ----

NetConnection::NetConnection(NetProcess* process, int fd, Kind kind, const string& listener, ListenInfo* info)
    : Socket(fd, kind), listen_info(info), process_(process), listener_(listener) {
    peer_text = address_of(fd, kind);
    const char* colon = std::strrchr(peer_text.chars(), ':');
    peer_address = colon ? string(peer_text.chars(), static_cast<int>(colon - peer_text.chars())) : peer_text;
}

NetConnection::~NetConnection() { release_fd(); }

void NetConnection::release_fd() {
    // The descriptor number is forgotten without closing it: the stream that
    // served the connection owns and closes the descriptor.
    release();
}

NetConnection* NetConnection::current() { return current_connection; }

// The calls to the process keep an order: connectionAdmitted, validate, connectionValidated, then
// connectionBusy and connectionIdle around each handler, and connectionClosing while the stream
// still holds the descriptor open.
void NetConnection::serve() {
    static const char* const who = "void NetConnection::serve()";
    current_connection = this;
    // A copy, so one connection works with the same limits and time-outs from start to end.
    const NetProcessSettings cfg = process_->settingsSnapshot();
    {
        // A setting of zero or less becomes one byte and is not cast, since a negative number
        // would turn into a huge limit. One byte is less than a fragment's own 4-byte header.
        const std::size_t max_record =
            cfg.max_request_bytes > 0 ? static_cast<std::size_t>(cfg.max_request_bytes) : 1;
        // The stream takes this object over; rfd stays usable beside it until the stream goes at
        // the end of the block.
        RecordFileDesc* rfd = new RecordFileDesc(fd(), max_record);
        QwStream stream(rfd);
        stream.set_timeout(cfg.read_timeout_s);

        if (!process_->connectionAdmitted(this)) {
            dprintfx(D_FULLDEBUG, "%s: connection from %s on %s found no free place; closed.\n", dprintf_command(),
                     peer_text.chars(), listener_.chars());
        } else {
            validated = process_->validate(stream, this) ? 1 : 0;
        }
        // Reached whether or not the peer was admitted and validated.
        process_->connectionValidated(this);
        Machine* machine = VALIDATION_FAILED;
        if (validated) {
            // A new peer's record is made from its machine stanza, which a
            // re-read of the configuration rewrites in place.
            process_->configReadLock(who);
            Machine* m = process_->peerMachine(peer_host.chars());
            process_->configUnlock(who);
            if (m) {
                machine = m;
            } else {
                validated = 0;
                dprintfx(D_ALWAYS, "%s: no machine record for %s; requests from it are refused.\n",
                         dprintf_command(), peer_text.chars());
            }
        }

        NetCommandTable* table = process_->commandTable();
        // Zero, a negative value or one above the maximum all give the maximum, so no connection
        // may idle without an end.
        const int idle_s = cfg.idle_timeout_s > 0 && cfg.idle_timeout_s < MAX_IDLE_TIMEOUT_S ? cfg.idle_timeout_s
                                                                                              : MAX_IDLE_TIMEOUT_S;
        // A local peer that is neither root nor the daemon's user is served
        // only the codes open to local users.
        const bool local_user = has_peer_cred && !process_->localPeerIsDaemon(peer_cred.uid);
        // A record's code is looked at as soon as it has come: one that the
        // peer may not send is refused before the rest of its record is
        // read, and a code that carries a daemon's bulk data may hold more.
        if (validated) {
            // Until the code is known a record is measured against this ceiling, so it must not
            // lie below any limit the screen can answer.
            const std::size_t ceiling = table ? std::max(max_record, table->largest_request_limit()) : max_record;
            rfd->set_screen(
                [table, local_user, max_record](int32_t code) -> std::size_t {
                    // The end-of-transmission code needs no table entry; it has to pass so that
                    // the loop below can end the connection quietly.
                    if (code == EOT_COMMAND) return max_record;
                    const CommandEntry* entry = table ? table->find(code) : nullptr;
                    // An answer of 0 makes fetch give FETCH_REFUSED.
                    if (!entry || (local_user && !entry->local_users)) return 0;
                    return std::max(max_record, entry->max_request_bytes);
                },
                ceiling);
        }
        // A peer that failed validation (already logged) gets nothing more.
        while (validated) {
            stream.decode();
            // Whatever the last request left unread of its record goes.
            if (!stream.skiprecord()) {
                dprintfx(D_ALWAYS, "%s: connection from %s on %s broke off inside a request; closed.\n",
                         dprintf_command(), peer_text.chars(), listener_.chars());
                break;
            }
            // A fetch begins by dropping whatever is buffered, so it is made only when nothing is
            // left to read.
            if (rfd->buffered() == 0) {
                int fetched;
                try {
                    // The idle time runs until the first byte of the next record; from then on the
                    // whole record has to come within the read time-out.
                    fetched = rfd->fetch_record(validated ? idle_s : cfg.read_timeout_s, cfg.read_timeout_s, true);
                } catch (const std::bad_alloc&) {
                    dprintfx(D_ALWAYS, "%s: out of memory reading a request from %s on %s; connection closed.\n",
                             dprintf_command(), peer_text.chars(), listener_.chars());
                    break;
                }
                if (fetched == RecordFileDesc::FETCH_END || fetched == RecordFileDesc::FETCH_IDLE) {
                    dprintfx(D_FULLDEBUG, "%s: connection from %s on %s ended (%s).\n", dprintf_command(),
                             peer_text.chars(), listener_.chars(), RecordFileDesc::fetch_text(fetched));
                    break;
                }
                if (fetched == RecordFileDesc::FETCH_REFUSED) {
                    // The screen refuses for two reasons, and the table tells them apart for the
                    // log: no entry means an unknown code, an entry means one closed to local
                    // users.
                    const int32_t code = rfd->screened_code();
                    const CommandEntry* entry = table ? table->find(code) : nullptr;
                    if (!entry)
                        dprintfx(D_ALWAYS, "%s: command %d from %s on %s is not served; connection closed.\n",
                                 dprintf_command(), code, peer_text.chars(), listener_.chars());
                    else
                        dprintfx(D_ALWAYS,
                                 "%s: %s request from %s on %s refused: only root and the daemon's user may send "
                                 "it; connection closed.\n",
                                 dprintf_command(), entry->name.chars(), peer_text.chars(), listener_.chars());
                    break;
                }
                if (fetched != RecordFileDesc::FETCH_OK) {
                    dprintfx(D_ALWAYS, "%s: request from %s on %s %s; connection closed.\n", dprintf_command(),
                             peer_text.chars(), listener_.chars(), RecordFileDesc::fetch_text(fetched));
                    break;
                }
            }
            int code = 0;
            if (!xdr_int(stream.xdrs(), &code)) {
                dprintfx(D_ALWAYS, "%s: request from %s on %s holds no command code; connection closed.\n",
                         dprintf_command(), peer_text.chars(), listener_.chars());
                break;
            }
            if (code == EOT_COMMAND) {
                dprintfx(D_FULLDEBUG, "%s: connection from %s on %s ended by the peer.\n",
                         dprintf_command(), peer_text.chars(), listener_.chars());
                break;
            }
            // The code is checked again as decoded, because the screened fetch above is skipped
            // when bytes were already buffered.
            const CommandEntry* entry = table ? table->find(code) : nullptr;
            if (!entry) {
                dprintfx(D_ALWAYS, "%s: command %d from %s on %s is not served; connection closed.\n",
                         dprintf_command(), code, peer_text.chars(), listener_.chars());
                break;
            }
            if (local_user && !entry->local_users) {
                dprintfx(D_ALWAYS,
                         "%s: %s request from %s on %s refused: only root and the daemon's user may send it; "
                         "connection closed.\n",
                         dprintf_command(), entry->name.chars(), peer_text.chars(), listener_.chars());
                break;
            }
            // On this way out neither the lock nor the busy state is held, so there is nothing to
            // undo.
            if (!process_->connectionBusy(this)) break;
            // Held while the handler runs, so that a re-read of the configuration cannot rewrite
            // the machine record under it.
            process_->configReadLock(who);
            dprintfx(D_PERF, "@@@ %s\n", entry->name.chars());
            int rc = 0;
            bool out_of_memory = false;
            try {
                rc = entry->run(stream, machine, this);
            } catch (const std::bad_alloc&) {
                // Only noted here, so that the unlock and connectionIdle below are reached just as
                // after a normal return.
                out_of_memory = true;
            }
            // Whatever the handler did, the thread never keeps the control
            // lock between requests.
            Thread::loseControl();
            process_->configUnlock(who);
            process_->connectionIdle(this);
            if (out_of_memory) {
                dprintfx(D_ALWAYS, "%s: out of memory serving a %s request from %s; connection closed.\n",
                         dprintf_command(), entry->name.chars(), peer_text.chars());
                break;
            }
            // Any answer but 1 ends the connection, even when more requests are waiting on it.
            if (rc != 1) {
                dprintfx(D_ALWAYS, "%s: %s request from %s failed; connection closed.\n", dprintf_command(),
                         entry->name.chars(), peer_text.chars());
                break;
            }
        }
        // From here nobody may wake the descriptor number: the stream closes
        // the descriptor when it goes, and the number may be reused.
        process_->connectionClosing(this);
    }
    // Cleared after the block above, so whatever the stream's destruction runs still finds the
    // connection.
    current_connection = nullptr;
}

// ---- RecordFileDesc ----

namespace {
// The socket is read through a buffer that starts small (what a handshake
// and a small request need) and grows while reads fill it.
constexpr std::size_t RAW_FIRST = 4 * 1024;
constexpr std::size_t RAW_MAX = 64 * 1024;
// A fragment's header is 4 bytes: the top bit marks the record's last fragment, the other 31 give
// its length. 0x80000010 is a last fragment of 16 bytes.
constexpr uint32_t LAST_FRAGMENT = 0x80000000u;

// Shared by the connections of all threads, hence atomic. A budget of 0 means no limit.
std::atomic<std::size_t> buffer_budget_bytes{256u * 1024 * 1024};
std::atomic<std::size_t> buffered_bytes{0};
}  // namespace

void RecordFileDesc::set_buffer_budget(std::size_t bytes) { buffer_budget_bytes.store(bytes); }
std::size_t RecordFileDesc::buffer_budget() { return buffer_budget_bytes.load(); }
std::size_t RecordFileDesc::buffered_total() { return buffered_bytes.load(); }

// ---- RecordBuffer ----

RecordBuffer::~RecordBuffer() { clear(); }

// Short records stay in small_; once a record outgrows SMALL_MAX its bytes move to mapped pages
// and stay there until clear. most is the longest the record may become and sizes the mapping.
void RecordBuffer::append(const uint8_t* from, std::size_t n, std::size_t most) {
    if (n == 0) return;
    const std::size_t need = size_ + n;
    if (!map_ && need <= SMALL_MAX) {
        // The capacity doubles to keep copies few, but does not pass SMALL_MAX, beyond which the
        // pages take over.
        if (small_.capacity() < need) small_.reserve(std::min(std::max(need, small_.capacity() * 2), SMALL_MAX));
        small_.insert(small_.end(), from, from + n);
        size_ = need;
        return;
    }
    if (need > map_cap_) {
        // The pages for the longest the record may be are set aside at
        // once; only those the bytes reach are ever taken from the system.
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t cap = std::max({most, need, map_cap_ * 2});
        // Rounds up to whole pages: with pages of 4096 bytes, 10000 becomes 12288.
        cap = (cap + page - 1) / page * page;
        void* at = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Nothing has been changed yet, so the bytes gathered so far are still in place when this
        // is thrown.
        if (at == MAP_FAILED) throw std::bad_alloc();
        // The bytes so far move into the pages; a short record's buffer is
        // kept for the connection's next records.
        std::memcpy(at, data(), size_);
        // The old pages may go only after the copy, which reads from them.
        if (map_) ::munmap(map_, map_cap_);
        small_.clear();
        map_ = static_cast<uint8_t*>(at);
        map_cap_ = cap;
    }
    std::memcpy(map_ + size_, from, n);
    size_ = need;
}

// Gives the pages back to the system but keeps the capacity of small_, so the buffer can be used
// again at once.
void RecordBuffer::clear() {
    if (map_) {
        ::munmap(map_, map_cap_);
        map_ = nullptr;
        map_cap_ = 0;
    }
    small_.clear();
    size_ = 0;
}

// ---- RecordFileDesc ----

RecordFileDesc::RecordFileDesc(int fd, std::size_t max_record)
    : FileDesc(fd), max_record_(max_record), raw_(RAW_FIRST) {}

// A connection that ends in the middle of a record must return its share, or the budget would
// shrink for all others.
RecordFileDesc::~RecordFileDesc() { release_charge(); }

void RecordFileDesc::set_screen(Screen screen, std::size_t ceiling) {
    screen_ = std::move(screen);
    ceiling_ = ceiling;
}

// Takes n bytes from the process's budget, or nothing at all. With a budget of 100 and 90 in use,
// 20 more are refused. The second comparison catches a sum that wraps round.
bool RecordFileDesc::charge(std::size_t n) {
    const std::size_t budget = buffer_budget_bytes.load();
    std::size_t now = buffered_bytes.load();
    for (;;) {
        if (budget > 0 && (now + n > budget || now + n < now)) return false;
        // When another thread changed the total in between, the exchange fails and reloads now, so
        // the budget is tested again with the new value.
        if (buffered_bytes.compare_exchange_weak(now, now + n)) break;
    }
    // Each descriptor remembers its own share, so release_charge subtracts exactly what it took.
    charged_ += n;
    return true;
}

void RecordFileDesc::release_charge() {
    if (charged_ == 0) return;
    buffered_bytes.fetch_sub(charged_);
    charged_ = 0;
}

void RecordFileDesc::drop_record() {
    ready_.clear();
    ready_pos_ = 0;
    release_charge();
}

int RecordFileDesc::fill(int timeout_s) {
    // With nothing unread the next read starts at the front and has the whole buffer to fill.
    if (raw_pos_ == raw_end_) raw_pos_ = raw_end_ = 0;
    if (raw_end_ == raw_.size()) {
        if (raw_pos_ == 0 && raw_.size() < RAW_MAX) {
            raw_.resize(std::min(raw_.size() * 2, RAW_MAX));
        } else {
            // Moves the unread tail to the front to make room behind it. With raw_pos_ 4094 and
            // raw_end_ 4096, half a fragment header moves down and 4094 bytes come free.
            std::memmove(raw_.data(), raw_.data() + raw_pos_, raw_end_ - raw_pos_);
            raw_end_ -= raw_pos_;
            raw_pos_ = 0;
        }
    }
    const int r = FileDesc::read(raw_.data() + raw_end_, static_cast<unsigned int>(raw_.size() - raw_end_),
                                 timeout_s);
    if (r > 0) raw_end_ += static_cast<std::size_t>(r);
    return r;
}

int RecordFileDesc::fetch_record(int first_timeout_s, int record_timeout_s, bool screen) {
    // A record that did not come whole holds nothing of the budget.
    const int r = fetch(first_timeout_s, record_timeout_s, screen);
    if (r != FETCH_OK) drop_record();
    return r;
}

// Gathers one record, fragment by fragment, in ready_. The fragment headers are stored along with
// the data, since the stream above reads them itself, and they count towards the limit and the
// budget. Bytes that belong to the next record stay in raw_.
int RecordFileDesc::fetch(int first_timeout_s, int record_timeout_s, bool screen) {
    using Clock = std::chrono::steady_clock;
    drop_record();
    // An earlier read may already have brought the start of this record; then its time runs from
    // now and the idle time does not apply.
    bool begun = raw_avail() > 0;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(record_timeout_s);
    // Seconds left for the next wait, rounded up.
    auto wait_s = [&]() -> int {
        // Before the first byte the idle time applies. Afterwards a negative record time-out means
        // waiting without a limit, and 0 means the time is up.
        if (!begun) return first_timeout_s;
        if (record_timeout_s < 0) return -1;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        // Rounding down would turn the last 300 ms into 0 and give the record up too early;
        // rounded up they become a wait of 1 second.
        return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
    };
    // Brings at least n bytes into raw_; a FETCH_ result on failure, 1 on success.
    auto need = [&](std::size_t n) -> int {
        while (raw_avail() < n) {
            const int w = wait_s();
            if (begun && w == 0) return FETCH_SLOW;
            // Cleared so that an ETIMEDOUT left by an earlier call is not taken for this read's
            // result.
            errno = 0;
            const int r = fill(w);
            if (r > 0) {
                if (!begun) {
                    begun = true;
                    // The clock starts with the first byte and is not set again, so a peer that
                    // sends one byte at a time gains no extra time.
                    deadline = Clock::now() + std::chrono::seconds(record_timeout_s);
                }
                continue;
            }
            // An end before any byte is a normal close; after one, the record is cut off.
            if (r == 0) return begun ? FETCH_BROKEN : FETCH_END;
            if (errno == ETIMEDOUT) return begun ? FETCH_SLOW : FETCH_IDLE;
            return FETCH_ERROR;
        }
        return 1;
    };
    // Until the screen has seen the command code, a record is bounded by
    // the most that any code may hold.
    bool screened = !screen || !screen_;
    std::size_t limit = screened ? max_record_ : std::max(max_record_, ceiling_);
    uint8_t code_bytes[4];
    std::size_t code_have = 0;
    for (;;) {
        int rc = need(4);
        if (rc != 1) return rc;
        const uint8_t* b = raw_.data() + raw_pos_;
        const uint32_t header =
            (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
        const std::size_t len = header & ~LAST_FRAGMENT;
        // The announced length is tested before any of the fragment is stored. With a limit of
        // 100, a first fragment of 60 bytes takes 64 with its header; a second of 40 would make
        // 108 and is refused.
        if (ready_.size() + 4 + len > limit) return FETCH_TOO_LONG;
        // Empty fragments pay for their headers too, so a peer cannot send them without end.
        if (!charge(4)) return FETCH_NO_ROOM;
        ready_.append(b, 4, limit);
        raw_pos_ += 4;
        std::size_t left = len;
        while (left > 0) {
            rc = need(1);
            if (rc != 1) return rc;
            // The record's buffer grows with the bytes that have come, and
            // only while the process's budget has room for them; nothing
            // past the command code comes in before the screen has seen it.
            std::size_t take = std::min(left, raw_avail());
            // The code may be spread over fragments: after one with 3 bytes of data, a single byte
            // is taken from the next and the code is complete.
            if (!screened) take = std::min(take, sizeof code_bytes - code_have);
            if (!charge(take)) return FETCH_NO_ROOM;
            const uint8_t* from = raw_.data() + raw_pos_;
            if (!screened) std::memcpy(code_bytes + code_have, from, take);
            ready_.append(from, take, limit);
            raw_pos_ += take;
            left -= take;
            if (!screened && (code_have += take) == sizeof code_bytes) {
                screened = true;
                code_ = static_cast<int32_t>((uint32_t{code_bytes[0]} << 24) | (uint32_t{code_bytes[1]} << 16) |
                                             (uint32_t{code_bytes[2]} << 8) | uint32_t{code_bytes[3]});
                // From here the code's own limit replaces the ceiling, for the rest of this
                // fragment and the ones after it.
                limit = screen_(code_);
                if (limit == 0) return FETCH_REFUSED;
                // This fragment's length was tested only against the ceiling, so what is still to
                // come of it is tested once more.
                if (ready_.size() + left > limit) return FETCH_TOO_LONG;
            }
        }
        // A record with fewer than 4 bytes of data gets here unscreened; serve then finds no
        // command code in it and closes the connection.
        if (header & LAST_FRAGMENT) return FETCH_OK;
    }
}

// Hands out the buffered record piece by piece and fetches the next one when it is used up. It may
// return fewer bytes than asked for, since a call does not reach across two records.
int RecordFileDesc::read(void* buf, unsigned int len, int timeout) {
    if (len == 0) return 0;
    if (buffered() == 0) {
        const int r = fetch_record(timeout, timeout);
        if (r != FETCH_OK) {
            // A broken record looks like a plain end to the caller, as both give 0; the other
            // failures are told apart through errno.
            if (r == FETCH_END || r == FETCH_BROKEN) return 0;
            errno = (r == FETCH_IDLE || r == FETCH_SLOW)          ? ETIMEDOUT
                    : (r == FETCH_TOO_LONG || r == FETCH_NO_ROOM) ? EMSGSIZE
                    : r == FETCH_REFUSED                          ? EPERM
                                                                  : EIO;
            return -1;
        }
    }
    const std::size_t take = std::min<std::size_t>(len, buffered());
    std::memcpy(buf, ready_.data() + ready_pos_, take);
    ready_pos_ += take;
    return static_cast<int>(take);
}

// The phrases complete the sentences that serve logs, such as "request from ... on ... broke off
// inside its record".
const char* RecordFileDesc::fetch_text(int result) {
    switch (result) {
    case FETCH_OK: return "arrived";
    case FETCH_END: return "closed by the peer";
    case FETCH_IDLE: return "idle time-out";
    case FETCH_BROKEN: return "broke off inside its record";
    case FETCH_SLOW: return "did not arrive whole within the read time-out";
    case FETCH_TOO_LONG: return "is longer than the largest request accepted";
    case FETCH_NO_ROOM: return "does not fit in the memory left for requests being read";
    case FETCH_REFUSED: return "was refused on its command code";
    default: return "failed on the socket";
    }
}

// ---- MemoryFileDesc ----

MemoryFileDesc::MemoryFileDesc() : FileDesc(-1) {}

// The bytes are copied, so the caller's buffer need not outlive the object.
MemoryFileDesc::MemoryFileDesc(const void* bytes, std::size_t n)
    : FileDesc(-1),
      in_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n) {}

// Nothing can block here, so the time-out is ignored; 0 marks the end of the bytes.
int MemoryFileDesc::read(void* buf, unsigned int len, int) {
    if (len == 0) return 0;
    const std::size_t left = in_.size() - pos_;
    if (left == 0) return 0;
    const std::size_t take = left < len ? left : len;
    std::memcpy(buf, in_.data() + pos_, take);
    pos_ += take;
    return static_cast<int>(take);
}

int MemoryFileDesc::write(const void* buf, unsigned int len, int) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    out_.insert(out_.end(), p, p + len);
    return static_cast<int>(len);
}

// ---- datagrams ----

void serve_datagram(NetProcess* process, const string& listener, const void* bytes, std::size_t n,
                    Machine* machine, const string& sender, long local_uid) {
    static const char* const who =
        "void serve_datagram(NetProcess*, const string&, const void*, std::size_t, Machine*, const string&)";
    if (is_validation_failure(machine) || !machine) {
        dprintfx(D_ALWAYS, "%s: datagram from %s on %s dropped: the sender is not validated.\n",
                 dprintf_command(), sender.chars(), listener.chars());
        return;
    }
    QwStream stream(new MemoryFileDesc(bytes, n));
    stream.decode();
    int code = 0;
    if (!xdr_int(stream.xdrs(), &code)) {
        dprintfx(D_ALWAYS, "%s: datagram from %s on %s holds no request; dropped.\n", dprintf_command(),
                 sender.chars(), listener.chars());
        return;
    }
    // There is no connection to end, so the code is dropped without a log line.
    if (code == EOT_COMMAND) return;
    NetCommandTable* table = process->commandTable();
    const CommandEntry* entry = table ? table->find(code) : nullptr;
    if (!entry) {
        dprintfx(D_ALWAYS, "%s: command %d in a datagram from %s on %s is not served; dropped.\n",
                 dprintf_command(), code, sender.chars(), listener.chars());
        return;
    }
    // A negative local_uid skips this test; with any other value the sender must be the daemon's
    // own kind or the code open to local users.
    if (local_uid >= 0 && !entry->local_users && !process->localPeerIsDaemon(static_cast<uid_t>(local_uid))) {
        dprintfx(D_ALWAYS,
                 "%s: %s datagram from %s on %s dropped: only root and the daemon's user may send it.\n",
                 dprintf_command(), entry->name.chars(), sender.chars(), listener.chars());
        return;
    }
    process->configReadLock(who);
    dprintfx(D_PERF, "@@@ %s\n", entry->name.chars());
    // A datagram has no connection to answer on: the result is not used.
    try {
        // The context is null here, so a handler that serves datagrams must not count on a
        // connection.
        entry->run(stream, machine, nullptr);
    } catch (const std::bad_alloc&) {
        dprintfx(D_ALWAYS, "%s: out of memory serving a %s datagram from %s; dropped.\n", dprintf_command(),
                 entry->name.chars(), sender.chars());
    }
    Thread::loseControl();
    process->configUnlock(who);
}

int make_dgram(const ClusterKey& key, std::int64_t now, const char* host, const void* request,
               std::size_t n, std::vector<uint8_t>& out) {
    // Emptied first, so each failure below leaves the caller with no bytes.
    out.clear();
    if (!key.loaded() || !peer_auth_host_name_ok(host)) return 0;
    const std::size_t host_len = std::strlen(host);
    // The layout is tag, 8 bytes of time, 1 byte of host length, host, request. A host "node1" and
    // a request of 100 bytes need 114 bytes besides the tag.
    const std::size_t total = ClusterKey::TAG_BYTES + DGRAM_TIME_BYTES + 1 + host_len + n;
    if (total > static_cast<std::size_t>(DGRAM_MAX_BYTES)) return 0;
    std::vector<uint8_t> time_host(DGRAM_TIME_BYTES + 1 + host_len);
    put_time(now, time_host.data());
    time_host[DGRAM_TIME_BYTES] = static_cast<uint8_t>(host_len);
    std::memcpy(time_host.data() + DGRAM_TIME_BYTES + 1, host, host_len);
    const uint8_t* req = static_cast<const uint8_t*>(request);
    const std::vector<uint8_t> material = dgram_material(time_host.data(), time_host.size(), req, n);
    unsigned char tag[ClusterKey::TAG_BYTES];
    // The tag covers the time and the host as well as the request, so none of them can be changed
    // without the key.
    if (!key.hmac(material.data(), material.size(), tag)) return 0;
    out.reserve(total);
    out.insert(out.end(), tag, tag + ClusterKey::TAG_BYTES);
    out.insert(out.end(), time_host.begin(), time_host.end());
    out.insert(out.end(), req, req + n);
    return 1;
}

// Lengths are tested first, then the tag, and only then are the time and the host name looked at.
// On success request points into the caller's datagram, which must stay in place while it is used;
// host stays empty on failure.
int check_dgram(const ClusterKey& key, std::int64_t now, const void* datagram, std::size_t len,
                string& host, const uint8_t** request, std::size_t* n, string& reason) {
    host = string();
    const uint8_t* d = static_cast<const uint8_t*>(datagram);
    const std::size_t head = ClusterKey::TAG_BYTES + DGRAM_TIME_BYTES + 1;
    if (len < head) {
        reason = "the datagram is too short";
        return 0;
    }
    // The length byte is the last of the fixed head, so the test above already made sure that it
    // is there.
    const std::size_t host_len = d[head - 1];
    if (host_len == 0 || len < head + host_len) {
        reason = "the datagram's host name is missing or cut short";
        return 0;
    }
    const uint8_t* time_host = d + ClusterKey::TAG_BYTES;
    const uint8_t* req = d + head + host_len;
    const std::size_t req_len = len - head - host_len;
    const std::vector<uint8_t> material =
        dgram_material(time_host, DGRAM_TIME_BYTES + 1 + host_len, req, req_len);
    if (!key.verify(material.data(), material.size(), d)) {
        reason = "the datagram's tag does not match the cluster key";
        return 0;
    }
    const std::int64_t sent = get_time(time_host);
    // The distance is taken in unsigned arithmetic, where no pair of signed
    // times can overflow it.
    const std::uint64_t skew = sent > now ? static_cast<std::uint64_t>(sent) - static_cast<std::uint64_t>(now)
                                          : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(sent);
    // Clocks may differ in either direction: a time of 1000 checked at 1007 is 7 off, just as 1007
    // checked at 1000. A distance equal to the maximum still passes.
    if (skew > static_cast<std::uint64_t>(DGRAM_MAX_SKEW_S)) {
        reason = string::format("the datagram's time is %llu seconds off", static_cast<unsigned long long>(skew));
        return 0;
    }
    string name(reinterpret_cast<const char*>(d + head), static_cast<int>(host_len));
    if (!peer_auth_host_name_ok(name.chars())) {
        reason = "the datagram's host name is malformed";
        return 0;
    }
    host = name;
    *request = req;
    *n = req_len;
    return 1;
}

// Encodes a request as one record in memory: the code first, then what fill writes. Without fill
// the record holds the code alone.
int encode_request(int32_t code, int (*fill)(QwStream&, void*), void* arg, std::vector<uint8_t>& out) {
    MemoryFileDesc* mem = new MemoryFileDesc();
    QwStream stream(mem);
    stream.encode();
    int c = code;
    int ok = xdr_int(stream.xdrs(), &c);
    if (ok && fill) ok = fill(stream, arg);
    // Ends the record and sends it on to mem; before this, part of it may still be in the stream's
    // own buffer.
    if (ok) ok = stream.endofrecord(1);
    // Copied out while the stream still exists, since mem goes with it. A failed encoding gives no
    // bytes, not half a record.
    out = ok ? mem->written() : std::vector<uint8_t>();
    return ok ? 1 : 0;
}
