// The wire form of the machine, adapter, run-policy and processor records.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "log/LogCapture.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

using Owned = std::unique_ptr<Context>;

template <class R>
std::vector<QW_Specification> specs_of() {
    // The rows of the field table come first and the bit sets after them, so the result tells
    // which specifications a record has, not the order in which they are sent.
    std::vector<QW_Specification> out;
    for (const auto& f : R::fields().rows()) out.push_back(f.spec);
    for (const auto& f : R::bit_sets()) out.push_back(f.spec);
    return out;
}

// One record kind: a filled record, the specifications of its tables, and
// how a receiver gets the record to decode into: made from the type code,
// or (make_target) one it already holds.  The two managers share code 123,
// so a machine decodes its managers in place.
struct Kind {
    const char* name;
    // Each call makes a new record that the caller owns. It is made when the test calls, so the
    // factories installed at that moment decide its class.
    std::function<Context*()> make_filled;
    std::vector<QW_Specification> specs;
    // Left null, this makes the test pass a null target, and the decoder then creates the record
    // from the type code in the bytes.
    std::function<Context*()> make_target;
};

std::vector<Kind> kinds() {
    return {
        {"QwMachine", [] { return static_cast<Context*>(filled_machine()); }, specs_of<QwMachine>(), nullptr},
        {"QwAdapter",
         [] {
             auto* a = make<QwAdapter>(QW_ADAPTER);
             fill(*a, "ib0", 3);
             return static_cast<Context*>(a);
         },
         specs_of<QwAdapter>(), nullptr},
        {"QwRunpolicy",
         [] {
             auto* p = make<QwRunpolicy>(QW_RUNPOLICY);
             fill(*p);
             return static_cast<Context*>(p);
         },
         specs_of<QwRunpolicy>(), nullptr},
        {"QwRunclass",
         [] {
             auto* c = make<QwRunclass>(QW_RUNCLASS);
             fill(*c, "parallel", 1);
             return static_cast<Context*>(c);
         },
         specs_of<QwRunclass>(), nullptr},
        {"CpuManager",
         [] {
             CpuManager* m = CpuManager::allocate();
             fill(*m);
             return static_cast<Context*>(m);
         },
         specs_of<CpuManager>(), nullptr},
        {"McmManager",
         [] {
             McmManager* m = McmManager::allocate();
             fill(*m);
             return static_cast<Context*>(m);
         },
         specs_of<McmManager>(), [] { return static_cast<Context*>(McmManager::allocate()); }},
        {"QwMcm",
         [] {
             QwMcm* m = QwMcm::allocate();
             fill(*m, 1);
             return static_cast<Context*>(m);
         },
         specs_of<QwMcm>(), nullptr},
        {"PCoreManager",
         [] {
             PCoreManager* m = PCoreManager::allocate();
             fill(*m);
             return static_cast<Context*>(m);
         },
         specs_of<PCoreManager>(), nullptr},
        {"QwPCore",
         [] {
             QwPCore* c = QwPCore::allocate();
             fill(*c, 2);
             return static_cast<Context*>(c);
         },
         specs_of<QwPCore>(), nullptr},
    };
}

// The specification numbers of a record's wire form, in order.  The values
// are read into scratch, a record of the same kind (nested records decode
// in place, as their holder decodes them).
std::vector<int32_t> specs_on_wire(const Bytes& bytes, Context& scratch) {
    // A record is its type code, then pairs of a specification and a value, then 0. A machine
    // holding only 25010 with an integer element gives {25010}.
    MemStream in(bytes);
    std::vector<int32_t> out;
    int32_t code = 0;
    if (!xdr_int(in.stream.xdrs(), &code)) return out;
    for (;;) {
        int32_t spec = 0;
        // The closing 0 and a failed read both end the loop, so a damaged record yields a shorter
        // list and not an error. Callers notice by comparing the list.
        if (!xdr_int(in.stream.xdrs(), &spec) || spec == 0) break;
        out.push_back(spec);
        // Fetching from scratch tells how to read the value. A nested record is decoded in place,
        // while a plain value is released and value stays null, so that route_decode makes the
        // element.
        Element* fetched = scratch.fetch(static_cast<QW_Specification>(spec));
        Element* value = dynamic_cast<Context*>(fetched);
        if (!value && fetched) fetched->deallocate();
        // This has to be noted before route_decode, which sets value in the other case too.
        // Afterwards a nested record could not be told from an element made here.
        const bool nested = value != nullptr;
        if (!Element::route_decode(in.stream, value)) break;
        // Only an element made by this read is discarded; a nested record still belongs to
        // scratch.
        if (!nested) Element::discard(value);
    }
    return out;
}

