// The stand-in torus control system, through its bridge functions alone
// (loaded as the central manager loads them) and its control program.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vx/VxBridgeApi.h"

namespace {

// Holds the dlopen handle and a pointer for each bridge function the tests call. The pointers have
// no initial value, so load() goes before any call through them. dlsym gives a bare address and
// checks no types: each signature here has to agree with the function whose name load() binds to
// it.
struct Bridge {
    void* h = nullptr;
    int (*get_VX)(rm_VXA**);
    int (*free_VX)(rm_VXA*);
    // The code decides what the last argument points at: an int for counts and states, an int[3]
    // for sizes and locations, an unsigned char for flags, a char* for text, a handle for the
    // First and Next codes. A wrong pairing still compiles, because of the void*.
    int (*get_data)(rm_element_t*, int, void*);
    // Takes the address of the value even where the value is itself a pointer, so a text goes in
    // as a const char** and a BP as an rm_BP**.
    int (*set_data)(rm_element_t*, int, void*);
    int (*get_partitions)(int, rm_partition_list**);
    int (*get_partition)(const char*, rm_partition**);
    int (*new_partition)(rm_partition**);
    int (*new_BP)(rm_BP**);
    int (*new_nodecard)(rm_nodecard**);
    int (*add_partition)(rm_partition*);
    int (*remove_partition)(const char*);
    int (*create)(const char*);
    int (*destroy)(const char*);
    int (*add_user)(const char*, const char*);
    int (*remove_user)(const char*, const char*);
    int (*get_nodecards)(const char*, rm_nodecard_list**);
    int (*get_jobs)(int, rm_job_list**);
    int (*say)(FILE*, int);
    int (*free_partition_list)(rm_partition_list*);
    int (*free_partition)(rm_partition*);
    int (*free_nodecard_list)(rm_nodecard_list*);
    int (*free_BP)(rm_BP*);
    int (*free_nodecard)(rm_nodecard*);
    int (*free_job_list)(rm_job_list*);

