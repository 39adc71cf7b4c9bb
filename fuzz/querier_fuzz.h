// The fuzz driver of both queriers: sequences of captured frames and timer
// expiries into a protocol's frame checks and the handlers behind them.
// igmp_fuzz.cc and mld_fuzz.cc each name their protocol's tables, entry
// points and checksums in a hooks struct and hand it to querier_fuzz_one.
//
// Input, the same for both protocols:
//   byte 0:  the querier mode (bits 0-1) and the debug level (bits 2-3);
//   then operations until the input ends:
//   even op: a frame of the next 2 bytes' length (big endian, cut to what
//            is left), fed to interface (op >> 2) & 1, or to the only one;
//            with op & 2 the checksums are fixed first, so that mutations
//            get past them to the handlers;
//   odd op:  run the ((op >> 1) & 7) + 1 earliest timers, as time passing.
//
// Every input starts from the tables as set up, mode, debug level and
// random state included, so that an input does the same alone or after
// others. Each frame lies in a heap block of exactly its length, so that
// AddressSanitizer catches a read past the captured length. An interface
// left without its advertisement timer, or a querier without its general
// query timer, traps: it has gone quiet for good, as it would if a full
// timer table dropped the re-arming. (A full table as such is no fault:
// it is sized to hold every timer the groups and interfaces can have at
// once, and may be exactly full.)
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <vector>

#include "config/config.h"
#include "core/core.h"
#include "evm/evm.h"
#include "packet/packet.h"

// A link of the fuzzed router: a static inbound one only carries the
// bridges' traffic, every other one is a dynamic outbound interface that
// the querier serves.
struct fuzz_link {
	const char *name;
	uint32_t ifindex;
	const char *address; // IPv4, or the IPv6 link-local address
	bool static_inbound;
};

// The names a querier has under its prefix, the same for both by the one
// dialect they follow; a hooks struct adds its family, groups, links and
// checksum fixer.
#define QUERIER_FUZZ_NAMES(p)                                                                      \
	using interface = p##_interface;                                                           \
	using group = p##_group;                                                                   \
	static constexpr interface **interfaces = &p##_interfaces;                                 \
	static constexpr uint32_t *interface_count = &p##_interface_count;                         \
	static constexpr evm **events = &p##_evm;                                                  \
	static constexpr uint32_t *querier_mode = &p##_querier_mode;                               \
	static constexpr auto *inject_hook = &p##_inject_hook;                                     \
	static constexpr auto register_interface = p##_register_interface;                         \
	static constexpr auto setup_tables = p##_setup_tables;                                     \
	static constexpr auto seed_random = p##_seed_random;                                       \
	static constexpr auto start_interface = p##_start_interface;                               \
	static constexpr auto receive_frame = p##_receive_frame;                                   \
	static constexpr evm_callback send_mrd_advert = p##_send_mrd_advert;                       \
	static constexpr evm_callback send_general_query = p##_send_general_query

template <class P>
struct querier_fuzz {
	using interface = typename P::interface;
	using group = typename P::group;
	static constexpr size_t bridge_count_max = 2, link_count_max = 3;
	static_assert(std::size(P::groups) <= bridge_count_max);
	static_assert(std::size(P::links) <= link_count_max);

	static inline bridge table[bridge_count_max];
	static inline bridge *table_ptrs[bridge_count_max];
	static inline bridge_interface links[bridge_count_max][link_count_max];
	static inline std::vector<interface> saved;
	static inline std::vector<std::vector<group>> saved_groups;

