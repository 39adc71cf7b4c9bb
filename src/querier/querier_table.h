// The interface and group tables of the IGMP and MLD queriers: registration,
// the freeze at set-up, the group lookup, the group timers and the listing.
//
// The helpers are templates over the two protocols' interface and group
// records, which hold the same fields in the same order (groups,
// group_capacity, group_count, bridge_group_count; interface,
// bridge_interfaces, ..., active, address, group_query_count) and differ in
// the address size and in IGMP's IGMPv1 host flag.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pcap/pcap.h>
#include <type_traits>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/core.h"
#include "evm/evm.h"
#include "querier/querier.h"

// --- tables -----------------------------------------------------------------

// Registration: the entry of `list` for the interface of this name,
// appended zeroed with its name and index when there is none (*added
// tells). By name, as the interface watch knows them: an index may be a
// re-created interface's new one.
template <class Iface>
Iface *querier_interface_for(Iface *&list, uint32_t &count, uint32_t &capacity, const char *name,
			     uint32_t ifindex, const char *what, bool *added)
{
	*added = false;
	for (uint32_t i = 0; i < count; i++)
		if (strcmp(list[i].name, name) == 0)
			return &list[i];
	if (count == capacity)
		list = static_cast<Iface *>(querier_grow(list, &capacity, sizeof(Iface), 2, what));
	Iface *ifc = &list[count++];
	memset(ifc, 0, sizeof *ifc);
	snprintf(ifc->name, sizeof ifc->name, "%s", name);
	ifc->ifindex = ifindex;
	*added = true;
	return ifc;
}

// Registration: bi joins the bridge group of its bridge's address on ifc.
template <class Iface>
void querier_add_bridge_interface(Iface *ifc, bridge_interface *bi, const char *what)
{
	using group = std::remove_pointer_t<decltype(ifc->groups)>;
	const uint8_t *addr = bridge_group(bi->owner);
	group *g = nullptr;
	for (uint32_t i = 0; i < ifc->group_count && g == nullptr; i++)
		if (memcmp(ifc->groups[i].address, addr, sizeof g->address) == 0)
			g = &ifc->groups[i];
	if (g == nullptr) {
		if (ifc->group_count == ifc->group_capacity)
			ifc->groups = static_cast<group *>(querier_grow(
				ifc->groups, &ifc->group_capacity, sizeof(group), 1, what));
		g = &ifc->groups[ifc->group_count++];
		memset(g, 0, sizeof *g);
		memcpy(g->address, addr, sizeof g->address);
	}
	if (g->bridge_interface_count == g->bridge_interface_capacity)
		g->bridge_interfaces = static_cast<bridge_interface **>(
			querier_grow(g->bridge_interfaces, &g->bridge_interface_capacity,
				     sizeof(bridge_interface *), 1, what));
	g->bridge_interfaces[g->bridge_interface_count++] = bi;
}

// Set-up: the registered groups become the bridge groups, followed by
// group_list_headroom free learned slots; from here on the list never
// moves, since timers point into it and nothing may be allocated while
// packets flow. The new capacity is returned.
template <class Iface>
uint32_t querier_freeze(Iface *ifc, const char *what)
{
	using group = std::remove_pointer_t<decltype(ifc->groups)>;
	ifc->bridge_group_count = ifc->group_count;
	uint32_t cap = ifc->group_count + group_list_headroom;
	void *p = realloc(ifc->groups, cap * sizeof(group));
	if (p == nullptr)
		log_fatal("Cannot allocate memory for %s: %s\n", what, errtext(errno).text);
	ifc->groups = static_cast<group *>(p);
	memset(&ifc->groups[ifc->group_count], 0, (cap - ifc->group_count) * sizeof(group));
	ifc->group_capacity = cap;
	for (uint32_t i = 0; i < ifc->bridge_group_count; i++)
		ifc->groups[i].interface = ifc;
	return cap;
}

// Releases what registration and set-up allocated, captures and event
// manager included, for tests and fuzzing: the daemon keeps its tables
// until it exits.
template <class Iface>
void querier_release(Iface *&list, uint32_t &count, uint32_t &capacity, evm *&e)
{
	evm_destroy(e);
	e = nullptr;
	for (uint32_t i = 0; i < count; i++) {
		if (list[i].pcap != nullptr)
			pcap_close(list[i].pcap);
		for (uint32_t j = 0; j < list[i].group_count; j++)
			free(list[i].groups[j].bridge_interfaces);
		free(list[i].groups);
	}
	free(list);
	list = nullptr;
	count = capacity = 0;
}

