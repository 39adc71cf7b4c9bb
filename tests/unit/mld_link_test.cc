// The MLD querier on a changing interface: paused while it is down or
// gone, its groups kept or ended; started again as at start-up once it is
// back, where a capture opens on it; its new link-local address taken
// while it runs.
#include "mld_fixture.h"

#include <algorithm>
#include <net/if.h>

#include "link/link.h"
#include "netns_veth.h"

namespace
{

bytes v1_report(const char *group) { return mld_frame(mld_msg(131, group)); }
bytes done(const char *group) { return mld_frame(mld_msg(132, group)); }

constexpr uint32_t running = link_admin_up | link_carrier;

// The state of the querier's interface: its index, flags and link-local
// address ("" none), with what happened since the last change. A global
// address is of no concern to MLD.
link_change change(uint32_t index, uint32_t flags, const char *link_local = "fe80::2",
		   uint32_t happened = 0)
{
	link_change c{};
	c.happened = happened;
	c.state.index = index;
	c.state.flags = flags | link_has_ipv6;
	memcpy(c.state.ipv6, ip6("2001:db8::2").data(), 16);
	if (*link_local != '\0') {
		c.state.flags |= link_has_link_local;
		memcpy(c.state.ipv6_link_local, ip6(link_local).data(), 16);
	}
	return c;
}

std::string mld_lines(const std::string &log)
{
	std::string out;
	size_t at = 0;
	while (at < log.size()) {
		size_t end = log.find('\n', at);
		end = end == std::string::npos ? log.size() : end + 1;
		if (log.compare(at, 4, "MLD(") == 0)
			out += log.substr(at, end - at);
		at = end;
	}
	return out;
}

} // namespace

// Started as the querier in quick mode, start-up's timers kept; on veth-b,
// ff05::1 has listeners and an address-specific query sequence under way,
// ff05::2 has listeners.
struct mld_link : mld_fixture {
	mld_interface *v = nullptr;
	mld_group *g1 = nullptr, *g2 = nullptr;

	void SetUp() override
	{
		mld_fixture::SetUp();
		testing::internal::CaptureStderr();
		build({"ff05::1", "ff05::2"});
		start(querier_quick);
		v = iface();
		g1 = &v->groups[0];
		g2 = &v->groups[1];
		receive(v1_report("ff05::1"));
		receive(done("ff05::1"));
		receive(v1_report("ff05::2"));
		(void)testing::internal::GetCapturedStderr();
		ASSERT_TRUE(pending(mld_send_group_query, g1));
		ASSERT_TRUE(g2->active);
		mld_sent.clear();
	}

	std::string apply(const link_change &ch)
	{
		testing::internal::CaptureStderr();
		mld_apply_link(v, &ch);
		return mld_lines(testing::internal::GetCapturedStderr());
	}

	bool querying()
	{
		return pending(mld_send_general_query, v) || pending(mld_querier_timeout, v) ||
		       pending(mld_send_mrd_advert, v);
	}

	bool forwarding(int bridge) { return bis[(size_t)bridge]->outbound_active.load() != 0; }
};

