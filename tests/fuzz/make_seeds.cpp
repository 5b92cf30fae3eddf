// Writes the seed corpora of the fuzz targets: valid requests encoded by
// the library itself, so that the fuzzers start deep in the decoders.
//   make_seeds <directory>   (writes <directory>/<target>/<seed>)
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <array>

#include "model/Adapter.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"
#include "stream/Xdr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs write against an encoding stream whose bytes land in memory and returns them. With
// with_selector set, the selector goes in front as one plain byte, outside the XDR encoding,
// because such targets look at data[0] and decode from data + 1. Without it the selector argument
// is ignored.
Bytes encoded(uint8_t selector, bool with_selector, const std::function<void(QwStream&)>& write) {
    QwStream stream;
    XdrMemory memory;
    // The buffer and the direction must be set before write runs: the same route calls decode in
    // the fuzz targets, and only the stream's state makes them encode here.
    stream.xdrs()->x_io = &memory;
    stream.encode();
    write(stream);
    Bytes out;
    if (with_selector) out.push_back(selector);
    out.insert(out.end(), memory.bytes().begin(), memory.bytes().end());
    return out;
}

void save(const std::string& dir, const std::string& target, const std::string& name, const Bytes& bytes) {
    // Each mkdir makes one level, so dir has to come before the target's folder, and the parent of
    // dir must already exist. The results are ignored, which lets a second run reuse the folders
    // and overwrite the seeds.
    const std::string d = dir + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(d.c_str(), 0755);
    std::ofstream(d + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
}

// Copies the whole string by its length, so a zero byte inside it is kept; the fuzz_config seed
// depends on that.
void save_text(const std::string& dir, const std::string& target, const std::string& name, const std::string& t) {
    save(dir, target, name, Bytes(t.begin(), t.end()));
}

// Returns a job on which a reference is already held under the tag "make_seeds"; the caller gives
// it back with rel_ref and the same tag once the last encoding is done.
Job* two_step_job() {
    Job* job = new Job();
    job->get_ref("make_seeds");
    job->_name = "localhost.1";
    job->scheddHost = "localhost";
    job->submitHost = "localhost";
    job->owner = "alice";
    job->queueDate = 1000;
    for (const char* id : {"localhost.1.0", "localhost.1.1"}) {
        Step* step = new Step();
        step->setId(string(id));
        step->name = string(id);
        step->dependency = "localhost.1.0 == 0";
        step->stepVars()->jobClass = "small";
        step->stepVars()->group = "No_Group";
        step->stepVars()->wallClockLimit.hard = 600;
        step->stepVars()->wallClockLimit.soft = 600;
        job->addStep(step);
    }
    return job;
}

void route_machine(QwStream& s, int version) {
    QwMachine m;
    m.init(string("localhost"));
    m.cpus = 4;
    m.real_memory = 2048;
    m.setLastKnownVersion(version);
    // Calling through an Element pointer makes the compiler look route up in Element rather than
    // in QwMachine.
    Element* e = &m;
    e->route(s);
}

// A context list of one new element, in the list update mode, after the
// target's selector byte.
template <class T>
Bytes one_element_list(uint8_t selector, int mode) {
    return encoded(selector, true, [&](QwStream& s) {
        // The mode is set before the list is routed, in the same order as the target does it. It
        // is not stored in the selector: the target decodes every input under modes 0, 1 and 2, so
        // the mode here only varies the bytes it starts from.
        s.set_list_update_mode(mode);
        ContextList<T> list;
        typename ContextList<T>::cursor_t at = nullptr;
        list.insert_last(new T, at);
        list.route(s);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];

    // Records and vectors.
    Job* job = two_step_job();
    // This target takes no selector. It decodes the entire input three times, as one element, as a
    // vector of elements and as a vector of records, so each seed here is tried in all three ways.
    save(dir, "fuzz_record", "job", encoded(0, false, [&](QwStream& s) { job->route(s); }));
    save(dir, "fuzz_record", "machine", encoded(0, false, [](QwStream& s) { route_machine(s, QW_PROTOCOL_VERSION); }));
    save(dir, "fuzz_record", "values", encoded(0, false, [](QwStream& s) {
             Vector<Element*> values;
             values.insert(Element::allocate_int(7));
             values.insert(Element::allocate_string(string("x")));
             values.route(s);
             // The vector holds plain pointers, so its elements are released by hand, and only
             // after route has read them.
             for (int i = 0; i < values.size(); ++i) values[i]->deallocate();
         }));

    // Context lists, each mode, with the selector byte of the target.
    for (int mode : {0, 1, 2}) {
        // The target takes bit 0 as "the list already holds an element" and the next bit as the
        // element type. Selector 0 gives adapters and an empty list; selector 2 gives (2 >> 1) % 2
        // = 1, nodes, also with an empty list.
        save(dir, "fuzz_context_list", "adapters_" + std::to_string(mode), one_element_list<QwAdapter>(0, mode));
        save(dir, "fuzz_context_list", "nodes_" + std::to_string(mode), one_element_list<Node>(2, mode));
    }

    // The central manager's requests.
    save(dir, "fuzz_cm_requests", "job_list", encoded(0, true, [&](QwStream& s) {
             job->route(s);
             IntegerElement end(0);
             end.route(s);
         }));
    save(dir, "fuzz_cm_requests", "machine_update", encoded(1, true, [](QwStream& s) { route_machine(s, 170); }));
    save(dir, "fuzz_cm_requests", "schedd_update", encoded(2, true, [](QwStream& s) { route_machine(s, 140); }));
    // The lambdas above capture job by reference, but encoded runs them before it returns, so no
    // use of the job is left at this point.
    job->rel_ref("make_seeds");

    // The node daemon's requests.
    save(dir, "fuzz_startd_requests", "adapter_reply", encoded(0, true, [](QwStream& s) {
             // The reply is a run of pairs: a bare integer, then its value as an integer element.
             // Selector 0 sends it to check_adapter_report_reply, while the step and machine seeds
             // below use 1 to reach Element::route_decode.
             const int32_t pairs[][2] = {{17038, 0}, {17080, 1}, {QW_MachineProtocolVersion, QW_PROTOCOL_VERSION}};
             for (const auto& p : pairs) {
                 int spec = p[0];
                 Element* value = Element::allocate_int(p[1]);
                 s.route(spec);
                 value->route(s);
                 value->deallocate();
             }
             // The closing 4001 is written as a bare integer with no value element after it.
             int end = 4001;
             s.route(end);
         }));
    Job* node_job = two_step_job();
    save(dir, "fuzz_startd_requests", "step", encoded(1, true, [&](QwStream& s) {
             // Only the step at the head of the list is encoded, without the job around it.
             Element* step = dynamic_cast<Element*>(node_job->steps().list().get_head()->elem);
             step->route(s);
         }));
    save(dir, "fuzz_startd_requests", "machine", encoded(1, true, [](QwStream& s) { route_machine(s, 170); }));
    node_job->rel_ref("make_seeds");

    // The expression scanner and the configuration files.
    const char* expressions[] = {
        "SYSPRIO = 10 + (2 * 3)",
        "MACHPRIO = 0 - (LoadAvg)",
        "SYSPRIO = (UserPrio * 100) - (QDate / 10) + GroupTotalShares - GroupUsedShares",
        "START = (Memory >= 64) && (Arch == \"x86_64\") || !(LoadAvg > 1.5e0)",
        "X = \"text with \\\" quote\" == T_NAME",
    };
    int n = 0;
    // Seeds are numbered by position, expr_0 to expr_4, so an expression inserted in the middle
    // renames those after it.
    for (const char* e : expressions) save_text(dir, "fuzz_expr", "expr_" + std::to_string(n++), e);
    // The target splits at the first zero byte: the text before it is configuration, the rest the
    // administration file. The zero is added as a one-character string because a literal converted
    // to std::string ends at its first zero. ADMIN_FILE and LOG are left out since the target
    // writes them itself.
    save_text(dir, "fuzz_config", "cluster",
              std::string("SCHEDULER_TYPE = 1\nSYSPRIO = 10 + QDate\nMASTER_STREAM_PORT = 9616\n"
                          "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n# a comment\nFAIR_SHARE_TOTAL_SHARES = 100\n") +
                  std::string(1, '\0') +
                  "localhost: type = machine\n\tclass = small(2) large(1)\n\tmaster_node_exclusive = true\n"
                  "small: type = class\n\twall_clock_limit = 600\n\talice: type = user {\n"
                  "\t\tmax_steps_queued = 2\n\t}\n"
                  "alice: type = user\n\tmax_steps_queued = 5\n\tmax_total_tasks = 40\n"
                  "No_Group: type = group\n\tmax_reservations = 3\ndefault: type = user\n");
    return 0;
}
