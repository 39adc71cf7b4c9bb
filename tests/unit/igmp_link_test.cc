// The IGMP querier on a changing interface: paused while it is down or
// gone, its groups kept or ended; started again as at start-up once it is
// back, where a capture opens on it; its new address taken while it runs.
#include "igmp_fixture.h"

#include <algorithm>
#include <net/if.h>

#include "link/link.h"
#include "netns_veth.h"

namespace
{

const char *const host = "10.0.0.77";

bytes report(const char *group) { return igmp_frame(host, igmp_msg(0x16, 0, group)); }
bytes v1_report(const char *group) { return igmp_frame(host, igmp_msg(0x12, 0, group)); }
bytes leave(const char *group) { return igmp_frame(host, igmp_msg(0x17, 0, group), "224.0.0.2"); }

constexpr uint32_t running = link_admin_up | link_carrier;

// The state of the querier's interface: its index, flags and IPv4 address
// ("" none), with what happened since the last change.
link_change change(uint32_t index, uint32_t flags, const char *v4 = "10.0.0.5",
		   uint32_t happened = 0)
{
	link_change c{};
	c.happened = happened;
	c.state.index = index;
	c.state.flags = flags;
	if (*v4 != '\0') {
		c.state.flags |= link_has_ipv4;
		memcpy(c.state.ipv4, ip4(v4).data(), 4);
	}
	return c;
}

} // namespace

// Started as the querier in quick mode, start-up's frames and timers kept;
// on b-net, 239.1.1.1 has listeners and a group-specific query sequence
// under way, 239.2.2.2 has an IGMPv1 host; on c-net, 239.2.2.2 has
// listeners.
struct igmp_link : igmp_fixture {
	igmp_interface *b = nullptr, *c = nullptr;
	igmp_group *g1 = nullptr, *g2 = nullptr, *c2 = nullptr;

	void SetUp() override
	{
		igmp_fixture::SetUp();
		testing::internal::CaptureStderr();
		start(querier_quick, true);
		b = b_net();
		c = c_net();
		g1 = group(b, "239.1.1.1");
		g2 = group(b, "239.2.2.2");
		c2 = group(c, "239.2.2.2");
		receive(b, report("239.1.1.1"));
		receive(b, leave("239.1.1.1"));
		receive(b, v1_report("239.2.2.2"));
		receive(c, report("239.2.2.2"));
		(void)testing::internal::GetCapturedStderr();
		ASSERT_TRUE(pending(igmp_send_group_query, g1));
		ASSERT_TRUE(g2->v1_host_present);
		igmp_sent.clear();
	}

	std::string apply(igmp_interface *ifc, const link_change &ch)
	{
		testing::internal::CaptureStderr();
		igmp_apply_link(ifc, &ch);
		return igmp_lines(testing::internal::GetCapturedStderr());
	}

	// The querier's own timers on ifc, pending or not.
	bool querying(const igmp_interface *ifc)
	{
		return pending(igmp_send_general_query, ifc) ||
		       pending(igmp_querier_timeout, ifc) || pending(igmp_send_mrd_advert, ifc);
	}

	bool forwarding(int bridge, int iface)
	{
		return ifs[bridge][iface].outbound_active.load() != 0;
	}
};