TEST_F(mld_link, DownPausesAndKeepsTheGroups)
{
	struct row {
		const char *what;
		link_change ch;
	};
	const row rows[] = {
		{"down", change(7, link_carrier)},
		{"no carrier", change(7, link_admin_up)},
		{"without its link-local address", change(7, running, "")},
	};
	for (const row &r : rows) {
		int64_t g1_ends = expiry(mld_group_timeout, g1),
			g2_ends = expiry(mld_group_timeout, g2);
		EXPECT_EQ(apply(r.ch), "MLD(veth-b): Querier paused\n") << r.what;
		EXPECT_TRUE(v->paused) << r.what;
		EXPECT_FALSE(querying()) << r.what;
		EXPECT_EQ(text(v->querier_address), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")
			<< r.what;
		// The sequence under way ends; the listeners known stay, and
		// their timers still run.
		EXPECT_FALSE(pending(mld_send_group_query, g1)) << r.what;
		EXPECT_EQ(g1->group_query_count, 0u) << r.what;
		EXPECT_TRUE(g1->active && g2->active) << r.what;
		EXPECT_EQ(expiry(mld_group_timeout, g1), g1_ends) << r.what;
		EXPECT_EQ(expiry(mld_group_timeout, g2), g2_ends) << r.what;
		EXPECT_TRUE(forwarding(0) && forwarding(1)) << r.what;
		EXPECT_EQ(v->ifindex, 7u) << r.what;
		// Paused already: a change that keeps it so does nothing.
		EXPECT_EQ(apply(r.ch), "") << r.what;
		EXPECT_TRUE(mld_sent.empty()) << r.what;
		TearDown();
		SetUp();
	}

	// Listeners that left while it was down still time out.
	(void)apply(change(7, link_carrier));
	fire(mld_group_timeout, g1);
	EXPECT_FALSE(g1->active);
	EXPECT_FALSE(forwarding(0));
	EXPECT_TRUE(forwarding(1));
}

TEST_F(mld_link, GoneEndsItsGroups)
{
	debug_level = 0;
	receive(v1_report("ff05::5")); // learned: no bridge has it
	ASSERT_EQ(v->group_count, 3u);
	mld_group *learned = &v->groups[2];
	ASSERT_TRUE(learned->active);
	debug_level = 1;
	testing::internal::CaptureStderr();
	link_change gone = change(0, 0, "", link_renew_ipv4 | link_renew_ipv6 | link_bounced);
	gone.state.flags = 0;
	mld_apply_link(v, &gone);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Bridge(IPv6/5000): Deactivating outbound interface veth-b\n"
		  "Bridge(IPv6/5001): Deactivating outbound interface veth-b\n");
	EXPECT_TRUE(v->paused);
	EXPECT_EQ(v->ifindex, 0u);
	EXPECT_FALSE(querying());
	for (mld_group *g : {g1, g2, learned}) {
		EXPECT_FALSE(g->active);
		EXPECT_FALSE(pending(mld_group_timeout, g));
		EXPECT_FALSE(pending(mld_send_group_query, g));
	}
	EXPECT_FALSE(forwarding(0) || forwarding(1));
	EXPECT_EQ(mld_evm->timer_count, 0);

	// Gone while paused already: its groups end all the same.
	TearDown();
	SetUp();
	EXPECT_EQ(apply(change(7, link_carrier)), "MLD(veth-b): Querier paused\n");
	EXPECT_TRUE(g2->active);
	EXPECT_EQ(apply(gone), "");
	EXPECT_FALSE(g1->active || g2->active);
	EXPECT_FALSE(forwarding(0) || forwarding(1));
	EXPECT_TRUE(mld_sent.empty());
}

TEST_F(mld_link, CaptureNotReopenedStaysPaused)
{
	// The fixture's interface does not exist: the capture cannot open,
	// whether it came back up or went down and up between two looks.
	struct row {
		const char *what;
		bool paused_before;
		link_change up;
		const char *address;
	};
	const row rows[] = {
		{"back up", true, change(7, running, "fe80::6"), "fe80::6"},
		{"bounced", false, change(7, running, "fe80::9:1", link_bounced), "fe80::9:1"},
	};
	for (const row &r : rows) {
		if (r.paused_before)
			(void)apply(change(7, link_carrier));
		std::string log = apply(r.up);
		EXPECT_EQ(log.rfind("MLD(veth-b): ", 0), 0u) << r.what << ": " << log;
		EXPECT_NE(log.find("MLD(veth-b): capture not reopened: "), std::string::npos)
			<< r.what << ": " << log;
		EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
			  r.paused_before ? 1 : 2) // with its "paused" line
			<< r.what << ": " << log;
		EXPECT_TRUE(v->paused) << r.what;
		EXPECT_EQ(v->pcap, nullptr) << r.what;
		EXPECT_FALSE(querying()) << r.what;
		// Its new address is taken all the same, for when it opens.
		EXPECT_EQ(text(v->address), r.address) << r.what;

		// Tried again at every change; the line at most once a second.
		EXPECT_EQ(apply(r.up), "") << r.what;
		EXPECT_TRUE(v->paused) << r.what;
		EXPECT_TRUE(mld_sent.empty()) << r.what;
		EXPECT_EQ(mld_evm->fd_count, 0) << r.what;
		TearDown();
		SetUp();
	}
}

