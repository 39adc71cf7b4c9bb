// IGMP interface and group tables: registration of dynamic outbound bridge
// interfaces, the freeze at set-up, the "IGMP:" listing and the status view.
#include "igmp/igmp_internal.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/core.h"
#include "querier/querier_status.h"
#include "querier/querier_table.h"

igmp_interface *igmp_interfaces;
uint32_t igmp_interface_count;
uint32_t igmp_interface_capacity;
evm *igmp_evm;
static querier_channel *igmp_channel;
uint8_t all_hosts_group[4];
uint8_t all_snoopers_group[4];

const char *igmp_addr_text(const uint8_t *addr, char buf[igmp_addr_text_size])
{
	if (addr == nullptr)
		return "unknown";
	if (inet_ntop(AF_INET, addr, buf, igmp_addr_text_size) == nullptr)
		return "[unknown]";
	return buf;
}

void igmp_register_into(igmp_interface *&list, uint32_t &count, uint32_t &capacity,
			bridge_interface *bi)
{
	bool added;
	igmp_interface *ifc = querier_interface_for(list, count, capacity, bi->name, bi->ifindex,
						    "igmp interface list", &added);
	if (added) {
		memcpy(ifc->address, bi->ipv4_addr, 4);
		memcpy(ifc->hwaddr, bi->hwaddr, 6);
		ifc->link = bi->link;
	}
	querier_add_bridge_interface(ifc, bi, "igmp group list");
}

void igmp_register_interface(bridge_interface *bi)
{
	igmp_register_into(igmp_interfaces, igmp_interface_count, igmp_interface_capacity, bi);
}

// Per interface the advertisement timer and the query or querier timer; per
// group slot its membership, v1 host present and group query timers. A
// group holds all three when an IGMPv1 report comes during its own
// last-member sequence; with room for only two, a burst of such reports
// could fill the table and silently end the general queries and
// advertisements, whose re-arming would then be dropped.
int igmp_timers_for(uint32_t interfaces, uint64_t slots)
{
	return (int)(2 * interfaces + 3 * slots);
}

// Per interface its capture; three descriptors more: the control socket's
// channel, the inbox of changed interfaces and the reload hand-over.
int igmp_fds_for(uint32_t interfaces) { return (int)interfaces + 3; }

void igmp_print_listing()
{
	querier_print_listing<igmp_interface, igmp_addr_text_size>(
		"IGMP", igmp_querier_mode, igmp_interfaces, igmp_interface_count, igmp_addr_text);
}

void igmp_setup_tables()
{
	static constexpr uint8_t all_hosts[4] = {224, 0, 0, 1};
	static constexpr uint8_t all_snoopers[4] = {224, 0, 0, 106}; // RFC 4286 §6
	memcpy(all_hosts_group, all_hosts, 4);
	memcpy(all_snoopers_group, all_snoopers, 4);
	uint64_t slots = 0;
	for (uint32_t i = 0; i < igmp_interface_count; i++)
		slots += querier_freeze(&igmp_interfaces[i], "igmp group list");

	igmp_evm = evm_create(igmp_fds_for(igmp_interface_count),
			      igmp_timers_for(igmp_interface_count, slots));
	if (igmp_evm == nullptr)
		log_fatal("Cannot create event manager\n");
}

void igmp_setup(bool foreground)
{
	if (igmp_interface_count == 0)
		return;
	if (foreground)
		igmp_print_listing();
	igmp_setup_tables();
	for (uint32_t i = 0; i < igmp_interface_count; i++)
		igmp_open_capture(&igmp_interfaces[i]);
	igmp_open_inbox();
	igmp_channel = querier_status_channel(igmp_interfaces, igmp_interface_count, igmp_evm,
					      AF_INET, igmp_status_fill);
}

void igmp_setup_empty()
{
	igmp_setup_tables();
	igmp_open_inbox();
	igmp_channel = querier_status_channel(igmp_interfaces, igmp_interface_count, igmp_evm,
					      AF_INET, igmp_status_fill);
}

void igmp_reset()
{
	querier_release(igmp_interfaces, igmp_interface_count, igmp_interface_capacity, igmp_evm);
}

void igmp_status_fill(querier_status *s)
{
	querier_status_fill(s, igmp_interfaces, igmp_interface_count, igmp_evm,
			    {igmp_send_general_query, igmp_querier_timeout, igmp_group_timeout},
			    100); // tenths of a second
}

querier_channel *igmp_status_channel() { return igmp_channel; }
