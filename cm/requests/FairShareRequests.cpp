/*
 * Answers the fair-share query and carries out the fair-share order, both working on the central
 * manager's one fair-share table. Each request is decoded, its sender identified, and then the
 * same tests are made in turn: administrator, backfill scheduler, fair share switched on. The
 * query collects its entries into members and sends them as a fixed sequence of fields. The order
 * either saves the table to a file or clears it and queues reset or restore orders to the
 * scheduling daemons, and answers with one integer.
 */
#include "requests/FairShareRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <strings.h>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "model/CmClock.h"
#include "fairshare/cmFairShare.h"
#include "model/FairShare.h"
#include "model/PrioParms.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "schedd/ScheddFairShare.h"
#include "schedd/ScheddOrders.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

const char* const kOrderFn = "virtual void FairShareOrderInboundTransaction::do_command()";

cmFairShareHashtable* global_table() { return cm::thecm ? cm::thecm->fair_share_table : nullptr; }

// The scheduler type of the daemon's state (hold-and-defer without one).
int32_t scheduler_type() { return cm::thecm ? cm::thecm->env().scheduler_type : scheduler_kind::HOLD_AND_DEFER; }

// False when there is no central manager, because scheduler_type then falls back to
// hold-and-defer; the requests are then refused before the table is looked for.
bool backfill() { return scheduler_type() == scheduler_kind::BACKFILL; }

const char* scheduler_name() {
    switch (scheduler_type()) {
        case scheduler_kind::BACKFILL:
            return "BACKFILL";
        case scheduler_kind::API:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

bool fair_share_on() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->fair_share_on();
}

void end_reply(QwStream& s, int32_t& status) {
    status = s.endofrecord(1);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
}

// The path an administrator's order names must be absolute and hold no
// ".." component.
bool order_path_ok(const std::string& p) {
    // A ".." counts only as a whole component: "/a/../b" is caught by the search and "/a/.." by
    // the test of the last three characters, while "/a/..b" passes both.
    return !p.empty() && p[0] == '/' && p.find("/../") == std::string::npos &&
           !(p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0);
}

// The file an administrator's order names, opened for reading as the
// daemon: a regular file that is not a symbolic link.  It is opened without
// waiting (a FIFO or a device would hold the daemon's requests) and looked
// at before anything is read.  Null with errno set otherwise.
FILE* open_order_file(const string& path) {
    // A null character pointer becomes an empty path, which the next test turns down with EINVAL.
    const std::string p(path.chars() ? path.chars() : "");
    if (!order_path_ok(p)) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    // The check is made on the open descriptor and not on the path, so it speaks of the very file
    // that will be read, even if the name is given to another file meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Not waiting was needed only for the open; the flag is taken off again so that the stdio
    // reads that follow behave as ordinary blocking reads.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* fp = ::fdopen(fd, "r");
    // fdopen takes over the descriptor only when it succeeds. After success, the caller's fclose
    // closes both.
    if (!fp) ::close(fd);
    return fp;
}

// A new file beside the one an order names, to be renamed over it once
// written whole: a save cut short leaves whatever was there.  -1 with errno
// set when it cannot be made.
int open_aside(const std::string& target, std::string& temp) {
    if (!order_path_ok(target)) {
        errno = EINVAL;
        return -1;
    }
    // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
    // buffer. For "/var/fs" the template is "/var/fs.XXXXXX". Keeping it in the same directory
    // keeps the later rename within one directory, where it replaces the old file in one step.
    std::vector<char> name(target.begin(), target.end());
    for (const char c : std::string(".XXXXXX")) name.push_back(c);
    name.push_back(0);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    // temp is set only when the file was made, so callers may unlink it only after a descriptor of
    // 0 or more.
    if (fd >= 0) temp = name.data();
    return fd;
}

const char* time_text(int32_t t, char* buf, std::size_t n) {
    std::time_t tt = t;
    std::tm tmv;
    // A time that cannot be converted or does not fit gives an empty text. The result is the
    // caller's own buffer, so it lasts only as long as that does.
    if (!localtime_r(&tt, &tmv) || !std::strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tmv)) buf[0] = 0;
    return buf;
}

}  // namespace

// ---- 154: the fair-share query

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(QwStream& stream, Machine* machine)
    : UserCommandBase(stream, machine) {
    QwCluster* c = QwConfig::this_cluster;
    // The time and the cluster's settings are taken when the request object is built, so the reply
    // carries those values even if the gathering takes a while. Without a cluster both settings
    // are 0.
    current_time = cmclock::now();
    fair_share_total_shares = c ? c->fair_share_total_shares : 0;
    fair_share_interval = c ? c->fair_share_interval : 0;
}

