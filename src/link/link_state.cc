// An interface's state read from the interface address list, the
// comparison of two states and the log line of a change.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>

#include "config/config.h"
#include "link/link.h"
#include "link/link_os.h"

// Addresses and flags come from config_interface_addresses; the first link-level entry with this
// name then supplies the index, hardware address and carrier, and its flags replace those flags.
void link_read_state(const ifaddrs *list, const char *name, link_state *out)
{
	*out = link_state{};
	interface_definition e{};
	bool found;
	unsigned flags = config_interface_addresses(list, name, &e, &found);
	bool carrier = false;
	for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
		if (ifa->ifa_name == nullptr || strcmp(ifa->ifa_name, name) != 0)
			continue;
		bool has_hw = false;
		if (link_os_link_entry(ifa, &out->index, out->hwaddr, &has_hw, &carrier)) {
			found = true;
			flags = ifa->ifa_flags;
			if (has_hw)
				out->flags |= link_has_hwaddr;
			break;
		}
	}
	// Without a link-level entry the index stays 0, so an interface that shows only addresses
	// reads as the empty state, which link_state_word calls "absent" and link_describe "gone".
	if (!found || out->index == 0) {
		*out = link_state{};
		return;
	}
	if (flags & IFF_UP)
		out->flags |= link_admin_up;
	if (carrier)
		out->flags |= link_carrier;
	if (e.has_ipv4) {
		out->flags |= link_has_ipv4;
		memcpy(out->ipv4, e.ipv4_addr, 4);
	}
	if (e.has_ipv6) {
		out->flags |= link_has_ipv6;
		memcpy(out->ipv6, e.ipv6_addr, 16);
	}
	if (e.has_ipv6_link_local) {
		out->flags |= link_has_link_local;
		memcpy(out->ipv6_link_local, e.ipv6_link_local_addr, 16);
	}
}

// Equal when neither state has the flag, or both have it and the bytes match; an address on one
// side only always differs, whatever the bytes hold.
static bool same_address(const link_state &a, const link_state &b, uint32_t flag, const uint8_t *x,
			 const uint8_t *y, size_t len)
{
	if ((a.flags & flag) != (b.flags & flag))
		return false;
	return (a.flags & flag) == 0 || memcmp(x, y, len) == 0;
}

// Returns a mask of link_diff bits, 0 when nothing differs; admin up and carrier share
// link_diff_up.
uint32_t link_compare(const link_state &was, const link_state &now)
{
	uint32_t diff = 0;
	if (was.index != now.index)
		diff |= link_diff_index;
	if ((was.flags & (link_admin_up | link_carrier)) !=
	    (now.flags & (link_admin_up | link_carrier)))
		diff |= link_diff_up;
	if (!same_address(was, now, link_has_ipv4, was.ipv4, now.ipv4, 4))
		diff |= link_diff_ipv4;
	// A global or a link-local IPv6 change both set link_diff_ipv6.
	if (!same_address(was, now, link_has_ipv6, was.ipv6, now.ipv6, 16) ||
	    !same_address(was, now, link_has_link_local, was.ipv6_link_local, now.ipv6_link_local,
			  16))
		diff |= link_diff_ipv6;
	if (!same_address(was, now, link_has_hwaddr, was.hwaddr, now.hwaddr, 6))
		diff |= link_diff_hwaddr;
	return diff;
}

const char *link_state_word(const link_state &s)
{
	return s.index == 0 ? "absent" : link_is_up(s) ? "up" : "down";
}

void link_describe(char *buf, size_t room, const char *name, const link_state &was,
		   const link_state &now, bool went_away)
{
	if (now.index == 0) {
		snprintf(buf, room, "Interface %s is gone", name);
		return;
	}
	const char *what;
	// Checks run in order: a new index (say 3 to 5) gives "is back" even when the state is
	// otherwise equal; an up interface that went away in between gives "is up".
	if (was.index != now.index)
		what = link_is_up(now) ? "is back" : "is back, down";
	else if (!link_is_up(now))
		what = (now.flags & link_admin_up) != 0 ? "is down (no carrier)" : "is down";
	else if (!link_is_up(was) || went_away)
		what = "is up";
	else
		what = "has new addresses";
	// "none" stays for a family not held; each buffer is sized for inet_ntop's longest text.
	char v4[INET_ADDRSTRLEN] = "none", v6[INET6_ADDRSTRLEN] = "none";
	char ll[INET6_ADDRSTRLEN] = "none";
	if (now.flags & link_has_ipv4)
		inet_ntop(AF_INET, now.ipv4, v4, sizeof v4);
	if (now.flags & link_has_ipv6)
		inet_ntop(AF_INET6, now.ipv6, v6, sizeof v6);
	if (now.flags & link_has_link_local)
		inet_ntop(AF_INET6, now.ipv6_link_local, ll, sizeof ll);
	snprintf(buf, room, "Interface %s %s: index %u, IPv4 %s, IPv6 %s, link-local %s", name,
		 what, now.index, v4, v6, ll);
}
