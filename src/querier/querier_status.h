// The status view of a querier: a snapshot of its tables that its own
// thread fills, and the channel through which the control socket asks for
// it. A querier's tables are read by its own thread only: the channel is a
// pair of pipes that hands the snapshot back and forth, so no lock is
// needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>

#include "evm/evm.h"

// Times are milliseconds left, or -1 when no such timer is pending.
struct querier_status_group {
	uint8_t address[16]; // 4 bytes used for IPv4
	bool bridge_group;   // configured on a bridge, else learned
	bool active;
	bool older_host;    // an IGMPv1 host or MLDv1 listener is present
	int64_t timeout_ms; // until the membership times out
};

struct querier_status_interface {
	char name[IF_NAMESIZE]; // a copy: the querier's tables change on a reload
	uint8_t address[16];    // own
	uint8_t querier[16];    // the current querier, own address when it is us
	bool querier_known;
	bool is_querier;
	uint32_t robustness;
	uint32_t query_interval_s;
	uint32_t response_interval_ms;
	int64_t next_query_ms;    // next general query while querier
	int64_t other_querier_ms; // other-querier-present timeout
	uint32_t startup_queries_left;
	uint64_t read_errors; // capture reads that failed
	bool paused;          // its interface is down, gone or without its address
	uint32_t first_group; // its groups in querier_status.groups
	uint32_t group_count;
};

struct querier_status {
	int family; // AF_INET (IGMP) or AF_INET6 (MLD)
	querier_status_interface *interfaces;
	uint32_t interface_count;
	uint32_t interface_capacity;
	querier_status_group *groups;
	uint32_t group_count;
	uint32_t group_capacity;
};

// Fills *status from the querier's own tables, on the querier's thread.
using querier_fill = void (*)(querier_status *status);

// The snapshot belongs to the querier from the request byte to the reply
// byte and to the asking thread otherwise; the pipe's write and read order
// the two.
struct querier_channel {
	int request[2]; // the asking thread writes a byte, the querier's event manager reads it
	int reply[2];   // the querier writes a byte when status is filled
	querier_fill fill;
	querier_status status;
};

// For a querier's set-up, with the capacities of its tables: a channel when
// the control socket is on, else null. The querier registers request[0]
// with its event manager and querier_channel_serve as callback.
querier_channel *querier_channel_create(int family, uint32_t interfaces, uint32_t groups,
					querier_fill fill);
void querier_channel_serve(void *channel);
// The querier's thread, when a reload changed its tables (and so, while it
// runs, the snapshot is its own): room for them in the snapshot.
void querier_channel_grow(querier_channel *c, uint32_t interfaces, uint32_t groups);

// The channel into a querier's thread, sized for its tables and served by
// its event manager; null without a control socket.
template <class Iface>
querier_channel *querier_status_channel(const Iface *list, uint32_t count, evm *e, int family,
					querier_fill fill)
{
	uint32_t slots = 0;
	for (uint32_t i = 0; i < count; i++)
		slots += list[i].group_capacity;
	querier_channel *c = querier_channel_create(family, count, slots, fill);
	if (c != nullptr)
		evm_add_fd(e, c->request[0], querier_channel_serve, c);
	return c;
}

// The callbacks whose pending timers the status view reports.
struct querier_timers {
	evm_callback general_query;
	evm_callback querier_timeout;
	evm_callback group_timeout;
};

// The status view of a querier's tables, on its own thread. response_ms:
// milliseconds per unit of the protocol's query response interval.
template <class Iface>
void querier_status_fill(querier_status *s, const Iface *list, uint32_t count, const evm *e,
			 querier_timers timers, uint32_t response_ms)
{
	constexpr size_t len = sizeof list->address;
	uint8_t nobody[len];
	memset(nobody, 0xff, len);
	for (uint32_t n = 0; n < count && n < s->interface_capacity; n++) {
		const Iface *ifc = &list[n];
		querier_status_interface *q = &s->interfaces[s->interface_count++];
		*q = querier_status_interface{};
		snprintf(q->name, sizeof q->name, "%s", ifc->name);
		memcpy(q->address, ifc->address, len);
		memcpy(q->querier, ifc->querier_address, len);
		q->querier_known = memcmp(ifc->querier_address, nobody, len) != 0;
		q->is_querier = memcmp(ifc->querier_address, ifc->address, len) == 0;
		q->robustness = ifc->robustness;
		q->query_interval_s = ifc->query_interval;
		q->response_interval_ms = ifc->query_response_interval * response_ms;
		q->next_query_ms = evm_timer_left_ms(e, timers.general_query, ifc);
		q->other_querier_ms = evm_timer_left_ms(e, timers.querier_timeout, ifc);
		q->startup_queries_left = ifc->startup_query_count;
		q->read_errors = ifc->read_errors;
		q->paused = ifc->paused != 0;
		q->first_group = s->group_count;
		for (uint32_t k = 0; k < ifc->group_count && s->group_count < s->group_capacity;
		     k++) {
			const auto *g = &ifc->groups[k];
			bool bridge_group = k < ifc->bridge_group_count;
			if (!bridge_group && !g->active) // a free learned slot
				continue;
			querier_status_group *x = &s->groups[s->group_count++];
			*x = querier_status_group{};
			memcpy(x->address, g->address, len);
			x->bridge_group = bridge_group;
			x->active = g->active != 0;
			if constexpr (requires { g->v1_host_present; })
				x->older_host = g->v1_host_present != 0;
			x->timeout_ms = evm_timer_left_ms(e, timers.group_timeout, g);
			q->group_count++;
		}
	}
}