TEST_F(igmp_link, DownPausesAndKeepsTheGroups)
{
	struct row {
		const char *what;
		link_change ch;
	};
	const row rows[] = {
		{"down", change(7, link_carrier)},
		{"no carrier", change(7, link_admin_up)},
		{"without its address", change(7, running, "")},
	};
	for (const row &r : rows) {
		int64_t g1_ends = expiry(igmp_group_timeout, g1),
			g2_ends = expiry(igmp_group_timeout, g2),
			v1_ends = expiry(igmp_v1_host_timeout, g2);
		EXPECT_EQ(apply(b, r.ch), "IGMP(b-net): Querier paused\n") << r.what;
		EXPECT_TRUE(b->paused) << r.what;
		EXPECT_FALSE(querying(b)) << r.what;
		EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4("255.255.255.255"))
			<< r.what;
		// The sequence under way ends; the listeners known stay, and
		// their timers still run.
		EXPECT_FALSE(pending(igmp_send_group_query, g1)) << r.what;
		EXPECT_EQ(g1->group_query_count, 0u) << r.what;
		EXPECT_TRUE(g1->active && g2->active) << r.what;
		EXPECT_EQ(expiry(igmp_group_timeout, g1), g1_ends) << r.what;
		EXPECT_EQ(expiry(igmp_group_timeout, g2), g2_ends) << r.what;
		EXPECT_EQ(expiry(igmp_v1_host_timeout, g2), v1_ends) << r.what;
		EXPECT_TRUE(forwarding(0, 1) && forwarding(1, 1) && forwarding(2, 1)) << r.what;
		EXPECT_EQ(b->ifindex, 7u) << r.what;
		// Paused already: a change that keeps it so does nothing.
		EXPECT_EQ(apply(b, r.ch), "") << r.what;
		EXPECT_TRUE(igmp_sent.empty()) << r.what;
		// The other interface's querier is not touched.
		EXPECT_FALSE(c->paused) << r.what;
		EXPECT_TRUE(pending(igmp_send_general_query, c)) << r.what;
		EXPECT_TRUE(pending(igmp_send_mrd_advert, c)) << r.what;
		TearDown();
		SetUp();
	}

	// Listeners that left while it was down still time out.
	(void)apply(b, change(7, link_carrier));
	fire(igmp_group_timeout, g1);
	EXPECT_FALSE(g1->active);
	EXPECT_FALSE(forwarding(0, 1) || forwarding(1, 1));
}

TEST_F(igmp_link, GoneEndsItsGroups)
{
	debug_level = 0;
	receive(b, report("239.5.5.5")); // learned: no bridge has it
	igmp_group *learned = group(b, "239.5.5.5");
	ASSERT_NE(learned, nullptr);
	ASSERT_TRUE(learned->active);
	debug_level = 1;
	testing::internal::CaptureStderr();
	link_change gone = change(0, 0, "", link_renew_ipv4 | link_renew_ipv6 | link_bounced);
	igmp_apply_link(b, &gone);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Bridge(IPv4/5000): Deactivating outbound interface b-net\n"
		  "Bridge(IPv4/5001): Deactivating outbound interface b-net\n"
		  "Bridge(IPv4/5002): Deactivating outbound interface b-net\n");
	EXPECT_TRUE(b->paused);
	EXPECT_EQ(b->ifindex, 0u);
	EXPECT_FALSE(querying(b));
	for (igmp_group *g : {g1, g2}) {
		EXPECT_FALSE(g->active);
		EXPECT_FALSE(pending(igmp_group_timeout, g));
		EXPECT_FALSE(pending(igmp_send_group_query, g));
		EXPECT_FALSE(pending(igmp_v1_host_timeout, g));
		EXPECT_FALSE(g->v1_host_present);
	}
	EXPECT_FALSE(learned->active);
	EXPECT_FALSE(pending(igmp_group_timeout, learned));
	EXPECT_FALSE(forwarding(0, 1) || forwarding(1, 1) || forwarding(2, 1));
	// c-net has the same group and keeps it.
	EXPECT_TRUE(c2->active);
	EXPECT_TRUE(forwarding(2, 2));
	EXPECT_TRUE(pending(igmp_group_timeout, c2));

	// A down interface that then goes: its groups end too.
	debug_level = 3;
	link_change down = change(8, link_carrier);
	EXPECT_EQ(apply(c, down), "IGMP(c-net): Querier paused\n");
	EXPECT_TRUE(c2->active);
	EXPECT_EQ(apply(c, gone), "");
	EXPECT_FALSE(c2->active);
	EXPECT_FALSE(forwarding(2, 2));
	EXPECT_TRUE(igmp_sent.empty());
}