std::vector<std::string> adapter_names(QwMachine& m) {
    std::vector<std::string> out;
    // A null cursor starts at the head of the list, and next returns null after the last adapter.
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = m.adapter_list().list().next(cursor)) out.push_back(a->adapterName().chars());
    return out;
}

// Takes over the element and releases it, so a caller can pass the result of fetch directly but
// may not use it afterwards. Comparing bytes lets elements of any kind be compared without knowing
// their type.
Bytes wire_of_value(Element* value) {
    Bytes bytes = wire_of(*value);
    value->deallocate();
    return bytes;
}

}  // namespace

TEST(MachineRecords, EveryKindRoundTripsWithEveryField) {
    // The factories are installed before any record is made, so originals and decoded copies come
    // from the same classes and their typeid can be compared.
    CountingFactories counting;
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Owned original(kind.make_filled());
        const Bytes bytes = wire_of(*original);
        // The bytes are read into a second record, so the original is not touched by the check.
        Owned scratch(kind.make_filled());
        EXPECT_EQ(specs_on_wire(bytes, *scratch).size(), kind.specs.size()) << "every field is sent";

        Element* decoded = kind.make_target ? kind.make_target() : nullptr;
        ASSERT_TRUE(decode(bytes, decoded));
        Owned copy(dynamic_cast<Context*>(decoded));
        ASSERT_TRUE(copy);
        EXPECT_EQ(typeid(*copy), typeid(*original)) << "the receiver makes the installed class";
        // Encoding the copy again compares all sent fields at once. A field that the encoder left
        // out would be missing from both sides, which is why the number of specifications is
        // checked first.
        EXPECT_EQ(wire_of(*copy), bytes) << "every field arrived as it was sent";
    }
}

// The fixture sets every attribute, so the round trip above covers each one;
// and the values arrive in the fields they left.
TEST(MachineRecords, MachineArrivesAttributeByAttribute) {
    Owned original(filled_machine());
    // A record with nothing filled in supplies the initial values. If the fixture left an
    // attribute at its initial value, a receiver that dropped it would still encode the same
    // bytes, and the round trip would not notice.
    Owned blank(Context::allocate_context(QW_MACHINE));
    for (const auto& f : QwMachine::fields().rows()) {
        SCOPED_TRACE(specification_name(f.spec));
        EXPECT_NE(wire_of_value(original->fetch(f.spec)), wire_of_value(blank->fetch(f.spec)))
            << "the fixture leaves this attribute at its initial value";
    }

    Element* decoded = nullptr;
    ASSERT_TRUE(decode(wire_of(*original), decoded));
    Owned owner(dynamic_cast<Context*>(decoded));
    auto* m = dynamic_cast<QwMachine*>(decoded);
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->name().chars(), "node01.cluster.example.org");
    EXPECT_EQ(m->cpus, 72);
    // This value and the next do not fit in 32 bits. Cut to its low half, 1 << 40 would arrive as
    // 0.
    EXPECT_EQ(m->disk, INT64_C(123456789012));
    EXPECT_EQ(m->pages_scanned, INT64_C(1) << 40);
    EXPECT_DOUBLE_EQ(m->load_average, 1.75);
    EXPECT_STREQ(m->level().chars(), "5.1.0.3");
    EXPECT_STREQ(m->startd_state.chars(), "Running");
    ASSERT_EQ(m->feature_list.size(), 2);
    EXPECT_STREQ(m->feature_list[1].chars(), "a-feature-name-longer-than-23");
    ASSERT_EQ(m->pool_list.size(), 2);
    EXPECT_EQ(m->pool_list[1], -3);
    EXPECT_EQ(adapter_names(*m), (std::vector<std::string>{"ib0", "ib1"}));
    QwRunpolicy* policy = m->getCurrentRunpolicy();
    EXPECT_EQ(policy->max_starters, 8);
    QwRunclass* big = policy->find_runclass(string("a_class_name_longer_than_23"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->starter_inuse, 4);
    // Processor 70 lies beyond the first 64 bits, so the set has to survive as more than one
    // machine word.
    EXPECT_EQ(m->getCpuManager()->availCpusBArray(), bits({0, 1, 2, 3, 5, 70}, 72));
    ASSERT_EQ(m->getMcmManager()->mcm_list().count(), 2);
    QwMcm* second = m->getMcmManager()->mcm_list().list().get_tail()->elem;
    EXPECT_EQ(second->mcmId(), 1);
    // The module's id is 1 and its physical id is 0, so a mix-up of the two fields would show.
    EXPECT_EQ(second->physical_id, 0);
    EXPECT_EQ(second->cpuBArray(), bits({2, 3}, 72));
    EXPECT_EQ(m->getPCoreManager()->pcore_list().count(), 3);
    // The link to the machine is a pointer and not an attribute in the bytes, so it has to be set
    // on the receiving side.
    EXPECT_EQ(m->getCpuManager()->machine(), m) << "a manager made for the machine knows it";
}

