// IGMP querier: what the rest of the daemon calls. Tables, captures and
// timers stay inside (igmp_internal.h), and so does libpcap.
#pragma once

#include <cstdint>

struct bridge;
struct bridge_interface;
struct querier_channel;
struct link_change;

// Start-up, main thread: each dynamic outbound bridge interface of an IPv4
// bridge, in bridge and interface order; then the set-up (listing in the
// foreground, tables frozen, captures opened) and, once privileges are
// dropped, the start of the IGMP thread.
void igmp_register_interface(bridge_interface *bi);
void igmp_setup(bool foreground);
void igmp_start();
// The status channel into the IGMP thread, for the control socket; null
// without a control socket or without IGMP interfaces.
querier_channel *igmp_status_channel();
// Main thread, once the IGMP thread runs: hands it a changed interface. False
// when its inbox is full (ask again later); true when no IGMP interface is
// on it or IGMP does not run.
bool igmp_follow_link(const link_change *c);

// Reload, main thread. The IGMP tables of a new bridge table, registered and
// checked as at start-up into an empty plan (a failed check is fatal: the
// reload catches it, and the plan holds what was registered); then handed
// to the IGMP thread, started now if it did not run yet, waiting until the
// thread has adopted them and so holds no bridge interface of the old
// table. igmp_reload frees the plan, as does igmp_plan_free for a reload
// that failed.
struct igmp_plan;
igmp_plan *igmp_plan_create();
void igmp_plan_register(igmp_plan *p, bridge *const *table, uint32_t count);
void igmp_plan_free(igmp_plan *p);
void igmp_reload(igmp_plan *p);
