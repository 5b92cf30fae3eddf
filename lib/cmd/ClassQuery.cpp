#include "cmd/ClassQuery.h"

#include "config/QwConfig.h"
#include "record/Element.h"
#include "config/Stanzas.h"
#include "stream/NetStream.h"
#include "util/Vector.h"

namespace {

std::vector<std::string> words(const Vector<string>& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (int i = 0; i < list.size(); ++i) out.emplace_back(list[i].chars());
    return out;
}

// The class stanza's limits on the summary.
void add_stanza_values(ClassSummary& c) {
    QwConfig* found = QwConfig::get_stanza(string(c.name.c_str()), QW_CLASS_STANZA);
    ClassStanza* stanza = dynamic_cast<ClassStanza*>(found);
    if (!stanza) {
        if (found) found->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    c.priority = stanza->priority;
    c.maxJobs = stanza->max_jobs;
    c.maxTotalTasks = stanza->max_total_tasks;
    c.wallClockHard = stanza->wall_clock_hard;
    c.wallClockSoft = stanza->wall_clock_soft;
    c.admin = words(stanza->admin);
    c.includeUsers = words(stanza->include_users);
    c.excludeUsers = words(stanza->exclude_users);
    for (const std::string& user : stanza->substanza_names()) {
        if (user == "default") continue;
        QwConfig* sub = stanza->find_substanza(string(user.c_str()), QW_CLASS_USER_STANZA);
        if (ClassUserStanza* u = dynamic_cast<ClassUserStanza*>(sub)) {
            ClassUserLimits l;
            l.user = user;
            l.maxIdle = u->max_steps_idle;
            l.maxQueued = u->max_steps_queued;
            l.maxJobs = u->max_steps_running;
            l.maxTotalTasks = u->max_total_tasks;
            c.users.push_back(std::move(l));
        }
        if (sub) sub->rel_ref(__PRETTY_FUNCTION__);
    }
    stanza->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace

int read_class_reply(QwStream& s, std::vector<ClassSummary>& classes, int& admin) {
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free_slots(0, 5), constraints(0, 5);
    if (!names.route(s) || !maximum.route(s) || !free_slots.route(s) || !constraints.route(s)) return 0;
    const int n = names.size();
    if (maximum.size() != n || free_slots.size() != n || constraints.size() != n) return 0;
    int32_t code = 0, v = 0;
    if (!xdr_int(s.xdrs(), &code) || code != QW_INTEGER || !xdr_int(s.xdrs(), &v)) return 0;
    admin = v;
    classes.reserve(classes.size() + static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        ClassSummary c;
        c.name = names[i].chars();
        c.maximumSlots = maximum[i];
        c.freeSlots = free_slots[i];
        c.constraints = constraints[i];
        classes.push_back(std::move(c));
    }
    return 1;
}

QwQueryClasses::QwQueryClasses() : QwQuery(119) { ApiProcess::create(1); }

int QwQueryClasses::getClasses(const char* host, std::vector<ClassSummary>& classes) {
    std::unique_ptr<QwStream> s;
    const int rc = send(host, s);
    if (rc != QW_API_OK) return rc;
    std::vector<ClassSummary> got;
    if (!read_class_reply(*s, got, admin_)) return QW_API_PROTOCOL;
    for (ClassSummary& c : got) add_stanza_values(c);
    classes.insert(classes.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return QW_API_OK;
}
