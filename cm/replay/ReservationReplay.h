// The reservation requests of a trace: make, change, remove and bind as a
// user asks for them, decided by the same functions the central manager's
// request handlers call (reservation/ReservationDecisions.h).  Each prints
// the answer the requester would hear:
//   "reservation ID VERB answer CODE NAME"
// (remove and unbind name no reservation: "reservation - VERB answer ...").
//
//   reservation make ID [owner=U] [admin=1] [group=G] start=T duration=S
//               (nodes=N | hosts=H1,H2... | hosts=all | step=STEP | cnodes=N)
//               [mode=...] [users=U1,U2...] [groups=G1,G2...]
//                               the same make request of U (alice when no
//                               owner is named), printed as the cluster's
//                               new state: "reservation ID made on M1,M2..."
//                               (a torus reservation: "on partition ...")
//                               or "reservation ID refused rc CODE" ("...
//                               already created" when ID was known)
//   reservation make ID as=U [admin=1] [group=G] start=T duration=S
//               (nodes=N | hosts=H1,H2... | step=STEP | cnodes=N)
//               [mode=shared|remove_on_idle|both] [users=U1,U2...]
//               [groups=G1,G2...]
//                               U's make request for ID (SCHEDD.N.r), with
//                               its checks, U's and G's limits and the
//                               choice of machines; T is the trace's time
//   reservation change ID as=U [admin=1] [start=T|start=+S|start=-S]
//               [duration=S|duration=+S|duration=-S]
//               [nodes=N|nodes=+N|nodes=-N | hosts=H1,H2... | add=H1...
//               | del=H1... | step=STEP | cnodes=N]
//               [shared=0|1] [remove_on_idle=0|1]
//               [users=[+|-]U1,U2...] [groups=[+|-]G1,G2...]
//               [owner=U2] [group=G2]
//                               U's change request: absolute or relative
//                               times, the machines by count (relative:
//                               added or given back), by host list, added
//                               or deleted hosts, by step or by c-nodes,
//                               the modes, the lists (replaced, added to,
//                               taken from), the owner and owning group
//   reservation remove [ID...|all] as=U [admin=1] [users=U1...]
//               [groups=G1...] [hosts=H1...]
//                               U's remove request, by ids or criteria
//   reservation bind ID STEP[,STEP...] as=U [admin=1]
//   reservation unbind STEP[,STEP...] as=U [admin=1]
//                               U's bind (unbind) request for the steps
//   reservation journal open    the central manager's reservation journal,
//                               kept in the replay's directory from here on
//   reservation journal full    the disk under the journal is full for the
//                               next request: its write of the journal fails
//                               (the request is decided with no file of the
//                               process allowed to grow)
//
// Each request is first refused, as its handler refuses it, when the
// cluster's scheduler does no advance reservations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class VxPartition;
class cmState;
struct MakeReservationRequest;

// A torus partition as the traces print it: its size, shape and components.
std::string reservation_partition_text(VxPartition* p);

class ReservationReplay {
public:
    // dir: the replay's own directory, where a journal is kept.
    ReservationReplay(std::ostream& out, cmState& state, long long start, std::string dir)
        : out_(out), state_(state), start_(start), dir_(std::move(dir)) {}
    ~ReservationReplay();
    ReservationReplay(const ReservationReplay&) = delete;
    ReservationReplay& operator=(const ReservationReplay&) = delete;

    // Whether the words after "reservation" are a request of a user.
    static bool takes(const std::vector<std::string>& words, const std::map<std::string, std::string>& named);
    // The words after "reservation"; false with the reason in error.
    bool command(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                 std::string& error);

private:
    using Named = std::map<std::string, std::string>;
    bool journal(const std::string& what, std::string& error);
    // Runs the request as its handler would: after the scheduler check,
    // and once on a full disk when the trace asked for it.
    void decide(const char* cmd, const std::function<void(int32_t)>& refuse, const std::function<void()>& request);
    bool make_request(const std::string& id, const Named& named, const std::string& owner,
                      MakeReservationRequest& request, std::string& error);
    bool make(const std::string& id, const Named& named, std::string& error);
    bool plain_make(const std::string& id, const Named& named, std::string& error);
    bool change(const std::string& id, const Named& named, std::string& error);
    bool remove(const std::vector<std::string>& ids, const Named& named, std::string& error);
    bool bind(const std::string& id, const std::string& steps, bool unbind, const Named& named, std::string& error);

    std::ostream& out_;
    cmState& state_;
    long long start_;
    std::string dir_;
    std::string journal_path_;
    bool journal_full_ = false;
};
