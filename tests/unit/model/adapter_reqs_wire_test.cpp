// The wire form of what a step asks of network adapters and of a machine's
// mode: sent only by records that have them (others keep their old bytes),
// every field back after a round trip, truncated or inconsistent copies
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Machine.h"
#include "model/Node.h"
#include "model/Runpolicy.h"
#include "record/FieldTable.h"
#include "step_test_util.h"

using namespace steptest;

namespace {

AdapterReq req(const char* name, const char* comm, int sharing, int subsystem, int level, int instances) {
    AdapterReq r;
    r.name = string(name);
    r.comm = string(comm);
    r.sharing = sharing;
    r.subsystem = subsystem;
    r.comm_level = level;
    r.instances = instances;
    return r;
}

TEST(AdapterReqWire, StepRequirementsRoundTripAndStepsWithoutThemKeepTheirBytes) {
    Step plain;
    fill_step(plain);
    const Bytes before = encode(plain);

    Step asking;
    fill_step(asking);
    asking.extras().adapter_reqs.push_back(
        req("infiniband", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, AdapterReq::HIGH, 2));
    asking.extras().adapter_reqs.push_back(req("eth0", "RDMX", AdapterReq::SHARED, AdapterReq::IP, AdapterReq::LOW, 1));
    const Bytes bytes = encode(asking);
    ASSERT_GT(bytes.size(), before.size());
    EXPECT_EQ(encode(plain), before) << "a step without requirements sends none of their fields";

    Element* e = decode(bytes);
    Step* back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->extrasView().adapter_reqs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const AdapterReq& a = asking.extras().adapter_reqs[i];
        const AdapterReq& b = back->extras().adapter_reqs[i];
        EXPECT_EQ(std::string(b.name.chars()), a.name.chars());
        EXPECT_EQ(std::string(b.comm.chars()), a.comm.chars());
        EXPECT_EQ(b.sharing, a.sharing);
        EXPECT_EQ(b.subsystem, a.subsystem);
        EXPECT_EQ(b.comm_level, a.comm_level);
        EXPECT_EQ(b.instances, a.instances);
    }
    EXPECT_EQ(encode(*back), bytes);
    Element::discard(e);

    for (std::size_t cut = before.size() - 4; cut < bytes.size(); ++cut) {
        Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        Element* d = decode(part);
        EXPECT_EQ(d, nullptr) << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
        if (d) Element::discard(d);
    }
}

// The rCxt blocks of the requirements travel only when one asks for some:
// a step without them keeps the bytes it had before they existed, one with
// them gets every count back, and a copy cut short or with a negative count
// or a count per requirement that disagrees is refused.
TEST(AdapterReqWire, RcxtBlocksTravelOnlyWhenAskedFor) {
    Step without;
    fill_step(without);
    without.extras().adapter_reqs.push_back(
        req("ib0", "MPI", AdapterReq::SHARED, AdapterReq::US, AdapterReq::AVERAGE, 2));
    const Bytes before = encode(without);

    Step with;
    fill_step(with);
    with.extras().adapter_reqs = without.extrasView().adapter_reqs;
    with.extras().adapter_reqs.push_back(req("eth0", "RDMX", AdapterReq::SHARED, AdapterReq::US, AdapterReq::LOW, 1));
    with.extras().adapter_reqs[1].rcxt_blocks = 24;
    const Bytes bytes = encode(with);
    with.extras().adapter_reqs.pop_back();
    with.extras().adapter_reqs[0].rcxt_blocks = 0;
    EXPECT_EQ(encode(with), before) << "requirements without rCxt blocks send no count";

    with.extras().adapter_reqs.push_back(req("eth0", "RDMX", AdapterReq::SHARED, AdapterReq::US, AdapterReq::LOW, 1));
    with.extras().adapter_reqs[1].rcxt_blocks = 24;
    Element* e = decode(bytes);
    Step* back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->extrasView().adapter_reqs.size(), 2u);
    EXPECT_EQ(back->extras().adapter_reqs[0].rcxt_blocks, 0);
    EXPECT_EQ(back->extras().adapter_reqs[1].rcxt_blocks, 24);
    EXPECT_STREQ(back->extras().adapter_reqs[1].format().chars(), "eth0(RDMX,shared,us,low,rcxtblocks=24)");
    EXPECT_EQ(encode(*back), bytes);
    Element::discard(e);

    for (std::size_t cut = bytes.size() - 12; cut < bytes.size(); ++cut) {
        Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        Element* d = decode(part);
        EXPECT_EQ(d, nullptr) << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
        if (d) Element::discard(d);
    }
}