// The foreground listing, "IGMP:" or "MLD:": the mode, then per interface
// its index, hardware and own address and its bridge groups.
template <class Iface, size_t N>
void querier_print_listing(const char *title, uint32_t mode, const Iface *list, uint32_t count,
			   const char *(*addr_text)(const uint8_t *addr, char buf[N]))
{
	char buf[N];
	printf("%s:\n", title);
	printf("  Querier Mode: %s\n", querier_mode_title(mode));
	for (uint32_t i = 0; i < count; i++) {
		const Iface *ifc = &list[i];
		const uint8_t *hw = ifc->hwaddr;
		printf("  Interface: %s\n", ifc->name);
		printf("    if index: %d\n", (int)ifc->ifindex);
		printf("    hw-addr: %02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3],
		       hw[4], hw[5]);
		printf("    address: %s\n", addr_text(ifc->address, buf));
		printf("    groups:\n");
		for (uint32_t j = 0; j < ifc->group_count; j++)
			printf("      %s\n", addr_text(ifc->groups[j].address, buf));
	}
	fflush(stdout);
}

// The lookup behind igmp_find_group and mld_find_group, for an address the
// protocol tracks: a bridge group, active or not; an active learned group;
// else a free learned slot, taken and cleared (*taken tells). Null when
// every learned slot is taken: the caller reports the full list.
template <class Iface>
auto querier_find_slot(Iface *ifc, const uint8_t *addr, bool *taken) -> decltype(ifc->groups)
{
	*taken = false;
	using group = std::remove_pointer_t<decltype(ifc->groups)>;
	for (uint32_t i = 0; i < ifc->bridge_group_count; i++)
		if (memcmp(ifc->groups[i].address, addr, sizeof ifc->groups[i].address) == 0)
			return &ifc->groups[i];
	group *free_slot = nullptr;
	for (uint32_t i = ifc->bridge_group_count; i < ifc->group_count; i++) {
		group *g = &ifc->groups[i];
		if (!g->active) {
			if (free_slot == nullptr)
				free_slot = g;
			continue;
		}
		if (memcmp(g->address, addr, sizeof g->address) == 0)
			return g;
	}
	if (free_slot == nullptr) {
		if (ifc->group_count >= ifc->group_capacity)
			return nullptr;
		free_slot = &ifc->groups[ifc->group_count++];
	}
	memset(free_slot, 0, sizeof *free_slot);
	*taken = true;
	free_slot->interface = ifc;
	memcpy(free_slot->address, addr, sizeof free_slot->address);
	return free_slot;
}

// --- group timers -----------------------------------------------------------

// A report says listeners are there: the group timer restarts at ms, and a
// group that had none switches its bridge interfaces on, in list order.
template <class Group>
void querier_listener_present(evm *e, Group *g, evm_callback group_timeout, uint32_t ms)
{
	if (g->active) {
		evm_del_timer(e, group_timeout, g);
	} else {
		g->active = 1;
		for (uint32_t i = 0; i < g->bridge_interface_count; i++)
			bridge_activate_outbound(g->bridge_interfaces[i]);
	}
	evm_add_timer(e, ms, group_timeout, g);
}

// The group timer ran out: no listener is left. A group-specific query
// sequence still running (another querier lowered the timer) ends here, so
// that a reused slot never gets its remaining query and a later leave can
// start a new sequence. A bridge group switches its bridge interfaces off;
// a learned group frees its slot, and trailing free slots leave the learned
// range (the first learned slot stays counted).
template <class Group>
void querier_group_expired(evm *e, Group *g, evm_callback send_group_query)
{
	g->active = 0;
	evm_del_timer(e, send_group_query, g);
	g->group_query_count = 0;
	if (g->bridge_interface_count > 0) {
		for (uint32_t i = 0; i < g->bridge_interface_count; i++)
			bridge_deactivate_outbound(g->bridge_interfaces[i]);
		return;
	}
	auto *ifc = g->interface;
	for (uint32_t j = ifc->group_count - 1;
	     j > ifc->bridge_group_count && !ifc->groups[j].active; j--)
		ifc->group_count = j;
}

// The last-member procedure (RFC 3376 §6.4.2, RFC 3810 §7.6.2), once the
// caller has found that it applies: the group timer falls to the last
// member query time and `robustness` group-specific queries start.
template <class Group>
void querier_group_leave(evm *e, Group *g, uint32_t robustness, uint32_t last_member_ms,
			 evm_callback group_timeout, evm_callback send_group_query)
{
	evm_del_timer(e, group_timeout, g);
	evm_add_timer(e, last_member_ms, group_timeout, g);
	g->group_query_count = robustness;
	send_group_query(g);
}

// After a group-specific query went out: the next one after spacing_ms
// while the sequence lasts.
template <class Group>
void querier_group_query_sent(evm *e, Group *g, uint32_t spacing_ms, evm_callback send_group_query)
{
	if (g->group_query_count > 1) {
		g->group_query_count--;
		evm_add_timer(e, spacing_ms, send_group_query, g);
		return;
	}
	g->group_query_count = 0;
}

// Another querier's group-specific query for an active group lowers its
// timer (RFC 3376 §6.4.1, RFC 3810 §7.6.1).
template <class Group>
void querier_group_queried(evm *e, Group *g, evm_callback group_timeout, uint32_t ms)
{
	if (g == nullptr || !g->active)
		return;
	evm_del_timer(e, group_timeout, g);
	evm_add_timer(e, ms, group_timeout, g);
}