    template <class F>
    void bind(F& f, const char* name) {
        void* s = dlsym(h, name);
        ASSERT_NE(s, nullptr) << name;
        std::memcpy(&f, &s, sizeof s);
    }
    void load() {
        // RTLD_NOW makes a library with an unresolved function fail here instead of in the middle
        // of a test; RTLD_LOCAL keeps its names out of the global scope, so they are reached
        // through h.
        h = dlopen(QW_VXBRIDGE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        bind(get_VX, "rm_get_VX");
        bind(free_VX, "rm_free_VX");
        bind(get_data, "rm_get_data");
        bind(set_data, "rm_set_data");
        bind(get_partitions, "rm_get_partitions");
        bind(get_partition, "rm_get_partition");
        bind(new_partition, "rm_new_partition");
        bind(new_BP, "rm_new_BP");
        bind(new_nodecard, "rm_new_nodecard");
        bind(add_partition, "rm_add_partition");
        bind(remove_partition, "rm_remove_partition");
        bind(create, "pm_create_partition");
        bind(destroy, "pm_destroy_partition");
        bind(add_user, "rm_add_part_user");
        bind(remove_user, "rm_remove_part_user");
        bind(get_nodecards, "rm_get_nodecards");
        bind(get_jobs, "rm_get_jobs");
        bind(say, "setSayMessageParams");
        bind(free_partition_list, "rm_free_partition_list");
        bind(free_partition, "rm_free_partition");
        bind(free_nodecard_list, "rm_free_nodecard_list");
        bind(free_BP, "rm_free_BP");
        bind(free_nodecard, "rm_free_nodecard");
        bind(free_job_list, "rm_free_job_list");
        // The stand-in's own rm_new_switch, rm_free_switch are loaded by the
        // central manager too; their presence is checked here.
        EXPECT_NE(dlsym(h, "rm_new_switch"), nullptr);
        EXPECT_NE(dlsym(h, "rm_free_switch"), nullptr);
    }
};

// Text comes from the bridge as an allocation the caller frees, so it is copied into a string
// first. A null text reads as "", and a failed call is reported with its code but does not end the
// test.
std::string take_text(Bridge& b, rm_element_t* e, int code) {
    char* t = nullptr;
    EXPECT_EQ(b.get_data(e, code, &t), 0) << code;
    std::string s = t ? t : "";
    std::free(t);
    return s;
}

int take_int(Bridge& b, rm_element_t* e, int code) {
    // A value no test expects: a call that returns 0 without writing anything then shows up as a
    // mismatch in the caller's check.
    int v = -99;
    EXPECT_EQ(b.get_data(e, code, &v), 0) << code;
    return v;
}

// Gives each test a directory of its own with a machine description, so partitions, faults and
// locks kept beside that file do not pass from one test to the next. The bridge finds the
// description through VXCTL_MACHINE and vxctl through -m; both must name the same path for one to
// see what the other did.
class VxBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qw-vxbridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The order matters: describe() needs dir_, and the log needs both dir_ and the say
        // function that load() binds.
        describe("machine 2 2 2\nnode_cards 8\nio_nodes 2\n");
        b_.load();
        log_ = std::fopen((dir_ + "/say").c_str(), "w");
        b_.say(log_, 0);
    }
    void TearDown() override {
        // The bridge is given a null stream before log_ is closed, so that it is not left with a
        // pointer to a closed FILE. This also has to come before dlclose, which takes the function
        // away.
        b_.say(nullptr, 0);
        if (log_) std::fclose(log_);
        if (b_.h) dlclose(b_.h);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE();
        unsetenv("VXCTL_MACHINE");
    }
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the next bridge call. A second call in a test replaces the text under the same path; a state
    // file beside it stays.
    void describe(const std::string& text) {
        path_ = dir_ + "/machine";
        std::ofstream(path_) << text;
        setenv("VXCTL_MACHINE", path_.c_str(), 1);
    }
    // vxctl's exit code; its standard output in out.
    int vxctl(const std::string& args, std::string* out = nullptr) {
        // args reach the shell unquoted, so a caller with a star in them quotes it, as in
        // "boothang '*'". Error text is dropped: a refusal is seen by the exit code.
        std::string cmd = std::string(QW_VXCTL_PATH) + " -m '" + path_ + "' " + args + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        // The output has been read to its end by now, so the program cannot be stuck writing to a
        // full pipe while pclose waits for it. A death by signal gives -1, which no exit code can
        // equal.
        int rc = pclose(p);
        if (out) *out = text;
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // Adds a partition of the BPs (small: of the node cards of the first);
    // the bridge's result, and the id it has in id.
    int add(std::vector<const char*> bps, std::string& id, std::vector<const char*> cards = {},
            const char* given = nullptr) {
        rm_partition* p = nullptr;
        EXPECT_EQ(b_.new_partition(&p), 0);
        if (given) {
            EXPECT_EQ(b_.set_data(p, RM_PartitionID, &given), 0);
        }
        // The first BP goes in with the First code and the others with the Next code; the node
        // cards below follow the same pattern.
        for (size_t i = 0; i < bps.size(); ++i) {
            rm_BP* bp = nullptr;
            EXPECT_EQ(b_.new_BP(&bp), 0);
            EXPECT_EQ(b_.set_data(bp, RM_BPID, &bps[i]), 0);
            EXPECT_EQ(b_.set_data(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp), 0);
            // The handle is freed once it is set, well before add_partition, so this relies on the
            // partition no longer needing it.
            b_.free_BP(bp);
        }
        for (size_t i = 0; i < cards.size(); ++i) {
            rm_nodecard* nc = nullptr;
            EXPECT_EQ(b_.new_nodecard(&nc), 0);
            EXPECT_EQ(b_.set_data(nc, RM_NodeCardID, &cards[i]), 0);
            EXPECT_EQ(b_.set_data(p, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, &nc), 0);
            b_.free_nodecard(nc);
        }
        // The flag is one byte wide, not an int, and follows from cards: any node card makes the
        // partition a small one.
        unsigned char small = cards.empty() ? 0 : 1;
        EXPECT_EQ(b_.set_data(p, RM_PartitionSmall, &small), 0);
        const char* desc = "Queuewright Partition";
        EXPECT_EQ(b_.set_data(p, RM_PartitionDescription, &desc), 0);
        // The result is handed back unchecked, since many callers expect a refusal. On failure id
        // becomes empty, so no caller goes on with an older id.
        int rc = b_.add_partition(p);
        // The record keeps the id it was given.
        id = rc == 0 ? partition_id_after_add(p) : "";
        b_.free_partition(p);
        return rc;
    }
    // Reads the id from the record itself, which is how a caller that gave none learns the one the
    // bridge chose. It has to run before the record is freed.
    std::string partition_id_after_add(rm_partition* p) {
        char* t = nullptr;
        if (b_.get_data(p, RM_PartitionID, &t) != 0) return "";
        std::string s = t ? t : "";
        std::free(t);
        return s;
    }
    // Fetches a new record at each call, so it shows the state as of now and can be polled. A
    // partition that cannot be fetched gives -1.
    int state_of(const std::string& id) {
        rm_partition* p = nullptr;
        if (b_.get_partition(id.c_str(), &p) != 0) return -1;
        int s = take_int(b_, p, RM_PartitionState);
        b_.free_partition(p);
        return s;
    }

    Bridge b_;
    std::string dir_, path_;
    FILE* log_ = nullptr;
};

}  // namespace