TEST_F(igmp_link, CaptureNotReopenedStaysPaused)
{
	// The fixture's interfaces do not exist: the capture cannot open. b
	// comes back up, c went down and up between two looks.
	struct row {
		const char *what;
		igmp_interface *ifc;
		link_change down, up;
		const char *address;
	};
	const row rows[] = {
		{"back up", b, change(7, link_carrier), change(7, running, "10.0.0.6"), "10.0.0.6"},
		{"bounced", c, link_change{}, change(8, running, "10.0.0.9", link_bounced),
		 "10.0.0.9"},
	};
	for (const row &r : rows) {
		if (r.down.state.index != 0)
			(void)apply(r.ifc, r.down);
		std::string want = std::string(r.ifc->name) + "): capture not reopened: ";
		std::string log = apply(r.ifc, r.up);
		EXPECT_EQ(log.rfind("IGMP(", 0), 0u) << r.what << ": " << log;
		EXPECT_NE(log.find(want), std::string::npos) << r.what << ": " << log;
		EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
			  r.down.state.index != 0 ? 1 : 2) // with its "paused" line
			<< r.what << ": " << log;
		EXPECT_TRUE(r.ifc->paused) << r.what;
		EXPECT_EQ(r.ifc->pcap, nullptr) << r.what;
		EXPECT_FALSE(querying(r.ifc)) << r.what;
		// Its new address is taken all the same, for when it opens.
		EXPECT_EQ(bytes(r.ifc->address, r.ifc->address + 4), ip4(r.address)) << r.what;

		// Tried again at every change; the line at most once a second.
		EXPECT_EQ(apply(r.ifc, r.up), "") << r.what;
		EXPECT_TRUE(r.ifc->paused) << r.what;
	}
	EXPECT_TRUE(igmp_sent.empty());
	EXPECT_EQ(igmp_evm->fd_count, 0);
}

TEST_F(igmp_link, NewAddressWhileRunningIsTakenWithoutARestart)
{
	int64_t query_at = expiry(igmp_send_general_query, b),
		advert_at = expiry(igmp_send_mrd_advert, b);
	link_change moved = change(7, running | link_has_hwaddr, "10.0.0.6");
	const uint8_t hw[6] = {0x02, 0, 0, 0, 0, 0x66};
	memcpy(moved.state.hwaddr, hw, 6);
	EXPECT_EQ(apply(b, moved), "");
	EXPECT_FALSE(b->paused);
	EXPECT_EQ(bytes(b->address, b->address + 4), ip4("10.0.0.6"));
	EXPECT_TRUE(igmp_is_querier(b)) << "it was us, it still is";
	EXPECT_EQ(expiry(igmp_send_general_query, b), query_at);
	EXPECT_EQ(expiry(igmp_send_mrd_advert, b), advert_at);
	EXPECT_TRUE(igmp_sent.empty());

	// Every frame comes from the new addresses, its checksums right.
	fire(igmp_send_general_query, b);
	fire(igmp_send_mrd_advert, b);
	fire(igmp_send_group_query, g1);
	ASSERT_EQ(igmp_sent.size(), 3u);
	for (const sent_frame &f : igmp_sent) {
		EXPECT_EQ(bytes(f.data.begin() + 6, f.data.begin() + 12), bytes(hw, hw + 6));
		EXPECT_EQ(bytes(f.data.begin() + 26, f.data.begin() + 30), ip4("10.0.0.6"));
		EXPECT_EQ(ip_checksum(&f.data[14], 24), 0) << "IPv4 header";
		EXPECT_EQ(ip_checksum(&f.data[38], (int32_t)f.data.size() - 38), 0) << "IGMP";
	}

	// Another querier: followed, whatever our address.
	receive(b, igmp_frame("10.0.0.1", igmp_v3_query("0.0.0.0", 100, 2, 125)));
	ASSERT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4("10.0.0.1"));
	moved = change(7, running, "10.0.0.7");
	EXPECT_EQ(apply(b, moved), "");
	EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4("10.0.0.1"));
	EXPECT_EQ(bytes(b->address, b->address + 4), ip4("10.0.0.7"));
	EXPECT_EQ(bytes(b->hwaddr, b->hwaddr + 6), bytes(hw, hw + 6)) << "not told: kept";
}

