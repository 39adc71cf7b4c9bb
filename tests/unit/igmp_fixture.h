// Fixture of the IGMP unit tests: a bridge table with dynamic outbound
// interfaces, the IGMP tables built from it without captures, IGMP frames
// built byte by byte, sent frames seen through the injection hook, and
// timers checked exactly (packet_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "core/core.h"
#include "igmp/igmp_internal.h"
#include "packet_fixture.h"

inline void fix_checksum(bytes &b, size_t from, size_t len, size_t field)
{
	b[field] = b[field + 1] = 0;
	pkt_put_checksum(&b[field], ip_checksum(&b[from], (int32_t)len));
}

// IGMP messages with their checksum filled in.
inline bytes igmp_msg(uint8_t type, uint8_t code, const char *group)
{
	bytes m = cat({{type, code, 0, 0}, ip4(group)});
	fix_checksum(m, 0, m.size(), 2);
	return m;
}

inline bytes igmp_v3_query(const char *group, uint8_t max_resp, uint8_t s_qrv, uint8_t qqic)
{
	bytes m = cat({{0x11, max_resp, 0, 0}, ip4(group), {s_qrv, qqic, 0, 0}});
	fix_checksum(m, 0, m.size(), 2);
	return m;
}

struct igmp_record {
	uint8_t type;
	const char *group;
	uint16_t sources;
	uint8_t aux_words;
};

inline bytes igmp_v3_report(std::initializer_list<igmp_record> records)
{
	bytes m = {0x22, 0, 0, 0, 0, 0, 0, 0};
	put16(m, 6, (uint32_t)records.size());
	for (const igmp_record &r : records) {
		bytes h = {r.type, r.aux_words, 0, 0};
		put16(h, 2, r.sources);
		m = cat({m, h, ip4(r.group), bytes(4 * r.sources + 4 * r.aux_words, 0x11)});
	}
	fix_checksum(m, 0, m.size(), 2);
	return m;
}

// An Ethernet frame around an IGMP message: IPv4 header of 24 bytes with
// the Router Alert option, both checksums right.
inline bytes igmp_frame(const char *src, const bytes &msg, const char *dst = "224.0.0.1")
{
	bytes f = {0x01, 0x00, 0x5e, 0, 0, 1, 0x02, 0, 0, 0, 0, 0x99, 0x08, 0x00};
	bytes ip = {0x46, 0xc0, 0, 0, 0, 0, 0x40, 0, 1, 2, 0, 0};
	put16(ip, 2, (uint32_t)(24 + msg.size()));
	f = cat({f, ip, ip4(src), ip4(dst), {0x94, 0x04, 0, 0}, msg});
	fix_checksum(f, 14, 24, 24);
	return f;
}

// The querier's own lines of a captured log, without the bridge's.
inline std::string igmp_lines(const std::string &log)
{
	std::string out;
	size_t at = 0;
	while (at < log.size()) {
		size_t end = log.find('\n', at);
		end = end == std::string::npos ? log.size() : end + 1;
		if (log.compare(at, 5, "IGMP(") == 0)
			out += log.substr(at, end - at);
		at = end;
	}
	return out;
}

struct sent_frame {
	igmp_interface *ifc;
	bytes data;
};

inline std::vector<sent_frame> igmp_sent;
inline int igmp_inject_result;

inline int igmp_record_inject(igmp_interface *ifc, const uint8_t *frame, size_t len)
{
	igmp_sent.push_back({ifc, bytes(frame, frame + len)});
	return igmp_inject_result;
}

// Bridges: 0 (239.1.1.1/5000) and 1 (239.1.1.1/5001) with a dynamic
// outbound interface on b-net (index 7, 10.0.0.5), 2 (239.2.2.2/5002) with
// one on b-net and one on c-net (index 8, 10.0.0.9). Interface 0 of every
// bridge is the static inbound a-net; no dynamic inbound interface, so
// activation needs no socket. Logging at the packet level unless a test
// says otherwise, so that every path formats its lines.
struct igmp_fixture : ::testing::Test, timer_checks {
	bridge_table bt;
	bridge_interface (&ifs)[bridge_table::max][bridge_table::max] = bt.ifs;

