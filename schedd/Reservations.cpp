// The reservations the central manager hands this daemon and the bindings
// of its steps: journaled before they are acknowledged ('R', 'X' and 'B'
// records), kept in memory, and given back to a central manager that
// restarted through the reservation exchange.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "RecordBytes.h"
#include "Schedd.h"
#include "log/Debug.h"
#include "model/Reservation.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

// The two texts are written in the order decode_reservation_record reads them back. The id stands
// outside the encoded reservation, so a replay can key its map without decoding the reservation
// itself.
std::string encode_reservation_record(const std::string& id, const std::string& bytes) {
    std::string out = "R";
    put_text(out, id);
    put_text(out, bytes);
    return out;
}

int decode_reservation_record(const std::string& payload, std::string& id, std::string& bytes) {
    if (payload.empty() || payload[0] != 'R') return 0;
    RecordReader rd{payload, 1};
    id = rd.text();
    bytes = rd.text();
    // The reader must stop exactly at the end, so a record with bytes left over is refused as well
    // as a short one. The output arguments may already be overwritten on failure; use them only
    // after a 1.
    return rd.ok && rd.at == payload.size() && !id.empty() && !bytes.empty() ? 1 : 0;
}

std::string encode_reservation_removal(const std::string& id, int32_t actual_end) {
    std::string out = "X";
    put_text(out, id);
    // The cast keeps the bit pattern and the decoder casts back: -1 is stored as 0xffffffff and
    // comes back as -1.
    put32(out, static_cast<uint32_t>(actual_end));
    return out;
}

int decode_reservation_removal(const std::string& payload, std::string& id, int32_t& actual_end) {
    if (payload.empty() || payload[0] != 'X') return 0;
    RecordReader rd{payload, 1};
    id = rd.text();
    actual_end = static_cast<int32_t>(rd.u32());
    return rd.ok && rd.at == payload.size() && !id.empty() ? 1 : 0;
}

std::string encode_binding_record(const BindingRecord& b) {
    std::string out = "B";
    put32(out, static_cast<uint32_t>(b.number));
    put32(out, static_cast<uint32_t>(b.step));
    put_text(out, b.reservation);
    return out;
}

int decode_binding_record(const std::string& payload, BindingRecord& b) {
    if (payload.empty() || payload[0] != 'B') return 0;
    RecordReader rd{payload, 1};
    b.number = static_cast<int32_t>(rd.u32());
    b.step = static_cast<int32_t>(rd.u32());
    b.reservation = rd.text();
    // Unlike the id of an 'R' or 'X' record, the reservation may be empty here: that is a step
    // bound to none, which reservations() leaves out. The step's range is checked on replay, where
    // the job is known.
    return rd.ok && rd.at == payload.size() ? 1 : 0;
}

int Schedd::keep_reservation(Reservation& r) {
    const std::string id = r.reservation_id.chars();
    if (id.empty()) return 0;
    const std::string bytes = reservation_wire_bytes(r);
    if (bytes.empty()) {
        dprintfx(D_ALWAYS, "RES: Reservation %s cannot be encoded; it is not kept.\n", id.c_str());
        return 0;
    }
    // Held over both the append and the map change, so records of one id stand in the journal in
    // the order memory saw them and a replay ends with the same copy.
    std::lock_guard<std::mutex> rk(reservation_mutex_);
    // On disk before it counts: a restart keeps it.
    if (journal_.append(encode_reservation_record(id, bytes)) < 0) {
        dprintfx(D_ALWAYS, "RES: Reservation %s could not be written to the journal.\n", id.c_str());
        return 0;
    }
    reservations_[id] = bytes;
    return 1;
}

// An unknown id answers 0, the same as a removal done, so a repeated request does no harm. Only a
// failed journal write answers -1, and the reservation then stays.
int Schedd::remove_reservation(const std::string& id, int32_t actual_end) {
    std::lock_guard<std::mutex> rk(reservation_mutex_);
    auto it = reservations_.find(id);
    if (it == reservations_.end()) return 0;
    if (journal_.append(encode_reservation_removal(id, actual_end)) < 0) {
        dprintfx(D_ALWAYS, "RES: The removal of reservation %s could not be written to the journal.\n", id.c_str());
        return -1;
    }
    reservations_.erase(it);
    return 0;
}

int Schedd::bind_step(const std::string& step_id, const std::string& reservation_id) {
    int32_t number = 0;
    int index = 0;
    if (!parse_step_id(step_id, number, index)) return 0;
    // Taken before queue_mutex_, as reservations() does; the opposite order in either place could
    // deadlock. Keeping it over the append also gives two bindings of one step the same order on
    // disk and in memory.
    std::lock_guard<std::mutex> rk(reservation_mutex_);
    {
        // Held for the check alone, so the journal write does not block the queue. That is why the
        // job is looked up again afterwards.
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        if (it == jobs_.end() || static_cast<std::size_t>(index) >= it->second.step_states.size()) return 0;
    }
    BindingRecord b;
    b.number = number;
    b.step = index;
    b.reservation = reservation_id;
    if (journal_.append(encode_binding_record(b)) < 0) {
        dprintfx(D_ALWAYS, "RES: The binding of step %s could not be written to the journal.\n", step_id.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> lk(queue_mutex_);
    auto it = jobs_.find(number);
    // The job may have ended meanwhile: its binding ends with it.
    if (it != jobs_.end()) it->second.details_for_change().bindings[index] = reservation_id;
    return 1;
}

std::size_t Schedd::reservation_count() const {
    std::lock_guard<std::mutex> rk(reservation_mutex_);
    return reservations_.size();
}

// Decodes each kept copy afresh, so the objects returned are not the stored state. No pointer to
// them is kept here; letting them go is the caller's part.
std::vector<Reservation*> Schedd::reservations() {
    std::vector<Reservation*> out;
    std::lock_guard<std::mutex> rk(reservation_mutex_);
    // The steps of this daemon bound to each reservation, in job and step
    // order.
    std::map<std::string, std::vector<std::string>> bound;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        for (const auto& j : jobs_) {
            if (!j.second.details()) continue;
            for (const auto& b : j.second.details()->bindings)
                if (!b.second.empty())
                    bound[b.second].push_back(j.second.id_on(host_) + "." + std::to_string(b.first));
        }
    }
    for (const auto& kept : reservations_) {
        Reservation* r = reservation_from_bytes(kept.second);
        if (!r) {
            dprintfx(D_ALWAYS, "RES: The kept copy of reservation %s no longer decodes; it is not sent.\n",
                     kept.first.c_str());
            continue;
        }
        // The record lists the steps bound when it was sent; this daemon's
        // own steps are listed as they are bound now, the others' as sent.
        Vector<string> steps(0, 5);
        for (int i = 0; i < r->bound_steps.size(); ++i) {
            int32_t number = 0;
            int index = 0;
            // An id that parses is one of this daemon's and is dropped here; it returns below only
            // if still bound. On host a, a sent list of a.5.0 and b.7.0 with only a.5.1 bound now
            // becomes b.7.0, a.5.1.
            if (!parse_step_id(r->bound_steps[i].chars(), number, index)) steps.insert(r->bound_steps[i]);
        }
        auto b = bound.find(kept.first);
        if (b != bound.end())
            for (const std::string& s : b->second) steps.insert(string(s.c_str()));
        r->bound_steps = steps;
        out.push_back(r);
    }
    return out;
}
