/*
 * Sends the central manager a fair-share query or order and reads its reply, each over a stream
 * opened for that one call. The request parameters are reference-counted objects, held from
 * creation until the exchange no longer needs them. A query's reply is a count, three totals and
 * five parallel lists that are joined into entries; an order's reply is a single integer. The
 * order in which fields are routed is the wire format, so it must match the other end.
 */
#include "cmd/FairShareApi.h"

#include <ctime>
#include <memory>

#include "cmd/QwApi.h"
#include "model/PrioParms.h"
#include "model/RequestParms.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"
#include "stream/Xdr.h"

namespace {

// A list read from the answer: at most this many entries.
constexpr int32_t kMaxEntries = 1 << 22;

}  // namespace

int qw_fair_share_query(int32_t flags, const std::vector<std::string>& users, const std::vector<std::string>& groups,
                        FairShareListing& out) {
    ApiProcess::create(1);
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(nullptr, s, reason) != QW_API_OK) return -1;
    QueryParms* q = new QueryParms(0);
    q->get_ref(nullptr);
    q->flags = flags;
    for (const std::string& u : users) q->userList.insert(string(u.c_str()));
    for (const std::string& g : groups) q->groupList.insert(string(g.c_str()));
    int32_t code = 154;
    s->encode();
    const bool sent = s->route(code) && q->route(*s) && s->endofrecord(1);
    // Released before the result is tested, so a failed send gives up the reference too.
    q->rel_ref(nullptr);
    if (!sent) return -1;
    s->decode();
    int32_t n = 0;
    if (!xdr_int(s->xdrs(), &n)) return -1;
    // A negative count is the manager's own refusal code and goes back unchanged; nothing follows
    // it that is read here.
    if (n < 0) return n;
    if (n > kMaxEntries) return -1;
    Vector<string> names(0, 8);
    Vector<int> types(0, 8), allocated(0, 8), used(0, 8), used_vx(0, 8);
    if (!xdr_int(s->xdrs(), &out.current_time) || !xdr_int(s->xdrs(), &out.total_shares) ||
        !xdr_int(s->xdrs(), &out.interval_hours) || !names.route(*s) || !types.route(*s) || !allocated.route(*s) ||
        !used.route(*s) || !used_vx.route(*s))
        return -1;
    // The loop indexes all five lists with one i, so each must hold exactly n items. On a mismatch
    // the entries in out stay as they were, though its three totals have already been overwritten;
    // use out only after 0.
    if (names.size() != n || types.size() != n || allocated.size() != n || used.size() != n || used_vx.size() != n)
        return -1;
    out.entries.clear();
    for (int i = 0; i < n; ++i)
        out.entries.push_back({names[i].chars() ? names[i].chars() : "", types[i], allocated[i], used[i], used_vx[i]});
    return 0;
}

int qw_fair_share_order(int32_t operation, const char* savedir, const char* savedfile, std::string& saved_path) {
    ApiProcess::create(1);
    QwFairShareParms* p = new QwFairShareParms(0);
    p->get_ref(nullptr);
    p->operation = operation;
    // A SAVE without a directory falls to the other branch and sends savedfile, if given;
    // saved_path is then left alone.
    if (operation == QwFairShareParms::SAVE && savedir) {
        p->hasSaveDir = 1;
        p->saveDir = string(savedir);
        // The file's name in the directory: the time of the save.
        char stamp[32];
        // Local time to the second: 5 January 2026, 14:03:09 gives the suffix 20260105140309.
        const std::time_t now = std::time(nullptr);
        std::tm tmv;
        localtime_r(&now, &tmv);
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
        // Trailing slashes are dropped for the file name only, so "/var/fs//" yields
        // "/var/fs/fair_share_data." plus the stamp, while saveDir keeps the caller's text. The
        // path is set before anything is sent, so it does not show that the save succeeded.
        std::string dir(savedir);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        saved_path = dir + "/fair_share_data." + stamp;
        p->savedFile = string(saved_path.c_str());
    } else if (savedfile) {
        p->savedFile = string(savedfile);
    }
    std::unique_ptr<QwStream> s;
    string reason;
    // This value stands unless a whole reply is read, so -6 covers a failed connection, send or
    // read.
    int answer = -6;
    if (open_central_manager(nullptr, s, reason) == QW_API_OK) {
        int32_t code = 155;
        s->encode();
        if (s->route(code) && p->route(*s) && s->endofrecord(1)) {
            s->decode();
            int32_t a = 0;
            if (xdr_int(s->xdrs(), &a)) answer = a;
        }
    }
    p->rel_ref(nullptr);
    return answer;
}