// Last: it makes b-net in a network namespace of the process's own.
TEST_F(igmp_link, BackUpStartsAgainAsAtStartUp)
{
	if (!netns_veth_add("b-net"))
		GTEST_SKIP() << "needs root for a network namespace";
	uint32_t index = if_nametoindex("b-net");
	struct row {
		uint32_t mode;
		const char *started; // the lines after "Querier started again"
	};
	const row rows[] = {
		{querier_quick,
		 "IGMP(b-net) [10.0.0.6]: sending Multicast Router Discovery advertisement\n"
		 "IGMP(b-net) [10.0.0.6]: Querier mode activated\n"
		 "IGMP(b-net) [10.0.0.6]: sending general query\n"},
		{querier_delay,
		 "IGMP(b-net) [10.0.0.6]: sending Multicast Router Discovery advertisement\n"},
	};
	b->ifindex = index; // the querier runs on the real b-net
	for (const row &r : rows) {
		igmp_querier_mode = r.mode;
		ASSERT_EQ(apply(b, change(index, link_carrier)), "IGMP(b-net): Querier paused\n");
		igmp_sent.clear();
		mark();
		std::string log = apply(b, change(index, running, "10.0.0.6"));
		EXPECT_EQ(log, std::string("IGMP(b-net): Querier started again\n") + r.started)
			<< r.mode;
		ASSERT_FALSE(b->paused) << r.mode;
		ASSERT_NE(b->pcap, nullptr) << r.mode;
		// The capture is watched by the querier's loop.
		ASSERT_EQ(igmp_evm->fd_count, 1) << r.mode;
		EXPECT_EQ(igmp_evm->fds[0].fd, pcap_get_selectable_fd(b->pcap)) << r.mode;
		EXPECT_EQ(igmp_evm->fds[0].arg, b) << r.mode;
		// As at start-up: the advertisement at once, then the query and
		// its start-up schedule in quick mode, the wait for another
		// querier in the others.
		ASSERT_FALSE(igmp_sent.empty()) << r.mode;
		EXPECT_EQ(igmp_sent[0].data.size(), igmp_mrd_frame_size) << r.mode;
		EXPECT_TRUE(pending(igmp_send_mrd_advert, b)) << r.mode;
		if (r.mode == querier_quick) {
			ASSERT_EQ(igmp_sent.size(), 2u);
			EXPECT_EQ(bytes(igmp_sent[1].data.begin() + 26,
					igmp_sent[1].data.begin() + 30),
				  ip4("10.0.0.6"));
			EXPECT_TRUE(armed(igmp_send_general_query, b, 31250));
			EXPECT_TRUE(igmp_is_querier(b));
			EXPECT_FALSE(pending(igmp_querier_timeout, b));
		} else {
			EXPECT_EQ(igmp_sent.size(), 1u);
			EXPECT_TRUE(armed(igmp_querier_timeout, b, 125500));
			EXPECT_FALSE(pending(igmp_send_general_query, b));
		}
		// The groups known before stayed: it was down, not gone.
		EXPECT_TRUE(g1->active) << r.mode;
	}

	// Gone: the capture is closed and no longer watched.
	EXPECT_EQ(apply(b, change(0, 0, "")), "IGMP(b-net): Querier paused\n");
	EXPECT_EQ(b->pcap, nullptr);
	EXPECT_EQ(igmp_evm->fds[0].fd, -1);
	EXPECT_FALSE(g1->active);
	netns_veth_del("b-net");
}