// A step that sends its own rCxt block counts after its requirements.
class RcxtStep : public Step {
public:
    explicit RcxtStep(std::vector<int> counts) : counts_(std::move(counts)) {}
    int encode(QwStream& stream) override {
        if (!Step::encode(stream)) return 0;
        Vector<int> numbers(0, 5);
        for (int n : counts_) numbers.insert(n);
        int32_t number = QW_StepAdapterReqRcxtBlocks;
        return xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, numbers);
    }

private:
    std::vector<int> counts_;
};

TEST(AdapterReqWire, NegativeOrMiscountedRcxtBlocksAreRefused) {
    const std::vector<std::vector<int>> cases = {{-1}, {4, 4}, {}};
    for (const std::vector<int>& counts : cases) {
        RcxtStep bad(counts);
        fill_step(bad);
        bad.extras().adapter_reqs.push_back(req("ib0", "MPI", 0, AdapterReq::US, 1, 1));
        Element* d = decode(encode(bad));
        EXPECT_EQ(d, nullptr) << counts.size();
        if (d) Element::discard(d);
    }
}

// The launcher and machine adapters of a checkpoint/restart step travel as
// a group only a step that has them sends; cut short, or with a launcher or
// machine list of the wrong shape, the step is refused.
TEST(AdapterReqWire, CheckpointGridAdaptersRoundTripAndStepsWithoutThemKeepTheirBytes) {
    Step plain;
    fill_step(plain);
    const Bytes before = encode(plain);

    Step grid;
    fill_step(grid);
    grid.ckpt().prxHost = string("prx.example");
    grid.ckpt().prxAdapter = string("ib0");
    grid.ckpt().prxNetwork = string("net_a");
    grid.ckpt().prxPhysnet = string("phys_a");
    grid.ckpt().ckptgridMachines.push_back({string("m1"), string("ib0"), string("net_a")});
    grid.ckpt().ckptgridMachines.push_back({string("m2"), string("eth1"), string("net_b")});
    grid.ckpt().ckptVip = string("10.9.0.7");
    const Bytes bytes = encode(grid);
    ASSERT_GT(bytes.size(), before.size());
    EXPECT_EQ(encode(plain), before) << "a step without the adapters sends none of their fields";

    Element* e = decode(bytes);
    Step* back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->ckpt().prxHost.chars(), "prx.example");
    EXPECT_STREQ(back->ckpt().prxAdapter.chars(), "ib0");
    EXPECT_STREQ(back->ckpt().prxNetwork.chars(), "net_a");
    EXPECT_STREQ(back->ckpt().prxPhysnet.chars(), "phys_a");
    EXPECT_STREQ(back->ckpt().ckptVip.chars(), "10.9.0.7");
    ASSERT_EQ(back->ckpt().ckptgridMachines.size(), 2u);
    EXPECT_STREQ(back->ckpt().ckptgridMachines[1].machine.chars(), "m2");
    EXPECT_STREQ(back->ckpt().ckptgridMachines[1].adapter.chars(), "eth1");
    EXPECT_STREQ(back->ckpt().ckptgridMachines[1].network.chars(), "net_b");
    EXPECT_EQ(encode(*back), bytes);
    Element::discard(e);

    // The entries of the step's own nodes are what a central manager's
    // step sends.
    Step placed;
    fill_step(placed);
    placed.ckpt().prxHost = string("m1");
    auto* m1 = new QwMachine;
    m1->init(string("m1"));
    m1->get_ref(nullptr);
    Node* n = new Node;
    NodeMachineUsage* u = n->addMachine(m1);
    u->adapterName = string("ib0");
    u->adapterNetwork = string("net_a");
    ContextList<Node>::cursor_t nc = nullptr;
    placed.nodes.insert_last(n, nc);
    e = decode(encode(placed));
    back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->ckpt().ckptgridMachines.size(), 1u);
    EXPECT_STREQ(back->ckpt().ckptgridMachines[0].machine.chars(), "m1");
    EXPECT_STREQ(back->ckpt().ckptgridMachines[0].network.chars(), "net_a");
    Element::discard(e);
    m1->rel_ref(nullptr);

    for (std::size_t cut = before.size() - 4; cut < bytes.size(); ++cut) {
        Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        Element* d = decode(part);
        EXPECT_EQ(d, nullptr) << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
        if (d) Element::discard(d);
    }
}

// A step that sends a launcher of three texts and a machine list of four.
class BadGridStep : public Step {
public:
    explicit BadGridStep(QW_Specification spec) : spec_(spec) {}
    int encode(QwStream& stream) override {
        if (!Step::encode(stream)) return 0;
        Vector<string> texts(0, 5);
        const int n = spec_ == QW_StepCkptgridLauncher ? 3 : 4;
        for (int i = 0; i < n; ++i) texts.insert(string("x"));
        int32_t number = spec_;
        return xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, texts);
    }

