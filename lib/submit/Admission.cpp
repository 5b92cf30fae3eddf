#include "submit/Admission.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

// Whether include and exclude lists let the user in: an empty include list
// takes everyone, the exclude list wins.
bool lets_in(const Vector<string>& include, const Vector<string>& exclude, const std::string& user) {
    bool in = include.size() == 0;
    for (int i = 0; i < include.size() && !in; ++i)
        if (include[i] == user.c_str()) in = true;
    for (int i = 0; i < exclude.size(); ++i)
        if (exclude[i] == user.c_str()) in = false;
    return in;
}

// The machines of the administration file as far as they bear on the
// steps: the classes they offer and how many run a node daemon.
struct Machines {
    std::set<std::string> classes;
    int nodes = 0;
};

Machines machines_of_the_configuration() {
    Machines out;
    for (const std::string& name : StanzaSet::names(QW_MACHINE_STANZA)) {
        QwConfig* s = QwConfig::find_stanza(string(name.c_str()), QW_MACHINE_STANZA);
        if (!s) continue;
        auto* m = dynamic_cast<MachineStanza*>(s);
        if (m && s->isCurrent() && m->startd_runs_here && !m->submit_only) {
            for (int i = 0; i < m->run_class_names.size(); ++i) out.classes.insert(m->run_class_names[i].chars());
            if (name != "default") ++out.nodes;
        }
        s->rel_ref("job_not_admitted");
    }
    return out;
}

// Every submission is checked against the machines, and their summary
// walks every machine stanza: it is made again only once the configuration
// has been read again (stanza values change only with a new generation).
Machines configured_machines() {
    static std::mutex& mutex = *new std::mutex;
    static Machines& kept = *new Machines;
    static int32_t kept_generation = -1;
    const int32_t generation = QwConfig::global_config_count.load();
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (kept_generation == generation) return kept;
    }
    Machines made = machines_of_the_configuration();
    // A summary made while the configuration changed is not kept.
    if (QwConfig::global_config_count.load() == generation) {
        std::lock_guard<std::mutex> lk(mutex);
        kept = made;
        kept_generation = generation;
    }
    return made;
}

std::string quoted(const string& s) { return std::string("\"") + s.chars() + "\""; }

}  // namespace

std::string job_not_admitted(Job& job, const std::string& owner) {
    const Machines machines = configured_machines();
    const bool several = job.steps().count() > 1;
    int number = -1;
    for (UiLink<JobStep>* l = job.steps().list().get_head(); l; l = l->next) {
        ++number;
        auto* step = dynamic_cast<Step*>(l->elem);
        StepVars* vars = step ? step->stepVars() : nullptr;
        if (!vars) continue;
        // Steps are counted from 0, as their identifiers are.
        const std::string which = several ? "step " + std::to_string(number) + ": " : std::string();
        const string& cls = vars->jobClass;
        if (QwConfig* s = QwConfig::find_stanza(cls, QW_CLASS_STANZA)) {
            auto* c = dynamic_cast<ClassStanza*>(s);
            const bool ok = !c || lets_in(c->include_users, c->exclude_users, owner);
            s->rel_ref("job_not_admitted");
            if (!ok) return which + "Class " + quoted(cls) + " is not valid for user \"" + owner + "\".";
        }
        if (QwConfig* s = QwConfig::find_stanza(vars->group, QW_GROUP_STANZA)) {
            auto* g = dynamic_cast<GroupStanza*>(s);
            const bool ok = !g || lets_in(g->include_users, g->exclude_users, owner);
            s->rel_ref("job_not_admitted");
            if (!ok) return which + "Group " + quoted(vars->group) + " is not valid for user \"" + owner + "\".";
        }
        if (!machines.classes.empty() && !machines.classes.count(cls.chars()))
            return which + "Class " + quoted(cls) + " is not offered by any machine of the cluster.";
        // A blocking step's node stands for its tasks, and its blocks may
        // share a machine: it needs no more than one.
        int least = 0;
        if (vars->blockingKind == 0)
            for (UiLink<Node>* n = step->nodes.list().get_head(); n; n = n->next)
                if (n->elem) least += n->elem->minInstances();
        if (machines.nodes > 0 && least > machines.nodes)
            return which + "The step needs at least " + std::to_string(least) + " nodes; the cluster has " +
                   std::to_string(machines.nodes) + " machine" + (machines.nodes == 1 ? "" : "s") + ".";
    }
    return std::string();
}