// Puts either the count of entries or a refusal code into number_of_entries; send_entries tells
// them apart by the sign. The first test that fails decides, so a requester without permission
// learns nothing about the scheduler or the fair-share setting.
void QueryFairShareInboundTransaction::gather_entries(bool admin) {
    if (!admin) {
        number_of_entries = API_NO_PERMISSION;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Queuewright administrator.\n",
                 user_name.empty() ? "(unknown)" : user_name.chars());
    } else if (!backfill()) {
        number_of_entries = API_NOT_SUPPORTED;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
    } else if (!fair_share_on()) {
        number_of_entries = API_NOT_ENABLED;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
    } else if (cmFairShareHashtable* t = global_table()) {
        // QUERY_ALL wins over the user and group flags and ignores both lists.
        if (request_flags & QueryParms::QUERY_ALL) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            number_of_entries =
                t->getQueryData(entry_names, entry_types, allocated_shares, used_shares, used_vx_shares);
        } else {
            // These two flags only choose what is logged. Both lists go to getQueryData whichever
            // flag is set.
            if (request_flags & QueryParms::QUERY_USER)
                dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                         userlist.size());
            if (request_flags & QueryParms::QUERY_GROUP)
                dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                         grouplist.size());
            number_of_entries = t->getQueryData(userlist, grouplist, entry_names, entry_types, allocated_shares,
                                                used_shares, used_vx_shares);
        }
    }
}

// The reader has to take the fields in this same order: count, time, total shares, interval, then
// the five lists. The lists are parallel, one element per entry, so a new field changes the
// protocol for the receiving side as well. The first failed send ends the reply and returns false.
bool QueryFairShareInboundTransaction::send_entries() {
    QwStream& s = *stream_;
    auto fail = [](const char* what) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", what);
        return false;
    };
    if (!xdr_int(s.xdrs(), &number_of_entries)) return fail("number_of_entries");
    // A negative count is a refusal code with nothing after it. It still returns true, because the
    // code was delivered and the caller must go on to the ending integer.
    if (number_of_entries < 0) return true;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
    char buf[64];
    if (!xdr_int(s.xdrs(), &current_time)) return fail("current_time");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", current_time,
             time_text(current_time, buf, sizeof buf));
    if (!xdr_int(s.xdrs(), &fair_share_total_shares)) return fail("fair_share_total_shares");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n", fair_share_total_shares);
    if (!xdr_int(s.xdrs(), &fair_share_interval)) return fail("fair_share_interval");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n", fair_share_interval);
    if (!entry_names.route(s)) return fail("entry_names");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: entry_names has been sent\n");
    if (!entry_types.route(s)) return fail("entry_types");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: entry_types has been sent\n");
    if (!allocated_shares.route(s)) return fail("allocated_shares");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: allocated_shares has been sent\n");
    if (!used_shares.route(s)) return fail("used_shares");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: used_shares has been sent\n");
    if (!used_vx_shares.route(s)) return fail("used_vx_shares");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: used_vx_shares has been sent\n");
    return true;
}

void QueryFairShareInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ QueryFairShare\n");
    QwStream& s = *stream_;
    {
        QueryParms* q = new QueryParms(0);
        q->get_ref(nullptr);
        s.decode();
        Element* e = q;
        Element::route_decode(s, e);
        request_flags = q->flags;
        userlist = q->userList;
        grouplist = q->groupList;
        // Flags and lists are taken into members before this, because the parameter object may go
        // away with its last reference.
        q->rel_ref(nullptr);
    }
    user_name = authenticated_requester(*this);
    s.encode();
    // The flag stays on the stream until changed, so each way out of this method below has to set
    // it back to 0.
    s.set_route_flag(0x3800009a);
    const bool admin = user_is_administrator(user_name) != 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isQWadmin=%s, securityId=%s\n",
             user_name.chars(), admin ? "true" : "false", user_name.chars());
    gather_entries(admin);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", number_of_entries);
    // After a failed send the ending integer is left out; the reply is already broken off at that
    // point.
    if (!send_entries()) {
        s.set_route_flag(0);
        return;
    }
    send_ending_integer();
    s.set_route_flag(0);
}

// ---- 155: the fair-share order

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
    // Happens after the answer has been sent, since the object outlives do_command, and for
    // refused orders as well.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Writes the table to a new file beside the target and renames it into place only when every step
// before has worked. Whatever goes wrong, the requester gets the one code API_CANT_WRITE_FILE; the
// errno value goes to the log only.
int32_t FairShareOrderInboundTransaction::save(const QwFairShareParms& p) {
    if (!p.hasSaveDir) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
        return API_CANT_WRITE_FILE;
    }
    if (p.savedFile.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
        return API_CANT_WRITE_FILE;
    }
    cmFairShareHashtable* t = global_table();
    const std::string target(p.savedFile.chars());
    std::string temp;
    const int fd = t ? open_aside(target, temp) : -1;
    FILE* fp = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!fp) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
                 p.savedFile.chars(), errno);
        // A valid descriptor here means fdopen failed after the new file was made, so the file has
        // to be closed and removed by hand.
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
        }
        return API_CANT_WRITE_FILE;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n",
             p.savedFile.chars());
    int rc = t->saveToFile(fp);
    if (rc == 0 && ::fsync(fd) != 0) rc = errno ? errno : EIO;
    // fclose stands on the left so that it runs even after an earlier error, while rc keeps the
    // first error. It also writes out what is still buffered, so its failure counts as a failed
    // save. EIO stands in when errno is 0, as rc must not look like success.
    if (std::fclose(fp) != 0 && rc == 0) rc = errno ? errno : EIO;
    // Must come last: once it succeeds the old file is replaced. If it fails, the new file is
    // still there under its temporary name and is unlinked below.
    if (rc == 0 && ::rename(temp.c_str(), target.c_str()) != 0) rc = errno ? errno : EIO;
    if (rc != 0) {
        ::unlink(temp.c_str());
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
                 p.savedFile.chars(), rc);
        return API_CANT_WRITE_FILE;
    }
    return 0;
}

