// The wire form of every record kind and plain value, held against bytes
// checked in under golden/ (one hex file per case).  Each case is encoded
// and compared byte for byte; the checked-in bytes are then decoded and
// encoded again, which must give the same bytes, so neither direction can
// change the wire unnoticed.
//
// QW_GOLDEN_WRITE=1 rewrites the files from the current encoder; do that
// only for a deliberate change of the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "machine_test_util.h"
#include "model/AdapterManager.h"
#include "model/CpuManager.h"
#include "model/PerfData.h"
#include "model/RequestParms.h"
#include "model/VxPartition.h"
#include "step_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the table behind both tests. The name serves as the golden file's base name and as
// the test's suffix, so it must be unique and hold only letters, digits and underscores.
struct Case {
    const char* name;
    // Builds a fresh element on each call; whoever calls it must hand the result to release().
    std::function<Element*()> make;
    // Put on the stream before encoding and before decoding, so both directions run under the same
    // flag. It is 0 except where a row checks the form sent to one particular receiver.
    uint32_t route_flag;
    // Whether receivers make this kind from the wire (a kind without a
    // factory is only ever sent).
    bool decoded = true;
};

// GoogleTest finds this overload by argument lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string golden_path(const char* name) {
    return std::string(QW_TEST_SOURCE_DIR) + "/golden/" + name + ".hex";
}

// Writes 32 bytes to a line in groups of four, so that a changed golden file gives a readable
// diff. The bytes 00 00 00 07 ff become "00000007 ff" and a newline.
std::string to_hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
        // The newline test comes first because index 31 also ends a group of four. The '\0' stands
        // for "no separator" and is dropped by the second loop.
        out += (i % 32 == 31) ? '\n' : (i % 4 == 3 ? ' ' : '\0');
    }
    std::string clean;
    for (char c : out) {
        if (c) clean += c;
    }
    // Exactly 32 bytes already end in a newline, so none is added; no bytes at all give an empty
    // text.
    if (!clean.empty() && clean.back() != '\n') clean += '\n';
    return clean;
}

// Reverses to_hex. Spaces and newlines are skipped wherever they stand, while capital digits or a
// carriage return make it fail. Empty text succeeds with no bytes.
bool from_hex(const std::string& text, Bytes& out) {
    out.clear();
    // The upper digit waiting for its partner, or -1 when none waits. For "3f" the 3 is kept here,
    // then 3 << 4 | 15 gives 63.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c == ' ' || c == '\n') continue;
        else return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit still waiting means an odd number of digits, hence half a byte.
    return high < 0;
}

// A failed route gives back no bytes at all, even if some were written, so callers can take an
// empty result as failure.
Bytes encode(Element& e, uint32_t route_flag) {
    steptest::MemStream out;
    out.stream.set_route_flag(route_flag);
    if (!e.route(out.stream)) return {};
    return out.bytes();
}

// Frees an element of either kind. A context is reference counted and starts at zero, so taking
// one reference and dropping it again deletes it; that holds only while nobody else has a
// reference. Plain values have no count and are freed by deallocate().
void release(Element* e) {
    if (!e) return;
    if (e->type() == QW_CONTEXT) {
        auto* record = static_cast<Context*>(e);
        record->get_ref(nullptr);
        record->rel_ref(nullptr);
    } else {
        e->deallocate();
    }
}

// Turns a filler into a maker for kinds built with plain new. The filler is captured by value,
// because the returned function lives on in the table after this call has ended.
template <class R, class Fill>
std::function<Element*()> record(Fill fill) {
    return [fill]() -> Element* {
        R* r = new R;
        fill(*r);
        return r;
    };
}

// Like record(), but the object comes from the factory for its type code. The filler's type is a
// std::function over R, which cannot be deduced from a lambda, so each row names R itself.
template <class R>
std::function<Element*()> from_factory(QW_Type code, std::function<void(R&)> fill) {
    return [code, fill]() -> Element* {
        R* r = dynamic_cast<R*>(Context::allocate_context(code));
        fill(*r);
        return r;
    };
}

// Holds a negative number and the largest 32-bit one beside an ordinary value. The row that uses
// it copies the vector, so this shared one stays unchanged however often the element is made.
const Vector<int>& ints() {
    static Vector<int> v = [] {
        Vector<int> x(0, 3);
        x.insert(7);
        x.insert(-1);
        x.insert(0x7fffffff);
        return x;
    }();
    return v;
}

