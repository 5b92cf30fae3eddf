/*
 * Turns the words of one trace command into a reservation request, runs it on the shared state
 * through the decision functions and prints the answer. command() picks the path by verb; each
 * builder fills a request, then hands it as a callback to decide(), which refuses it, runs it, or
 * runs it once under a file size limit. The answer lands in a Heard on the builder's stack, so the
 * decision has to be complete when decide() returns. A journal must be opened before it can be
 * marked full, and that mark waits for the next request that passes the scheduler check.
 */
#include "replay/ReservationReplay.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "model/ScanSteps.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "reservation/ReservationDecisions.h"
#include "reservation/ReservationSync.h"
#include "state/cmState.h"
#include "model/RequestParms.h"
#include "model/Reservation.h"

namespace {

// Names this code as the holder when a reference is released.
const char* const kWho = "ReservationReplay";

// Accepts a number only if it fills the whole text: stoll stops at the first odd character, so
// "12x" gives used 2 against a size of 3 and is refused. A sign is accepted, which lets "+600" and
// "-600" come through as 600 and -600. Text beyond the range of long long throws and gives false,
// as empty text does.
bool to_number(const std::string& text, long long& v) {
    if (text.empty()) return false;
    std::size_t used = 0;
    try {
        v = std::stoll(text, &used);
    } catch (...) {
        return false;
    }
    return used == text.size();
}

// Splits at commas and drops empty items, so "a,,b" gives a and b, and empty text gives an empty
// list rather than one empty name.
Vector<string> list_of(const std::string& text) {
    Vector<string> out(0, 5);
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.insert(string(item.c_str()));
    return out;
}

// Gives a copy, so the result does not depend on the map. A key that is present without text gives
// the empty text, not the fallback.
std::string value(const std::map<std::string, std::string>& named, const char* key, const char* otherwise = "") {
    auto it = named.find(key);
    return it == named.end() ? std::string(otherwise) : it->second;
}

// What the requester heard: the replay checks that every request answers
// exactly once.
struct Heard {
    // Counted rather than flagged, so that silence and a second answer are both caught. The result
    // alone cannot tell silence from success, as it starts as Ok.
    int times = 0;
    ReservationResult result = ReservationResult::Ok;
    // The callback holds the address of this object, so the Heard must stay in place and alive
    // until the request can no longer answer.
    ReservationAnswer answer() {
        return [this](ReservationResult r) {
            ++times;
            result = r;
        };
    }
};

// The answer of a request its handler refuses before it is decided.
std::function<void(int32_t)> refusal(Heard& heard) {
    // A refusal is counted through the same callback as a decided answer. decide() passes the wire
    // form of the code, which is turned back into a result here.
    return [&heard](int32_t code) { heard.answer()(reservation_result(code)); };
}

// A relative value (+N or -N) or an absolute one.
bool relative(const std::string& text) { return !text.empty() && (text[0] == '+' || text[0] == '-'); }

// A list item: replaced (plain), added to (+) or taken from (-); the kinds
// of the user list, or of the group list at base + 3.
void list_item(const std::string& text, int32_t base, int32_t& kind, Vector<string>& names) {
    // With "+u1,u2" the kind is base + 1 and the sign is cut off before splitting, which leaves u1
    // and u2; "u1,u2" keeps base and is split whole. Only the first character is tested, so one
    // sign holds for the whole list.
    kind = base;
    std::string rest = text;
    if (!rest.empty() && rest[0] == '+') kind = base + 1;
    if (!rest.empty() && rest[0] == '-') kind = base + 2;
    if (kind != base) rest = rest.substr(1);
    names = list_of(rest);
}

// The steps of a bind request are checked and bound as the handler's are.
class BindVisitor : public ScanSteps {
public:
    // Keeps references only, so the state and the request must outlive the visitor.
    BindVisitor(cmState& state, const BindReservationRequest& request) : state_(state), request_(request) {}
    int check_step(cmStep* step) override { return check_bind_step(request_, step); }
    void process_step(cmStep* step) override { bind_reservation_step(state_, request_, step); }

private:
    cmState& state_;
    const BindReservationRequest& request_;
};

}  // namespace

