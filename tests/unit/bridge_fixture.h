// The bridge table of a unit test: bridges added one by one, each with its
// group, port and interfaces, installed as the daemon's own `bridges` while
// the object lives. Interfaces start zeroed apart from their owner,
// name and index and no socket; a test sets the modes and addresses it
// needs.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <new>

#include "config/config.h"

struct bridge_table {
	static constexpr uint32_t max = 8;
	bridge b[max]{};
	bridge *table[max]{};
	bridge_interface ifs[max][max]{};
	uint32_t count = 0;

	bridge_table() = default;
	bridge_table(const bridge_table &) = delete;
	~bridge_table()
	{
		bridges = nullptr;
		bridge_count = bridge_capacity = 0;
	}

	// Starts over, for a test that runs its cases one table at a time.
	void clear() { count = 0; }

	// Bridge `count`: group (IPv4 or IPv6 text) and port, interfaces named
	// in order with indexes first_index, first_index + 1, ...
	bridge *add(const char *group, uint16_t port, std::initializer_list<const char *> names,
		    uint32_t first_index = 1)
	{
		bridge *br = &b[count];
		*br = bridge{};
		for (bridge_interface &bi : ifs[count])
			new (&bi) bridge_interface{};
		set_destination(br, group, port);
		br->port = port;
		br->interfaces = ifs[count];
		br->interface_count = (uint32_t)names.size();
		uint32_t k = 0;
		for (const char *name : names) {
			bridge_interface *bi = &ifs[count][k];
			bi->owner = br;
			bi->socket = -1;
			bi->name = const_cast<char *>(name); // never freed by a test
			bi->ifindex = first_index + k;
			k++;
		}
		table[count] = br;
		count++;
		bridges = table;
		bridge_count = bridge_capacity = count;
		return br;
	}

	// The destination that copies go to: the group, or for the forwarding
	// tests a loopback address, and the port.
	static void set_destination(bridge *br, const char *addr, uint16_t port)
	{
		memset(&br->destination, 0, sizeof br->destination);
		if (strchr(addr, ':') == nullptr) {
			auto *d = reinterpret_cast<sockaddr_in *>(&br->destination);
			br->family = AF_INET;
			d->sin_family = AF_INET;
			d->sin_port = htons(port);
			inet_pton(AF_INET, addr, &d->sin_addr);
			br->destination_length = sizeof(sockaddr_in);
		} else {
			auto *d = reinterpret_cast<sockaddr_in6 *>(&br->destination);
			br->family = AF_INET6;
			d->sin6_family = AF_INET6;
			d->sin6_port = htons(port);
			inet_pton(AF_INET6, addr, &d->sin6_addr);
			br->destination_length = sizeof(sockaddr_in6);
		}
	}
};