private:
    QW_Specification spec_;
};

TEST(AdapterReqWire, CheckpointGridAdaptersOfTheWrongShapeAreRefused) {
    for (QW_Specification spec : {QW_StepCkptgridLauncher, QW_StepCkptgridMachines}) {
        BadGridStep bad(spec);
        fill_step(bad);
        Element* d = decode(encode(bad));
        EXPECT_EQ(d, nullptr) << spec;
        if (d) Element::discard(d);
    }
}

// A master virtual address far longer than any address text is refused.
TEST(AdapterReqWire, AnOverlongMasterVirtualAddressIsRefused) {
    for (const std::size_t length : {std::size_t(15), std::size_t(65)}) {
        Step s;
        fill_step(s);
        s.ckpt().ckptVip = string(std::string(length, '1').c_str());
        Element* d = decode(encode(s));
        EXPECT_EQ(d != nullptr, length == 15) << length;
        if (d) Element::discard(d);
    }
}

// A step whose requirement vectors disagree on how many requirements there
// are: after its own three it sends a names vector of three.
class SkewedStep : public Step {
public:
    int encode(QwStream& stream) override {
        if (!Step::encode(stream)) return 0;
        Vector<string> names(0, 5);
        for (const char* n : {"a", "b", "c"}) names.insert(string(n));
        int32_t number = QW_StepAdapterReqNames;
        return xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, names);
    }
};

TEST(AdapterReqWire, DisagreeingRequirementCountsAreRefused) {
    SkewedStep skewed;
    fill_step(skewed);
    skewed.extras().adapter_reqs.push_back(req("ib0", "MPI", 0, 0, 1, 1));
    Element* d = decode(encode(skewed));
    EXPECT_EQ(d, nullptr);
    if (d) Element::discard(d);
}

TEST(AdapterReqWire, MachineModeTravelsOnlyWhenNotGeneral) {
    QwRunpolicy general;
    general.max_starters = 3;
    const Bytes plain = encode(general);
    QwRunpolicy batch;
    batch.max_starters = 3;
    batch.machine_mode = string("batch");
    const Bytes bytes = encode(batch);
    EXPECT_GT(bytes.size(), plain.size());

    // Decoded in place, as a machine's update is: a later update without a
    // mode means the general mode again.
    QwRunpolicy target;
    {
        MemStream in(bytes);
        Element* e = &target;
        ASSERT_EQ(Element::route_decode(in.stream, e), 1);
    }
    EXPECT_EQ(std::string(target.machine_mode.chars()), "batch");
    {
        MemStream in(plain);
        Element* e = &target;
        ASSERT_EQ(Element::route_decode(in.stream, e), 1);
    }
    EXPECT_EQ(std::string(target.machine_mode.chars()), "general");
}

}  // namespace

// A step's processor set and multi-chip-module options, and a job's
// cluster request, travel only with a record that has them: every value
// back after a round trip, a plain record's bytes as before, a copy cut
// short or out of range refused.
TEST(AdapterReqWire, ProcessorSetsAndClusterRequestsTravelOnlyWhenGiven) {
    Step plain;
    fill_step(plain);
    const Bytes before = encode(plain);
    Step asking;
    fill_step(asking);
    asking.extras().rsetType = RSET_USER_DEFINED;
    asking.extras().rsetName = string("myset");
    asking.extras().mcmMem = McmReq::MCM_MEM_PREF;
    asking.extras().mcmAlloc = McmReq::MCM_DISTRIBUTE;
    const Bytes bytes = encode(asking);
    ASSERT_GT(bytes.size(), before.size());
    EXPECT_EQ(encode(plain), before);
    Element* e = decode(bytes);
    Step* back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->extrasView().rsetType, RSET_USER_DEFINED);
    EXPECT_EQ(std::string(back->extrasView().rsetName.chars()), "myset");
    EXPECT_EQ(back->extrasView().mcmMem, McmReq::MCM_MEM_PREF);
    EXPECT_EQ(back->extrasView().mcmSni, McmReq::MCM_NOT_GIVEN);
    EXPECT_EQ(back->extrasView().mcmAlloc, McmReq::MCM_DISTRIBUTE);
    EXPECT_EQ(encode(*back), bytes);
    Element::discard(e);
    for (std::size_t cut = before.size() - 4; cut < bytes.size(); ++cut) {
        Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        Element* d = decode(part);
        EXPECT_EQ(d, nullptr) << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
        if (d) Element::discard(d);
    }
    Step wrong;
    fill_step(wrong);
    wrong.extras().rsetType = 7;
    Element* refused = decode(encode(wrong));
    EXPECT_EQ(refused, nullptr) << "a processor set of no kind";
    if (refused) Element::discard(refused);

    Job job, named;
    fill_job(job, 1);
    fill_job(named, 1);
    const Bytes job_before = encode(job);
    named.cluster().list = string("c1 c2");
    named.cluster().inputFiles.insert(string("/a /b"));
    named.cluster().outputFiles.insert(string("/c /d"));
    const Bytes job_bytes = encode(named);
    ASSERT_GT(job_bytes.size(), job_before.size());
    EXPECT_EQ(encode(job), job_before);
    Element* j = decode(job_bytes);
    Job* jback = dynamic_cast<Job*>(j);
    ASSERT_NE(jback, nullptr);
    ASSERT_NE(jback->clusterView(), nullptr);
    EXPECT_EQ(std::string(jback->clusterView()->list.chars()), "c1 c2");
    ASSERT_EQ(jback->clusterView()->inputFiles.size(), 1);
    EXPECT_EQ(std::string(jback->clusterView()->outputFiles[0].chars()), "/c /d");
    EXPECT_EQ(encode(*jback), job_bytes);
    Element::discard(j);
}