TEST_F(mld_link, NewAddressWhileRunningIsTakenWithoutARestart)
{
	int64_t query_at = expiry(mld_send_general_query, v),
		advert_at = expiry(mld_send_mrd_advert, v);
	link_change moved = change(7, running | link_has_hwaddr, "fe80::6");
	const uint8_t hw[6] = {0x02, 0, 0, 0, 0, 0x66};
	memcpy(moved.state.hwaddr, hw, 6);
	EXPECT_EQ(apply(moved), "");
	EXPECT_FALSE(v->paused);
	EXPECT_EQ(text(v->address), "fe80::6");
	EXPECT_TRUE(mld_is_querier(v)) << "it was us, it still is";
	EXPECT_EQ(expiry(mld_send_general_query, v), query_at);
	EXPECT_EQ(expiry(mld_send_mrd_advert, v), advert_at);
	EXPECT_TRUE(mld_sent.empty());

	// Every frame comes from the new addresses, its checksum right: the
	// pseudo-header holds the source.
	fire(mld_send_general_query, v);
	fire(mld_send_mrd_advert, v);
	fire(mld_send_group_query, g1);
	ASSERT_EQ(mld_sent.size(), 3u);
	for (const bytes &f : mld_sent) {
		EXPECT_EQ(bytes(f.begin() + 6, f.begin() + 12), bytes(hw, hw + 6));
		EXPECT_EQ(text(&f[22]), "fe80::6");
		EXPECT_EQ(icmp6_checksum(&f[62], (int32_t)f.size() - 62, &f[22], &f[38], 58), 0)
			<< f.size() << "-byte frame";
	}

	// Another querier: followed, whatever our address.
	receive(mld_frame(mld_v2_query("::", 10000, 2, 125), {.source = "fe80::1"}));
	ASSERT_EQ(text(v->querier_address), "fe80::1");
	EXPECT_EQ(apply(change(7, running, "fe80::7")), "");
	EXPECT_EQ(text(v->querier_address), "fe80::1");
	EXPECT_EQ(text(v->address), "fe80::7");
	EXPECT_EQ(bytes(v->hwaddr, v->hwaddr + 6), bytes(hw, hw + 6)) << "not told: kept";
}

// Last: it makes veth-b in a network namespace of the process's own.
TEST_F(mld_link, BackUpStartsAgainAsAtStartUp)
{
	if (!netns_veth_add("veth-b"))
		GTEST_SKIP() << "needs root for a network namespace";
	uint32_t index = if_nametoindex("veth-b");
	struct row {
		uint32_t mode;
		const char *started; // the lines after "Querier started again"
	};
	const row rows[] = {
		{querier_quick,
		 "MLD(veth-b) [fe80::6]: sending Multicast Router Discovery advertisement\n"
		 "MLD(veth-b) [fe80::6]: Querier mode activated\n"
		 "MLD(veth-b) [fe80::6]: sending general query\n"},
		{querier_delay,
		 "MLD(veth-b) [fe80::6]: sending Multicast Router Discovery advertisement\n"},
	};
	v->ifindex = index; // the querier runs on the real veth-b
	for (const row &r : rows) {
		mld_querier_mode = r.mode;
		ASSERT_EQ(apply(change(index, link_carrier)), "MLD(veth-b): Querier paused\n");
		mld_sent.clear();
		mark();
		std::string log = apply(change(index, running, "fe80::6"));
		EXPECT_EQ(log, std::string("MLD(veth-b): Querier started again\n") + r.started)
			<< r.mode;
		ASSERT_FALSE(v->paused) << r.mode;
		ASSERT_NE(v->pcap, nullptr) << r.mode;
		// The capture is watched by the querier's loop.
		ASSERT_EQ(mld_evm->fd_count, 1) << r.mode;
		EXPECT_EQ(mld_evm->fds[0].fd, pcap_get_selectable_fd(v->pcap)) << r.mode;
		EXPECT_EQ(mld_evm->fds[0].arg, v) << r.mode;
		// As at start-up: the advertisement at once, then the query and
		// its start-up schedule in quick mode, the wait for another
		// querier in the others.
		ASSERT_FALSE(mld_sent.empty()) << r.mode;
		EXPECT_EQ(mld_sent[0].size(), mld_mrd_frame_size) << r.mode;
		EXPECT_TRUE(pending(mld_send_mrd_advert, v)) << r.mode;
		if (r.mode == querier_quick) {
			ASSERT_EQ(mld_sent.size(), 2u);
			EXPECT_EQ(text(&mld_sent[1][22]), "fe80::6");
			EXPECT_TRUE(armed(mld_send_general_query, v, 31250));
			EXPECT_TRUE(mld_is_querier(v));
			EXPECT_FALSE(pending(mld_querier_timeout, v));
		} else {
			EXPECT_EQ(mld_sent.size(), 1u);
			EXPECT_TRUE(armed(mld_querier_timeout, v, 125500));
			EXPECT_FALSE(pending(mld_send_general_query, v));
		}
		// The groups known before stayed: it was down, not gone.
		EXPECT_TRUE(g1->active) << r.mode;
	}

	// Gone: the capture is closed and no longer watched.
	EXPECT_EQ(apply(change(0, 0, "")), "MLD(veth-b): Querier paused\n");
	EXPECT_EQ(v->pcap, nullptr);
	EXPECT_EQ(mld_evm->fds[0].fd, -1);
	EXPECT_FALSE(g1->active);
	netns_veth_del("veth-b");
}
