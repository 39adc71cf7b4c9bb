// MLD interface and group tables: registration of dynamic outbound bridge
// interfaces, the freeze at set-up, the "MLD:" listing and the status view.
#include "mld/mld_internal.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/core.h"
#include "querier/querier_status.h"
#include "querier/querier_table.h"

mld_interface *mld_interfaces;
uint32_t mld_interface_count;
uint32_t mld_interface_capacity;
evm *mld_evm;
static querier_channel *mld_channel;

const char *mld_addr_text(const uint8_t *addr, char buf[mld_addr_text_size])
{
	if (addr == nullptr)
		return "unknown";
	if (inet_ntop(AF_INET6, addr, buf, mld_addr_text_size) == nullptr)
		return "[unknown]";
	return buf;
}

void mld_register_into(mld_interface *&list, uint32_t &count, uint32_t &capacity,
		       bridge_interface *bi)
{
	bool added;
	mld_interface *ifc = querier_interface_for(list, count, capacity, bi->name, bi->ifindex,
						   "mld interface list", &added);
	if (added) {
		memcpy(ifc->address, bi->ipv6_link_local_addr, 16);
		memcpy(ifc->hwaddr, bi->hwaddr, 6);
		ifc->link = bi->link;
		// Everything we send carries this address as source, and RFC 3810
		// §5 requires queries to come from a link-local address (fe80::/10).
		if (ifc->address[0] != 0xfe || (ifc->address[1] & 0xc0) != 0x80) {
			char buf[mld_addr_text_size];
			log_fatal("Interface %s has an invalid IPv6 link-local address: %s\n",
				  ifc->name, mld_addr_text(ifc->address, buf));
		}
	}
	querier_add_bridge_interface(ifc, bi, "mld group list");
}

void mld_register_interface(bridge_interface *bi)
{
	mld_register_into(mld_interfaces, mld_interface_count, mld_interface_capacity, bi);
}

// Per interface the advertisement timer and the query or querier timer; per
// group slot its membership and address-specific query timers.
int mld_timers_for(uint32_t interfaces, uint64_t slots) { return (int)(2 * (interfaces + slots)); }

// Per interface its capture; three descriptors more: the control socket's
// channel, the inbox of changed interfaces and the reload hand-over.
int mld_fds_for(uint32_t interfaces) { return (int)interfaces + 3; }

void mld_print_listing()
{
	querier_print_listing<mld_interface, mld_addr_text_size>(
		"MLD", mld_querier_mode, mld_interfaces, mld_interface_count, mld_addr_text);
}

void mld_setup_tables()
{
	uint64_t slots = 0;
	for (uint32_t i = 0; i < mld_interface_count; i++)
		slots += querier_freeze(&mld_interfaces[i], "mld group list");
	mld_evm = evm_create(mld_fds_for(mld_interface_count),
			     mld_timers_for(mld_interface_count, slots));
	if (mld_evm == nullptr)
		log_fatal("Cannot create event manager\n");
}

void mld_setup(bool foreground)
{
	if (mld_interface_count == 0)
		return;
	if (foreground)
		mld_print_listing();
	mld_setup_tables();
	for (uint32_t i = 0; i < mld_interface_count; i++)
		mld_open_capture(&mld_interfaces[i]);
	mld_open_inbox();
	mld_channel = querier_status_channel(mld_interfaces, mld_interface_count, mld_evm, AF_INET6,
					     mld_status_fill);
}

void mld_setup_empty()
{
	mld_setup_tables();
	mld_open_inbox();
	mld_channel = querier_status_channel(mld_interfaces, mld_interface_count, mld_evm, AF_INET6,
					     mld_status_fill);
}

void mld_reset()
{
	querier_release(mld_interfaces, mld_interface_count, mld_interface_capacity, mld_evm);
}

void mld_status_fill(querier_status *s)
{
	querier_status_fill(s, mld_interfaces, mld_interface_count, mld_evm,
			    {mld_send_general_query, mld_querier_timeout, mld_group_timeout},
			    1); // milliseconds
}

querier_channel *mld_status_channel() { return mld_channel; }
