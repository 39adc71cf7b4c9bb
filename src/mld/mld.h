// MLD querier: what the rest of the daemon calls. Tables, captures and
// timers stay inside (mld_internal.h), and so does libpcap.
#pragma once

#include <cstdint>

struct bridge;
struct bridge_interface;
struct querier_channel;
struct link_change;

// Start-up, main thread: each dynamic outbound bridge interface of an IPv6
// bridge, in bridge and interface order; then the set-up (listing in the
// foreground, tables frozen, captures opened) and, once privileges are
// dropped, the start of the MLD thread.
void mld_register_interface(bridge_interface *bi);
void mld_setup(bool foreground);
void mld_start();
// The status channel into the MLD thread, for the control socket; null
// without a control socket or without MLD interfaces.
querier_channel *mld_status_channel();
// Main thread, once the MLD thread runs: hands it a changed interface. False
// when its inbox is full (ask again later); true when no MLD interface is
// on it or MLD does not run.
bool mld_follow_link(const link_change *c);

// Reload, main thread: as the igmp_plan functions and igmp_reload, for the
// MLD querier. The registration's check of the link-local address is one
// of a reload's checks.
struct mld_plan;
mld_plan *mld_plan_create();
void mld_plan_register(mld_plan *p, bridge *const *table, uint32_t count);
void mld_plan_free(mld_plan *p);
void mld_reload(mld_plan *p);
