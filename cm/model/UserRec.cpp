/*
 * Builds the user and group records from their stanzas and hands out their per-class records. The
 * constructor copies the limits once; the class records are made on first request, kept in a map
 * by class name under aux_lock_, and owned by the record until it is destroyed.
 */
#include "model/UserRec.h"
#include "model/CmConfig.h"

#include <vector>

#include <new>

#include "model/cmStep.h"
#include "model/RecordEnv.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "log/QwExcept.h"

UserGroupRec::UserGroupRec(const char* rec_name, int32_t stanza_type, bool fair_share_on)
    : name(rec_name ? rec_name : ""),
      steps_running(ResourceAmount<int>::AMOUNT_USED),
      cur_total_tasks(ResourceAmount<int>::AMOUNT_USED) {
    const QW_Type type = static_cast<QW_Type>(stanza_type);
    const bool group = stanza_type == 5;
    // The stanza comes back with a reference that the rel_ref at the end gives up, so an early
    // return added after the null test must release it too.
    QwConfig* s = cmconfig::current().own_or_default(name, type);
    if (!s) {
        // The record keeps the built-in limits: a name that came from a peer
        // must not be able to stop the daemon.
        dprintfx(D_ALWAYS, group ? "GroupRec: Group stanza is NULL.\n" : "UserRec: User stanza is NULL.\n");
        return;
    }
    // A stanza of another kind leaves valid false and the limits at -1, but its reference is still
    // released below.
    if (auto* v = dynamic_cast<UserGroupValues*>(s)) {
        valid = true;
        max_steps_running = v->max_steps_running;
        max_steps_queued = v->max_steps_queued;
        max_steps_idle = v->max_steps_idle;
        max_total_tasks = v->max_total_tasks;
        dprintfx(D_FULLDEBUG,
                 group ? "GroupRec::GroupRec for group %s, max_total_tasks = %d\n"
                       : "UserRec::UserRec for user %s, max_total_tasks = %d\n",
                 name.chars(), max_total_tasks);
        max_reservations = v->max_reservations;
        max_reservation_duration = v->max_reservation_duration;
        dprintfx(D_RESERVATION,
                 group ? "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d\n"
                       : "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d\n",
                 name.chars(), max_reservations, max_reservation_duration);
        fair_shares = v->fair_shares;
        if (fair_share_on)
            dprintfx(D_FAIRSHARE,
                     group ? "FAIRSHARE: GroupRec %s, fair_shares = %d\n" : "FAIRSHARE: UserRec %s: fair_shares = %d\n",
                     name.chars(), fair_shares);
    }
    s->rel_ref(group ? "GroupRec::GroupRec(char*)" : "UserRec::UserRec(char*)");
}

UserGroupRec::~UserGroupRec() {
    for (auto& entry : aux_) delete entry.second;
}

// The lock spans both lookup and creation, so two threads asking for the same class get one
// record. cmp and init_owner matter only to the call that creates it.
AuxClassRec* UserGroupRec::get_aux(ClassRec* cls, int (*cmp)(void*, void*), UserRec* init_owner) {
    std::lock_guard<std::mutex> hold(aux_lock_);
    const std::string key(cls ? cls->name : "");
    auto it = aux_.find(key);
    if (it != aux_.end()) return it->second;
    AuxClassRec* rec = new (std::nothrow) AuxClassRec(cls, cmp);
    if (!rec) {
        QWEXCEPT(init_owner ? "No storage for a uclass." : "No storage for creation of gclass.");
        return nullptr;
    }
    // Initialising before the emplace keeps a half-filled record out of the map. aux_lock_ is held
    // and not recursive, so initialize must not call back into this record's get_aux or
    // for_each_aux.
    if (init_owner) rec->initialize(init_owner);
    aux_.emplace(key, rec);
    return rec;
}

UserRec::UserRec(const char* rec_name, bool fair_share_on) : UserGroupRec(rec_name, 9, fair_share_on) {}

AuxClassRec* UserRec::get_uclass(ClassRec* cls) { return get_aux(cls, step_uprio_compare, this); }

GroupRec::GroupRec(const char* rec_name, bool fair_share_on) : UserGroupRec(rec_name, 5, fair_share_on) {}

// The null owner skips initialize, unlike the user's records.
AuxClassRec* GroupRec::get_gclass(ClassRec* cls) { return get_aux(cls, step_prio_compare, nullptr); }

void UserGroupRec::for_each_aux(const std::function<void(AuxClassRec&)>& fn) {
    std::vector<AuxClassRec*> copy;
    {
        std::lock_guard<std::mutex> hold(aux_lock_);
        for (const auto& entry : aux_) copy.push_back(entry.second);
    }
    // The calls run on a copy without the lock, so fn may itself ask for a class record; one added
    // meanwhile is not visited.
    for (AuxClassRec* aux : copy) fn(*aux);
}