	// Every link in every bridge, the querier's interfaces registered from
	// them, the tables frozen, and a copy of them as they are before start.
	static void setup()
	{
		constexpr uint32_t n_bridges = std::size(P::groups), n_links = std::size(P::links);
		for (uint32_t b = 0; b < n_bridges; b++) {
			bridge &br = table[b];
			br.family = P::family;
			br.port = (uint16_t)(5000 + b);
			if (P::family == AF_INET) {
				auto *sin = reinterpret_cast<sockaddr_in *>(&br.destination);
				sin->sin_family = AF_INET;
				inet_pton(AF_INET, P::groups[b], &sin->sin_addr);
			} else {
				auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&br.destination);
				sin6->sin6_family = AF_INET6;
				inet_pton(AF_INET6, P::groups[b], &sin6->sin6_addr);
			}
			br.interfaces = links[b];
			br.interface_count = n_links;
			for (uint32_t i = 0; i < n_links; i++) {
				const fuzz_link &l = P::links[i];
				bridge_interface &bi = links[b][i];
				bi.owner = &table[b];
				bi.socket = -1;
				// No dynamic inbound interface: activation needs no socket.
				bi.inbound_mode = l.static_inbound ? mode_static : mode_none;
				bi.outbound_mode = l.static_inbound ? mode_none : mode_dynamic;
				bi.name = const_cast<char *>(l.name);
				bi.ifindex = l.ifindex;
				// Joined as at start-up, before the queriers run.
				bi.joined_index = l.static_inbound ? l.ifindex : 0;
				bi.inbound_active = l.static_inbound ? 1 : 0;
				inet_pton(P::family, l.address,
					  P::family == AF_INET ? bi.ipv4_addr
							       : bi.ipv6_link_local_addr);
				const uint8_t hw[6] = {2, 0, 0, 0, 0, (uint8_t)(0x10 + i)};
				memcpy(bi.hwaddr, hw, 6);
			}
		}
		for (uint32_t b = 0; b < n_bridges; b++)
			table_ptrs[b] = &table[b];
		bridges = table_ptrs;
		bridge_count = bridge_capacity = n_bridges;
		for (uint32_t b = 0; b < n_bridges; b++)
			for (uint32_t i = 0; i < n_links; i++)
				if (!P::links[i].static_inbound)
					P::register_interface(&links[b][i]);
		P::setup_tables();
		*P::inject_hook = [](interface *, const uint8_t *, size_t len) { return (int)len; };
		for (uint32_t i = 0; i < *P::interface_count; i++) {
			const interface &ifc = (*P::interfaces)[i];
			saved.push_back(ifc);
			saved_groups.emplace_back(ifc.groups, ifc.groups + ifc.group_capacity);
		}
	}

	// Back to the tables as set up (the lists never move once frozen), no
	// timer pending and nothing forwarding, then started per mode.
	static void reset(uint8_t control)
	{
		evm *e = *P::events;
		e->timer_count = 0;
		for (auto &row : links)
			for (auto &bi : row) {
				bi.inbound_active.store(0);
				bi.outbound_active.store(0);
			}
		for (uint32_t i = 0; i < *P::interface_count; i++) {
			interface *ifc = &(*P::interfaces)[i];
			*ifc = saved[i];
			memcpy(ifc->groups, saved_groups[i].data(),
			       saved_groups[i].size() * sizeof(group));
		}
		*P::querier_mode = control & 3;
		debug_level = (control >> 2) & 3;
		P::seed_random(1, 0);
		for (uint32_t i = 0; i < *P::interface_count; i++)
			P::start_interface(&(*P::interfaces)[i]);
	}

	static void check_timers()
	{
		const evm *e = *P::events;
		for (uint32_t i = 0; i < *P::interface_count; i++) {
			const interface *ifc = &(*P::interfaces)[i];
			if (evm_find_timer(e, P::send_mrd_advert, ifc) == nullptr)
				__builtin_trap();
			if (memcmp(ifc->querier_address, ifc->address, sizeof ifc->address) == 0 &&
			    evm_find_timer(e, P::send_general_query, ifc) == nullptr)
				__builtin_trap();
		}
	}

	static void run_timers(int n)
	{
		evm *e = *P::events;
		for (; n > 0 && e->timer_count > 0; n--) {
			evm_callback cb = e->timers[0].callback;
			void *arg = e->timers[0].arg;
			evm_del_timer(e, cb, arg);
			cb(arg);
		}
	}

	static void one(const uint8_t *data, size_t size)
	{
		if (saved.empty())
			setup();
		if (size == 0)
			return;
		reset(data[0]);
		size_t pos = 1;
		while (pos < size) {
			uint8_t op = data[pos++];
			if ((op & 1) == 0) {
				if (size - pos < 2)
					break;
				size_t len = (size_t)data[pos] << 8 | data[pos + 1];
				pos += 2;
				if (len > size - pos)
					len = size - pos;
				auto *frame = static_cast<uint8_t *>(malloc(len ? len : 1));
				memcpy(frame, data + pos, len);
				pos += len;
				if (op & 2)
					P::fix_checksums(frame, len);
				interface *ifc =
					&(*P::interfaces)[((op >> 2) & 1) % *P::interface_count];
				P::receive_frame(ifc, pkt_view{{frame, len}});
				free(frame);
			} else {
				run_timers(((op >> 1) & 7) + 1);
			}
			check_timers();
		}
	}
};

// libFuzzer's entry, and the replays', for the protocol of P.
template <class P>
int querier_fuzz_one(const uint8_t *data, size_t size)
{
	querier_fuzz<P>::one(data, size);
	return 0;
}
