// Shared set-up of the record tests: a configuration written to a scratch
// directory and read, the record environment pointed at it, and helpers
// that make jobs and steps the way the decoder would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "expr/Expr.h"
#include "log/LogCapture.h"
#include "../support/TestRecordEnv.h"

class RecordsTest : public ::testing::Test {
protected:
    // Every class, user and group name used by one test is unique to it, as
    // the class index and the user records live for the whole process.
    static std::string admin_text() {
        return "default: type = class\n"
               "  priority = 3\n"
               "  max_total_tasks = 64\n"
               "  default: type = user {\n"
               "    max_steps_queued = 7\n"
               "  }\n"
               "small: type = class\n"
               "  priority = 10\n"
               "  max_jobs = 4\n"
               "  max_top_dogs = 2\n"
               "  max_total_tasks = 16\n"
               "  alice: type = user {\n"
               "    max_steps_queued = 2\n"
               "    max_steps_idle = 1\n"
               "    max_steps_running = 5\n"
               "    max_total_tasks = 8\n"
               "  }\n"
               "fastclass: type = class\n"
               "  fast_path = true\n"
               "default: type = user\n"
               "  priority = 1\n"
               "alice: type = user\n"
               "  priority = 20\n"
               "  fair_shares = 30\n"
               "default: type = group\n"
               "  priority = 2\n"
               "g1: type = group\n"
               "  priority = 40\n"
               "  fair_shares = 50\n";
    }

    void SetUp() override {
        // A death test's child runs this set-up again and dies without its
        // tear-down: its directory is made inside the parent's (named in the
        // environment it inherits), which the parent's tear-down removes.
        const char* parent = std::getenv(kScratchVariable);
        std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/qwrec.XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
        if (!parent || !*parent) {
            ::setenv(kScratchVariable, dir_.c_str(), 1);
            owns_variable_ = true;
        }
        const std::string admin = write("Qwrt_admin", admin_text());
        const std::string config = write("Qwrt_config", "ADMIN_FILE = " + admin + "\n");
        ConfigFile::reset();
        ASSERT_EQ(ConfigFile::read(config.c_str()), 1);
        RecordEnv& env = record_env();
        env.scheduler_type = 0;
        env.fair_share_on = false;
        env.cpu_per_share = 0.0;
        env.cnode_seconds_per_share = 0.0;
        env.fair_share_usage = nullptr;
        env.inactive_queue = nullptr;
        set_sysprio("SYSPRIO = 0");
    }

    void TearDown() override {
        for (cmStep* s : steps_) release_step(s);
        steps_.clear();
        record_env().sysprio = nullptr;
        free_expr(sysprio_);
        sysprio_ = nullptr;
        ConfigFile::reset();
        if (owns_variable_) ::unsetenv(kScratchVariable);
        owns_variable_ = false;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string write(const std::string& name, const std::string& text) {
        const std::string file = dir_ + "/" + name;
        std::ofstream(file) << text;
        return file;
    }

    // Reads the configuration again with a machine stanza for each of
    // `machines` added to the administration file; `tag` names the files and
    // `more` is added to the configuration file.
    void reconfigure_with_machines(const std::vector<std::string>& machines, const std::string& tag,
                                   const std::string& more = "") {
        std::string admin = admin_text();
        for (const std::string& m : machines) admin += m + ": type = machine\n";
        const std::string admin_file = write("Qwrt_admin_" + tag, admin);
        const std::string config = write("Qwrt_config_" + tag, "ADMIN_FILE = " + admin_file + "\n" + more);
        ConfigFile::reset();
        ASSERT_EQ(ConfigFile::read(config.c_str()), 1);
    }

    void set_sysprio(const char* text) {
        record_env().sysprio = nullptr;
        free_expr(sysprio_);
        sysprio_ = scan(text);
        record_env().sysprio = sysprio_;
    }

    // A job in the job index, as the intake enters it.
    cmJob* make_job(const std::string& name, const std::string& owner = "alice", int32_t queue_date = 0) {
        cmJob* j = new cmJob(&record_env());
        j->name(string(name.c_str()));
        j->owner = string(owner.c_str());
        j->scheddHost = string("schedd.example");
        j->queueDate = queue_date ? queue_date : record_env().start_time;
        string key = j->name();
        record_env().jobpath.enqueue(j, &key);
        return j;
    }

    // A decoded step of the job with one node request per entry of
    // max_instances (initiator count = the same value unless given).
    cmStep* make_step(cmJob* job, const std::string& id, const std::string& cls = "small",
                      const std::string& group = "g1", std::vector<int> max_instances = {1},
                      std::vector<int> initiators = {}) {
        cmStep* s = new cmStep;
        s->setId(string(id.c_str()));
        s->stepVars()->jobClass = string(cls.c_str());
        s->stepVars()->group = string(group.c_str());
        for (size_t i = 0; i < max_instances.size(); ++i) {
            Node* n = new Node;
            n->max_instances = max_instances[i];
            n->min_instances = 1;
            int tasks = i < initiators.size() ? initiators[i] : max_instances[i];
            Task* t = new Task;
            t->instances = tasks;
            ContextList<Task>::cursor_t tc = nullptr;
            n->tasks.insert_last(t, tc);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes.insert_last(n, nc);
        }
        if (job) job->addStep(s);
        steps_.push_back(s);
        return s;
    }

    // A step of no job that the test holds by one reference of its own.
    cmStep* held_step(const std::string& id, const std::string& cls, const std::string& group,
                      std::vector<int> max_instances = {1}, std::vector<int> initiators = {}) {
        cmStep* s = make_step(nullptr, id, cls, group, std::move(max_instances), std::move(initiators));
        steps_.pop_back();
        s->get_ref(nullptr);
        return s;
    }

    // Takes the step off its job (which holds a reference on it) and out of
    // the job index when it was the job's last, so nothing leaks.
    static void release_step(cmStep* s) {
        Job* j = s->job();
        if (!j) {
            if (s->display_ref() == 0) delete s;
            return;
        }
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        if (j->steps().list().delete_elem(s, c)) s->rel_ref(nullptr);
        if (j->steps().count() == 0) {
            string key = j->name();
            record_env().jobpath.dequeue(&key);
        }
        j->rel_ref(nullptr);
    }

    static constexpr const char* kScratchVariable = "QW_RECORDS_TEST_SCRATCH";
    std::string dir_;
    bool owns_variable_ = false;
    std::vector<cmStep*> steps_;
    EXPR* sysprio_ = nullptr;
};