// A started step's switch tables travel with it, and only when it has
// some; a copy cut short anywhere in them is refused.
TEST(AdapterReqWire, SwitchTablesTravelWithTheStep) {
    Step plain;
    fill_step(plain);
    const Bytes before = encode(plain);
    Step started;
    fill_step(started);
    started.extras().switch_tables.push_back({string("m1"), string("sw0"), string("MPI"), {3, 4}});
    started.extras().switch_tables.push_back({string("m2"), string("sw1"), string("LAPI"), {-1}});
    EXPECT_EQ(encode(plain), before) << "a step without switch tables sends none";
    const Bytes bytes = encode(started);
    Element* e = decode(bytes);
    Step* back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->switchTables().size(), 2u);
    EXPECT_STREQ(back->switchTables()[0].machine.chars(), "m1");
    EXPECT_STREQ(back->switchTables()[0].adapter.chars(), "sw0");
    EXPECT_STREQ(back->switchTables()[0].protocol.chars(), "MPI");
    EXPECT_EQ(back->switchTables()[0].windows, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(back->switchTables()[1].windows, (std::vector<int32_t>{-1}));
    EXPECT_EQ(encode(*back), bytes);
    Element::discard(e);
    for (std::size_t cut = before.size() - 4; cut < bytes.size(); ++cut) {
        Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        Element* d = decode(part);
        EXPECT_EQ(d, nullptr) << "decoded from the first " << cut << " of " << bytes.size() << " bytes";
        if (d) Element::discard(d);
    }
}

// A step that sends switch-table texts of its own making.
class TextsStep : public Step {
public:
    explicit TextsStep(std::vector<std::string> texts) : texts_(std::move(texts)) {}
    int encode(QwStream& stream) override {
        if (!Step::encode(stream)) return 0;
        Vector<string> texts(0, 5);
        for (const std::string& t : texts_) texts.insert(string(t.c_str()));
        int32_t number = QW_StepSwitchTables;
        return xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, texts);
    }

private:
    std::vector<std::string> texts_;
};

TEST(AdapterReqWire, SwitchTablesOfTheWrongShapeAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"m1", "sw0", "MPI"},                // three texts, not four
        {"m1", "sw0", "MPI", ""},            // no window
        {"m1", "sw0", "MPI", "1,,2"},        // an empty number
        {"m1", "sw0", "MPI", "1,x"},         // not a number
        {"m1", "sw0", "MPI", "-2"},          // below -1
        {"m1", "sw0", "MPI", "65536"},       // beyond a window number
        {"m1", "sw0", "MPI", "99999999999"}, // beyond an int
    };
    for (const auto& texts : bad) {
        TextsStep step(texts);
        fill_step(step);
        Element* d = decode(encode(step));
        EXPECT_EQ(d, nullptr) << texts.back();
        if (d) Element::discard(d);
    }
    std::string many;
    for (int i = 0; i < 1025; ++i) many += (i ? "," : "") + std::to_string(i % 60000);
    TextsStep step({"m1", "sw0", "MPI", many});
    fill_step(step);
    Element* d = decode(encode(step));
    EXPECT_EQ(d, nullptr) << "more than 1024 windows in one table";
    if (d) Element::discard(d);
}