// Tests the verb alone; missing identifiers and steps are reported by command(). That method reads
// words[1] unchecked and treats a verb it does not test for as bind, so it relies on this test
// having passed.
bool ReservationReplay::takes(const std::vector<std::string>& words, const std::map<std::string, std::string>&) {
    if (words.size() < 2) return false;
    const std::string& verb = words[1];
    return verb == "make" || verb == "change" || verb == "remove" || verb == "bind" || verb == "unbind" ||
           verb == "journal";
}

bool ReservationReplay::command(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                                std::string& error) {
    const std::string& verb = words[1];
    // Handled before the as= check, since a journal command has no requester.
    if (verb == "journal") return journal(words.size() > 2 ? words[2] : std::string(), error);
    // The presence of as= alone chooses between the two makes, even when owner= is given as well.
    if (verb == "make" && !named.count("as")) {
        if (words.size() < 3) return (error = "reservation make needs an identifier", false);
        return plain_make(words[2], named, error);
    }
    if (!named.count("as")) {
        error = "a reservation request needs as=USER";
        return false;
    }
    // When "remove" is the last word, begin() + 2 equals end(): the id list is empty and the
    // request rests on its criteria alone.
    if (verb == "remove") return remove(std::vector<std::string>(words.begin() + 2, words.end()), named, error);
    if (verb == "unbind") {
        if (words.size() < 3) return (error = "reservation unbind needs steps", false);
        // The "-" is only for the printed line; bind() puts an empty id into the request when it
        // unbinds.
        return bind("-", words[2], true, named, error);
    }
    if (words.size() < 3) return (error = "reservation " + verb + " needs an identifier", false);
    if (verb == "make") return make(words[2], named, error);
    if (verb == "change") return change(words[2], named, error);
    if (words.size() < 4) return (error = "reservation bind needs a reservation and steps", false);
    return bind(words[2], words[3], false, named, error);
}

ReservationReplay::~ReservationReplay() {
    // The path is empty unless a journal was asked for. The file is removed by name, which works
    // even while the state still has it open.
    if (!journal_path_.empty()) ::unlink(journal_path_.c_str());
}

bool ReservationReplay::journal(const std::string& what, std::string& error) {
    if (what == "open") {
        if (dir_.empty()) return (error = "the replay has no directory for a journal", false);
        journal_path_ = dir_ + "/reservation_journal";
        // Whether this worked is judged by the state's journal being open afterwards.
        read_reservation_journal(state_, journal_path_);
        if (!state_.reservation_journal.is_open()) return (error = "the journal " + journal_path_ + " cannot be opened", false);
        return true;
    }
    if (what == "full") {
        if (!state_.reservation_journal.is_open()) return (error = "reservation journal full needs an open journal", false);
        // Only a mark: the limit itself is set in decide(), around the request it is meant for.
        journal_full_ = true;
        return true;
    }
    return (error = "reservation journal needs open or full", false);
}

void ReservationReplay::decide(const char* cmd, const std::function<void(int32_t)>& refuse,
                               const std::function<void()>& request) {
    // A scheduler refusal returns before journal_full_ is looked at, so a full disk that was asked
    // for is kept for a later request.
    const ReservationResult scheduler = reservation_scheduler_check(cmd);
    if (scheduler != ReservationResult::Ok) {
        refuse(wire_code(scheduler));
        return;
    }
    if (!journal_full_) {
        request();
        return;
    }
    // The disk holds no more than the journal has now: the process may not
    // make any file larger while the request is decided, as a full disk
    // would refuse it.  What the trace printed so far is written first.
    journal_full_ = false;
    // Under the limit a late flush of this text could fail too, if the trace goes to a file that
    // is already longer than the journal.
    out_.flush();
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    struct rlimit full = before;
    // Only the soft limit is lowered. The hard limit stays as it was read, so the old value can be
    // put back without privilege. With a journal of 4096 bytes, a write that starts at offset 4096
    // fails.
    full.rlim_cur = static_cast<rlim_t>(state_.reservation_journal.file_bytes());
    struct sigaction quiet {}, saved {};
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG instead, and the request sees an ordinary write error.
    // Afterwards the limit is lifted before the old handler returns, so no write meets the limit
    // with the signal active.
    quiet.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &quiet, &saved);
    ::setrlimit(RLIMIT_FSIZE, &full);
    request();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &saved, nullptr);
}