TEST(MachineRecords, TruncatedCopyFailsCleanlyAtEveryCut) {
    CountingFactories counting;
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Owned original(kind.make_filled());
        const Bytes bytes = wire_of(*original);
        // The baseline is taken with the original already alive, so any rise after a cut comes
        // from that decode.
        const int alive = live();
        // The cuts run from an empty input to one byte short of the whole record, so even a record
        // lacking only part of its closing 0 has to fail.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            Element* target = kind.make_target ? kind.make_target() : nullptr;
            Element* given = target;
            EXPECT_FALSE(decode(prefix, target)) << "cut at " << cut << " of " << bytes.size();
            EXPECT_EQ(target, given) << "a failed decode hands out nothing";
            // A target from make_target belongs to the test and counts as alive, so it is deleted
            // before the count is compared. For the other kinds it is null, and the delete does
            // nothing.
            delete target;
            ASSERT_EQ(live(), alive) << "cut at " << cut << ": what the decode made is freed";
        }
    }
}

// A machine writes its attributes in ascending number, each from its table
// row; the attributes a node daemon advertises are all among them.
TEST(MachineWire, AttributesTravelInAscendingNumber) {
    Owned m(filled_machine());
    // The machine serves as its own scratch: its nested records are decoded in place from the
    // bytes they have just written.
    const std::vector<int32_t> sent = specs_on_wire(wire_of(*m), *m);
    std::vector<int32_t> expected;
    for (const auto& f : QwMachine::fields().rows()) expected.push_back(f.spec);
    EXPECT_EQ(sent, expected);
    // The strict comparison also rules out a number sent twice.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1], sent[i]);

    // The fixed set of change bits: bit i stands for 25001 + i.
    const int fixed_bits[] = {2,  5,  9,  11, 13, 15, 28, 30, 32,  33,  34,  36,  40,  53,
                              55, 58, 73, 82, 85, 86, 87, 88, 89,  90,  97,  98,  115, 116,
                              117, 118, 119, 131, 133, 134, 135, 136, 137, 148, 149, 156, 158};
    // The loop below indexes both arrays by the same i, so a difference in length has to stop the
    // test here.
    ASSERT_EQ(std::size(QW_MACHINE_ADVERTISED), std::size(fixed_bits));
    for (std::size_t i = 0; i < std::size(fixed_bits); ++i) {
        // Bit 9, for example, stands for 25010, the number that ReadsAttributesByNumber reads into
        // cpus.
        EXPECT_EQ(QW_MACHINE_ADVERTISED[i], 25001 + fixed_bits[i]);
        EXPECT_TRUE(QwMachine::fields().find(QW_MACHINE_ADVERTISED[i])) << QW_MACHINE_ADVERTISED[i];
    }
}

