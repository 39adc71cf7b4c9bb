// IGMP querier: what the rest of the daemon calls. Tables, captures and
// timers stay inside (igmp_internal.h), and so does libpcap.
#pragma once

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
