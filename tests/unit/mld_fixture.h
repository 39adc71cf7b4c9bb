// Fixture of the MLD unit tests: a bridge table with dynamic outbound
// interfaces, the MLD tables built from it without captures, MLD frames
// built byte by byte, sent frames seen through the injection hook, and
// timers checked exactly (packet_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "core/core.h"
#include "mld/mld_internal.h"
#include "packet_fixture.h"

// ICMPv6 messages, checksum left zero: the 24 bytes of an MLDv1 message
// (type and group; a query's Maximum Response Delay 0), an MLDv2 query, an
// MLDv2 report.
inline bytes mld_msg(uint8_t type, const char *group)
{
	bytes m(8, 0);
	m[0] = type;
	return cat({m, ip6(group)});
}

inline bytes mld_v2_query(const char *group, uint16_t max_resp, uint8_t s_qrv, uint8_t qqic)
{
	bytes m = mld_msg(130, group);
	put16(m, 4, max_resp);
	m.push_back(s_qrv);
	m.push_back(qqic);
	m.push_back(0);
	m.push_back(0);
	return m;
}

struct mld_record {
	uint8_t type;
	const char *group;
	uint16_t sources;
	uint8_t aux_words;
};

inline bytes mld_v2_report(std::initializer_list<mld_record> records)
{
	bytes m(8, 0);
	m[0] = 143;
	put16(m, 6, (uint32_t)records.size());
	for (const mld_record &r : records) {
		bytes h(4, 0);
		h[0] = r.type;
		h[1] = r.aux_words;
		put16(h, 2, r.sources);
		m = cat({m, h, ip6(r.group), bytes(16 * r.sources + 4 * r.aux_words, 0x11)});
	}
	return m;
}

// An Ethernet frame around an ICMPv6 message: Hop-by-Hop with Router Alert
// and PadN, Hop Limit 1, correct checksum. Tests break what they need.
struct mld_frame_opts {
	const char *source = "fe80::9";
	const char *destination = "ff02::1";
	uint8_t hop_limit = 1;
	bytes hbh = {58, 0, 5, 2, 0, 0, 1, 0};
};

inline bytes mld_frame(const bytes &msg, const mld_frame_opts &s = {})
{
	bytes f(54, 0);
	f[0] = 0x33;
	f[1] = 0x33;
	f[6] = 0x02;
	f[11] = 0x09;
	f[12] = 0x86;
	f[13] = 0xdd;
	f[14] = 0x60;
	put16(f, 18, (uint32_t)(s.hbh.size() + msg.size()));
	f[20] = 0;
	f[21] = s.hop_limit;
	bytes src = ip6(s.source), dst = ip6(s.destination);
	memcpy(&f[22], src.data(), 16);
	memcpy(&f[38], dst.data(), 16);
	bytes m = msg;
	if (m.size() >= 4) {
		m[2] = m[3] = 0;
		pkt_put_checksum(&m[2], icmp6_checksum(m.data(), (int32_t)m.size(), src.data(),
						       dst.data(), 58));
	}
	return cat({f, s.hbh, m});
}

inline std::vector<bytes> mld_sent;

inline int mld_record_inject(mld_interface *, const uint8_t *frame, size_t len)
{
	mld_sent.emplace_back(frame, frame + len);
	return (int)len;
}

// Logging at the packet level unless a test says otherwise, so that every
// path formats its lines.
struct mld_fixture : ::testing::Test, timer_checks {
	bridge_table bt;
	std::vector<bridge_interface *> bis;

	mld_fixture() : timer_checks{&mld_evm} {}

	void SetUp() override
	{
		debug_level = 3;
		mld_querier_mode = querier_quick;
	}
	void TearDown() override
	{
		mld_inject_hook = nullptr;
		release();
		debug_level = 0;
	}

	// One bridge per group, each with a dynamic outbound interface on
	// veth-b (index 7, fe80::2, 02:00:00:00:00:02).
	void build(std::initializer_list<const char *> groups, const char *link_local = "fe80::2",
		   bool set_up = true)
	{
		release();
		bis.clear();
		for (const char *g : groups) {
			bridge *b = bt.add(g, (uint16_t)(5000 + bt.count), {"veth-b"}, 7);
			bridge_interface *bi = &b->interfaces[0];
			bi->outbound_mode = mode_dynamic;
			inet_pton(AF_INET6, link_local, bi->ipv6_link_local_addr);
			const uint8_t hw[6] = {0x02, 0, 0, 0, 0, 0x02};
			memcpy(bi->hwaddr, hw, 6);
			bis.push_back(bi);
		}
		for (bridge_interface *bi : bis)
			mld_register_interface(bi);
		if (set_up)
			mld_setup_tables();
		mld_sent.clear();
		mld_inject_hook = mld_record_inject;
	}

	// Start the querier per mode and forget what start-up sent.
	void start(uint32_t mode)
	{
		mld_querier_mode = mode;
		mld_seed_random(12345, 0);
		mark();
		for (uint32_t n = 0; n < mld_interface_count; n++)
			mld_start_interface(&mld_interfaces[n]);
		mld_sent.clear();
	}

	// The daemon never frees its tables; the tests do, so that the leak
	// checker of the sanitizer build sees real leaks only.
	void release()
	{
		mld_reset();
		bt.clear();
	}

	mld_interface *iface() { return &mld_interfaces[0]; }

	void receive(const bytes &frame)
	{
		mark();
		mld_receive_frame(iface(), pkt_view{frame});
	}

	std::string text(const uint8_t *addr)
	{
		char buf[mld_addr_text_size];
		return mld_addr_text(addr, buf);
	}
};