// Hand-made bytes pin the numbers and the element kinds of a few attributes.
TEST(MachineWire, ReadsAttributesByNumber) {
    double load = 3.25;
    uint64_t raw = 0;
    // The bits of the double are copied unchanged into an integer, because the wire helper writes
    // 32-bit numbers.
    std::memcpy(&raw, &load, sizeof raw);
    Wire w;
    w.i(QW_MACHINE);
    w.i(25010).int_elem(16);                                                   // cpus
    // The high half goes first. In IEEE format 3.25 is 0x400a000000000000, so the two words are
    // 0x400a0000 and 0.
    w.i(25031).i(QW_FLOAT).i(static_cast<int32_t>(raw >> 32)).i(static_cast<int32_t>(raw));  // load
    // High word 1 and low word 2 make 4294967298, which would come out differently if the halves
    // were swapped.
    w.i(25099).i(QW_INT64).i(1).i(2);                                          // swap space
    // 25016 follows 25099 here: a machine sends its attributes in ascending order, but the reader
    // takes them in any order.
    w.i(25016).i(QW_ARRAY).i(QW_STRING).i(1).i(5).text("gpu");                 // features
    w.i(25091).str_elem("Idle");                                               // node daemon state
    w.i(0);
    Element* decoded = nullptr;
    ASSERT_TRUE(decode(w.b, decoded));
    Owned owner(dynamic_cast<Context*>(decoded));
    auto* m = dynamic_cast<QwMachine*>(decoded);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cpus, 16);
    EXPECT_DOUBLE_EQ(m->load_average, 3.25);
    EXPECT_EQ(m->swap_space, (INT64_C(1) << 32) + 2);
    ASSERT_EQ(m->feature_list.size(), 1);
    EXPECT_STREQ(m->feature_list[0].chars(), "gpu");
    EXPECT_STREQ(m->startd_state.chars(), "Idle");
}

// Under the adapter report's route flag a machine sends its adapter list and
// nothing else; a receiver keeps everything else it knew.
TEST(MachineWire, AdapterReportCarriesOnlyTheAdapters) {
    Owned sender(filled_machine());
    // The last argument selects the form: 120 gives the adapters alone, while 20, used below,
    // gives the full record.
    const Bytes report = wire_of(*sender, QwStream::pack_route_flag(4, 3, 120));
    Owned scratch(filled_machine());
    EXPECT_EQ(specs_on_wire(report, *scratch), (std::vector<int32_t>{QW_MachineAdapterList}));
    EXPECT_EQ(specs_on_wire(wire_of(*sender, QwStream::pack_route_flag(4, 3, 20)), *scratch).size(),
              QwMachine::fields().rows().size())
        << "the machine update's flag takes the full form";

    Owned receiver(filled_machine("node01.cluster.example.org"));
    auto* r = static_cast<QwMachine*>(receiver.get());
    // The receiver is made to differ from the sender, with 5 processors instead of 72 and no
    // adapters. What the report replaces can then be told from what it leaves alone.
    r->cpus = 5;
    r->adapter_list().clearList();
    Element* target = r;
    ASSERT_TRUE(decode(report, target));
    EXPECT_EQ(r->cpus, 5);
    EXPECT_EQ(adapter_names(*r), (std::vector<std::string>{"ib0", "ib1"}));
}

