// Bridges across a reload, on the main thread: a forwarding thread stopped
// and waited for, a new record taking over what a running one built, and
// the release of a record no thread holds any more.
//
// Nothing here runs while a forwarding thread may read what it changes: a
// record is handed to a thread only by bridge_launch, and taken back only
// once bridge_stop has joined the thread. The queriers, which write the
// outbound flags and ask through the pipes, stop holding a record before
// it is released (the reload waits for them).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "bridge/bridge_internal.h"
#include "core/core.h"
#include "evm/evm.h"

void bridge_stop(bridge *b)
{
	if (b->runner == nullptr)
		return;
	// A full pipe is being emptied by the thread: wait for room, as the
	// stop must not be lost.
	bridge_request r{};
	r.kind = bridge_request_stop;
	while (!bridge_request_send(b, &r)) {
		pollfd p{b->requests->write_fd, POLLOUT, 0};
		(void)poll(&p, 1, 100);
	}
	int err = pthread_join(b->runner->thread, nullptr);
	if (err != 0)
		log_fatal("cannot wait for bridge thread: %s\n", errtext(err).text);
	evm_destroy(b->runner->ctx->manager);
	free(b->runner->ctx);
	free(b->runner);
	b->runner = nullptr;
	// Requests still queued were for the stopped thread; the new one starts
	// from the whole state.
	bridge_request sink[8];
	while (read(b->requests->read_fd, sink, sizeof sink) > 0) {
	}
}

static void move_count(std::atomic<uint64_t> &to, const std::atomic<uint64_t> &from)
{
	to.store(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void bridge_take_over(bridge *b, bridge *from)
{
	for (uint32_t k = 0; k < b->interface_count; k++) {
		bridge_interface *x = &b->interfaces[k];
		bridge_interface *o = bridge_interface_named(from, x->name);
		if (o == nullptr || o->socket < 0)
			continue;
		x->socket = o->socket;
		o->socket = -1;
		x->link = o->link;
		x->ifindex.store(o->ifindex.load(std::memory_order_relaxed),
				 std::memory_order_relaxed);
		x->link_usable.store(o->link_usable.load(std::memory_order_relaxed),
				     std::memory_order_relaxed);
		if (x->outbound_mode == o->outbound_mode)
			x->outbound_active.store(o->outbound_active.load(std::memory_order_relaxed),
						 std::memory_order_relaxed);
		x->inbound_active.store(o->inbound_active.load(std::memory_order_relaxed),
					std::memory_order_relaxed);
		x->joined_index = o->joined_index;
		x->leave_pending = o->leave_pending;
		memcpy(x->ipv4_addr, o->ipv4_addr, sizeof x->ipv4_addr);
		memcpy(x->ipv6_addr, o->ipv6_addr, sizeof x->ipv6_addr);
		memcpy(x->ipv6_link_local_addr, o->ipv6_link_local_addr,
		       sizeof x->ipv6_link_local_addr);
		memcpy(x->hwaddr, o->hwaddr, sizeof x->hwaddr);
		bridge_counters &c = x->counters;
		const bridge_counters &oc = o->counters;
		move_count(c.received, oc.received);
		move_count(c.sent, oc.sent);
		move_count(c.drop_inactive, oc.drop_inactive);
		move_count(c.drop_not_group, oc.drop_not_group);
		move_count(c.drop_unknown, oc.drop_unknown);
		move_count(c.send_errors, oc.send_errors);
		move_count(c.coalesced, oc.coalesced);
		move_count(c.segmented, oc.segmented);
		x->send_limit = o->send_limit;
		x->offload_below = o->offload_below;
		x->offload_retry_ms = o->offload_retry_ms;
		x->join_limit = o->join_limit;
		x->leave_limit = o->leave_limit;
		x->follow_limit = o->follow_limit;
	}
}

void bridge_release(bridge *b)
{
	if (b == nullptr)
		return;
	bridge_stop(b);
	for (uint32_t k = 0; k < b->interface_count; k++)
		if (b->interfaces[k].socket >= 0)
			(void)close(b->interfaces[k].socket);
	if (b->requests != nullptr) {
		(void)close(b->requests->read_fd);
		(void)close(b->requests->write_fd);
		free(b->requests);
	}
	config_free_bridge(b);
}
