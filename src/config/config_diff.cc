// What a re-read configuration changes: each bridge matched by family, port
// and group with a running one, and unchanged only when its interfaces and
// their modes are the same, in the same order.
#include "config/config.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

bool config_same_bridge(const bridge *a, const bridge *b)
{
	// Family, port and group decide sameness; the group length follows the family, and an IPv4
	// bridge never reaches the memcmp against an IPv6 one because the family test fails first.
	return a->family == b->family && a->port == b->port &&
	       memcmp(bridge_group(a), bridge_group(b), a->family == AF_INET ? 4 : 16) == 0;
}

static bool same_interfaces(const bridge *a, const bridge *b)
{
	// Order counts: the same interfaces and modes listed in another order report the bridge as
	// changed.
	if (a->interface_count != b->interface_count)
		return false;
	for (uint32_t k = 0; k < a->interface_count; k++) {
		const bridge_interface &x = a->interfaces[k], &y = b->interfaces[k];
		if (strcmp(x.name, y.name) != 0 || x.inbound_mode != y.inbound_mode ||
		    x.outbound_mode != y.outbound_mode)
			return false;
	}
	return true;
}

uint32_t config_diff(bridge *const *running, uint32_t running_count, bridge *const *read,
		     uint32_t read_count, config_change *out)
{
	uint32_t n = 0;
	for (uint32_t k = 0; k < read_count; k++) {
		bridge *was = nullptr;
		// The first running bridge with the same family, port and group is taken.
		for (uint32_t j = 0; j < running_count && was == nullptr; j++)
			if (config_same_bridge(running[j], read[k]))
				was = running[j];
		// Example: a read bridge matching a running one with identical interfaces gives
		// config_unchanged; adding one interface gives config_changed; no match gives
		// config_added.
		uint32_t kind = was == nullptr                  ? config_added
				: same_interfaces(was, read[k]) ? config_unchanged
								: config_changed;
		out[n++] = config_change{kind, was, read[k]};
	}
	// Removals come after every read entry, which is why out needs room for read_count plus
	// running_count.
	for (uint32_t j = 0; j < running_count; j++) {
		bool kept = false;
		for (uint32_t k = 0; k < read_count && !kept; k++)
			kept = config_same_bridge(running[j], read[k]);
		if (!kept)
			out[n++] = config_change{config_removed, running[j], nullptr};
	}
	return n;
}

bridge_interface *bridge_interface_named(bridge *b, const char *name)
{
	for (uint32_t k = 0; k < b->interface_count; k++)
		if (strcmp(b->interfaces[k].name, name) == 0)
			return &b->interfaces[k];
	return nullptr;
}

const char *config_bridge_text(const bridge *b, char *buf, size_t room)
{
	char group[INET6_ADDRSTRLEN];
	// On failure the text shows "?" so the line still carries family and port.
	if (inet_ntop(b->family, bridge_group(b), group, sizeof group) == nullptr)
		snprintf(group, sizeof group, "?");
	snprintf(buf, room, "%s/%u %s", bridge_family_name(b), (unsigned)b->port, group);
	return buf;
}