TEST(MachineWire, RefusesWhatItCannotTake) {
    struct Case {
        const char* what;
        Wire wire;
    };
    Wire list_with_a_machine;
    // The outer machine's adapter list, 25003, is given a machine as its element, written as a
    // type code followed directly by 0.
    list_with_a_machine.i(QW_MACHINE).i(25003).i(QW_CONTEXT).i(5002).int_elem(0).i(5001).str_elem("m");
    list_with_a_machine.i(QW_MACHINE).i(0);
    // Each record breaks one rule. Integers are not widened to 64 bits, a processor set takes only
    // the characters 0 and 1, and 27001 is refused although another record kind uses that number.
    const Case cases[] = {
        {"a number no attribute has", Wire().i(QW_MACHINE).i(25002).int_elem(1).i(0)},
        {"an integer for a text", Wire().i(QW_MACHINE).i(25006).int_elem(3).i(0)},
        {"a text for an integer", Wire().i(QW_MACHINE).i(25010).str_elem("8").i(0)},
        {"an integer for a 64-bit value", Wire().i(QW_MACHINE).i(25014).int_elem(8).i(0)},
        {"a processor set with a stray character", Wire().i(QW_MCM).i(28203).str_elem("1021").i(0)},
        {"a machine inside the adapter list", list_with_a_machine},
        {"an adapter field in a machine", Wire().i(QW_MACHINE).i(27001).str_elem("ib0").i(0)},
    };
    CountingFactories counting;
    // The count is taken with the factories installed and before the first decode, so each refusal
    // has to bring it back to this value.
    const int alive = live();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        Element* decoded = nullptr;
        EXPECT_FALSE(decode(c.wire.b, decoded));
        EXPECT_EQ(decoded, nullptr);
        Element::discard(decoded);  // should there be one, it troubles no later test
        EXPECT_EQ(live(), alive) << "what the decode made is freed";
    }
}

TEST(MachineFields, FetchByNumberAndByName) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Owned record(kind.make_filled());
        for (QW_Specification spec : kind.specs) {
            const char* name = specification_name(spec);
            SCOPED_TRACE(name);
            Element* by_number = record->fetch(spec);
            Element* by_name = record->fetch(name);
            ASSERT_TRUE(by_number);
            ASSERT_TRUE(by_name);
            // The types are compared first, because wire_of_value releases both elements.
            EXPECT_EQ(by_number->type(), by_name->type());
            EXPECT_EQ(wire_of_value(by_number), wire_of_value(by_name));
        }
        EXPECT_EQ(record->fetch(static_cast<QW_Specification>(25002)), nullptr);
        // This specification exists but belongs to none of these records, so being a known number
        // is not enough to fetch a value.
        EXPECT_EQ(record->fetch(QW_ContextListElements), nullptr);
        EXPECT_EQ(record->fetch("NoSuchSpecification"), nullptr);
    }
    // A value fetched is the record's own.
    Owned m(filled_machine());
    // The name is the identifier without its QW_ prefix, and 72 is the processor count that the
    // fixture sets.
    Element* cpus = m->fetch("MachineCpus");
    int value = 0;
    ASSERT_TRUE(cpus && cpus->to_int(value));
    EXPECT_EQ(value, 72);
    cpus->deallocate();
}

// Each number of these records has its one name, in both directions: a
// number given out twice (here or by another record family) shows up here.
TEST(MachineFields, NumbersAndNamesPairUp) {
    struct Row {
        QW_Specification spec;
        const char* name;
    };
#define QW_TEST_ROW(id, number, text) {id, text},
    // Each entry of the specification list becomes one row, so an entry added there is tested
    // without a change here.
    const Row rows[] = {QW_MACHINE_SPECIFICATIONS(QW_TEST_ROW)};
#undef QW_TEST_ROW
    for (const Row& row : rows) {
        EXPECT_STREQ(specification_name(row.spec), row.name);
        // Starting from the end marker means that a lookup which leaves back unset fails the
        // comparison.
        QW_Specification back = QW_SPEC_END_OF_RECORD;
        EXPECT_TRUE(specification_from_name(row.name, back));
        EXPECT_EQ(back, row.spec) << row.name;
    }
}