// Does everything that can fail before it touches the table: checks the daemons, then opens and
// reads the file if one is named. Only then is the table cleared and an order queued to each
// daemon.
int32_t FairShareOrderInboundTransaction::reset_or_restore(const QwFairShareParms& p) {
    cmFairShareHashtable* t = global_table();
    if (!t) return 0;
    std::vector<cmMachine*> up;
    Vector<string> down(0, 4);
    const int ndown = t->checkSchedds(up, down);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", kOrderFn,
             static_cast<int>(up.size()), ndown);
    // The machines in up come with references held, so each return after this point has to call
    // release unless up is empty.
    auto release = [&up]() {
        for (cmMachine* m : up) m->rel_ref(kOrderFn);
    };
    // One daemon down refuses the whole order: with three up and one down the answer is
    // API_SCHEDD_DOWN and no daemon gets an order, so the up daemons do not end up reset while
    // another keeps its old data.
    if (ndown > 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't be processed.\n",
                 ndown);
        release();
        return API_SCHEDD_DOWN;
    }
    if (up.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request can't be processed.\n");
        return 0;
    }
    FairShareHashtable* restored = nullptr;
    // The file name alone tells the two operations apart: an empty one means reset, and restored
    // then stays null.
    if (!p.savedFile.empty()) {
        FILE* fp = open_order_file(p.savedFile);
        if (!fp) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
                     p.savedFile.chars(), errno);
            release();
            return API_CANT_READ_FILE;
        }
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n",
                 p.savedFile.chars());
        restored = t->restoreFromFile(fp, string("FairShareHashtableWithDataRestoredFrom") + p.savedFile);
        std::fclose(fp);
        // Returning here leaves the clear below unreached, so an unreadable file does not cost the
        // manager its present data.
        if (!restored) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                     p.savedFile.chars());
            release();
            return API_CANT_READ_FILE;
        }
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
    }
    t->clear(kOrderFn);
    for (std::size_t i = 0; i < up.size(); ++i) {
        // The restored data goes to the first daemon only. With three up, a restore queues one
        // RESTORE and two RESET orders, so the saved shares are handed out once and not three
        // times; a plain reset queues three RESET orders.
        const bool restore = restored && i == 0;
        queue_order_on(new FairShareOrderOutboundTransaction(restore ? FairShare::RESTORE : FairShare::RESET,
                                                             restore ? restored : nullptr),
                       up[i]);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", kOrderFn,
                 restore ? "RESTORE" : "RESET", up[i]->name().chars());
    }
    // Only after the loop, which still uses the machines for queueing and logging.
    release();
    return 0;
}

void FairShareOrderInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(D_PERF, "@@@ FairShareOrder\n");
    QwStream& s = *stream_;
    QwFairShareParms* p = new QwFairShareParms(0);
    p->get_ref(nullptr);
    s.decode();
    Element* e = p;
    // The result is kept and looked at only after the other tests, so a requester without
    // permission gets API_NO_PERMISSION even when the order was garbled.
    const int decoded = Element::route_decode(s, e);
    user_name = authenticated_requester(*this);
    const bool admin = user_is_administrator(user_name) != 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isQWadmin=%s, securityId=%s\n",
             user_name.chars(), admin ? "true" : "false", user_name.chars());
    int32_t answer = 0;
    if (!admin) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Queuewright administrator.\n",
                 user_name.empty() ? "(unknown)" : user_name.chars());
        answer = API_NO_PERMISSION;
    } else if (!backfill()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the %s scheduler.\n",
                 scheduler_name());
        answer = API_NOT_SUPPORTED;
    } else if (!fair_share_on()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
        answer = API_NOT_ENABLED;
    } else if (!decoded) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
        answer = API_CANT_TRANSMIT;
    } else {
        p->printData();
        if (p->operation == QwFairShareParms::SAVE)
            answer = save(*p);
        else if (p->operation == QwFairShareParms::RESET_OR_RESTORE)
            answer = reset_or_restore(*p);
    }
    // Nothing below needs the parameters: the answer is a plain integer, so they can go before the
    // reply is sent.
    p->rel_ref(nullptr);
    s.encode();
    // Refusals, failures and success share this one exit, so the requester gets exactly one
    // integer whichever branch set it.
    status_ = xdr_int(s.xdrs(), &answer);
    if (status_) end_reply(s, status_);
}