	igmp_fixture() : timer_checks{&igmp_evm} {}

	void SetUp() override
	{
		debug_level = 3;
		igmp_querier_mode = querier_quick;
		build();
	}
	void TearDown() override
	{
		igmp_inject_hook = nullptr;
		release();
		debug_level = 0;
	}

	// The bridges above, their interfaces registered, sends recorded.
	void build()
	{
		const char *groups[] = {"239.1.1.1", "239.1.1.1", "239.2.2.2"};
		static const char *names[] = {"a-net", "b-net", "c-net"};
		bt.clear();
		for (int b = 0; b < 3; b++) {
			bridge *br = bt.add(groups[b], (uint16_t)(5000 + b),
					    {names[0], names[1], names[2]}, 6);
			br->interface_count = b == 2 ? 3 : 2;
			for (int i = 0; i < 3; i++) {
				bridge_interface &bi = bt.ifs[b][i];
				bi.inbound_mode = i == 0 ? mode_static : mode_none;
				// Joined as at start-up, before the queriers run.
				bi.joined_index = i == 0 ? bi.ifindex.load() : 0;
				bi.inbound_active = i == 0 ? 1 : 0;
				bi.outbound_mode = i == 0 ? mode_none : mode_dynamic;
				bi.ipv4_addr[0] = 10;
				bi.ipv4_addr[3] = (uint8_t)(1 + i * 4);
				const uint8_t hw[6] = {0x02, 0, 0, 0, 0, (uint8_t)(0x10 + i)};
				memcpy(bi.hwaddr, hw, 6);
			}
		}
		for (int b = 0; b < 3; b++)
			for (uint32_t i = 1; i < bt.b[b].interface_count; i++)
				igmp_register_interface(&bt.ifs[b][i]);
		igmp_sent.clear();
		igmp_inject_result = 50;
		igmp_inject_hook = igmp_record_inject;
	}

	// The daemon never frees its tables; the tests do, so that the leak
	// checker of the sanitizer build sees real leaks only.
	void release()
	{
		igmp_reset();
		bt.clear();
	}

	igmp_interface *b_net() { return &igmp_interfaces[0]; }
	igmp_interface *c_net() { return &igmp_interfaces[1]; }

	// Tables frozen, event manager made, frames built; no timer pending.
	void prepare()
	{
		igmp_setup_tables();
		for (uint32_t i = 0; i < igmp_interface_count; i++) {
			igmp_build_mrd_frame(&igmp_interfaces[i]);
			igmp_build_query_frames(&igmp_interfaces[i]);
		}
	}

	// Set up and started per mode as by igmp_start (without the thread);
	// what start-up sent and the timers it armed are dropped, unless kept.
	void start(uint32_t mode, bool keep = false)
	{
		igmp_querier_mode = mode;
		igmp_setup_tables();
		igmp_seed_random(12345, 678);
		mark();
		for (uint32_t i = 0; i < igmp_interface_count; i++)
			igmp_start_interface(&igmp_interfaces[i]);
		if (!keep) {
			igmp_sent.clear();
			igmp_evm->timer_count = 0;
		}
	}

	void receive(igmp_interface *ifc, const bytes &frame)
	{
		mark();
		igmp_receive_frame(ifc, pkt_view{frame});
	}

	igmp_group *group(igmp_interface *ifc, const char *addr)
	{
		bytes a = ip4(addr);
		for (uint32_t i = 0; i < ifc->group_count; i++)
			if (memcmp(ifc->groups[i].address, a.data(), 4) == 0)
				return &ifc->groups[i];
		return nullptr;
	}
};