// A reload keeps bridge 0, drops bridge 1, changes bridge 2 (c-net leaves
// it, d-net, which has no capture here, joins it) and adds bridge 3 on
// b-net. b-net's querier goes on as if nothing happened; c-net's stops;
// d-net's waits for its capture.
TEST_F(igmp_link, ReloadKeepsWhatStaysAndStartsWhatComes)
{
	int64_t query_left = left(igmp_send_general_query, b);
	uint32_t startup_left = b->startup_query_count;
	bridge *kept = &bt.b[0];
	bridge *changed = bt.add("239.2.2.2", 5002, {"a-net", "b-net", "d-net"}, 6);
	bridge *added = bt.add("239.3.3.3", 5003, {"a-net", "b-net"}, 6);
	for (bridge *x : {changed, added})
		for (uint32_t i = 0; i < x->interface_count; i++) {
			bridge_interface &bi = x->interfaces[i];
			bi.inbound_mode = i == 0 ? mode_static : mode_none;
			bi.outbound_mode = i == 0 ? mode_none : mode_dynamic;
			// As taken over or joined by main before the queriers hear.
			bi.joined_index = i == 0 ? bi.ifindex.load() : 0;
			bi.inbound_active = i == 0 ? 1 : 0;
			bi.ipv4_addr[0] = 10;
			bi.ipv4_addr[3] = (uint8_t)(1 + i * 4);
		}
	bridge *next[] = {kept, changed, added};
	testing::internal::CaptureStderr();
	igmp_plan *p = igmp_plan_create();
	igmp_plan_register(p, next, 3);
	igmp_adopt_plan(p);
	igmp_plan_free(p);
	std::string log = igmp_lines(testing::internal::GetCapturedStderr());

	ASSERT_EQ(igmp_interface_count, 2u);
	igmp_interface *nb = &igmp_interfaces[0], *nd = &igmp_interfaces[1];
	EXPECT_STREQ(nb->name, "b-net");
	EXPECT_STREQ(nd->name, "d-net");
	// b-net: still the querier, its next query and start-up count as they
	// were, nothing sent.
	EXPECT_TRUE(igmp_is_querier(nb));
	EXPECT_NEAR((double)left(igmp_send_general_query, nb), (double)query_left, 50);
	EXPECT_EQ(nb->startup_query_count, startup_left);
	EXPECT_TRUE(igmp_sent.empty());
	// Its groups: the new bridge groups in order, each with what it knew.
	ASSERT_EQ(nb->bridge_group_count, 3u);
	igmp_group *n1 = &nb->groups[0], *n2 = &nb->groups[1], *n3 = &nb->groups[2];
	EXPECT_EQ(ip4("239.1.1.1"), bytes(n1->address, n1->address + 4));
	EXPECT_EQ(ip4("239.3.3.3"), bytes(n3->address, n3->address + 4));
	EXPECT_TRUE(n1->active && pending(igmp_group_timeout, n1));
	EXPECT_TRUE(pending(igmp_send_group_query, n1)); // the leave's sequence goes on
	EXPECT_TRUE(n2->active && n2->v1_host_present && pending(igmp_v1_host_timeout, n2));
	EXPECT_FALSE(n3->active);
	ASSERT_EQ(n1->bridge_interface_count, 1u); // bridge 1 is gone
	EXPECT_EQ(n1->bridge_interfaces[0], &ifs[0][1]);
	// The changed bridge's b-net has listeners: on at once; the added one's
	// has none.
	EXPECT_EQ(changed->interfaces[1].outbound_active.load(), 1u);
	EXPECT_EQ(added->interfaces[1].outbound_active.load(), 0u);
	// d-net waits, paused, for its capture; nothing of it is pending.
	EXPECT_TRUE(nd->paused);
	EXPECT_NE(log.find("IGMP(d-net): capture not reopened"), std::string::npos) << log;
	// c-net left nothing behind: every pending timer is of a record that
	// the tables hold now.
	for (int32_t k = 0; k < igmp_evm->timer_count; k++) {
		const void *arg = igmp_evm->timers[k].arg;
		bool ours = arg == nb;
		for (uint32_t g = 0; g < nb->group_count; g++)
			ours = ours || arg == &nb->groups[g];
		EXPECT_TRUE(ours) << "timer " << k;
	}
	EXPECT_GE(igmp_evm->timer_capacity,
		  igmp_timers_for(2, nb->group_capacity + nd->group_capacity));
}
