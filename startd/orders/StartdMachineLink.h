// What the process object asks of the node's machine record family: the
// record's factory, its reset and per-poll evaluation, the machine update
// (20) and the adapter report (120) it sends, its change marks, and the
// setup of the administration requests.  One place, so the process object
// does not depend on the record's inner shape.
#pragma once

#include "stream/Vector.h"
#include "util/QwString.h"

#include <cstdint>
#include <vector>

class Machine;
class OutboundTransAction;
class QwStream;
class StartdMachine;
class StartdLinuxCpuAffinity;
class StarterTable;

// Points the library's machine and step factories at the node's kinds and
// the record's early-update request at the process object.
void install_node_factories();
// The node's own machine record, named after this host.
Machine* create_node_machine(const string& host);
StartdMachine* node_machine(Machine* m);
void reset_node_machine(StartdMachine* m);
// Gives the record the execute directory its disk probe measures, the
// starter table whose node-wide orders its state text follows and the
// START expression, stamps the configuration time and sets the state.
void configure_node_machine(StartdMachine* m, const string& execute_dir, StarterTable* starters,
                            const string& start_expr);
// Reads the SMT state found now as the boot-time and current state; who
// names the caller in the log line.
void init_node_smt_state(StartdMachine* m, const char* who);
// The machine's speed factor (1 without a record).
double node_machine_speed_factor(StartdMachine* m);
// Checks the run policy's prestarted starters against its maximum starters
// (checked_prestarted_starters) and keeps the checked value.
void check_node_prestarted_starters(StartdMachine* m);
// A prestarted-starters value as the node uses it: a negative one becomes
// 1, one above max_starters becomes max_starters; each change is logged.
int checked_prestarted_starters(int value, int max_starters);
// Fills the administration requests' setup: the machine, the starter
// table, the hosts and users that may administer the node, and the hooks.
void setup_node_admin(StartdMachine* m, StarterTable* starters, const Vector<string>& admin_hosts,
                      const Vector<string>& administrators, void (*delete_status_files)(const string& step_id));
void evaluate_node_machine(StartdMachine* m);
// The refresh that precedes every machine update.
void prepare_node_machine_update(StartdMachine* m);
// Marks every advertised attribute so the next update sends them all.
void mark_node_machine_changed(StartdMachine* m);
// The run policy after a re-read of the configuration: reload takes the new
// one from the machine stanza (the previous one kept), merge carries the
// previous one's state over and drops it.
void reload_node_run_policy(StartdMachine* m);
void merge_node_run_policy(StartdMachine* m);
void stamp_node_machine_event(StartdMachine* m);
int node_machine_suspended(StartdMachine* m);
// A new machine update (code 20) for the central manager whose record is
// cm (null: unknown), and a new adapter report (code 120) that checks the
// central manager's scheduler and preemption-support types against the
// local ones.  Null without a machine record.
OutboundTransAction* make_machine_update(StartdMachine* m, Machine* cm);
OutboundTransAction* make_adapter_report(StartdMachine* m, int scheduler_type, int preempt_type);
// Queues t to the machine's master daemon; 0 (t released) when there is
// no machine record or no master queue.
int queue_to_master(StartdMachine* m, OutboundTransAction* t);
StartdLinuxCpuAffinity* create_node_cpu_affinity();
void release_node_machine_parts(StartdLinuxCpuAffinity* affinity);

// The bytes of a buffered record (the record stream's framing) carried as
// one counted byte string; what the machine update and the adapter report
// send.  1, or 0 when the stream failed.
int route_buffered_record(QwStream& stream, const std::vector<uint8_t>& bytes);
