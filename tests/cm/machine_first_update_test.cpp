// The first update of a node daemon: the machine joins every reservation
// that lists it by name, once, after the update's locks are given up, and
// its processors are counted for fair share once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fairshare/cmFairShare.h"
#include "state/cmState.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "log/LogCapture.h"
#include "../unit/model/machine_test_util.h"
#include "../support/TestRecordEnv.h"

namespace {

constexpr const char* kNode = "first-node";

std::vector<uint8_t> node_record() {
    QwMachine node;
    node.init(string(kNode));
    node.cpus = 2;
    return machine_test::wire_of(node);
}

class FirstUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = cmState::thecm;
        process_ = new cmState(record_env());
        process_->install_fair_share(&fair_share_);
        machine_ = new cmMachine(record_env());
        machine_->init(string(kNode));
        machine_->get_ref("test");
    }
    void TearDown() override {
        for (cmReservation* r : reservations_) {
            r->removeAllMachines();
            string id = r->reservation_id;
            process_->global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        machine_->rel_ref("test");
        delete process_;
        cmState::thecm = saved_;
    }
    cmFairShareHashtable fair_share_{"first_update", record_env()};
    cmReservation* reservation(const char* id, std::vector<const char*> nodes) {
        auto* r = new cmReservation(record_env());
        r->get_ref("test");
        r->reservation_id = string(id);
        r->startTime = 1000;
        for (const char* n : nodes) r->reserved_nodes.insert(string(n));
        string key = r->reservation_id;
        EXPECT_EQ(process_->global_reservation_path.enqueue(r, &key), 1);
        reservations_.push_back(r);
        return r;
    }
    int update() {
        const std::vector<uint8_t> bytes = node_record();
        machine_test::MemStream in(bytes);
        return machine_->startdInfo(*process_, in.stream);
    }
    static bool holds(cmReservation* r, cmMachine* m) {
        for (int i = 0; i < r->machineCount(); ++i)
            if (r->machineAt(i) == m) return true;
        return false;
    }

    cmState* saved_ = nullptr;
    cmState* process_ = nullptr;
    cmMachine* machine_ = nullptr;
    std::vector<cmReservation*> reservations_;
};

TEST_F(FirstUpdateTest, TheMachineJoinsTheReservationsThatListItOnce) {
    cmReservation* both = reservation("fu.1", {"other-node", kNode});
    cmReservation* also = reservation("fu.2", {kNode});
    cmReservation* neither = reservation("fu.3", {"other-node", "first-node.example"});

    const int refs_before = also->display_ref();
    LogCapture log(D_ALWAYS | D_LOCKING);
    ASSERT_EQ(update(), 1);
    EXPECT_TRUE(machine_->flag(cmMachine::FIRST_UPDATE_DONE));
    EXPECT_TRUE(holds(both, machine_));
    EXPECT_TRUE(holds(also, machine_));
    EXPECT_FALSE(holds(neither, machine_)) << "names are compared exactly";
    EXPECT_EQ(machine_->reservation_path.count(), 2);
    // The reservations are entered once the update's locks are given up.
    const std::string text = log.text();
    const size_t released = text.find("int cmMachine::startdInfo(QwStream&): Released lock for machine first-node.");
    const size_t index_read = text.find("Got global_reservation_path.lock read lock");
    ASSERT_NE(released, std::string::npos) << text;
    ASSERT_NE(index_read, std::string::npos) << text;
    EXPECT_LT(index_read, released);
    // The machine's path holds one more; the update's own is given back.
    EXPECT_EQ(also->display_ref(), refs_before + 1);

    // Later updates do not look at the reservations again.
    cmReservation* later = reservation("fu.4", {kNode});
    ASSERT_EQ(update(), 1);
    EXPECT_FALSE(holds(later, machine_));
    EXPECT_EQ(machine_->reservation_path.count(), 2);
}

TEST_F(FirstUpdateTest, AFailedDecodeJoinsNoReservation) {
    cmReservation* r = reservation("fu.5", {kNode});
    const machine_test::Bytes nothing;
    machine_test::MemStream in(nothing);
    EXPECT_EQ(machine_->startdInfo(*process_, in.stream), 0);
    EXPECT_FALSE(machine_->flag(cmMachine::FIRST_UPDATE_DONE));
    EXPECT_FALSE(holds(r, machine_));
    ASSERT_EQ(update(), 1);
    EXPECT_TRUE(holds(r, machine_));
}

TEST_F(FirstUpdateTest, ProcessorsAreCountedForFairShareOnlyOnce) {
    RecordEnv& env = record_env();
    const int32_t before = env.number_of_processors.load();
    const machine_test::Bytes nothing;
    machine_test::MemStream in(nothing);
    EXPECT_EQ(machine_->startdInfo(*process_, in.stream), 0);
    EXPECT_EQ(env.number_of_processors.load(), before) << "a failed decode counts nothing";
    ASSERT_EQ(update(), 1);
    EXPECT_EQ(env.number_of_processors.load(), before + 2);
    ASSERT_EQ(update(), 1);
    EXPECT_EQ(env.number_of_processors.load(), before + 2);
    env.number_of_processors = before;
}

}  // namespace