// Built on the first call rather than at static initialization, so it does not depend on the order
// in which other translation units start. A new row also needs its golden file.
const std::vector<Case>& cases() {
    using namespace steptest;
    // Has to stand before the table, whose rows copy the flag by value while they are built.
    static const uint32_t to_negotiator = QwStream::pack_route_flag(4, 3, 120);
    static const std::vector<Case> all = {
        {"integer", [] { return Element::allocate_int(-123456); }, 0},
        {"integer64", [] { return Element::allocate_int64(INT64_C(-0x123456789ab)); }, 0},
        {"float", [] { return Element::allocate_float(-2.75e-3); }, 0},
        {"string", [] { return Element::allocate_string("odd-length text"); }, 0},
        {"string_empty", [] { return Element::allocate_string(""); }, 0},
        {"array_integer",
         [] { return Element::allocate_array(QW_INTEGER, new Vector<int>(ints()), 1); }, 0},
        {"array_integer64",
         [] {
             // The first value does not fit in 32 bits, so a narrowed element would show at once;
             // the second checks the sign.
             auto* v = new Vector<long long>(0, 2);
             v->insert(INT64_C(1) << 40);
             v->insert(-5);
             return Element::allocate_array(QW_INT64, v, 1);
         }, 0},
        {"array_float",
         [] {
             // 0.5 is exact in binary, and -1e300 lies far outside the range of a 32-bit float, so
             // narrowing would change the bytes.
             auto* v = new Vector<double>(0, 5);
             v->insert(0.5);
             v->insert(-1e300);
             return Element::allocate_array(QW_FLOAT, v, 1);
         }, 0},
        {"array_string",
         [] {
             // Lengths 1, 0 and 4 cover a text shorter than a four-byte XDR unit, an empty one and
             // one that fills the unit exactly.
             auto* v = new Vector<string>(0, 4);
             v->insert(string("a"));
             v->insert(string(""));
             v->insert(string("four"));
             return Element::allocate_array(QW_STRING, v, 1);
         }, 0},
        {"context", [] { return new Context; }, 0},
        {"job", record<Job>([](Job& j) { fill_job(j, 2); }), 0},
        {"job_empty", record<Job>([](Job&) {}), 0},
        {"step", record<Step>([](Step& s) { fill_step(s, 3); }), 0},
        {"step_default", record<Step>([](Step&) {}), 0},
        {"step_ckptgrid", record<Step>([](Step& s) {
             // Starts from the same filler and number as the "step" row, so the two golden files
             // differ only through the checkpoint fields set below.
             fill_step(s, 3);
             s.ckpt().prxHost = string("prx.example");
             s.ckpt().prxAdapter = string("ib0");
             s.ckpt().prxNetwork = string("net_a");
             s.ckpt().prxPhysnet = string("phys_a");
             s.ckpt().ckptgridMachines.push_back({string("m1"), string("ib0"), string("net_a")});
             s.ckpt().ckptgridMachines.push_back({string("m2"), string(""), string("")});
         }), 0},
        {"step_vars", record<StepVars>([](StepVars& v) { fill_step_vars(v); }), 0},
        {"step_vars_default", record<StepVars>([](StepVars&) {}), 0},
        {"limit", record<QwLimit>([](QwLimit& l) { l.type = 18; fill_limit(l, 4); }), 0},
        {"process_limit", record<ProcessLimit>([](ProcessLimit& l) { l.type = 1; fill_process_limit(l, 5); }), 0},
        {"env_ref",
         record<EnvRef>([](EnvRef& e) {
             e.refIndex = 2;
             e.envStrings = new Vector<string>(0, 5);
             e.envStrings->insert(string("A=1"));
         }), 0},
        {"env_ref_empty", record<EnvRef>([](EnvRef&) {}), 0},
        {"size3d", record<Size3D>([](Size3D& s) { s.x = 1; s.y = 2; s.z = 3; }), 0},
        {"user_specified_step_data", record<UserSpecifiedStepData>([](UserSpecifiedStepData& d) { d.value = 9; }), 0},
        {"node", record<Node>([](Node& n) { fill_node(n, 1); }), 0},
        {"task", record<Task>([](Task& t) { fill_task(t, 1); }), 0},
        {"resource_req", [] { return new QwResourceReq(string("ConsumableCpus"), 12); }, 0},
        {"reservation", record<Reservation>([](Reservation& r) { fill_reservation(r); }), 0},
        {"start_parms", record<StartParms>([](StartParms& p) { fill_start_parms(p); }), 0},
        {"preempt_parms", record<QwPreemptParms>([](QwPreemptParms& p) { fill_preempt_parms(p); }), 0},
        {"ctl_parms",
         record<CtlParms>([](CtlParms& p) {
             p.cmdType = 5;
             p.strList.insert(string("n1"));
         }), 0},
        {"query_parms",
         record<QueryParms>([](QueryParms& p) {
             // Two query flags are combined, and the list belonging to each gets one name, so both
             // selections appear in one record.
             p.cmdType = 6;
             p.flags = QueryParms::QUERY_USER | QueryParms::QUERY_HOST;
             p.userList.insert(string("alice"));
             p.hostList.insert(string("n2"));
             p.fieldList.insert(3);
             p.count = 2;
             p.selector1 = 1;
         }), 0},
        {"ckpt_parms", record<CkptParms>([](CkptParms& p) { p.cmdType = 7; }), 0},
        {"machine", [] { return machine_test::filled_machine(); }, 0},
        {"machine_to_negotiator", [] { return machine_test::filled_machine(); }, to_negotiator},
        {"adapter",
         from_factory<QwAdapter>(QW_ADAPTER, [](QwAdapter& a) { machine_test::fill(a, "ib0", 0); }), 0},
        {"switch_adapter",
         from_factory<QwSwitchAdapter>(QW_SWITCH_ADAPTER_RECORD,
                                       [](QwSwitchAdapter& a) {
                                           // The shared filler sets what any adapter has; the two
                                           // lines after it add what only the switch adapter has.
                                           // 0.75 is exact in binary and needs no rounding.
                                           machine_test::fill(a, "sw0", 1);
                                           a.windowCount(16);
                                           a.window_connectivity = 0.75;
                                       }),
         0},
        {"adapter_manager",
         from_factory<QwAdapterManager>(QW_ADAPTER_MANAGER_RECORD,
                                        [](QwAdapterManager& m) {
                                            m.init(string("switch_manager"));
                                            m.network_type = "switch";
                                            m.windowCount(24);
                                            // Two adapters rather than one, so that the bytes also
                                            // fix their order and where one ends and the next
                                            // begins.
                                            QwSwitchAdapter* a = new QwSwitchAdapter;
                                            a->init(string("sw0"));
                                            QwSwitchAdapter* b = new QwSwitchAdapter;
                                            b->init(string("sw1"));
                                            m.manage(a);
                                            m.manage(b);
                                        }),
         0},
        {"runpolicy", from_factory<QwRunpolicy>(QW_RUNPOLICY, [](QwRunpolicy& p) { machine_test::fill(p); }), 0},
        {"runclass",
         from_factory<QwRunclass>(QW_RUNCLASS, [](QwRunclass& c) { machine_test::fill(c, "batch", 1); }), 0},
        {"cpu_manager", from_factory<CpuManager>(QW_CPU_MANAGER, [](CpuManager& m) { machine_test::fill(m); }), 0},
        {"mcm", from_factory<QwMcm>(QW_MCM, [](QwMcm& m) { machine_test::fill(m, 2); }), 0},
        {"pcore_manager",
         from_factory<PCoreManager>(QW_PCORE_MANAGER, [](PCoreManager& m) { machine_test::fill(m); }), 0},
        {"pcore", from_factory<QwPCore>(QW_PCORE, [](QwPCore& c) { machine_test::fill(c, 3); }), 0},
        {"perf_data",
         record<StartdPerfData>([](StartdPerfData& p) {
             p.jobs_status1 = 1;
             p.jobs_status12 = 12;
             TransActionCounter counter;
             counter.incrData(TransActionCounter::INBOUND_TRANSACTIONS);
             p.setTransactionCounts(counter);
         }), 0},
        {"vx_partition", [] { return new VxPartition(string("P-7")); }, 0, false},
    };
    return all;
}

