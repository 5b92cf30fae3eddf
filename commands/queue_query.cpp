// qwq's run: the query of the request on the central manager (once for
// each cluster named with -X), on the scheduling daemons (-x), the
// analysis of -s and the statistics of -w.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cmd/CmdFrame.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "model/Machine.h"
#include "queue.h"

namespace qwq {

void StepCounts::add(const StepCounts& o) {
    total += o.total;
    waiting += o.waiting;
    pending += o.pending;
    running += o.running;
    held += o.held;
    preempted += o.preempted;
}

namespace {

// ---- the scheduling daemons of -x ----

// One scheduling daemon to ask, with the named jobs and steps it holds
// (both empty: ask for everything the selectors take).
struct SCHEDD_RECORD {
    std::string host;
    std::vector<std::string> job_list, step_list;
};

void add_unique(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

std::vector<std::string> words_of(char** list) {
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; ++i) out.push_back(list[i]);
    return out;
}

SCHEDD_RECORD& record_of(std::vector<SCHEDD_RECORD>& records, const std::string& host) {
    for (SCHEDD_RECORD& r : records)
        if (r.host == host) return r;
    records.push_back(SCHEDD_RECORD{host, {}, {}});
    return records.back();
}

// The daemons to ask: for named jobs and steps, the daemons the central
// manager says hold them (a name it does not know is left out); else one
// record per host (this machine when none is named).
std::vector<SCHEDD_RECORD> CreateScheddRecords(char** jobs, char** steps, const std::vector<std::string>& hosts) {
    std::vector<SCHEDD_RECORD> records;
    if (jobs || steps) {
        QwQueryJobs q;
        if (jobs) q.setRequest(0x2, jobs, 0, 0);
        if (steps) q.setRequest(QueryParms::QUERY_STEPID, steps, 0, 0);
        q.setTransactionCode(147);
        int count = 0, error = 0;
        Job* job = q.getObjs(QW_CM, nullptr, &count, &error);
        if (!job && error < 0 && error != -6) {
            receive_failed("Qwrt_negotiator", ApiProcess::theApiProcess->centralManager().chars());
            std::exit(1);
        }
        std::map<std::string, std::string> holder;
        for (; job; job = q.nextObj()) holder.emplace(job->name().chars(), job->scheddHost.chars());
        for (const std::string& name : words_of(jobs)) {
            auto it = holder.find(name);
            if (it != holder.end()) add_unique(record_of(records, it->second).job_list, name);
        }
        for (const std::string& name : words_of(steps)) {
            const std::size_t dot = name.rfind('.');
            auto it = holder.find(dot == std::string::npos ? name : name.substr(0, dot));
            if (it != holder.end()) add_unique(record_of(records, it->second).step_list, name);
        }
        return records;
    }
    if (hosts.empty()) {
        records.push_back(SCHEDD_RECORD{ApiProcess::theApiProcess->hostName().chars(), {}, {}});
        return records;
    }
    for (const std::string& h : hosts) records.push_back(SCHEDD_RECORD{h, {}, {}});
    return records;
}

// The machines whose scheduling daemon is not down; answers their number,
// 0 when the central manager knows no machine, -1 when it answered -6.
int getActiveScheddList(std::vector<std::string>& names) {
    QwQueryMachines q;
    const int rc = q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(3, "QwQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, error = 0;
    QwMachine* m = q.getObjs(QW_CM, activeCM, &count, &error);
    if (!m) {
        if (error < 0 && error != -6) {
            receive_failed("Qwrt_negotiator", ApiProcess::theApiProcess->centralManager().chars());
            std::exit(1);
        }
        return error == -6 ? -1 : 0;
    }
    for (int n = 0; m && n < count; ++n, m = q.nextObj())
        if (m->schedd_state_code != 7) add_unique(names, m->name().chars());
    q.freeObjs();
    return static_cast<int>(names.size());
}

struct Selection {
    char** users;
    char** classes;
    char** reservations;
};

// Asks each daemon in turn; one that cannot be asked is passed over.
void query_schedds(const std::vector<SCHEDD_RECORD>& records, const Selection& sel, DisplayMode display,
                   CommandFrame& f) {
    for (const SCHEDD_RECORD& r : records) {
        QwQueryJobs q;
        std::vector<char*> jl, sl;
        for (const std::string& w : r.job_list) jl.push_back(const_cast<char*>(w.c_str()));
        for (const std::string& w : r.step_list) sl.push_back(const_cast<char*>(w.c_str()));
        jl.push_back(nullptr);
        sl.push_back(nullptr);
        if (!r.job_list.empty()) {
            q.setRequest(0x2, jl.data(), 0, 0);
            if (!r.step_list.empty()) q.setRequest(QueryParms::QUERY_STEPID, sl.data(), 0, 0);
        } else if (!r.step_list.empty()) {
            q.setRequest(QueryParms::QUERY_STEPID, sl.data(), 0, 0);
        } else if (sel.users || sel.classes || sel.reservations) {
            if (sel.users) q.setRequest(QueryParms::QUERY_USER, sel.users, 0, 0);
            if (sel.classes) q.setRequest(QueryParms::QUERY_CLASS, sel.classes, 0, 0);
            if (sel.reservations) q.setRequest(QueryParms::QUERY_RESERVATION_ID, sel.reservations, 0, 0);
        } else {
            q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        }
        int count = 0, error = 0;
        f.use(f.null_printer);
        Job* job = q.getObjs(QW_SCHEDD, r.host.c_str(), &count, &error);
        f.use(f.out_printer);
        if (!job || count == 0) continue;
        if (display == DisplayMode::command_file) {
            for (; job; job = q.nextObj()) {
                listed_steps.total += 1;
                DisplayUsersJCF(job);
            }
            continue;
        }
        std::vector<QwqJob*> listed;
        for (; job; job = q.nextObj()) listed.push_back(Create_QWQ_JOB(job));
        DisplayJobInfo(listed, display, QueryMode::schedds);
        for (QwqJob* j : listed) Free_QWQ_JOB(j);
    }
}

// ---- the central manager ----

// The jobs the request selects: the named ones, those of the selectors,
// or all of them.
void select_jobs(const Request& r, QwQueryJobs* query) {
    if (r.job_list) {
        set_job_request(query, r);
    } else if (!r.hosts && !r.users && !r.classes && !r.reservations) {
        query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
    } else {
        if (r.hosts) query->setRequest(QueryParms::QUERY_HOST, r.hosts, 0, 0);
        if (r.users) query->setRequest(QueryParms::QUERY_USER, r.users, 0, 0);
        if (r.classes) query->setRequest(QueryParms::QUERY_CLASS, r.classes, 0, 0);
        if (r.reservations) query->setRequest(QueryParms::QUERY_RESERVATION_ID, r.reservations, 0, 0);
    }
}

// The cluster a pass asks, and this cluster (both empty outside a
// multicluster).
struct ClusterPass {
    std::string name, local;
};

void free_jobs(std::vector<QwqJob*>& listed) {
    for (QwqJob* j : listed) Free_QWQ_JOB(j);
    listed.clear();
}

// The standard listing reads the answer straight into its own records,
// each job as it arrives, while the central manager is still sending the
// rest.  Without -W the columns keep their widths (the headers' at least),
// so each step's row is made then too.  Answers the query's code; done is
// set when the listing is printed already.
int read_standard(const Request& r, QwQueryJobs* query, std::vector<QwqJob*>& listed, bool& done) {
    // Only the fields the standard listing reads travel: the job's name,
    // hosts, queue date, owner and steps; each step's identifier, name,
    // state, flags, type, queue priority, checkpoint mark, preempting step
    // and variables, of which the class and the user priority; and the
    // step's status on each of its machines, of which the machine's name.
    static const int fields[] = {31001, 31003, 31004, 31005, 31006, 31008, 40001, 40002, 40005, 40009,
                                 40010, 40013, 40022, 40028, 40045, 45007, 45024, 40116, 40201};
    for (int fld : fields) query->parms().fieldList.insert(fld);
    status_lines_ready = !W_option;
    if (status_lines_ready)
        for (int i = layout_first(r.query); i <= layout_last(r.query); ++i)
            resize_disp_rec(&dispRecs[i], header_text(dispRecs[i]));
    // With the rows made as the answer comes in (and nothing of a step but
    // its row shown later: not -x), each job's records go once its rows are
    // made and its steps counted.
    const bool counted = status_lines_ready && r.query != QueryMode::schedds;
    CountedSteps steps_counted;
    ReusedJob reused;
    const int error = query->getSummaries(activeCM, [&](JobSummary& j) {
        QwqJob* job = counted ? reused.fill(j) : Create_QWQ_JOB(std::move(j));
        if (status_lines_ready)
            for (QwqStep* s : job->steps)
                if (s->state <= Step::RESUME_PENDING) DisplayStepStandard(RowPass::row, s, r.query);
        if (counted)
            steps_counted.count(job);
        else
            listed.push_back(job);
    });
    if (error != QW_API_OK) {
        // Nothing of an answer that broke off is listed.
        free_jobs(listed);
        free_status_lines();
    } else if (counted) {
        if (steps_counted.jobs > 0)
            DisplayCountedSteps(steps_counted, r.query);
        else
            no_job_status();
        done = true;
    }
    return error;
}

// The raw lines are made as each job arrives (no column depends on another
// step) and printed once the whole answer is in: nothing of an answer that
// broke off is listed.
int read_raw(Request& r, QwQueryJobs* query, bool& done) {
    std::string lines;
    int steps = 0;
    ReusedJob reused;
    const int error = query->getSummaries(activeCM, [&](JobSummary& j) {
        QwqJob* job = reused.fill(j);
        for (QwqStep* s : job->steps) {
            if (s->state > Step::RESUME_PENDING) continue;
            ++steps;
            lines += Make_R_Line(s, r.format_fields, r.format_count);
            lines += '\n';
        }
    });
    if (error != QW_API_OK) return error;
    if (steps > 0)
        Printer::emit(0x83, lines.data(), static_cast<int>(lines.size()));
    else
        no_job_status();
    done = true;
    return error;
}

// The answer of the central manager in the request's listing: answers the
// query's code, done set when the listing is printed already.
int read_answer(Request& r, QwQueryJobs* query, std::vector<QwqJob*>& listed, bool& done) {
    const bool custom = r.display == DisplayMode::custom || r.display == DisplayMode::raw;
    if (custom) custom_fields(r.format_fields, r.format_count, query->parms().fieldList);
    if (r.display == DisplayMode::standard) return read_standard(r, query, listed, done);
    if (r.display == DisplayMode::raw) return read_raw(r, query, done);
    int error = 0;
    if (custom) {
        // The custom table reads the answer into its own records too.
        error = query->getSummaries(activeCM, [&](JobSummary& j) { listed.push_back(Create_QWQ_JOB(std::move(j))); });
        if (error != QW_API_OK) free_jobs(listed);
        return error;
    }
    int count = 0;
    for (Job* job = query->getObjs(QW_CM, activeCM, &count, &error); job; job = query->nextObj())
        listed.push_back(Create_QWQ_JOB(job));
    return error;
}

void central_manager_pass(Request& r, QwQueryJobs* query, const ClusterPass& c) {
    init_default_disp_recs();
    first_trip = 1;
    if (r.query == QueryMode::analysis) {
        // The analysis of each cluster's steps, from the records its own
        // central manager holds.
        set_job_request(query, r);
        const std::string remote = c.name == c.local ? std::string() : c.name;
        if (Process_QWQDS_Query(query, r.long_form, remote) != 0) set_rc(1);
        return;
    }
    select_jobs(r, query);
    std::vector<QwqJob*> listed;
    bool done = false;
    const int error = read_answer(r, query, listed, done);
    if (done) return;
    if (error >= 0 || error == -6) {
        if (!listed.empty())
            DisplayJobInfo(listed, r.display, r.query, r.format_fields, r.format_count);
        else
            no_job_status();
    } else {
        if (X_option && c.name != c.local) {
            remote_receive_failed(query, c.name);
        } else {
            if (X_option && !query->remoteReason().empty())
                dprintfx(3, "%s: %s\n", MyName, query->remoteReason().c_str());
            receive_failed("Qwrt_negotiator", activeCM ? activeCM : "");
        }
        set_rc(1);
    }
    free_jobs(listed);
}

// The whole query once for each cluster named with -X (or once).
void central_manager_passes(Request& r, QwQueryJobs*& query, QwCluster* cluster) {
    // With -X the host list goes as typed.
    if (X_option) {
        free_words(r.hosts);
        r.hosts = r.hosts_typed;
        r.hosts_typed = nullptr;
    }
    ClusterPass c;
    if (cluster && cluster->multicluster()) c.local = c.name = cluster->cluster_name.chars();
    static std::string env_string;
    int cluster_index = 0;
    bool keep_looping = true;
    while (keep_looping) {
        static char no_cluster[] = "QW_CLUSTER_LIST=";
        ::putenv(no_cluster);
        if (r.clusters.size() > 0) {
            c.name = r.clusters[cluster_index++].chars();
            env_string = "QW_CLUSTER_LIST=" + c.name;
            ::putenv(&env_string[0]);
            if (cluster_index >= r.clusters.size()) keep_looping = false;
        } else {
            keep_looping = false;
        }
        if (X_option) dprintfx(0x83, 1, 130, "===== Cluster %1$s =====\n\n", c.name.c_str());
        central_manager_pass(r, query, c);
        if (keep_looping) {
            dprintfx(3, "\n\n");
            query->freeObjs();
            delete query;
            query = new QwQueryJobs();
            free_status_lines();
            first_trip = 1;
        }
    }
}

// ---- -w and -x ----

void run_workload(const Request& r, QwQueryJobs* query, QwCluster* cluster) {
    if (!cluster || !cluster->rgx_enabled) {
        dprintfx(3, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
    } else if (r.hosts) {
        if (r.step_count > 0) ProcessRgxStat(r.hosts, r.steps);
    } else {
        if (r.job_list)
            set_job_request(query, r);
        else
            query->setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
        ProcessJobsForRgxStat(query);
    }
}

int run_schedds(const Request& r) {
    init_default_disp_recs();
    first_trip = 1;
    std::vector<SCHEDD_RECORD> records;
    if (r.job_list) {
        records = CreateScheddRecords(r.job_count > 0 ? r.jobs : nullptr, r.step_count > 0 ? r.steps : nullptr, {});
    } else if (r.hosts) {
        records = CreateScheddRecords(nullptr, nullptr, words_of(r.hosts));
    } else {
        std::vector<std::string> names;
        if (getActiveScheddList(names) <= 0) {
            no_job_status();
            return 0;
        }
        records = CreateScheddRecords(nullptr, nullptr, names);
    }
    query_schedds(records, Selection{r.users, r.classes, r.reservations}, r.display, *frame);
    if (listed_steps.total < 1) {
        no_job_status();
    } else if (r.display != DisplayMode::command_file) {
        NewLine();
        footer(listed_steps);
    }
    return get_rc();
}

}  // namespace

void set_job_request(QwQueryJobs* query, const Request& r) {
    if (r.job_count > 0) query->setRequest(0x2, r.jobs, 0, 0);
    if (r.step_count > 0) query->setRequest(QueryParms::QUERY_STEPID, r.steps, 0, 0);
}

int run(Request& r, QwQueryJobs*& query, QwCluster* cluster) {
    if (r.query == QueryMode::analysis && !X_option) {
        set_job_request(query, r);
        init_default_disp_recs();
        set_rc(Process_QWQDS_Query(query, r.long_form));
        return get_rc();
    }
    if (r.query == QueryMode::workload) {
        run_workload(r, query, cluster);
        return get_rc();
    }
    if (r.schedds) schedd_query = 1;
    if (r.query == QueryMode::schedds) return run_schedds(r);
    central_manager_passes(r, query, cluster);
    return get_rc();
}

}  // namespace qwq