namespace {

bool report(std::ostream& out, const std::string& id, const char* verb, const Heard& heard, std::string& error) {
    // No answer and more than one both fail the command. A refusal that was answered once is a
    // normal result and is printed below.
    if (heard.times != 1) {
        error = "the " + std::string(verb) + " request was answered " + std::to_string(heard.times) + " times";
        return false;
    }
    const int32_t code = wire_code(heard.result);
    out << "reservation " << id << " " << verb << " answer " << code << " " << reservation_rc(code) << "\n";
    return true;
}

}  // namespace

bool ReservationReplay::make_request(const std::string& id, const Named& named, const std::string& owner,
                                     MakeReservationRequest& request, std::string& error) {
    // ID is SCHEDD.N.r: the scheduling daemon's host and its number.
    const std::size_t tail = id.size() >= 2 && id.compare(id.size() - 2, 2, ".r") == 0 ? id.size() - 2 : 0;
    // With "host.12.r" the tail is 7 and the search back from 6 finds the dot at 4, which gives
    // host "host" and number 12. Dots inside the host name do no harm, as the last one before the
    // tail is taken. A name without ".r" has tail 0 and is refused through npos; ".12.r" is
    // refused for its empty host.
    const std::size_t dot = tail ? id.rfind('.', tail - 1) : std::string::npos;
    long long number = 0, start = 0, duration = 0, count = 0;
    if (dot == std::string::npos || dot == 0 || !to_number(id.substr(dot + 1, tail - dot - 1), number))
        return (error = "a reservation to make is named SCHEDD.N.r", false);
    // Both are required: a missing key gives empty text, which to_number() refuses.
    if (!to_number(value(named, "start"), start) || !to_number(value(named, "duration"), duration))
        return (error = "reservation make needs start=T and duration=S", false);
    request.schedd_host = string(id.substr(0, dot).c_str());
    request.submit_host = request.schedd_host;
    request.reservation_number = static_cast<int32_t>(number);
    request.owner = string(owner.c_str());
    request.isQWadmin = named.count("admin") ? 1 : 0;
    request.qw_group = string(value(named, "group", "science").c_str());
    // The given start counts from the trace's start: start=600 with start_ at 1000 gives 1600.
    request.start_time = static_cast<int32_t>(start_ + start);
    request.duration = static_cast<int32_t>(duration);
    // The first of nodes, hosts, step and cnodes wins and the rest are not looked at. With none of
    // them data_type stays as the request was built.
    if (named.count("nodes")) {
        request.data_type = RESERVATION_BY_NODE;
        if (!to_number(named.at("nodes"), count)) return (error = "bad nodes", false);
        request.number_of_nodes = static_cast<int32_t>(count);
    } else if (named.count("hosts")) {
        request.data_type = RESERVATION_BY_HOSTLIST;
        request.node_list = list_of(named.at("hosts"));
    } else if (named.count("step")) {
        request.data_type = RESERVATION_BY_JOBSTEP;
        request.job_step = string(named.at("step").c_str());
    } else if (named.count("cnodes")) {
        request.data_type = RESERVATION_BY_VX_CNODE;
        if (!to_number(named.at("cnodes"), count)) return (error = "bad cnodes", false);
        request.number_of_vx_cnodes = static_cast<int32_t>(count);
    }
    const std::string mode = value(named, "mode");
    // The words shared and remove_on_idle set one bit each, both sets the two, and other or
    // missing text gives 0.
    request.mode = (mode == "shared" || mode == "both" ? Reservation::MODE_SHARED : 0) |
                   (mode == "remove_on_idle" || mode == "both" ? Reservation::MODE_REMOVE_ON_IDLE : 0);
    request.user_list = list_of(value(named, "users"));
    request.group_list = list_of(value(named, "groups"));
    return true;
}

bool ReservationReplay::make(const std::string& id, const Named& named, std::string& error) {
    MakeReservationRequest request;
    if (!make_request(id, named, value(named, "as"), request, error)) return false;
    Heard heard;
    decide("MakeReservationCmd", refusal(heard), [&] { make_reservation(state_, request, heard.answer()); });
    return report(out_, id, "make", heard, error);
}

