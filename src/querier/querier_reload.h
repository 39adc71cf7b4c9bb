// A querier across a reload: the main thread registers the dynamic outbound
// interfaces of the new bridge table into a list of its own, as at
// start-up, and hands it over through a pipe; the querier's thread adopts
// it between two events and says so. Interfaces that stay keep everything
// they learned and every timer; groups that stay keep their listeners.
// Templates over the IGMP and MLD records (querier_table.h).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pcap/pcap.h>
#include <type_traits>

#include "bridge/bridge.h"
#include "core/core.h"
#include "evm/evm.h"
#include "link/link.h"
#include "querier/querier.h"
#include "querier/querier_link.h"
#include "querier/querier_status.h"
#include "querier/querier_table.h"

// The pipes of a hand-over: the main thread writes a pointer into `request`
// and waits for a byte on `done`.
struct querier_handoff {
	int request[2];
	int done[2];
};
querier_handoff *querier_handoff_create(evm *e, evm_callback serve);
// Main thread: hands `what` over and waits until the querier's thread has
// taken it (querier_handoff_finish).
void querier_handoff_send(querier_handoff *h, void *what);
// The querier's thread: what was handed over (null: nothing), then the
// word that it was taken.
void *querier_handoff_take(querier_handoff *h);
void querier_handoff_finish(querier_handoff *h);

// The tables of a new bridge table, registered on the main thread; empty
// once adopted.
template <class Iface>
struct querier_plan {
	Iface *list;
	uint32_t count;
	uint32_t capacity;
};

// A plan's registration, as at start-up: every dynamic outbound interface
// of the table's bridges of `family`, in bridge and interface order.
template <class Iface>
void querier_plan_register(querier_plan<Iface> *p, bridge *const *table, uint32_t count, int family,
			   void (*reg)(Iface *&list, uint32_t &count, uint32_t &capacity,
				       bridge_interface *bi))
{
	for (uint32_t n = 0; n < count; n++) {
		bridge *b = table[n];
		if (b->family != family)
			continue;
		for (uint32_t k = 0; k < b->interface_count; k++)
			if (b->interfaces[k].outbound_mode == mode_dynamic)
				reg(p->list, p->count, p->capacity, &b->interfaces[k]);
	}
}

// Main thread, just before the hand-over: each interface of the plan
// learns its number in the interface watch (the same name, the same one).
template <class Iface>
void querier_plan_links(querier_plan<Iface> *p)
{
	for (uint32_t i = 0; i < p->count; i++)
		p->list[i].link = link_register(p->list[i].name, p->list[i].ifindex);
}

// What a plan still holds (all of it when not adopted).
template <class Iface>
void querier_plan_clear(querier_plan<Iface> *p)
{
	for (uint32_t i = 0; i < p->count; i++) {
		for (uint32_t j = 0; j < p->list[i].group_count; j++)
			free(p->list[i].groups[j].bridge_interfaces);
		free(p->list[i].groups);
	}
	free(p->list);
	*p = querier_plan<Iface>{};
}

// Everything the querier does on an interface that is no longer one of its
// own ends: capture, timers, groups. Its bridge interfaces belong to
// bridges that the reload stopped or changed, so they are left alone.
template <class Iface>
void querier_drop_interface(evm *e, Iface *ifc, const char *protocol)
{
	if (ifc->pcap != nullptr) {
		evm_del_fd(e, pcap_get_selectable_fd(ifc->pcap));
		pcap_close(ifc->pcap);
		ifc->pcap = nullptr;
	}
	evm_del_timers_of(e, ifc);
	for (uint32_t k = 0; k < ifc->group_count; k++) {
		evm_del_timers_of(e, &ifc->groups[k]);
		free(ifc->groups[k].bridge_interfaces);
	}
	free(ifc->groups);
	ifc->groups = nullptr;
	if (debug_level >= log_level_state)
		log_warn("%s(%s): Querier stopped\n", protocol, ifc->name);
}

