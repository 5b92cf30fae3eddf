/*
 * Turns the reply to a class query into one ClassSummary per class and completes each from this
 * machine's configuration. getClasses sends the request, read_class_reply decodes the stream into
 * a local list, add_stanza_values adds rules and limits, and the finished list is appended to the
 * caller's. Stanzas are reference counted: their values are copied out first and the reference is
 * given back afterwards on each path.
 */
#include "cmd/ClassQuery.h"

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "record/Element.h"
#include "config/Stanzas.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"

namespace {

std::vector<std::string> words(const Vector<string>& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (int i = 0; i < list.size(); ++i) out.emplace_back(list[i].chars());
    return out;
}

// The names decide the length of the result. A name without a matching amount gets 0: three names
// with amounts {4, 2} give 4, 2 and 0, and amounts beyond the last name are dropped.
std::vector<ClassResource> resources(const Vector<string>& names, const std::vector<int64_t>& amounts) {
    std::vector<ClassResource> out;
    for (int i = 0; i < names.size(); ++i)
        out.push_back({names[i].chars(), static_cast<std::size_t>(i) < amounts.size() ? amounts[i] : 0});
    return out;
}

// The class's rules in the cluster's configuration.
void add_rules(ClassSummary& c) {
    const QwCluster* cluster = QwConfig::this_cluster;
    // Without a cluster both rule texts stay empty; the stanza's values are still filled in by the
    // caller.
    if (!cluster) return;
    const string name(c.name.c_str());
    if (const PreemptClassRule* p = cluster->getPreemptclass(name)) c.preemptClass = preempt_rule_text(*p);
    if (const StartClassRule* s = cluster->getCMStartclass(name)) c.startClass = start_rule_text(*s);
}

// The class stanza's limits on the summary.
void add_stanza_values(ClassSummary& c) {
    // The rules are looked up in the cluster by class name, not in the stanza, so they come before
    // the early return below and reach a class that has no stanza too.
    add_rules(c);
    QwConfig* found = QwConfig::get_stanza(string(c.name.c_str()), QW_CLASS_STANZA);
    ClassStanza* stanza = dynamic_cast<ClassStanza*>(found);
    if (!stanza) {
        // A stanza of another type fails the cast but still carries a reference that has to be
        // given back.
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
    c.includeGroups = words(stanza->include_groups);
    c.excludeGroups = words(stanza->exclude_groups);
    c.comment = stanza->comment.chars();
    c.ckptDir = stanza->ckpt_dir.chars();
    c.resources = resources(stanza->resource_names, stanza->resource_amounts);
    c.nodeResources = resources(stanza->node_resource_names, stanza->node_resource_amounts);
    c.ckptTime = {stanza->ckpt_time_hard, stanza->ckpt_time_soft};
    c.jobCpu = {stanza->job_cpu_hard, stanza->job_cpu_soft};
    c.cpu = {stanza->cpu_hard, stanza->cpu_soft};
    c.data = {stanza->data_hard, stanza->data_soft};
    c.as = {stanza->as_hard, stanza->as_soft};
    c.nproc = {stanza->nproc_hard, stanza->nproc_soft};
    c.memlock = {stanza->memlock_hard, stanza->memlock_soft};
    c.locks = {stanza->locks_hard, stanza->locks_soft};
    c.nofile = {stanza->nofile_hard, stanza->nofile_soft};
    c.core = {stanza->core_hard, stanza->core_soft};
    c.file = {stanza->file_hard, stanza->file_soft};
    c.stack = {stanza->stack_hard, stanza->stack_soft};
    c.rss = {stanza->rss_hard, stanza->rss_soft};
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
        // Released through sub, not u, so that a substanza of another type is given back too.
        if (sub) sub->rel_ref(__PRETTY_FUNCTION__);
    }
    stanza->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace

// Neighbouring names with equal type and method share one pair of braces; a change of either
// closes the group and opens the next. Equal pairs that are not neighbours stay apart, which keeps
// the order of the names. A missing type counts as PREEMPT_ALL, a missing method as
// PREEMPT_SUSPEND, and a rule without names gives an empty text.
std::string preempt_rule_text(const PreemptClassRule& rule) {
    std::string text;
    int type = -1, method = -1;
    for (int i = 0; i < rule.names.size(); ++i) {
        const int t = i < rule.types.size() ? rule.types[i] : PREEMPT_ALL;
        const int m = i < rule.methods.size() ? rule.methods[i] : PREEMPT_SUSPEND;
        if (i == 0 || t != type || m != method) {
            if (i) text += " } ";
            text += t == PREEMPT_ENOUGH ? "ENOUGH" : "ALL";
            text += ":";
            text += preemptMethodName(m);
            text += " {";
            type = t;
            method = m;
        }
        text += " ";
        text += rule.names[i].chars();
    }
    if (!text.empty()) text += " }";
    return text;
}

// Names and counts are paired by index, and a missing count is written as 0. Names a and b with
// counts {2} and c excluded give "a(2) b(0) !c".
std::string start_rule_text(const StartClassRule& rule) {
    std::string text;
    for (int i = 0; i < rule.names.size(); ++i) {
        if (!text.empty()) text += " ";
        text += rule.names[i].chars();
        text += "(" + std::to_string(i < rule.counts.size() ? rule.counts[i] : 0) + ")";
    }
    for (int i = 0; i < rule.excluded.size(); ++i) {
        if (!text.empty()) text += " ";
        text += "!";
        text += rule.excluded[i].chars();
    }
    return text;
}

int read_class_reply(QwStream& s, std::vector<ClassSummary>& classes, int& admin) {
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free_slots(0, 5), constraints(0, 5);
    if (!names.route(s) || !maximum.route(s) || !free_slots.route(s) || !constraints.route(s)) return 0;
    const int n = names.size();
    // Must hold before the loop below, which indexes all four lists with the same i.
    if (maximum.size() != n || free_slots.size() != n || constraints.size() != n) return 0;
    int32_t code = 0, v = 0;
    if (!xdr_int(s.xdrs(), &code) || code != QW_INTEGER || !xdr_int(s.xdrs(), &v)) return 0;
    // The caller's admin and classes are first touched here, after the last read that can fail.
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
    // A local list keeps a broken reply away from the caller's classes; the summaries are moved
    // over once each has its limits.
    std::vector<ClassSummary> got;
    if (!read_class_reply(*s, got, admin_)) return QW_API_PROTOCOL;
    for (ClassSummary& c : got) add_stanza_values(c);
    classes.insert(classes.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return QW_API_OK;
}