bool ReservationReplay::plain_make(const std::string& id, const Named& named, std::string& error) {
    MakeReservationRequest request;
    if (!make_request(id, named, value(named, "owner", "alice"), request, error)) return false;
    string key(id.c_str());
    // Looked up before the request, because afterwards an old reservation and a new one look
    // alike. The reference goes back at once, so from here on known may only be tested for null
    // and not followed.
    cmReservation* known = state_.global_reservation_path.find(&key);
    if (known) known->rel_ref(kWho);
    Heard heard;
    decide("MakeReservationCmd", refusal(heard), [&] { make_reservation(state_, request, heard.answer()); });
    if (heard.times != 1)
        return (error = "the make request was answered " + std::to_string(heard.times) + " times", false);
    // A refusal is a result of the trace, so it is printed and true is returned.
    if (heard.result != ReservationResult::Ok) {
        out_ << "reservation " << id << " refused rc " << wire_code(heard.result) << "\n";
        return true;
    }
    if (known) {
        out_ << "reservation " << id << " already created\n";
        return true;
    }
    // This second lookup holds its reference until the partition and nodes are printed; the
    // release at the end gives it back.
    cmReservation* r = state_.global_reservation_path.find(&key);
    if (!r) return (error = "reservation " + id + " was answered 0 and is not known", false);
    out_ << "reservation " << id << " made on";
    if (VxPartition* p = r->reservationVxPartition()) out_ << " partition " << reservation_partition_text(p);
    for (int i = 0; i < r->reserved_nodes.size(); ++i)
        out_ << (i ? "," : " ") << r->reserved_nodes[i].chars();
    out_ << "\n";
    r->rel_ref(kWho);
    return true;
}

// A partition of size 32 and shape 4x4x2 with BP B0 and node card N3 gives "32 c-nodes 4x4x2: B0
// node cards N3". Without node cards the text ends after the BPs.
std::string reservation_partition_text(VxPartition* p) {
    std::string t = std::to_string(p->size) + " c-nodes " + std::to_string(p->shape.x) + "x" +
                    std::to_string(p->shape.y) + "x" + std::to_string(p->shape.z) + ":";
    for (int i = 0; i < p->bpIds.size(); ++i) t += std::string(" ") + p->bpIds[i].chars();
    if (p->nodeCardIds.size()) {
        t += " node cards";
        for (int i = 0; i < p->nodeCardIds.size(); ++i) t += std::string(" ") + p->nodeCardIds[i].chars();
    }
    return t;
}

// Sets just the fields the command names; the others keep the values the request was built with.
// An empty start, duration or nodes counts as absent, while an empty cnodes is refused as a bad
// number.
bool ReservationReplay::change(const std::string& id, const Named& named, std::string& error) {
    ChangeReservationRequest request;
    request.reservation_id = string(id.c_str());
    long long n = 0;
    const std::string start = value(named, "start");
    if (!start.empty()) {
        if (!to_number(start, n)) return (error = "bad start", false);
        request.start_time_change = relative(start) ? RESERVATION_ADD_START_TIME : RESERVATION_START_TIME;
        // start=+600 passes 600 as the shift itself, while start=600 is a trace time and has
        // start_ added.
        request.start_time_input = static_cast<int32_t>(relative(start) ? n : start_ + n);
    }
    const std::string duration = value(named, "duration");
    if (!duration.empty()) {
        if (!to_number(duration, n)) return (error = "bad duration", false);
        request.duration_change = relative(duration) ? RESERVATION_ADD_DURATION : RESERVATION_DURATION;
        request.duration_input = static_cast<int32_t>(n);
    }
    const std::string nodes = value(named, "nodes");
    if (!nodes.empty()) {
        if (!to_number(nodes, n)) return (error = "bad nodes", false);
        // The sign stays in the count: nodes=-2 is sent as an addition of -2, so one kind covers
        // both growing and shrinking.
        request.machine_change = relative(nodes) ? int32_t{RESERVATION_ADD_NUM_NODE} : int32_t{RESERVATION_BY_NODE};
        request.node_count_input = static_cast<int32_t>(n);
    }
    // The request has one machine_change for all ways to name machines, so a later one overwrites
    // an earlier one. With add= and del= both given, the kind and hosts of del= remain; step= and
    // cnodes= further down override these in turn.
    const struct {
        const char* key;
        int32_t kind;
    } host_items[] = {
        {"hosts", RESERVATION_BY_HOSTLIST}, {"add", RESERVATION_ADD_HOSTS}, {"del", RESERVATION_DEL_HOSTS}};
    for (const auto& item : host_items) {
        if (!named.count(item.key)) continue;
        request.machine_change = item.kind;
        request.node_list_input = list_of(named.at(item.key));
    }
    if (named.count("step")) {
        request.machine_change = RESERVATION_BY_JOBSTEP;
        request.job_step = string(named.at("step").c_str());
    }
    if (named.count("cnodes")) {
        if (!to_number(named.at("cnodes"), n)) return (error = "bad cnodes", false);
        request.machine_change = RESERVATION_BY_VX_CNODE;
        request.number_of_vx_cnodes = static_cast<int32_t>(n);
    }
    // Text other than 1 turns the mode off; without the key the field is left alone.
    if (named.count("shared")) request.shared_mode = named.at("shared") == "1" ? 1 : 0;
    if (named.count("remove_on_idle")) request.remove_on_idle_mode = named.at("remove_on_idle") == "1" ? 1 : 0;
    if (named.count("users")) list_item(named.at("users"), RESERVATION_USERLIST, request.user_list_change, request.user_list);
    if (named.count("groups"))
        list_item(named.at("groups"), RESERVATION_GROUPLIST, request.group_list_change, request.group_list);
    if (named.count("owner")) {
        request.owner_change = 1;
        request.new_owner = string(named.at("owner").c_str());
    }
    if (named.count("group")) {
        request.group_owner_change = 1;
        request.new_group_owner = string(named.at("group").c_str());
    }
    const string as(value(named, "as").c_str());
    const int admin = named.count("admin") ? 1 : 0;
    // The requester is filled in when identify is called, not when the request is built. The name
    // is held by reference, so it must live until decide() returns.
    request.identify = [&as, admin](ChangeReservationRequest& r) {
        r.requestor = as;
        r.isQWadmin = admin;
    };
    Heard heard;
    decide("ChangeReservationCmd", refusal(heard), [&] { change_reservation(state_, request, heard.answer()); });
    return report(out_, id, "change", heard, error);
}

