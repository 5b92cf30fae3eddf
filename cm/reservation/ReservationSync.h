// The merge of the reservations a scheduling daemon sends after either
// daemon restarted with the central manager's own.
#pragma once

#include <string>
#include <vector>

#include "util/QwString.h"

class cmState;
class Reservation;

// Merges the received reservations (each held by one reference, released
// here) into the state's books under "Update Queues": a new one is adopted
// unless it has ended or loses a conflict with one the central manager
// holds (then its scheduling daemon gets a remove order); an existing one
// that loses is cancelled.  On return list holds, each with one reference
// for the caller, the reservations the daemon must take over: known ones
// whose copy here is newer, adopted ones whose mode was reset, and the
// daemon's own that it did not send.
void process_reservations(cmState& state, std::vector<Reservation*>& list, const string& host);

// Opens the reservation journal at path (SPOOL's "reservation_journal")
// and enters what it holds as process_reservations does, before any
// request is taken: the cancelled and ended ones are removed at their
// scheduling daemons and never taken again, the bindings they list are
// restored when their steps come back.
void read_reservation_journal(cmState& state, const std::string& path);
