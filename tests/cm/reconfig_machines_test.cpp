// The machines' part of a reconfiguration: a change of a machine's
// master-node exclusivity makes its classes' places be decided afresh.
#include "CentralManager.h"
#include "ClassRec.h"
#include "records_fixture.h"

namespace {

class ReconfigMachinesTest : public RecordsTest {
protected:
    void read_with(const char* exclusive, const std::string& tag) {
        const std::string admin =
            write("Qwrt_admin_" + tag, admin_text() + "mx-node: type = machine\n  master_node_exclusive = " +
                                           exclusive + "\n");
        const std::string config = write("Qwrt_config_" + tag, "ADMIN_FILE = " + admin + "\n");
        ConfigFile::reset();
        ASSERT_EQ(ConfigFile::read(config.c_str()), 1);
    }
};

TEST_F(ReconfigMachinesTest, ExclusivityChangeResetsTheClassStampsOnce) {
    cm process;
    read_with("false", "off");
    Machine* made = Machine::get_machine("mx-node");
    cmMachine* m = dynamic_cast<cmMachine*>(made);
    ASSERT_NE(m, nullptr);
    record_env().classpath.lock().p();
    ClassRec* cls = ClassRec::get(record_env().classpath, "small");
    record_env().classpath.lock().v();
    m->machine_lock.p();
    RunClassRec* rc = m->get_runclass(cls);
    m->machine_lock.v();
    auto stamp = [&] {
        rc->run_stamp = 5.0;
        rc->defer_stamp = 7;
        rc->flags |= ClassRec::RESCAN;
    };

    struct Case {
        const char* exclusive;
        bool flag_after;
        bool reset;
    } cases[] = {{"false", false, false}, {"true", true, true}, {"true", true, false}, {"false", false, true}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(n);
        read_with(k.exclusive, std::to_string(n++));
        stamp();
        process.reconfig_machines();
        EXPECT_EQ(m->flag(cmMachine::MASTER_NODE_EXCLUSIVE), k.flag_after);
        EXPECT_EQ(rc->run_stamp, k.reset ? 0.0 : 5.0);
        EXPECT_EQ(rc->defer_stamp, k.reset ? 0 : 7);
        EXPECT_EQ((rc->flags & ClassRec::RESCAN) != 0, !k.reset);
    }
    made->rel_ref(nullptr);
}

}  // namespace
