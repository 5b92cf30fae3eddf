// The central manager's request records: a scheduling daemon's job list,
// a node daemon's machine update and a scheduling daemon's update.  The
// first byte picks the request; the rest is its encoding.
#include "core/CentralManager.h"
#include "FuzzSupport.h"
#include "state/Intake.h"
#include "model/cmMachine.h"

namespace {

cm& central_manager() {
    static cm* self = new cm;
    return *self;
}

cmMachine* machine() {
    static cmMachine* m = [] {
        Machine* made = Machine::get_machine("localhost");
        return dynamic_cast<cmMachine*>(made);
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log().clear();
    if (size == 0) return 0;
    cm& self = central_manager();
    fuzz::InputStream in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            Vector<cmJob*> jobs;
            string reason;
            receive_steps(self, in.stream, jobs, "localhost", reason);
            for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(nullptr);
            break;
        }
        case 1:
            if (cmMachine* m = machine()) {
                m->machine_lock.p();
                m->decode_update(in.stream);
                m->machine_lock.v();
            }
            break;
        default:
            if (cmMachine* m = machine()) m->scheddInfo(self, in.stream);
            break;
    }
    return 0;
}
