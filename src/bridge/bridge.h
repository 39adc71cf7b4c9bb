// Bridge forwarding: what the rest of the daemon calls. The sockets, the
// forwarding threads and their context stay inside (bridge_internal.h).
#pragma once

#include <cstdint>

#include "config/config.h"

void bridge_open_sockets();
// Hands every dynamic outbound interface to the IGMP or MLD querier; part of
// bridge_open_sockets, and on its own the last check of ostrel -t, which
// opens nothing: an IPv6 one without a link-local address fails here.
void bridge_register_queriers();
void bridge_start_threads();
// One line per bridge interface with its counters, for an orderly stop.
void bridge_log_counters();

// Switching an interface direction on and off: the main thread at start-up,
// then the IGMP thread for IPv4 bridges and the MLD thread for IPv6 ones.
void bridge_activate_outbound(bridge_interface *x);
void bridge_deactivate_outbound(bridge_interface *x);
void bridge_activate_inbound(bridge_interface *i);
const char *interface_mode_name(uint32_t mode);
