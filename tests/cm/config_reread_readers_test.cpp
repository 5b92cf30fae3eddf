// A re-read of the configuration (SIGHUP) changes the cluster record and the
// stanza records in place while it holds the process's "Configuration" lock
// exclusively.  The central manager's own threads that read them hold the
// lock shared: a machine's local queue while it applies a node daemon's
// update, the machine monitor's pass, the reservation end queue's run.  Each
// reader runs here beside a thread that keeps re-reading; under
// ThreadSanitizer a reader that does not hold the lock is a reported race.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/CentralManager.h"
#include "nodes/CollectorCmd.h"
#include "core/MachineQueues.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "config/ConfigFile.h"
#include "trans/MachineQueue.h"
#include "daemon/NetConnection.h"
#include "model/Machine.h"
#include "../support/TestRecordEnv.h"

namespace {

constexpr const char* kNode = "reread-node";
constexpr int kRounds = 40;

class ConfigRereadReadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qwreread.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string admin = write("Qwrt_admin", std::string(kNode) + ": type = machine\n");
        config_ = write("Qwrt_config", "ADMIN_FILE = " + admin +
                                           "\nRGX_ENABLEMENT = true\nENFORCE_RESOURCE_USAGE = true\n"
                                           "ENFORCE_RESOURCES = ConsumableCpus\nNEGOTIATOR_REMOVE_COMPLETED = 30\n");
        ConfigFile::reset();
        ASSERT_EQ(ConfigFile::read(config_.c_str()), 1);
        process_ = new cm(record_env());
        Machine* m = Machine::get_machine(kNode);
        machine_ = dynamic_cast<cmMachine*>(m);
        ASSERT_NE(machine_, nullptr);
    }
    void TearDown() override {
        if (machine_) machine_->rel_ref("test");
        delete process_;
        ConfigFile::reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Runs reader kRounds times while another thread re-reads the
    // configuration under the process's lock until the reader is done;
    // answers the number of re-reads, each of which must have succeeded.
    int beside_rereads(const std::function<void()>& reader) {
        std::atomic<bool> done{false};
        std::atomic<int> rereads{0}, failed{0};
        std::thread rereader([&] {
            do {
                if (ConfigFile::reread(process_->configLock()))
                    ++rereads;
                else
                    ++failed;
            } while (!done.load());
        });
        for (int i = 0; i < kRounds; ++i) reader();
        done = true;
        rereader.join();
        EXPECT_EQ(failed.load(), 0);
        return rereads.load();
    }

    // A node daemon's update of the machine, queued as the collector
    // request queues it and applied on the machine's local queue.
    void startd_update(int cpus) {
        QwMachine node;
        node.init(string(kNode));
        node.cpus = cpus;
        // One record of a record stream, as the request's counted buffer
        // holds it.
        auto* memory = new MemoryFileDesc;
        QwStream record(memory);
        record.encode();
        Element* element = &node;
        ASSERT_TRUE(element->route(record) && record.endofrecord(1));
        const std::vector<uint8_t> wire = memory->written();
        char* bytes = static_cast<char*>(std::malloc(wire.size()));
        std::memcpy(bytes, wire.data(), wire.size());
        local_queue(machine_)->enQueue(
            new StartdInfoLocalTransaction(machine_, bytes, static_cast<unsigned int>(wire.size())), machine_);
        ASSERT_EQ(drain_machine_queues(machine_, 60000), 1);
    }

    std::string dir_, config_;
    cm* process_ = nullptr;
    cmMachine* machine_ = nullptr;
};

TEST_F(ConfigRereadReadersTest, ReadersOfTheConfigurationHoldItSharedBesideARereadOfIt) {
    int cpus = 0;
    EXPECT_GT(beside_rereads([&] { startd_update(++cpus % 4 + 1); }), 0);
    EXPECT_TRUE(machine_->flag(cmMachine::STARTD_AVAIL));
    EXPECT_EQ(machine_->cpus, cpus % 4 + 1);

    // The monitor's pass asks the machine's stanza whether it is current;
    // with an hour's staleness threshold the machine that just reported
    // stays up.
    process_->monitor_timer.update_interval(3600 * 1000);
    EXPECT_GT(beside_rereads([&] { process_->monitor_timer.IntervalAction(); }), 0);
    EXPECT_TRUE(machine_->flag(cmMachine::STARTD_AVAIL));

    // The rebalancing pass walks the machines in the current configuration
    // without the lock: each asks its stanza, which a re-read moves to the
    // new generation, whether it is current.
    EXPECT_GT(beside_rereads([&] { process_->rebalance_timer.IntervalAction(); }), 0);

    // An ended reservation goes from the end queue's run to the remove
    // queue, stamped with the configured interval after its end.
    std::vector<cmReservation*> ended;
    EXPECT_GT(beside_rereads([&] {
                  auto* r = new cmReservation(record_env());
                  r->get_ref("test");
                  r->reservation_id = string(("reread." + std::to_string(ended.size())).c_str());
                  ended.push_back(r);
                  process_->reservationendqueue.enqueue(r);
                  process_->reservationendqueue.IntervalAction();
              }),
              0);
    for (cmReservation* r : ended) {
        EXPECT_EQ(r->state, Reservation::COMPLETE) << r->reservation_id.chars();
        EXPECT_EQ(process_->reservationremovequeue.get_timestamp(r), r->actualEndTime + 30) << r->reservation_id.chars();
        r->rel_ref("test");
    }
}

}  // namespace
