// Bridge forwarding: what the rest of the daemon calls. The sockets, the
// forwarding threads and their context stay inside (bridge_internal.h).
#pragma once

#include <cstdint>

#include "config/config.h"

// Start-up, main thread: one socket per bridge interface, the static and
// forced directions switched on; then, once the queriers are set up and
// privileges dropped, one forwarding thread per bridge.
void bridge_open_sockets();
void bridge_start_threads();

// The pieces of a start, for bridges that a reload adds or changes, on the
// main thread. A socket for bi (fatal on failure, as at start-up); b's
// static outbound interfaces switched on and its memberships made; then
// the pipe and the forwarding thread.
void bridge_open_socket(bridge *b, bridge_interface *bi);
void bridge_switch_on_static(bridge *b);
void bridge_launch(bridge *b);
// Ends b's forwarding thread and waits for it: its sockets are the main
// thread's again, and keep queueing what arrives.
void bridge_stop(bridge *b);
// A reload's new record b of a running bridge `from`, whose thread has
// stopped, takes over the sockets and state of the interfaces of the same
// name: memberships, index, counters, limits. The outbound flag goes with
// it where the outbound mode stays. from's taken sockets become -1.
void bridge_take_over(bridge *b, bridge *from);
// Closes what is left of b (sockets, which leaves their groups, pipe) and
// frees it; no thread may hold it any more.
void bridge_release(bridge *b);
// One line per bridge interface with its counters, for an orderly stop.
void bridge_log_counters();

// Switching an interface's outbound direction on and off: the main thread
// at start-up, then the IGMP thread for IPv4 bridges and the MLD thread for
// IPv6 ones. The inbound memberships follow on the sockets' owner.
void bridge_activate_outbound(bridge_interface *x);
void bridge_deactivate_outbound(bridge_interface *x);
// The sockets' owner: joins and leaves b's group on its interfaces as their
// modes, the outbound flags and the interfaces' state need, retrying what
// failed before.
void bridge_sync_memberships(bridge *b);

// Main thread: hands a changed interface to the forwarding thread of every
// bridge that has it. False when one of them cannot take it now (ask
// again later: the change is the whole state, so the latest one counts).
struct link_change;
bool bridge_follow_link(const link_change *c);

// A bridge interface as the operator sees it, read on any thread while the
// forwarding threads run: each word is whole, the set may be a datagram
// apart.
struct bridge_interface_state {
	bool inbound_on;
	bool outbound_on; // wanted and the interface usable
	uint64_t received;
	uint64_t sent;
	uint64_t drop_inactive;
	uint64_t drop_not_group;
	uint64_t drop_unknown;
	uint64_t send_errors;
	uint64_t coalesced;
	uint64_t segmented;
};
bridge_interface_state bridge_interface_read(const bridge_interface *i);
