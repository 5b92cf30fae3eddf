// Shared set-up of the tests that run the central manager's handlers on a
// process object of their own: the object and a cluster of the test's own
// take the place of the process's, which come back afterwards.  The object
// works in the test process's records' environment (record_env()), which the
// tests fill by hand.
#pragma once

#include <gtest/gtest.h>

#include "core/CentralManager.h"
#include "config/QwConfig.h"
#include "../support/TestRecordEnv.h"

class OwnProcessTest : public ::testing::Test {
protected:
    void open_process() {
        saved_thecm_ = cm::thecm;
        saved_cluster_ = QwConfig::this_cluster;
        process_ = new cm(record_env());
        QwConfig::this_cluster = &cluster_;
    }
    void close_process() {
        QwConfig::this_cluster = saved_cluster_;
        delete process_;
        cm::thecm = saved_thecm_;
    }

    cm* process_ = nullptr;
    cm* saved_thecm_ = nullptr;
    QwCluster* saved_cluster_ = nullptr;
    QwCluster cluster_;
};
