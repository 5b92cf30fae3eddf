// Helpers of the machine-record tests: memory streams, records filled in
// every field, and factories that count the records alive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <cstdint>
#include <vector>

#include "model/Adapter.h"
#include "model/CpuManager.h"
#include "model/Machine.h"
#include "model/Runpolicy.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../../support/MemStream.h"

namespace machine_test {

using Bytes = std::vector<uint8_t>;

using testsupport::MemStream;

// The element's wire form, written under the given route flag.
inline Bytes wire_of(Element& element, uint32_t route_flag = 0) {
    // A failed encoding arrives as an empty vector. The check records the failure but lets the
    // caller go on with no bytes.
    Bytes bytes = testsupport::wire_form(element, route_flag);
    EXPECT_FALSE(bytes.empty()) << "the element did not encode";
    return bytes;
}

// Decodes bytes as one element: into target when one is given, else into a
// new element left in target.  Answers the decoder's result.
inline int decode(const Bytes& bytes, Element*& target) { return testsupport::decode_element(bytes, target); }

// Bytes built by hand.
struct Wire {
    Bytes b;
    // Appends one 32-bit word, high byte first: 2003 becomes 00 00 07 D3. Returning the object
    // lets calls be chained in wire order.
    Wire& i(int32_t v) {
        // The unsigned copy makes the shifts well defined for negative values; -3 goes out as FF
        // FF FF FD.
        const uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(u >> shift));
        return *this;
    }
    Wire& text(const char* s) {
        const std::size_t n = std::char_traits<char>::length(s);
        // The length word counts the characters without padding or terminator. "ib0" gives the
        // word 3, three characters and one zero byte, 8 bytes in all. Padding goes by the total
        // size of b, which works because all other additions are whole words.
        i(static_cast<int32_t>(n));
        b.insert(b.end(), s, s + n);
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // A typed value is its type word followed by the value, 8 bytes; the fast path writes its
    // numbers with i() alone.
    Wire& int_elem(int32_t v) { return i(QW_INTEGER).i(v); }
    Wire& str_elem(const char* s) { return i(QW_STRING).text(s); }
};

// ---- counting every record the library makes ----

inline std::atomic<int>& live() {
    // A static inside an inline function is one object for the whole program, so test files that
    // include this header share the count. It is atomic so that records may come and go on several
    // threads.
    static std::atomic<int> count{0};
    return count;
}

template <class Base>
class Counted : public Base {
public:
    // Counting is tied to the default constructor, which is the one the factories below use.
    Counted() { ++live(); }
    // The override relies on Base having a virtual destructor, so deleting through a base pointer
    // is counted too.
    ~Counted() override { --live(); }
};

// Points every factory of the machine's records at counting subclasses for
// the life of the object, and puts the library's own back after.
class CountingFactories {
public:
    // The initializer saves the current machine factory before the body replaces it; the
    // destructor puts exactly that pointer back.
    CountingFactories() : saved_machine_(Machine::_allocFcn) {
        // A lambda without captures converts to the plain function pointer that the factory slot
        // holds.
        Machine::_allocFcn = []() -> Machine* { return new Counted<QwMachine>; };
        CpuManager::registerAlloc([]() -> CpuManager* { return new Counted<CpuManager>; });
        McmManager::registerAlloc([]() -> McmManager* { return new Counted<McmManager>; });
        PCoreManager::registerAlloc([]() -> PCoreManager* { return new Counted<PCoreManager>; });
        QwMcm::registerAlloc([]() -> QwMcm* { return new Counted<QwMcm>; });
        QwPCore::registerAlloc([]() -> QwPCore* { return new Counted<QwPCore>; });
        Context::register_factory(QW_ADAPTER, []() -> Context* { return new Counted<QwAdapter>; });
        Context::register_factory(QW_RUNPOLICY, []() -> Context* { return new Counted<QwRunpolicy>; });
        Context::register_factory(QW_RUNCLASS, []() -> Context* { return new Counted<QwRunclass>; });
    }
    ~CountingFactories() {
        Machine::_allocFcn = saved_machine_;
        // Null takes the counting allocator out of these five classes. The three context factories
        // after them get new functions that build the plain records. Records made earlier still
        // lower the count when they are freed.
        CpuManager::registerAlloc(nullptr);
        McmManager::registerAlloc(nullptr);
        PCoreManager::registerAlloc(nullptr);
        QwMcm::registerAlloc(nullptr);
        QwPCore::registerAlloc(nullptr);
        Context::register_factory(QW_ADAPTER, []() -> Context* { return new QwAdapter; });
        Context::register_factory(QW_RUNPOLICY, []() -> Context* { return new QwRunpolicy; });
        Context::register_factory(QW_RUNCLASS, []() -> Context* { return new QwRunclass; });
    }
    // A copy would restore the factories a second time, possibly while the first object is still
    // meant to be counting.
    CountingFactories(const CountingFactories&) = delete;
    CountingFactories& operator=(const CountingFactories&) = delete;

private:
    Machine* (*saved_machine_)();
};

// A new record of the code from the record registry.
template <class T>
T* make(QW_Type code) {
    // Gives null when the record made for the code is not a T, so code and type must agree.
    return dynamic_cast<T*>(Context::allocate_context(code));
}

// ---- records with every field set ----

inline BitArray bits(std::initializer_list<int> set, int size) {
    // Starts with all bits clear; each position listed must be below size.
    BitArray b(size, 0);
    for (int bit : set) b.set(bit);
    return b;
}

inline void fill(QwAdapter& a, const char* name, int k) {
    a.init(string(name));
    a.interface_name = string::format("ib%d", k);
    a.interface_address = string::format("10.0.%d.17", k);
    a.interface_netmask = "255.255.255.0";
    a.network_type = "infiniband-with-a-long-network-type";
    a.network_id = INT64_C(0x7000000000000001) + k;
    a.logical_id = 40 + k;
    a.port_number = 2 + k;
    a.adapter_type = "InfiniBand";
    a.mcm_id = k;
}

inline void fill(QwRunclass& c, const char* name, int k) {
    c.class_name = name;
    c.max_starters = 4 + k;
    c.state = QwRunclass::DRAINED;
    c.starter_inuse = 3 + k;
}

inline void fill(QwRunpolicy& p) {
    p.max_starters = 8;
    p.starters_inuse = 5;
    p.prestarted_starters = 1;
    p.start_expr = "(LoadAvg <= 2.5) && (KeyboardIdle > 900)";
    // One short name and one of 27 characters, so both lengths pass through the string code.
    const char* names[] = {"small", "a_class_name_longer_than_23"};
    UiList<QwRunclass>::cursor_t cursor = nullptr;
    for (int k = 0; k < 2; ++k) {
        QwRunclass* c = make<QwRunclass>(QW_RUNCLASS);
        fill(*c, names[k], k);
        p.runclass_list().insert_last(c, cursor);
    }
}

// The gap at 4 and the lone bit 70 lie in different 32-bit words, so a lost or swapped word
// changes the result.
inline void fill(CpuManager& m) { m.setAvailCpusBArray(bits({0, 1, 2, 3, 5, 70}, 72)); }

inline void fill(QwMcm& m, int id) {
    m.mcm_id = id;
    // Gives 1 for id 0 and 0 for id 1, so the two numbers differ and a mix-up between them is
    // visible. It suits only these two ids.
    m.physical_id = 1 - id;
    // Two neighbouring CPUs per id: id 1 gets 2 and 3.
    m.cpus = bits({id * 2, id * 2 + 1}, 72);
}

inline void fill(McmManager& m) {
    UiList<QwMcm>::cursor_t cursor = nullptr;
    for (int id = 0; id < 2; ++id) {
        // Uses allocate rather than new, so that a factory installed with registerAlloc supplies
        // the record.
        QwMcm* mcm = QwMcm::allocate();
        fill(*mcm, id);
        m.mcm_list().insert_last(mcm, cursor);
    }
}

inline void fill(QwPCore& c, int id) {
    c.core_id = id;
    c.cpus = bits({id * 2, id * 2 + 1}, 72);
}

inline void fill(PCoreManager& m) {
    UiList<QwPCore>::cursor_t cursor = nullptr;
    for (int id = 0; id < 3; ++id) {
        QwPCore* core = QwPCore::allocate();
        fill(*core, id);
        m.pcore_list().insert_last(core, cursor);
    }
}

// Every attribute of the machine set, none to its initial value.
inline void fill(QwMachine& m, const char* name = "node01.cluster.example.org") {
    // A field added to the machine record needs a line in this function with a value other than
    // its initial one; otherwise a test that compares whole records cannot notice its loss.
    m.init(string(name));
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    for (int k = 0; k < 2; ++k) {
        QwAdapter* a = make<QwAdapter>(QW_ADAPTER);
        fill(*a, k ? "ib1" : "ib0", k);
        m.adapter_list().insert_last(a, cursor);
    }
    m.architecture = "x86_64";
    m.cpus = 72;
    m.custom_metric = 3;
    m.disk = INT64_C(123456789012);
    m.feature_list.insert(string("gpu"));
    m.feature_list.insert(string("a-feature-name-longer-than-23"));
    m.keyboard_idle = 86400;
    m.load_average = 1.75;
    m.level_text = "5.1.0.3";
    // The run policy and the CPU, MCM and core managers are filled in place through the machine's
    // getters; the adapters, by contrast, are made here and inserted.
    fill(*m.getCurrentRunpolicy());
    m.machine_speed = 2.5;
    // Above 4294967295, like disk and swap_space, so cutting it to 32 bits would be noticed.
    m.tmp = INT64_C(5000000001);
    m.master_node_exclusive = 1;
    m.opsys = "Linux6";
    m.pool_list.insert(7);
    // A negative pool number checks that the sign is kept.
    m.pool_list.insert(-3);
    m.setLastKnownVersion(170);
    m.real_memory = INT64_C(515000);
    m.schedd_runs_here = 1;
    m.schedd_state_code = 2;
    m.startd_configtime = 1700000000;
    m.startd_running = 4;
    m.startd_runs_here = 1;
    m.startd_qwversion = "5.1.0.3 2024/01/01";
    m.startd_ckptversion = 2;
    m.startd_enteredstate = 1700000123;
    m.startd_state = "Running";
    m.subnet = "10.0.0";
    m.swap_space = INT64_C(8000000000);
    m.pages_paged_in = 11;
    m.pages_paged_out = 12;
    m.pages_freed = 13;
    // INT64_C is needed: shifting a plain 32-bit int by 40 is undefined.
    m.pages_scanned = INT64_C(1) << 40;
    m.free_real_memory = 20000;
    m.hierarchical_level_delay = 0.25;
    m.large_page_size = 16777216;
    m.large_page_count = 64;
    m.large_page_free = 60;
    m.large_page_real_memory = 1024;
    m.total_real_memory = 516096;
    m.startd_microsec_time = 999999;
    m.rdma_count = 2;
    m.reservation_list.insert(string("cm.1.r"));
    fill(*m.getCpuManager());
    fill(*m.getMcmManager());
    m.rset_support = 1;
    m.mach_operating_system = 4;
    m.smt_start_state = 1;
    m.smt_state = 2;
    fill(*m.getPCoreManager());
    m.consumable_cpus_all = 1;
    m.enforce_resource_usage = 1;
}

// A new machine from the installed factory, every attribute set.
inline QwMachine* filled_machine(const char* name = "node01.cluster.example.org") {
    // The cast also succeeds while CountingFactories is active, since Counted<QwMachine> derives
    // from QwMachine. The caller receives the new record.
    auto* m = dynamic_cast<QwMachine*>(Context::allocate_context(QW_MACHINE));
    fill(*m, name);
    return m;
}

}  // namespace machine_test