// Carries no state of its own; each test below runs once for each row of cases().
class WireGolden : public ::testing::TestWithParam<Case> {};

TEST_P(WireGolden, EncodesToTheCheckedInBytesAndDecodesThemBackUnchanged) {
    const Case& c = GetParam();
    Element* original = c.make();
    ASSERT_NE(original, nullptr);
    // The bytes are copied out, so the element can be released before the first assertion that may
    // leave the test early.
    const Bytes sent = encode(*original, c.route_flag);
    release(original);
    ASSERT_FALSE(sent.empty()) << "the encoder failed";

    const std::string path = golden_path(c.name);
    // Only the presence of the variable counts, not its value. The temporary stream is closed at
    // the end of its statement, so the read below already sees the new file.
    if (std::getenv("QW_GOLDEN_WRITE")) {
        std::ofstream(path) << to_hex(sent);
    }
    std::ifstream file(path);
    ASSERT_TRUE(file) << "no golden bytes at " << path;
    std::stringstream text;
    text << file.rdbuf();
    Bytes golden;
    ASSERT_TRUE(from_hex(text.str(), golden)) << path << " is not hex";
    // Compared as hex to give a readable difference. This is an EXPECT, so the decoding half still
    // runs when the encoder has changed.
    EXPECT_EQ(to_hex(sent), to_hex(golden)) << "the encoder changed the wire of " << c.name;

    if (!c.decoded) return;
    // Decodes the checked-in bytes, not those just sent, so a changed encoder cannot hide that the
    // old wire is no longer readable.
    steptest::MemStream in(golden);
    in.stream.set_route_flag(c.route_flag);
    Element* decoded = nullptr;
    ASSERT_TRUE(Element::route_decode(in.stream, decoded)) << "the golden bytes do not decode";
    EXPECT_EQ(in.remaining(), 0u) << "the decoder left bytes unread";
    const Bytes again = encode(*decoded, c.route_flag);
    release(decoded);
    EXPECT_EQ(to_hex(again), to_hex(golden)) << "decoding and encoding again changed " << c.name;
}

