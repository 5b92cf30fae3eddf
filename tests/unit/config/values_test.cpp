// Conversion and checking of keyword values, through the real rows of the
// keyword tables.

#include <gtest/gtest.h>

#include <string>

#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "log/Debug.h"

namespace {

std::string render(const KwRow& row, const KwValue& v) {
    std::string out;
    auto words = [&](const std::vector<std::string>& w) {
        std::string s;
        for (const auto& x : w) s += (s.empty() ? "" : ",") + x;
        return s;
    };
    switch (row.type) {
    case KwType::Float: return std::to_string(v.real);
    case KwType::String:
    case KwType::Path:
    case KwType::Expression: return v.text;
    case KwType::StringList:
    case KwType::Command: return words(v.words);
    case KwType::IntList:
        for (int32_t n : v.numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
        return out;
    case KwType::Limit: return std::to_string(v.limits[0]) + "/" + std::to_string(v.limits[1]);
    case KwType::DebugFlags: return std::to_string(v.flags);
    case KwType::CountedList:
    case KwType::StartRule:
        for (std::size_t i = 0; i < v.words.size(); ++i)
            out += (out.empty() ? "" : ",") + v.words[i] + "=" + std::to_string(v.numbers[i]);
        for (const auto& x : v.excluded) out += ",!" + x;
        return out;
    case KwType::ResourceList:
        for (std::size_t i = 0; i < v.words.size(); ++i)
            out += (out.empty() ? "" : ",") + v.words[i] + "=" + std::to_string(v.amounts[i]);
        return out;
    case KwType::PreemptRule:
        for (std::size_t i = 0; i < v.words.size(); ++i)
            out += (out.empty() ? "" : ",") + v.words[i] + ":" + (v.numbers[i] == PREEMPT_ALL ? "A" : "E") +
                   preemptMethodName(v.methods[i]);
        return out;
    default: return std::to_string(v.number);
    }
}

const KwRow& row(const KwTable& table, const char* name) {
    const KwRow* r = kw_find(table, name);
    EXPECT_NE(r, nullptr) << name;
    static const KwRow none{"", KwType::String, "", nullptr, 0, "", nullptr, nullptr};
    return r ? *r : none;
}

struct Case {
    const KwTable* table;
    const char* keyword;
    const char* text;
    const char* expected;  // the converted value, or null when it is refused
};

const KwTable& cluster() { return QwCluster::keywords(); }
const KwTable& machine() { return *StanzaSet::fields_of(QW_MACHINE_STANZA); }
const KwTable& klass() { return *StanzaSet::fields_of(QW_CLASS_STANZA); }

TEST(KeywordValues, ConvertAndCheckByType) {
    const std::string debug = std::to_string(D_LOCKING | D_FULLDEBUG);
    const Case cases[] = {
        // int, with the port validator
        {&cluster(), "NEGOTIATOR_STREAM_PORT", "9700", "9700"},
        {&cluster(), "NEGOTIATOR_STREAM_PORT", "0", nullptr},
        {&cluster(), "NEGOTIATOR_STREAM_PORT", "65536", nullptr},
        {&cluster(), "NEGOTIATOR_STREAM_PORT", "96x", nullptr},
        {&cluster(), "MAX_RESERVATIONS", "-1", "-1"},
        {&cluster(), "MAX_RESERVATIONS", "2147483648", nullptr},
        {&cluster(), "SYSPRIO_THRESHOLD_TO_IGNORE_STEP", "-2147483648", "-2147483648"},
        // interval: whole seconds, 0 or more
        {&cluster(), "POLLING_FREQUENCY", "0", "0"},
        {&cluster(), "POLLING_FREQUENCY", "-1", nullptr},
        {&cluster(), "POLLING_FREQUENCY", "1.5", nullptr},
        // bool
        {&cluster(), "RGX_ENABLEMENT", "Yes", "1"},
        {&cluster(), "RGX_ENABLEMENT", "off", "0"},
        {&cluster(), "RGX_ENABLEMENT", "maybe", nullptr},
        // float
        {&cluster(), "NEGOTIATOR_LOADAVG_INCREMENT", "0.25", "0.250000"},
        {&cluster(), "NEGOTIATOR_LOADAVG_INCREMENT", "-0.5", nullptr},
        {&cluster(), "NEGOTIATOR_LOADAVG_INCREMENT", "nan", nullptr},
        {&cluster(), "NEGOTIATOR_LOADAVG_INCREMENT", "1e999", nullptr},
        // path: absolute only
        {&cluster(), "LOG", "/var/log/qw", "/var/log/qw"},
        {&cluster(), "LOG", "log/qw", nullptr},
        {&cluster(), "LOG", "/var/\x01log", nullptr},
        // lists
        {&cluster(), "CENTRAL_MANAGER_LIST", "cm1, cm2  cm3", "cm1,cm2,cm3"},
        {&cluster(), "CENTRAL_MANAGER_LIST", "cm1 -oProxyCommand=x", nullptr},
        {&cluster(), "QWRT_ADMIN", "root qwadmin", "root,qwadmin"},
        {&cluster(), "QWRT_ADMIN", "root;reboot", nullptr},
        // the multicluster: a name, and name@host:port entries
        {&cluster(), "CLUSTER_NAME", "east", "east"},
        {&cluster(), "CLUSTER_NAME", "east west", nullptr},
        {&cluster(), "MULTICLUSTER_LIST", "west@hostb:9605 north@10.0.0.3:9700", "west@hostb:9605,north@10.0.0.3:9700"},
        {&cluster(), "MULTICLUSTER_LIST", "west@hostb", nullptr},
        // at most 10 member clusters
        {&cluster(), "MULTICLUSTER_LIST", "c1@h:1 c2@h:1 c3@h:1 c4@h:1 c5@h:1 c6@h:1 c7@h:1 c8@h:1 c9@h:1 c10@h:1",
         "c1@h:1,c2@h:1,c3@h:1,c4@h:1,c5@h:1,c6@h:1,c7@h:1,c8@h:1,c9@h:1,c10@h:1"},
        {&cluster(), "MULTICLUSTER_LIST",
         "c1@h:1 c2@h:1 c3@h:1 c4@h:1 c5@h:1 c6@h:1 c7@h:1 c8@h:1 c9@h:1 c10@h:1 c11@h:1", nullptr},
        {&cluster(), "MULTICLUSTER_LIST", "west@hostb:0", nullptr},
        {&cluster(), "MULTICLUSTER_LIST", "west@hostb:65536", nullptr},
        {&cluster(), "MULTICLUSTER_LIST", "@hostb:9605", nullptr},
        {&cluster(), "MULTICLUSTER_LIST", "west@:9605", nullptr},
        {&cluster(), "MULTICLUSTER_LIST", "we;st@hostb:9605", nullptr},
        {&machine(), "pool_list", "1 2,3", "1,2,3"},
        {&machine(), "pool_list", "1 two", nullptr},
        // address
        {&cluster(), "LISTEN_ADDRESS", "::1", "::1"},
        {&cluster(), "LISTEN_ADDRESS", "localhost", nullptr},
        // a node daemon's own machine name: a host name or an address
        {&cluster(), "STARTD_MACHINE_NAME", "127.0.0.7", "127.0.0.7"},
        {&cluster(), "STARTD_MACHINE_NAME", "node-7.example", "node-7.example"},
        {&cluster(), "STARTD_MACHINE_NAME", "node 7", nullptr},
        {&cluster(), "STARTD_MACHINE_NAME", "node;reboot", nullptr},
        // debug flags, with or without the D_ prefix, case-blind
        {&cluster(), "NEGOTIATOR_DEBUG", "D_LOCKING fulldebug", debug.c_str()},
        {&cluster(), "NEGOTIATOR_DEBUG", "D_LOCKING D_NO_SUCH_FLAG", nullptr},
        // choice and flag set
        {&cluster(), "SCHEDULER_TYPE", "backfill", "1"},
        {&cluster(), "SCHEDULER_TYPE", "API", "2"},
        {&cluster(), "SCHEDULER_TYPE", "FASTEST", nullptr},
        {&cluster(), "SCHEDULER_TYPE", "1", "1"},
        {&cluster(), "SCHEDULER_TYPE", "7", "7"},
        {&cluster(), "SCHEDULER_TYPE", "1x", nullptr},
        {&cluster(), "ACCT", "A_ON", "2"},
        {&cluster(), "ACCT", "A_ON A_VALIDATE", nullptr},
        // command: an absolute program, never a shell line
        {&cluster(), "ACTION_ON_SWITCH_TABLE_ERROR", "/usr/sbin/qwswtbl --reset en0", "/usr/sbin/qwswtbl,--reset,en0"},
        {&cluster(), "ACTION_ON_SWITCH_TABLE_ERROR", "reset_switch; rm -rf /", nullptr},
        // limit: hard[, soft]
        {&klass(), "wall_clock_limit", "3600", "3600/3600"},
        {&klass(), "wall_clock_limit", "3600, 1800", "3600/1800"},
        {&klass(), "wall_clock_limit", "-1", "-1/-1"},
        {&klass(), "wall_clock_limit", "1800, 3600", nullptr},
        {&klass(), "wall_clock_limit", "-2", nullptr},
        {&klass(), "wall_clock_limit", "1 2 3", nullptr},
        // counted list
        {&machine(), "class", "small(2) large", "small=2,large=1"},
        {&machine(), "class", "small(x)", nullptr},
        {&machine(), "class", "small(-1)", nullptr},
        // resource list: name(amount), ALL for ConsumableCpus only, each name once
        {&machine(), "resources", "ConsumableCpus(4) ConsumableMemory(2048)", "ConsumableCpus=4,ConsumableMemory=2048"},
        {&machine(), "resources", "ConsumableCpus(all), Licenses(0)", "ConsumableCpus=-1,Licenses=0"},
        {&machine(), "resources", "ConsumableMemory(9223372036854775807)", "ConsumableMemory=9223372036854775807"},
        {&machine(), "resources", "ConsumableMemory(9223372036854775808)", nullptr},
        {&machine(), "resources", "ConsumableMemory(ALL)", nullptr},
        {&machine(), "resources", "ConsumableCpus", nullptr},
        {&machine(), "resources", "ConsumableCpus()", nullptr},
        {&machine(), "resources", "ConsumableCpus(-1)", nullptr},
        {&machine(), "resources", "ConsumableCpus(+4)", nullptr},
        {&machine(), "resources", "ConsumableMemory(2048mb)", nullptr},
        {&machine(), "resources", "(4)", nullptr},
        {&machine(), "resources", "Consumable;Cpus(4)", nullptr},
        {&machine(), "resources", "ConsumableCpus(4", nullptr},
        {&machine(), "resources", "ConsumableCpus(4) ConsumableCpus(2)", nullptr},
        {&cluster(), "ENFORCE_RESOURCES", "ConsumableCpus consumablememory", "3"},
        {&cluster(), "ENFORCE_RESOURCES", "ConsumableMemory", "2"},
        {&cluster(), "ENFORCE_RESOURCES", "ConsumableDisk", nullptr},
        {&cluster(), "SCHEDULE_BY_RESOURCES", "ConsumableMemory ConsumableCpus", "ConsumableMemory,ConsumableCpus"},
        {&cluster(), "SCHEDULE_BY_RESOURCES", "Licenses;rm", nullptr},
        // floating resources: a resource list without ALL
        {&cluster(), "FLOATING_RESOURCES", "Licenses(4) Seats(0)", "Licenses=4,Seats=0"},
        {&cluster(), "FLOATING_RESOURCES", "Licenses(9223372036854775807)", "Licenses=9223372036854775807"},
        {&cluster(), "FLOATING_RESOURCES", "ConsumableCpus(ALL)", nullptr},
        {&cluster(), "FLOATING_RESOURCES", "Licenses(ALL)", nullptr},
        {&cluster(), "FLOATING_RESOURCES", "Licenses(-2)", nullptr},
        {&cluster(), "FLOATING_RESOURCES", "Licenses", nullptr},
        {&cluster(), "FLOATING_RESOURCES", "Licenses(4) Licenses(2)", nullptr},
        {&cluster(), "FLOATING_RESOURCES", "Lic;rm(4)", nullptr},
        // rules
        {&cluster(), "PREEMPT_CLASS", "ALL:VC { a b } ENOUGH{c}", "a:AVC,b:AVC,c:ESU"},
        {&cluster(), "PREEMPT_CLASS", "enough:uh {allclasses}", "allclasses:EUH"},
        {&cluster(), "PREEMPT_CLASS", "ALL a b", nullptr},
        {&cluster(), "PREEMPT_CLASS", "ALL:ZZ { a }", nullptr},
        {&cluster(), "PREEMPT_CLASS", "ALL { }", nullptr},
        {&cluster(), "PREEMPT_CLASS", "ALL { a", nullptr},
        {&cluster(), "START_CLASS", "allclasses(4) large(2) !medium", "allclasses=4,large=2,!medium"},
        {&cluster(), "START_CLASS", "large", nullptr},
        {&cluster(), "START_CLASS", "!medium", nullptr},
    };
    for (const Case& c : cases) {
        const KwRow& r = row(*c.table, c.keyword);
        KwValue v;
        const char* reason = kw_convert(r, c.text, v);
        if (c.expected) {
            EXPECT_EQ(reason, nullptr) << c.keyword << " = " << c.text << ": " << (reason ? reason : "");
            if (!reason) {
                EXPECT_EQ(render(r, v), c.expected) << c.keyword << " = " << c.text;
            }
        } else {
            EXPECT_NE(reason, nullptr) << c.keyword << " = " << c.text << " should be refused";
        }
    }
}

TEST(KeywordValues, NulByteIsRefusedAnywhere) {
    for (const char* keyword : {"LOG", "RESERVATION_PRIORITY", "SYSPRIO"}) {
        KwValue v;
        EXPECT_NE(kw_convert(row(cluster(), keyword), std::string("/a\0b", 4), v), nullptr) << keyword;
    }
}

TEST(KeywordValues, EveryDefaultOfEveryTableConvertsAndPassesItsValidator) {
    const KwTable* tables[] = {&QwCluster::keywords(),
                               StanzaSet::fields_of(QW_CLASS_STANZA),
                               StanzaSet::fields_of(QW_CLASS_USER_STANZA),
                               StanzaSet::fields_of(QW_USER_STANZA),
                               StanzaSet::fields_of(QW_GROUP_STANZA),
                               StanzaSet::fields_of(QW_MACHINE_STANZA),
                               StanzaSet::fields_of(QW_ADAPTER_STANZA)};
    for (const KwTable* t : tables) {
        for (int i = 0; i < t->count; ++i) {
            const KwRow& r = t->rows[i];
            KwValue v;
            // An empty default is a legitimate "nothing" for texts, lists and rules.
            if (*r.default_text == '\0') continue;
            EXPECT_EQ(kw_convert(r, r.default_text, v), nullptr) << r.name << " default " << r.default_text;
            EXPECT_NE(r.apply, nullptr) << r.name;
        }
    }
}

// A table's converted defaults are kept between records: a table met again at
// the same place with other rows (one built on the stack) gets its own, and a
// record put at its defaults again loses what was stored in between.
TEST(KeywordValues, DefaultsFollowTheRowsTheyAreAppliedFrom) {
    struct Block {
        std::string text;
        int64_t number = -1;
    };
    KwApply put_text = [](void* b, const KwValue& v, const char*) { static_cast<Block*>(b)->text = v.text; };
    KwApply put_number = [](void* b, const KwValue& v, const char*) { static_cast<Block*>(b)->number = v.number; };
    KwRow rows[2] = {{"TEXT", KwType::String, "", nullptr, KW_ALL, "", put_text, nullptr},
                     {"NUMBER", KwType::Int, "", nullptr, KW_ALL, "", put_number, nullptr}};
    const KwTable table{rows, 2};
    const struct {
        const char* text;
        const char* number;
        int64_t expected;
    } cases[] = {{"first", "7", 7}, {"second", "7", 7}, {"second", "12", 12}, {"first", "7", 7}};
    for (const auto& c : cases) {
        rows[0].default_text = c.text;
        rows[1].default_text = c.number;
        for (int round = 0; round < 2; ++round) {
            Block b;
            b.text = "stored";
            b.number = 99;
            kw_apply_defaults(table, &b);
            EXPECT_EQ(b.text, c.text) << c.text << " " << c.number << " round " << round;
            EXPECT_EQ(b.number, c.expected) << c.text << " " << c.number << " round " << round;
        }
    }
}

TEST(KeywordValues, PrintableEscapesControlsAndCutsLongText) {
    EXPECT_EQ(kw_printable(std::string("a\"b\\c\n\0", 7)), "a\\x22b\\x5cc\\x0a\\x00");
    const std::string longer(500, 'x');
    EXPECT_EQ(kw_printable(longer), std::string(200, 'x') + "...");
}

}  // namespace

// The multicluster description: only with both keywords; this cluster
// itself and nothing else is left out of its members.
TEST(KeywordValues, MulticlusterDescriptionFromTheConfiguration) {
    QwCluster c;
    EXPECT_EQ(c.getMCluster(), nullptr);
    c.cluster_name = "east";
    EXPECT_EQ(c.getMCluster(), nullptr);
    c.multicluster_list.insert(string("west@hostb:9605"));
    c.multicluster_list.insert(string("east@hosta:9605"));
    c.multicluster_list.insert(string("north@10.0.0.3:9700"));
    QwMCluster* mc = c.getMCluster();
    ASSERT_NE(mc, nullptr);
    EXPECT_STREQ(mc->name.chars(), "east");
    ASSERT_EQ(mc->members.size(), 2u);
    const QwMClusterMember* west = mc->member(string("west"));
    ASSERT_NE(west, nullptr);
    EXPECT_STREQ(west->schedd_host.chars(), "hostb");
    EXPECT_EQ(west->schedd_port, 9605);
    EXPECT_EQ(mc->member(string("east")), nullptr);
    EXPECT_EQ(mc->member(string("south")), nullptr);
    EXPECT_EQ(mc->member(string("north"))->schedd_port, 9700);
    mc->rel_ref();
}