TEST_F(VxBridgeTest, SnapshotDescribesTheMachineAndItsCabling) {
    rm_VXA* vx = nullptr;
    ASSERT_EQ(b_.get_VX(&vx), 0);
    int size[3], bp[3];
    ASSERT_EQ(b_.get_data(vx, RM_Msize, size), 0);
    ASSERT_EQ(b_.get_data(vx, RM_BPsize, bp), 0);
    EXPECT_EQ(std::vector<int>(size, size + 3), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(std::vector<int>(bp, bp + 3), (std::vector<int>{8, 8, 8}));
    EXPECT_EQ(take_int(b_, vx, RM_BPNum), 8);
    // One switch per BP and dimension: 8 * 3 = 24.
    EXPECT_EQ(take_int(b_, vx, RM_SwitchNum), 24);
    // Six BP-to-switch cables per BP and a two-switch ring on every line.
    EXPECT_EQ(take_int(b_, vx, RM_WireNum), 8 * 6 + 3 * 4 * 2);
    rm_BP* first = nullptr;
    ASSERT_EQ(b_.get_data(vx, RM_FirstBP, &first), 0);
    EXPECT_EQ(take_text(b_, first, RM_BPID), "R000");
    int loc[3];
    rm_BP* next = nullptr;
    ASSERT_EQ(b_.get_data(vx, RM_NextBP, &next), 0);
    ASSERT_EQ(b_.get_data(next, RM_BPLoc, loc), 0);
    EXPECT_EQ(std::vector<int>(loc, loc + 3), (std::vector<int>{1, 0, 0}));
    // First and Next have taken two of the eight BPs, so six more steps reach the last one. The
    // position is kept in the snapshot, which is why the same call fails afterwards.
    for (int i = 2; i < 8; ++i) ASSERT_EQ(b_.get_data(vx, RM_NextBP, &next), 0);
    EXPECT_NE(b_.get_data(vx, RM_NextBP, &next), 0);  // past the end

    rm_wire* w = nullptr;
    ASSERT_EQ(b_.get_data(vx, RM_FirstWire, &w), 0);
    rm_port* from = nullptr;
    ASSERT_EQ(b_.get_data(w, RM_WireFromPort, &from), 0);
    EXPECT_EQ(take_text(b_, from, RM_PortComponentID), "R000");
    EXPECT_EQ(take_int(b_, from, RM_PortID), 0);

    rm_nodecard_list* cards = nullptr;
    ASSERT_EQ(b_.get_nodecards("R100", &cards), 0);
    EXPECT_EQ(take_int(b_, cards, RM_NodeCardListSize), 8);
    rm_nodecard* nc = nullptr;
    ASSERT_EQ(b_.get_data(cards, RM_NodeCardListFirst, &nc), 0);
    EXPECT_EQ(take_text(b_, nc, RM_NodeCardID), "N00");
    EXPECT_EQ(take_int(b_, nc, RM_NodeCardIONodes), 2);
    EXPECT_EQ(take_int(b_, nc, RM_NodeCardQuarter), 0);
    EXPECT_EQ(b_.free_nodecard_list(cards), 0);
    EXPECT_NE(b_.get_nodecards("R999", &cards), 0);

    // Wrong handles, codes and arguments are refused, not crashed on.
    int v = 0;
    EXPECT_EQ(b_.get_data(nullptr, RM_BPNum, &v), RM_INVALID_INPUT);
    EXPECT_EQ(b_.get_data(vx, RM_BPNum, nullptr), RM_INVALID_INPUT);
    // The code is a real one but belongs to another kind of element, as does the wire code asked
    // of a BP on the next line.
    EXPECT_EQ(b_.get_data(vx, RM_JobID, &v), RM_INVALID_INPUT);
    EXPECT_EQ(b_.get_data(first, RM_WireID, &v), RM_INVALID_INPUT);
    // Freeing through the wrong function must leave the snapshot whole, for it is freed properly
    // right after.
    EXPECT_EQ(b_.free_partition(vx), RM_INVALID_INPUT);
    EXPECT_EQ(b_.free_VX(vx), 0);
}

TEST_F(VxBridgeTest, APartitionIsAddedBootedFreedAndRemoved) {
    std::string id;
    ASSERT_EQ(add({"R000", "R100"}, id), 0);
    EXPECT_EQ(id, "VXP000001");
    EXPECT_EQ(state_of(id), RM_PARTITION_FREE);

    // The mask selects partitions by state. 0xff takes in a free one; 0x3e, bits 1 to 5, leaves it
    // out but has the ready one, so the same partition counts 0 before the boot and 1 after it.
    auto listed = [&](int mask) {
        rm_partition_list* l = nullptr;
        EXPECT_EQ(b_.get_partitions(mask, &l), 0);
        int n = take_int(b_, l, RM_PartListSize);
        b_.free_partition_list(l);
        return n;
    };
    EXPECT_EQ(listed(0xff), 1);
    EXPECT_EQ(listed(0x3e), 0);

    ASSERT_EQ(b_.create(id.c_str()), 0);
    EXPECT_EQ(state_of(id), RM_PARTITION_READY);
    EXPECT_EQ(listed(0x3e), 1);
    // A booted partition can be neither booted again nor removed: destroy has to bring it back to
    // free first, as it does further down.
    EXPECT_EQ(b_.create(id.c_str()), RM_INCOMPATIBLE_STATE);
    EXPECT_EQ(b_.remove_partition(id.c_str()), RM_INCOMPATIBLE_STATE);

    // A second process sees it: the BP carries the partition in a snapshot
    // and vxctl lists it.
    rm_VXA* vx = nullptr;
    ASSERT_EQ(b_.get_VX(&vx), 0);
    rm_BP* bp = nullptr;
    ASSERT_EQ(b_.get_data(vx, RM_FirstBP, &bp), 0);
    EXPECT_EQ(take_text(b_, bp, RM_BPPartID), id);
    EXPECT_EQ(take_int(b_, bp, RM_BPPartState), RM_PARTITION_READY);
    b_.free_VX(vx);
    std::string out;
    ASSERT_EQ(vxctl("list", &out), 0);
    EXPECT_NE(out.find("partition VXP000001 READY MESH"), std::string::npos) << out;

    // Users.
    EXPECT_EQ(b_.add_user(id.c_str(), "alice"), 0);
    rm_partition* p = nullptr;
    ASSERT_EQ(b_.get_partition(id.c_str(), &p), 0);
    EXPECT_EQ(take_int(b_, p, RM_PartitionUsersNum), 1);
    EXPECT_EQ(take_text(b_, p, RM_PartitionFirstUser), "alice");
    EXPECT_EQ(take_text(b_, p, RM_PartitionDescription), "Queuewright Partition");
    // Equal to the 8 node cards times 2 I/O nodes of the description in SetUp.
    EXPECT_EQ(take_int(b_, p, RM_PartitionPsetsPerBP), 16);
    b_.free_partition(p);
    EXPECT_EQ(b_.remove_user(id.c_str(), "alice"), 0);
    EXPECT_NE(b_.remove_user(id.c_str(), "alice"), 0);

    ASSERT_EQ(b_.destroy(id.c_str()), 0);
    EXPECT_EQ(state_of(id), RM_PARTITION_FREE);
    ASSERT_EQ(b_.remove_partition(id.c_str()), 0);
    EXPECT_EQ(b_.get_partition(id.c_str(), &p), RM_PARTITION_NOT_FOUND);
    EXPECT_EQ(b_.remove_partition(id.c_str()), RM_PARTITION_NOT_FOUND);
}

TEST_F(VxBridgeTest, WhatTheMachineWouldRefuseIsRefused) {
    std::string a, b, c, d, e, bad;
    EXPECT_NE(add({"R777"}, bad), 0);                       // no such BP
    EXPECT_NE(add({"R000", "R100"}, bad, {"N00"}), 0);      // small over two BPs
    EXPECT_NE(add({"R000"}, bad, {"N99"}), 0);              // no such node card
    ASSERT_EQ(add({"R000", "R100"}, a), 0);
    // Both partitions hold R100 and both can be defined. The overlap counts only at boot, when the
    // second create is refused.
    ASSERT_EQ(add({"R100", "R110"}, b), 0);
    EXPECT_NE(add({"R000"}, bad, {}, a.c_str()), 0);        // the id is taken
    ASSERT_EQ(b_.create(a.c_str()), 0);
    EXPECT_EQ(b_.create(b.c_str()), RM_INCOMPATIBLE_STATE);  // shares R100 with a booted partition

    // Small partitions share a BP on different node cards, never one card.
    ASSERT_EQ(add({"R011"}, c, {"N00", "N01"}), 0);
    ASSERT_EQ(add({"R011"}, d, {"N02"}), 0);
    // Shares N01 with the first small partition. With that one booted, the partition on N02 boots
    // too, but this one does not, though all three are on R011.
    ASSERT_EQ(add({"R011"}, e, {"N01"}), 0);
    ASSERT_EQ(b_.create(c.c_str()), 0);
    EXPECT_EQ(b_.create(d.c_str()), 0);
    EXPECT_EQ(b_.create(e.c_str()), RM_INCOMPATIBLE_STATE);
    rm_VXA* vx = nullptr;
    ASSERT_EQ(b_.get_VX(&vx), 0);
    rm_BP* bp = nullptr;
    ASSERT_EQ(b_.get_data(vx, RM_FirstBP, &bp), 0);
    // The x digit runs fastest: R000, R100, R010, R110, R001, R101, R011. One First and six Next
    // calls end on the last of these.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(b_.get_data(vx, RM_NextBP, &bp), 0);  // R011 is the seventh
    EXPECT_EQ(take_text(b_, bp, RM_BPID), "R011");
    unsigned char sdb = 0;
    ASSERT_EQ(b_.get_data(bp, RM_BPSDB, &sdb), 0);
    EXPECT_EQ(sdb, 1);
    b_.free_VX(vx);
}

// A fault set with vxctl lasts until it is taken back, so each phase undoes its own before the
// next boot of p, and destroy returns p to free in between.
TEST_F(VxBridgeTest, FaultsInjectedWithVxctlReachTheBridge) {
    std::string p, q;
    ASSERT_EQ(add({"R000"}, p), 0);
    ASSERT_EQ(add({"R001"}, q), 0);

    // A BP down and a switch in error: the boot is refused until they are up.
    ASSERT_EQ(vxctl("bp R000 down"), 0);
    EXPECT_EQ(b_.create(p.c_str()), RM_INCOMPATIBLE_STATE);
    ASSERT_EQ(vxctl("bp R000 up"), 0);
    EXPECT_EQ(b_.create(p.c_str()), 0);
    ASSERT_EQ(b_.destroy(p.c_str()), 0);
    rm_VXA* vx = nullptr;
    // Left in error for the rest of the test; p is on R000 and its boots below are still accepted.
    ASSERT_EQ(vxctl("switch SX_R001 error"), 0);
    ASSERT_EQ(b_.get_VX(&vx), 0);
    rm_switch* sw = nullptr;
    ASSERT_EQ(b_.get_data(vx, RM_FirstSwitch, &sw), 0);
    // Switches come three to a BP, in BP order. R001 is the fifth BP, so 3 * 4 = 12 steps from the
    // first switch lead to its X switch.
    for (int i = 0; i < 3 * 4; ++i) ASSERT_EQ(b_.get_data(vx, RM_NextSwitch, &sw), 0);  // R001's X switch
    EXPECT_EQ(take_text(b_, sw, RM_SwitchID), "SX_R001");
    EXPECT_EQ(take_int(b_, sw, RM_SwitchState), 3);
    b_.free_VX(vx);

    // A boot that fails ends in error; one that hangs stays configuring.
    ASSERT_EQ(vxctl("bootfail " + p), 0);
    // create returns 0 although the boot will fail: the result tells that the boot was accepted,
    // and the outcome is seen in the state alone.
    ASSERT_EQ(b_.create(p.c_str()), 0);
    EXPECT_EQ(state_of(p), RM_PARTITION_ERROR);
    ASSERT_EQ(b_.destroy(p.c_str()), 0);
    ASSERT_EQ(vxctl("bootfail " + p + " off"), 0);
    ASSERT_EQ(vxctl("boothang '*'"), 0);
    ASSERT_EQ(b_.create(p.c_str()), 0);
    EXPECT_EQ(state_of(p), RM_PARTITION_CONFIGURING);
    ASSERT_EQ(b_.destroy(p.c_str()), 0);
    ASSERT_EQ(vxctl("boothang '*' off"), 0);

    // A boot delay: configuring first, ready once the delay has passed
    // (long enough that a loaded machine still asks within it).
    ASSERT_EQ(vxctl("bootdelay 5"), 0);
    ASSERT_EQ(b_.create(p.c_str()), 0);
    EXPECT_EQ(state_of(p), RM_PARTITION_CONFIGURING);
    // The loop ends on a change of state or at the deadline, and the check after it tells which.
    // The steady clock keeps a change of the system time from cutting the wait short.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state_of(p) == RM_PARTITION_CONFIGURING && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state_of(p), RM_PARTITION_READY);

    // Jobs of the control system.
    ASSERT_EQ(vxctl("job add J1 " + p), 0);
    // The trailing 3 sets the job's state, which the terminated mask below picks out; J1, added
    // without one, is running.
    ASSERT_EQ(vxctl("job add J2 " + p + " 3"), 0);
    EXPECT_EQ(vxctl("job add J3 NOPART"), 1);
    rm_job_list* jobs = nullptr;
    ASSERT_EQ(b_.get_jobs(0xfff, &jobs), 0);
    EXPECT_EQ(take_int(b_, jobs, RM_JobListSize), 2);
    rm_job* j = nullptr;
    ASSERT_EQ(b_.get_data(jobs, RM_JobListFirstJob, &j), 0);
    EXPECT_EQ(take_text(b_, j, RM_JobID), "J1");
    EXPECT_EQ(take_text(b_, j, RM_JobPartitionID), p);
    EXPECT_EQ(take_int(b_, j, RM_JobState), RM_JOB_RUNNING);
    b_.free_job_list(jobs);
    // One bit per job state, so this mask leaves J1 out and finds J2.
    ASSERT_EQ(b_.get_jobs(1 << RM_JOB_TERMINATED, &jobs), 0);
    EXPECT_EQ(take_int(b_, jobs, RM_JobListSize), 1);
    b_.free_job_list(jobs);

    // Exit code 1 is for a well-formed command that names something the machine lacks, 2 for a
    // command or word vxctl does not know.
    EXPECT_EQ(vxctl("bp R999 down"), 1);
    EXPECT_EQ(vxctl("bp R000 sideways"), 2);
    EXPECT_EQ(vxctl("frobnicate"), 2);
}

TEST_F(VxBridgeTest, MalformedDescriptionsAndStateFilesAreRefusedWithAReason) {
    // Each text breaks one rule: a missing extent, an extent of zero, one above the limit, a BP
    // size that is not accepted, an unknown word, an empty file, a negative count.
    const char* descriptions[] = {"machine 2 2\n", "machine 0 1 1\n", "machine 17 1 1\n", "machine 2 2 2\nbp_size 9 8 8\n",
                                  "bogus 1\n", "", "machine 2 2 2\nnode_cards -1\n"};
    for (const char* text : descriptions) {
        SCOPED_TRACE(text);
        describe(text);
        rm_VXA* vx = nullptr;
        EXPECT_NE(b_.get_VX(&vx), 0);
        // A refused call must leave the caller's pointer null, so there is nothing to free on this
        // path.
        EXPECT_EQ(vx, nullptr);
        std::string out;
        EXPECT_EQ(vxctl("list", &out), 1);
    }
    describe("machine 2 2 2\n");
    std::ofstream(path_ + ".state") << "partition P1\nstate 2\n";  // never ended
    rm_VXA* vx = nullptr;
    EXPECT_NE(b_.get_VX(&vx), 0);
    EXPECT_EQ(vxctl("list"), 1);
    // Opening the stream cuts the old text off. The same loaded bridge then succeeds, so the
    // refused file has left nothing behind in it.
    std::ofstream(path_ + ".state") << "bp R000 1\n";
    ASSERT_EQ(b_.get_VX(&vx), 0);
    b_.free_VX(vx);
    // The messages may still be in the buffer of log_, and the file is read through a second
    // stream, which would miss them without the flush.
    std::fflush(log_);
    std::ifstream said(dir_ + "/say");
    std::string all((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("not ended"), std::string::npos) << all;
    EXPECT_NE(all.find("machine takes three extents"), std::string::npos) << all;
}

TEST_F(VxBridgeTest, TheLargestMachineLoadsWhole) {
    describe("machine 8 8 16\n");
    rm_VXA* vx = nullptr;
    ASSERT_EQ(b_.get_VX(&vx), 0);
    // 8 * 8 * 16 = 1024 BPs, with three switches each 3072.
    EXPECT_EQ(take_int(b_, vx, RM_BPNum), 1024);
    EXPECT_EQ(take_int(b_, vx, RM_SwitchNum), 3072);
    b_.free_VX(vx);
}

// The state's lock is the control system's own: its directory 0700 and its
// file 0600, both of the control system's user, so no other user can open
// it to hold it; a lock directory of another user is refused, and a lock
// its own callers hold too long fails the call instead of holding it.
TEST_F(VxBridgeTest, TheStateLockIsTheControlSystemsOwnAndNotWaitedOnForLong) {
    // The lock's directory and file are looked at after a first call, which has to have made them
    // by then.
    rm_VXA* vx = nullptr;
    ASSERT_EQ(b_.get_VX(&vx), 0);
    b_.free_VX(vx);
    const std::string lock_dir = path_ + ".state.lock.d";
    const std::string lock = lock_dir + "/lock";
    struct stat st;
    // lstat does not follow links, so a symbolic link in this place would fail the type check
    // instead of passing for its target.
    ASSERT_EQ(::lstat(lock_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Returns the log from its start, messages of earlier calls included, so a search has to be
    // for a text that no earlier step could have left.
    auto said = [this] {
        std::fflush(log_);
        std::ifstream in(dir_ + "/say");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    // Changing to another user and giving the directory away both need root; without it this part
    // is left out and the wait on a held lock is still tested.
    if (::geteuid() == 0) {
        // Another user cannot open the lock, even to read.
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            // The group goes first, because a process that has given up root can no longer change
            // it. Exit code 2 means the change of user failed, 1 that the open did not fail with
            // EACCES.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // A lock directory of another user is not used.
        ASSERT_EQ(::chown(lock_dir.c_str(), 65534, 65534), 0);
        EXPECT_NE(b_.get_VX(&vx), 0);
        EXPECT_NE(said().find("the lock's directory is not a directory of this user's own"), std::string::npos)
            << said();
        // Given back to root, or the calls below would fail for the directory's owner and not for
        // the held lock.
        ASSERT_EQ(::chown(lock_dir.c_str(), 0, 0), 0);
    }

    // Held by another caller (a child of the test) past the wait: the call
    // fails with the reason, and succeeds again once the lock is free.
    int ready[2], release[2];
    // Two pipes order the two processes: a byte on ready says the lock is held, a byte on release
    // lets the holder go. Without the first, the call below could run before the lock was taken.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        // The lock belongs to the open file and goes when its last descriptor closes, here when
        // the child exits; no unlock is needed.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The holder is still waiting for its release byte, so this call can come back only by giving
    // up on its own.
    EXPECT_NE(b_.get_VX(&vx), 0);
    EXPECT_NE(said().find("held by another caller for too long"), std::string::npos) << said();
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    // Once the child is reaped its descriptor is closed and the lock is free, so the last get_VX
    // does not race with its exit.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    ASSERT_EQ(b_.get_VX(&vx), 0);
    b_.free_VX(vx);
}