// A source that lends its bytes a few at a time, so that type codes, values,
// texts and lengths fall across the edge of the read window as they do at a
// fragment's end.
class TrickleSource : public XdrIo {
public:
    // Keeps a reference to the bytes, which must outlive the source, and opens the first window so
    // that the reader finds valid pointers.
    TrickleSource(const Bytes& bytes, std::size_t window) : bytes_(bytes), window_(window) { open(); }
    // Reports failure, since the source is only read from.
    int put_bytes(const void*, std::size_t) override { return 0; }
    // Serves a read that may cross the window's edge, all or nothing. With 10 bytes, a window of 4
    // and 3 bytes already taken, a read of 4 copies bytes 3 to 6, moves pos_ to 7 and opens a
    // window on the last 3. A read beyond the end returns 0 and moves nothing.
    int get_bytes(void* dst, std::size_t n) override {
        settle();
        const bool enough = n <= bytes_.size() - pos_;
        if (enough && n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
        if (enough) pos_ += n;
        open();
        return enough ? 1 : 0;
    }
    // Answers for all the bytes left, not just for the window; otherwise a length check would
    // refuse texts longer than the window.
    int has_remaining(std::uint64_t n) override { return n <= remaining() ? 1 : 0; }
    std::size_t remaining() {
        settle();
        open();
        return bytes_.size() - pos_;
    }

private:
    // The reader takes bytes by moving rpos_ without telling the source, so pos_ must be caught up
    // from it before it is used.
    void settle() { pos_ = static_cast<std::size_t>(rpos_ - bytes_.data()); }
    // Lends at most window_ bytes, fewer near the end. A window of 0 lends nothing, which leaves
    // get_bytes as the only way to the data.
    void open() {
        rpos_ = bytes_.data() + pos_;
        rend_ = rpos_ + std::min(window_, bytes_.size() - pos_);
    }
    const Bytes& bytes_;
    std::size_t window_;
    // Offset of the next unread byte, exact only right after settle().
    std::size_t pos_ = 0;
};

TEST_P(WireGolden, DecodesTheSameThroughAReadWindowOfAFewBytes) {
    const Case& c = GetParam();
    if (!c.decoded) return;
    std::ifstream file(golden_path(c.name));
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    Bytes golden;
    ASSERT_TRUE(from_hex(text.str(), golden));
    // 0 lends nothing, 1 and 3 are less than a four-byte unit, 4 and 8 end on a unit's edge, and 5
    // and 13 end one byte past it.
    for (std::size_t window : {0, 1, 3, 4, 5, 8, 13}) {
        // A new source and stream for each size, so every round starts at the first byte.
        TrickleSource source(golden, window);
        QwStream stream;
        stream.xdrs()->x_io = &source;
        stream.decode();
        stream.set_route_flag(c.route_flag);
        Element* decoded = nullptr;
        ASSERT_TRUE(Element::route_decode(stream, decoded)) << c.name << " through a window of " << window;
        EXPECT_EQ(source.remaining(), 0u) << window;
        const Bytes again = encode(*decoded, c.route_flag);
        release(decoded);
        EXPECT_EQ(to_hex(again), to_hex(golden)) << c.name << " through a window of " << window;
    }
}

// The last argument names each test after its row, so a failure names the record kind and not an
// index.
INSTANTIATE_TEST_SUITE_P(EveryKind, WireGolden, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