// n, the new record of the interface that o was, takes over o's state: the
// election, the timers, the capture. Its groups are the new bridge groups,
// each carrying what the old one of that address knew; a group that no
// bridge needs any more stays as a learned one while it has listeners.
template <class Iface>
void querier_carry_interface(evm *e, Iface *n, Iface *o)
{
	using group = std::remove_pointer_t<decltype(n->groups)>;
	group *groups = n->groups;
	uint32_t capacity = n->group_capacity, count = n->group_count,
		 bridge_groups = n->bridge_group_count;
	*n = *o;
	n->groups = groups;
	n->group_capacity = capacity;
	n->group_count = count;
	n->bridge_group_count = bridge_groups;
	evm_move_arg(e, o, n);
	for (uint32_t k = 0; k < o->group_count; k++) {
		group *og = &o->groups[k];
		group *ng = nullptr;
		for (uint32_t j = 0; j < n->bridge_group_count && ng == nullptr; j++)
			if (memcmp(n->groups[j].address, og->address, sizeof og->address) == 0)
				ng = &n->groups[j];
		if (ng == nullptr && og->active) {
			bool taken;
			ng = querier_find_slot(n, og->address, &taken);
		}
		if (ng != nullptr) {
			ng->active = og->active;
			ng->group_query_count = og->group_query_count;
			if constexpr (requires { og->v1_host_present; })
				ng->v1_host_present = og->v1_host_present;
			evm_move_arg(e, og, ng);
		} else {
			evm_del_timers_of(e, og);
		}
		free(og->bridge_interfaces);
	}
	free(o->groups);
	o->groups = nullptr;
}

// The querier's thread adopts the tables of plan p: interfaces are matched
// by name, new ones start as their mode starts (or pause until their
// capture opens), and every bridge interface of a bridge group is switched
// as its group's listeners say. fds and timers: what the event manager
// needs for the new tables; the channel (null without one) grows with them.
template <class Iface>
void querier_adopt(evm *e, Iface *&list, uint32_t &count, uint32_t &capacity,
		   querier_plan<Iface> *p, const querier_follow_hooks &h, querier_channel *channel,
		   int (*fds_for)(uint32_t interfaces),
		   int (*timers_for)(uint32_t interfaces, uint64_t slots))
{
	uint64_t slots = 0;
	for (uint32_t j = 0; j < p->count; j++)
		slots += querier_freeze(&p->list[j], "group list");
	evm_reserve(e, fds_for(p->count), timers_for(p->count, slots));
	if (channel != nullptr)
		querier_channel_grow(channel, p->count, (uint32_t)slots);

	for (uint32_t i = 0; i < count; i++) {
		Iface *o = &list[i];
		Iface *n = nullptr;
		for (uint32_t j = 0; j < p->count && n == nullptr; j++)
			if (strcmp(p->list[j].name, o->name) == 0)
				n = &p->list[j];
		if (n != nullptr)
			querier_carry_interface(e, n, o);
		else
			querier_drop_interface(e, o, h.protocol);
	}
	for (uint32_t j = 0; j < p->count; j++) {
		Iface *n = &p->list[j];
		bool carried = false;
		for (uint32_t i = 0; i < count && !carried; i++)
			carried = strcmp(list[i].name, n->name) == 0;
		if (carried) {
			for (uint32_t k = 0; k < n->bridge_group_count; k++)
				for (uint32_t x = 0; x < n->groups[k].bridge_interface_count; x++) {
					bridge_interface *bi = n->groups[k].bridge_interfaces[x];
					if (n->groups[k].active)
						bridge_activate_outbound(bi);
					else
						bridge_deactivate_outbound(bi);
				}
			continue;
		}
		memset(n->querier_address, 0xff, sizeof n->querier_address);
		n->paused = 1;
		querier_resume(e, n, h, false);
	}
	free(list);
	list = p->list;
	count = p->count;
	capacity = p->capacity;
	*p = querier_plan<Iface>{};
}
