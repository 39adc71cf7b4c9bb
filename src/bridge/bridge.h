// Bridge forwarding: what the rest of the daemon calls. The sockets, the
// forwarding threads and their context stay inside (bridge_internal.h).
#pragma once

#include <cstdint>

#include "config/config.h"

void bridge_open_sockets();
void bridge_start_threads();
// One line per bridge interface with its counters, for an orderly stop.
void bridge_log_counters();

// Switching an interface direction on and off: the main thread at start-up,
// then the IGMP thread for IPv4 bridges and the MLD thread for IPv6 ones.
void bridge_activate_outbound(bridge_interface *x);
void bridge_deactivate_outbound(bridge_interface *x);
void bridge_activate_inbound(bridge_interface *i);
const char *interface_mode_name(uint32_t mode);
