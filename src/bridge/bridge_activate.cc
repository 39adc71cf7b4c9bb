// Switching the two directions of a bridge interface on and off, and the
// group memberships that follow from them and from the interfaces' state.
//
// Outbound flags are written by one thread per bridge: main at start-up,
// then the IGMP thread for IPv4 bridges and the MLD thread for IPv6 ones.
// The memberships and the inbound flags belong to the owner of the sockets:
// main at start-up, then the bridge's forwarding thread, which the switching
// thread asks through the bridge's pipe. The forwarding thread reads the
// flags concurrently: each is a single word, stored and loaded relaxed.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "bridge/bridge_internal.h"
#include "core/core.h"

static bool is_set(const std::atomic<uint32_t> &flag)
{
	return flag.load(std::memory_order_relaxed) != 0;
}

static bridge *owner(const bridge_interface *i) { return i->owner; }

int bridge_membership(const bridge *b, const bridge_interface *i, uint32_t index, bool add)
{
	int rc;
	if (b->family == AF_INET) {
		// By index alone: an address would tie the membership to one that
		// may change.
		ip_mreqn mreq{};
		memcpy(&mreq.imr_multiaddr, bridge_group(b), 4);
		mreq.imr_ifindex = (int)index;
		rc = setsockopt(i->socket, IPPROTO_IP, add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
				&mreq, sizeof mreq);
	} else {
		ipv6_mreq mreq{};
		memcpy(&mreq.ipv6mr_multiaddr, bridge_group(b), 16);
		mreq.ipv6mr_interface = index;
		rc = setsockopt(i->socket, IPPROTO_IPV6, add ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
				&mreq, sizeof mreq);
	}
	return rc < 0 ? errno : 0;
}

static void log_membership_failed(const bridge *b, bridge_interface *i, bool add, int err)
{
	bool v4 = b->family == AF_INET;
	const char *option = add ? (v4 ? "IP_ADD_MEMBERSHIP" : "IPV6_JOIN_GROUP")
				 : (v4 ? "IP_DROP_MEMBERSHIP" : "IPV6_LEAVE_GROUP");
	log_warn_limited(add ? &i->join_limit : &i->leave_limit,
			 "Bridge(%s/%u): setsockopt (%s) on interface %s failed: %s\n",
			 bridge_family_name(b), (unsigned)b->port, option, i->name,
			 errtext(err).text);
}

// Whether some interface of b other than i is active for forwarding; i's own
// flag never counts, as nothing that arrives on i is sent back out of it.
static bool needed_by_other(const bridge *b, const bridge_interface *i)
{
	for (uint32_t n = 0; n < b->interface_count; n++) {
		const bridge_interface *o = &b->interfaces[n];
		if (o != i && is_set(o->outbound_active))
			return true;
	}
	return false;
}

static bool wants_inbound(const bridge *b, const bridge_interface *i)
{
	switch (i->inbound_mode) {
	case mode_static:
	case mode_forced:
		return true;
	case mode_dynamic:
		return needed_by_other(b, i);
	default:
		return false;
	}
}

void bridge_sync_memberships(bridge *b)
{
	for (uint32_t n = 0; n < b->interface_count; n++) {
		bridge_interface *i = &b->interfaces[n];
		uint32_t index = i->ifindex.load(std::memory_order_relaxed);
		bool usable = is_set(i->link_usable);
		bool wanted = wants_inbound(b, i);
		if (!wanted) {
			if (i->joined_index != 0) {
				if (debug_level >= log_level_activation && !i->leave_pending)
					log_warn(
						"Bridge(%s/%u): Deactivating inbound interface %s\n",
						bridge_family_name(b), (unsigned)b->port, i->name);
				int err = bridge_membership(b, i, i->joined_index, false);
				// Not a member (any more) is as good as left. Any other
				// failure is tried again at the next sync; the interface
				// counts as inactive meanwhile.
				i->leave_pending = err != 0 && err != EADDRNOTAVAIL;
				if (i->leave_pending)
					log_membership_failed(b, i, false, err);
				else
					i->joined_index = 0;
			}
		} else if (usable && i->joined_index != index) {
			// A membership on an index the interface no longer has is
			// dropped first: the socket's list of them is short.
			if (i->joined_index != 0)
				(void)bridge_membership(b, i, i->joined_index, false);
			i->joined_index = 0;
			if (debug_level >= log_level_activation)
				log_warn("Bridge(%s/%u): Activating inbound interface %s (%s)\n",
					 bridge_family_name(b), (unsigned)b->port, i->name,
					 interface_mode_name(i->inbound_mode));
			// A failure leaves it out, so the next sync tries again.
			int err = bridge_membership(b, i, index, true);
			if (err == 0)
				i->joined_index = index;
			else
				log_membership_failed(b, i, true, err);
		}
		if (wanted)
			i->leave_pending = false;
		bool on = wanted && usable && i->joined_index != 0 && i->joined_index == index;
		i->inbound_active.store(on ? 1 : 0, std::memory_order_relaxed);
	}
}

// The socket owner syncs b: at once when no forwarding thread may run yet,
// else through its pipe. A full pipe holds a sync already.
static void request_sync(bridge *b)
{
	if (b->requests == nullptr) {
		bridge_sync_memberships(b);
		return;
	}
	bridge_request r{};
	r.kind = bridge_request_sync;
	(void)bridge_request_send(b, &r);
}

void bridge_activate_outbound(bridge_interface *x)
{
	if (is_set(x->outbound_active))
		return;
	bridge *b = owner(x);
	if (debug_level >= log_level_activation)
		log_warn("Bridge(%s/%u): Activating outbound interface %s (%s)\n",
			 bridge_family_name(b), (unsigned)b->port, x->name,
			 interface_mode_name(x->outbound_mode));
	// The flag goes first: a datagram arriving on a newly joined inbound
	// interface then finds its target already on.
	x->outbound_active.store(1, std::memory_order_relaxed);
	request_sync(b);
}

void bridge_deactivate_outbound(bridge_interface *x)
{
	if (!is_set(x->outbound_active))
		return;
	bridge *b = owner(x);
	if (x->outbound_mode != mode_dynamic) {
		log_warn("Bridge(%s/%u): Deactivating non-dynamic outbound interface %s\n",
			 bridge_family_name(b), (unsigned)b->port, x->name);
		return;
	}
	if (debug_level >= log_level_activation)
		log_warn("Bridge(%s/%u): Deactivating outbound interface %s\n",
			 bridge_family_name(b), (unsigned)b->port, x->name);
	x->outbound_active.store(0, std::memory_order_relaxed);
	request_sync(b);
}