bool ReservationReplay::remove(const std::vector<std::string>& ids, const Named& named, std::string& error) {
    RemoveReservationRequest request;
    // The word "all" gets no special care here and is passed on like an id.
    for (const std::string& id : ids) request.reservations.insert(string(id.c_str()));
    request.users = list_of(value(named, "users"));
    request.groups = list_of(value(named, "groups"));
    request.hosts = list_of(value(named, "hosts"));
    request.requestor = string(value(named, "as").c_str());
    request.isQWadmin = named.count("admin") > 0;
    Heard heard;
    decide("RemoveReservationCmd", refusal(heard), [&] { remove_reservations(state_, request, heard.answer()); });
    // A single id names the line; none or several are printed as "-".
    return report(out_, ids.size() == 1 ? ids[0] : std::string("-"), "remove", heard, error);
}

bool ReservationReplay::bind(const std::string& id, const std::string& steps, bool unbind, const Named& named,
                             std::string& error) {
    BindReservationRequest request;
    request.reservation_id = unbind ? string() : string(id.c_str());
    request.unbind = unbind ? 1 : 0;
    request.requestor = string(value(named, "as").c_str());
    request.isQWadmin = named.count("admin") ? 1 : 0;
    BindVisitor visitor(state_, request);
    const Vector<string> names = list_of(steps);
    // Unknown step names are skipped, and the search fails only when names were given and none is
    // known: with "a,b" and only b known it returns true. An empty list also returns true, with
    // nothing found, which leaves that case to the decision.
    auto find = [this, &names, &visitor](Vector<cmStep*>& found) {
        bool known = false;
        for (int i = 0; i < names.size(); ++i) {
            string key = names[i];
            cmStep* s = state_.global_steppath.find(&key);
            if (!s) continue;
            known = true;
            ScanSteps::update_step_list(s, &found, &visitor);
            // The lookup's reference is held across the update of the list and given back after
            // it.
            s->rel_ref(kWho);
        }
        return known || names.size() == 0;
    };
    Heard heard;
    decide("JobBindCmd", refusal(heard), [&] { bind_to_reservation(state_, request, visitor, find, heard.answer()); });
    // The decision may leave a reservation in the request; its reference is given back here, once
    // the request has been decided.
    if (request.reservation) request.reservation->rel_ref(kWho);
    return report(out_, id, unbind ? "unbind" : "bind", heard, error);
}
