// Per-user and per-group records of the central manager: limits and
// counters from the user's or group's stanza, and the per-class records of
// the user or group.  Only what the step and class records use is here;
// the queue code and the fair-share code extend them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "model/ClassRec.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"

class UserGroupRec {
public:
    // The limits and fair shares come from the stanza of that type and
    // name, or from its "default" stanza.  `valid` is false when neither
    // exists (the values then stay at their built-in defaults).
    // fair_share_on: fair share is in force (the record logs its shares).
    UserGroupRec(const char* name, int32_t stanza_type, bool fair_share_on);
    virtual ~UserGroupRec();
    UserGroupRec(const UserGroupRec&) = delete;
    UserGroupRec& operator=(const UserGroupRec&) = delete;

    const char* recName() const { return name.chars(); }

    string name;
    bool valid = false;
    uint32_t flags = 0;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int32_t running = 0;
    int32_t queued = 0;
    int32_t total = 0;
    int32_t max_steps_running = -1;
    int32_t max_steps_queued = -1;
    int32_t max_steps_idle = -1;
    int32_t max_total_tasks = -1;
    int32_t max_reservations = -1;
    int32_t max_reservation_duration = -1;
    // The reservations counted for the record (cmReservation::initializeCM).
    int32_t cur_total_reservations = 0;
    int32_t sys_preempted_steps_queued = 0;
    int32_t user_preempted_steps_queued = 0;
    int32_t fair_shares = 0;

    // Calls fn on each of the record's per-class records.
    void for_each_aux(const std::function<void(AuxClassRec&)>& fn);

protected:
    AuxClassRec* get_aux(ClassRec* cls, int (*cmp)(void*, void*), UserRec* init_owner);

private:
    std::mutex aux_lock_;
    std::map<std::string, AuxClassRec*> aux_;
};

class UserRec : public UserGroupRec {
public:
    enum : uint32_t { FAVOURED = 0x1, AT_MAX_QUEUED = 0x2 };
    explicit UserRec(const char* name, bool fair_share_on = false);
    // The user's record for the class, made (and initialised from the
    // class stanza) when missing.
    AuxClassRec* get_uclass(ClassRec* cls);
    bool favoured() const { return (flags & FAVOURED) != 0; }
};

class GroupRec : public UserGroupRec {
public:
    enum : uint32_t { AT_MAX_QUEUED = 0x1 };
    explicit GroupRec(const char* name, bool fair_share_on = false);
    AuxClassRec* get_gclass(ClassRec* cls);
};