// Decoders make the program's own classes at every level of a machine.
TEST(MachineFactories, DecodingMakesTheInstalledClasses) {
    // The original is made before the counting factories are installed, so the live count further
    // down covers the decoded objects only.
    Owned original(filled_machine());
    const Bytes bytes = wire_of(*original);
    {
        CountingFactories counting;
        Element* decoded = nullptr;
        ASSERT_TRUE(decode(bytes, decoded));
        Owned owner(dynamic_cast<Context*>(decoded));
        auto* m = dynamic_cast<QwMachine*>(decoded);
        ASSERT_TRUE(m);
        EXPECT_EQ(typeid(*m), typeid(Counted<QwMachine>));
        // The managers are looked at with peek, which does not make one, so the objects seen here
        // came from decoding.
        EXPECT_EQ(typeid(*m->peekCpuManager()), typeid(Counted<CpuManager>));
        EXPECT_EQ(typeid(*m->peekMcmManager()), typeid(Counted<McmManager>));
        EXPECT_EQ(typeid(*m->peekPCoreManager()), typeid(Counted<PCoreManager>));
        EXPECT_EQ(typeid(*m->getCurrentRunpolicy()), typeid(Counted<QwRunpolicy>));
        EXPECT_EQ(typeid(*m->adapter_list().list().get_head()->elem), typeid(Counted<QwAdapter>));
        EXPECT_EQ(typeid(*m->peekMcmManager()->mcm_list().list().get_head()->elem), typeid(Counted<QwMcm>));
        EXPECT_EQ(typeid(*m->peekPCoreManager()->pcore_list().list().get_head()->elem), typeid(Counted<QwPCore>));
        EXPECT_EQ(m->peekPCoreManager()->machine(), m);
        // The count is saved while the machine exists and checked after it is freed: 1 + 3 + 2 + 3
        // + 2 + 1 + 2 = 14.
        const int alive = live();
        owner.reset();
        // The machine, its 3 managers, 2 modules, 3 cores, 2 adapters, the
        // run policy and its 2 run classes.
        EXPECT_EQ(alive, 14);
        owner.reset();
        EXPECT_EQ(live(), 0) << "the machine frees what it holds";
    }
    // Without an installed factory the library makes its own classes.
    std::unique_ptr<CpuManager> plain(CpuManager::allocate());
    EXPECT_EQ(typeid(*plain), typeid(CpuManager));
    std::unique_ptr<QwPCore> core(QwPCore::allocate());
    EXPECT_EQ(typeid(*core), typeid(QwPCore));
}

// A machine's processor managers are made on first use, by whichever thread
// asks (a query's encoding, say) while another reads them: the readers see
// none or the one manager made, whole and knowing its machine.
TEST(MachineManagers, MadeOnceWhileOthersLook) {
    for (int round = 0; round < 20; ++round) {
        QwMachine m;
        // All three threads spin on this flag, so they start together, and the first use of the
        // manager is contested instead of being over before the others run.
        std::atomic<bool> go{false};
        // Each maker writes only its own slot, and the slots are read after the joins, so they
        // need no atomic type.
        CpuManager* made[2] = {nullptr, nullptr};
        std::atomic<int> mismatched{0};
        std::thread makers[2];
        for (int t = 0; t < 2; ++t)
            makers[t] = std::thread([&, t] {
                while (!go.load()) {
                }
                made[t] = m.getCpuManager();
            });
        std::thread reader([&] {
            while (!go.load()) {
            }
            // A null result just means that no manager exists yet. Once one is visible it must
            // already know its machine, so a pointer published before the manager was complete
            // would be counted here.
            for (int i = 0; i < 2000; ++i)
                if (CpuManager* c = m.peekCpuManager())
                    if (c->machine() != &m) ++mismatched;
        });
        go = true;
        for (std::thread& t : makers) t.join();
        // All threads use m by reference, so they have to finish before the round ends and m is
        // destroyed.
        reader.join();
        // Without this check two null results would pass as the same manager.
        ASSERT_NE(made[0], nullptr);
        EXPECT_EQ(made[0], made[1]) << "two managers made for one machine";
        EXPECT_EQ(m.peekCpuManager(), made[0]);
        EXPECT_EQ(mismatched.load(), 0);
    }
}
