// The interface watch: an interface's state from the interface address
// list, what differs between two states and the line that tells it; then
// the table's bookkeeping, on the interface list of the test process: what
// a notification marks, what a look hands to the threads (seen through the
// request pipe of a bridge on the interface) and, in a network namespace of
// our own, the whole path from the kernel's notifications to the log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge_fixture.h"
#include "core/core.h"
#include "evm/evm.h"
#include "link/link.h"

namespace
{

// --- an interface address list of our own ----------------------------------

// One entry: an address ("10.0.0.1", "fe80::1"), or with addr null the
// link-level entry of an interface of this index.
struct spec {
	const char *name;
	const char *addr;
	uint32_t index;
	unsigned flags;
};

constexpr unsigned up_running = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

// The entries in order, each address in storage of its own; a link-level
// entry carries the hardware address 02:00:00:00:00:<index>, none when its
// index is 8 (as a tunnel has none).
struct iflist {
	std::deque<sockaddr_storage> addrs;
	std::deque<ifaddrs> entries;

	explicit iflist(const std::vector<spec> &specs)
	{
		for (const spec &s : specs) {
			sockaddr_storage &ss = addrs.emplace_back();
			memset(&ss, 0, sizeof ss);
			if (s.addr == nullptr) {
				auto *ll = reinterpret_cast<sockaddr_ll *>(&ss);
				ll->sll_family = AF_PACKET;
				ll->sll_ifindex = (int)s.index;
				ll->sll_halen = s.index == 8 ? 0 : 6;
				ll->sll_addr[0] = 0x02;
				ll->sll_addr[5] = (uint8_t)s.index;
			} else if (strchr(s.addr, ':') == nullptr) {
				auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
				sin->sin_family = AF_INET;
				inet_pton(AF_INET, s.addr, &sin->sin_addr);
			} else {
				auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
				sin6->sin6_family = AF_INET6;
				inet_pton(AF_INET6, s.addr, &sin6->sin6_addr);
			}
			ifaddrs &e = entries.emplace_back();
			memset(&e, 0, sizeof e);
			e.ifa_name = const_cast<char *>(s.name);
			e.ifa_flags = s.flags;
			e.ifa_addr = reinterpret_cast<sockaddr *>(&ss);
		}
		for (size_t k = 0; k + 1 < entries.size(); k++)
			entries[k].ifa_next = &entries[k + 1];
	}
	const ifaddrs *head() const { return entries.empty() ? nullptr : &entries.front(); }
};

std::string text(int family, const uint8_t *addr)
{
	char buf[INET6_ADDRSTRLEN];
	return inet_ntop(family, addr, buf, sizeof buf);
}

// A state from its parts; addresses "" are absent.
link_state make_state(uint32_t index, uint32_t flags, const char *v4, const char *v6,
		      const char *ll = "", uint8_t hw = 0)
{
	link_state s{};
	s.index = index;
	s.flags = flags;
	if (*v4 != '\0' && inet_pton(AF_INET, v4, s.ipv4) == 1)
		s.flags |= link_has_ipv4;
	if (*v6 != '\0' && inet_pton(AF_INET6, v6, s.ipv6) == 1)
		s.flags |= link_has_ipv6;
	if (*ll != '\0' && inet_pton(AF_INET6, ll, s.ipv6_link_local) == 1)
		s.flags |= link_has_link_local;
	if (hw != 0) {
		s.hwaddr[0] = 0x02;
		s.hwaddr[5] = hw;
		s.flags |= link_has_hwaddr;
	}
	return s;
}

constexpr uint32_t up = link_admin_up | link_carrier;

// Member by member: the padding of a state is no part of it.
::testing::AssertionResult same(const link_state &a, const link_state &b)
{
	if (a.index == b.index && a.flags == b.flags && memcmp(a.ipv4, b.ipv4, 4) == 0 &&
	    memcmp(a.ipv6, b.ipv6, 16) == 0 &&
	    memcmp(a.ipv6_link_local, b.ipv6_link_local, 16) == 0 &&
	    memcmp(a.hwaddr, b.hwaddr, 6) == 0)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << "index " << a.index << " flags " << a.flags << " " << text(AF_INET, a.ipv4) << " "
	       << text(AF_INET6, a.ipv6) << " " << text(AF_INET6, a.ipv6_link_local);
}

TEST(link, StateFromTheInterfaceList)
{
	struct row {
		const char *what;
		std::vector<spec> list;
		uint32_t index, flags; // address flags as the addresses below say
		const char *v4, *v6, *ll;
	};
	const uint32_t hw = link_has_hwaddr, v4 = link_has_ipv4, v6 = link_has_ipv6,
		       ll = link_has_link_local;
	// clang-format off
	const row rows[] = {
		{"the addresses chosen as at start-up", {
			{"eth1", nullptr, 5, up_running}, {"eth1", "169.254.3.3", 0, up_running},
			{"eth1", "10.0.0.1", 0, up_running}, {"eth1", "10.0.0.2", 0, up_running},
			{"eth1", "fe80::1", 0, up_running}, {"eth1", "fd00::1", 0, up_running},
			{"eth1", "2001:db8::1", 0, up_running}, {"eth1", "2001:db8::2", 0, up_running}},
		 5, up | hw | v4 | v6 | ll, "10.0.0.1", "2001:db8::1", "fe80::1"},
		{"global IPv6 over unique local over link-local, in any order", {
			{"eth1", "fe80::9", 0, IFF_UP}, {"eth1", "fd00::1", 0, IFF_UP},
			{"eth1", "2001:db8::5", 0, IFF_UP}, {"eth1", nullptr, 6, IFF_UP}},
		 6, link_admin_up | hw | v6 | ll, "", "2001:db8::5", "fe80::9"},
		{"IPv4 link-local only when there is no other", {
			{"eth1", nullptr, 5, up_running}, {"eth1", "169.254.3.3", 0, up_running},
			{"eth1", "169.254.4.4", 0, up_running}},
		 5, up | hw | v4, "169.254.3.3", "", ""},
		{"unique local over link-local", {
			{"eth1", nullptr, 5, up_running}, {"eth1", "fe80::1", 0, up_running},
			{"eth1", "fd00::1", 0, up_running}},
		 5, up | hw | v6 | ll, "", "fd00::1", "fe80::1"},
		{"link-local alone is the IPv6 address too", {
			{"eth1", nullptr, 5, up_running}, {"eth1", "fe80::1", 0, up_running}},
		 5, up | hw | v6 | ll, "", "fe80::1", "fe80::1"},
		{"down by the operator", {
			{"eth1", nullptr, 5, IFF_MULTICAST}, {"eth1", "10.0.0.1", 0, IFF_MULTICAST}},
		 5, hw | v4, "10.0.0.1", "", ""},
		{"up without carrier", {{"eth1", nullptr, 5, IFF_UP}},
		 5, link_admin_up | hw, "", "", ""},
		{"no hardware address", {{"eth1", nullptr, 8, up_running}},
		 8, up, "", "", ""},
		{"other interfaces' entries left out", {
			{"eth0", nullptr, 2, up_running}, {"eth0", "10.9.9.9", 0, up_running},
			{"eth1", nullptr, 5, IFF_MULTICAST}, {"eth10", "10.8.8.8", 0, up_running},
			{"eth", "fe80::8", 0, up_running}, {"eth0", "2001:db8::9", 0, up_running}},
		 5, hw, "", "", ""},
		{"absent", {{"eth0", nullptr, 2, up_running}, {"eth0", "10.9.9.9", 0, up_running}},
		 0, 0, "", "", ""},
		{"addresses without a link-level entry: no index, absent", {
			{"eth1", "10.0.0.1", 0, up_running}},
		 0, 0, "", "", ""},
		{"empty list", {}, 0, 0, "", "", ""},
	};
	// clang-format on
	for (const row &r : rows) {
		iflist list(r.list);
		link_state s;
		memset(&s, 0x5a, sizeof s); // all of it is written
		link_read_state(list.head(), "eth1", &s);
		link_state want = make_state(r.index, r.flags & ~(v4 | v6 | ll), r.v4, r.v6, r.ll,
					     (r.flags & hw) ? (uint8_t)r.index : 0);
		EXPECT_EQ(s.index, r.index) << r.what;
		EXPECT_EQ(s.flags, r.flags) << r.what;
		EXPECT_TRUE(same(s, want)) << r.what;
	}
}

TEST(link, CompareTellsWhatDiffers)
{
	const link_state base = make_state(3, up, "10.0.0.1", "2001:db8::1", "fe80::1", 3);
	auto with = [&](auto change) {
		link_state s = base;
		change(s);
		return s;
	};
	struct row {
		const char *what;
		link_state now;
		uint32_t diff;
	};
	const row rows[] = {
		{"the same", base, 0},
		{"new index", with([](link_state &s) { s.index = 4; }), link_diff_index},
		{"down", with([](link_state &s) { s.flags &= ~link_admin_up; }), link_diff_up},
		{"carrier lost", with([](link_state &s) { s.flags &= ~link_carrier; }),
		 link_diff_up},
		{"new IPv4 address", with([](link_state &s) { s.ipv4[3] = 2; }), link_diff_ipv4},
		{"IPv4 address lost", with([](link_state &s) { s.flags &= ~link_has_ipv4; }),
		 link_diff_ipv4},
		{"new IPv6 address", with([](link_state &s) { s.ipv6[15] = 2; }), link_diff_ipv6},
		{"new link-local address", with([](link_state &s) { s.ipv6_link_local[15] = 2; }),
		 link_diff_ipv6},
		{"link-local lost", with([](link_state &s) { s.flags &= ~link_has_link_local; }),
		 link_diff_ipv6},
		{"new hardware address", with([](link_state &s) { s.hwaddr[1] = 9; }),
		 link_diff_hwaddr},
		{"re-created, down, other addresses", with([](link_state &s) {
			 s.index = 9;
			 s.flags &= ~link_carrier;
			 s.ipv4[3] = 7;
			 s.ipv6[15] = 7;
		 }),
		 link_diff_index | link_diff_up | link_diff_ipv4 | link_diff_ipv6},
		{"gone", link_state{},
		 link_diff_index | link_diff_up | link_diff_ipv4 | link_diff_ipv6 |
			 link_diff_hwaddr},
	};
	for (const row &r : rows) {
		EXPECT_EQ(link_compare(base, r.now), r.diff) << r.what;
		EXPECT_EQ(link_compare(r.now, base), r.diff) << r.what << ", the other way";
	}

	// Bytes of an address the state does not hold are no difference.
	link_state a = make_state(3, up, "", ""), b = a;
	b.ipv4[0] = 10;
	b.ipv6[0] = 0x20;
	b.ipv6_link_local[0] = 0xfe;
	b.hwaddr[0] = 2;
	EXPECT_EQ(link_compare(a, b), 0u);
}

TEST(link, DescribeTellsTheChangeInOneLine)
{
	const link_state was = make_state(3, up, "10.0.0.1", "2001:db8::1", "fe80::1");
	struct row {
		const char *what;
		link_state was, now;
		bool went_away;
		const char *line;
	};
	// clang-format off
	const row rows[] = {
		{"gone", was, link_state{}, false, "Interface eth1 is gone"},
		{"back", link_state{}, make_state(5, up, "10.0.0.1", "2001:db8::1"), true,
		 "Interface eth1 is back: index 5, IPv4 10.0.0.1, IPv6 2001:db8::1, link-local none"},
		{"back with a new index", was, make_state(5, up, "10.0.0.1", ""), true,
		 "Interface eth1 is back: index 5, IPv4 10.0.0.1, IPv6 none, link-local none"},
		{"back, down", was, make_state(5, link_admin_up, "", ""), true,
		 "Interface eth1 is back, down: index 5, IPv4 none, IPv6 none, link-local none"},
		{"down", was, make_state(3, link_carrier, "10.0.0.1", "2001:db8::1"), true,
		 "Interface eth1 is down: index 3, IPv4 10.0.0.1, IPv6 2001:db8::1, link-local none"},
		{"down, no carrier", was, make_state(3, link_admin_up, "10.0.0.1", ""), true,
		 "Interface eth1 is down (no carrier): index 3, IPv4 10.0.0.1, IPv6 none, link-local none"},
		{"up", make_state(3, link_admin_up, "", ""), make_state(3, up, "10.0.0.1", ""), true,
		 "Interface eth1 is up: index 3, IPv4 10.0.0.1, IPv6 none, link-local none"},
		{"went away and back", was, was, true,
		 "Interface eth1 is up: index 3, IPv4 10.0.0.1, IPv6 2001:db8::1, link-local fe80::1"},
		{"new addresses", was, make_state(3, up, "10.0.0.2", "fd00::2", "fe80::1"), false,
		 "Interface eth1 has new addresses: index 3, IPv4 10.0.0.2, IPv6 fd00::2, link-local fe80::1"},
	};
	// clang-format on
	for (const row &r : rows) {
		char buf[256];
		memset(buf, 'x', sizeof buf);
		link_describe(buf, sizeof buf, "eth1", r.was, r.now, r.went_away);
		EXPECT_STREQ(buf, r.line) << r.what;
	}

	// A short buffer gets the start of the line, ended.
	char small[17];
	memset(small, 'x', sizeof small);
	link_describe(small, 16, "eth1", was, link_state{}, false);
	EXPECT_STREQ(small, "Interface eth1 ");
	EXPECT_EQ(small[16], 'x');
}

// --- the table ---------------------------------------------------------------

// What a look handed to a thread, as a bridge's forwarding thread gets it.
struct handed {
	uint32_t link, happened, index;
	bool operator==(const handed &) const = default;
};

std::ostream &operator<<(std::ostream &o, const handed &h)
{
	return o << "{link " << h.link << ", happened " << h.happened << ", index " << h.index
		 << "}";
}

// The table holds lo, present in every network namespace, and a name no
// interface has; one bridge has both, its requests going into a pipe of
// the test's own instead of a forwarding thread.
struct link_watch : ::testing::Test {
	uint32_t lo_index = if_nametoindex("lo");
	uint32_t lo = 0, none = 0;
	bridge_table bt;
	bridge &b = *bt.add("239.8.0.1", 5000, {"lo", "ostrel-none0"});
	bridge_pipe pipe_ends{-1, -1};

	void SetUp() override
	{
		ASSERT_NE(lo_index, 0u);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		fcntl(fds[0], F_SETFL, O_NONBLOCK);
		pipe_ends = bridge_pipe{fds[0], fds[1]};
		b.requests = &pipe_ends;
		lo = link_register("lo", lo_index);
		none = link_register("ostrel-none0", 0);
		bt.ifs[0][0].link = lo;
		bt.ifs[0][1].link = none;
		link_hand_to(bridge_follow_link);
		debug_level = 0;
	}
	void TearDown() override
	{
		link_reset();
		close(pipe_ends.read_fd);
		if (pipe_ends.write_fd >= 0)
			close(pipe_ends.write_fd);
	}

	// What the looks so far handed over, in order.
	std::vector<handed> taken()
	{
		std::vector<handed> out;
		bridge_request r;
		while (read(pipe_ends.read_fd, &r, sizeof r) == (ssize_t)sizeof r) {
			EXPECT_EQ(r.kind, (uint32_t)bridge_request_link);
			out.push_back({r.change.link, r.change.happened, r.change.state.index});
		}
		return out;
	}

	static link_state real(const char *name)
	{
		ifaddrs *list;
		link_state s{};
		if (getifaddrs(&list) == 0) {
			link_read_state(list, name, &s);
			freeifaddrs(list);
		}
		return s;
	}

	// The first look, as at start-up: the states as they are.
	void settle()
	{
		link_look();
		(void)taken();
	}
};

constexpr uint32_t renew_both = link_renew_ipv4 | link_renew_ipv6;
constexpr uint32_t all_happened = renew_both | link_bounced;

TEST_F(link_watch, RegisterGivesOneNumberPerName)
{
	EXPECT_EQ(link_register("lo", lo_index), lo);
	EXPECT_EQ(link_register("ostrel-none0", 0), none);
	EXPECT_NE(lo, none);
	EXPECT_EQ(link_count(), 2u);
	link_view v = link_get(none);
	EXPECT_STREQ(v.name, "ostrel-none0");
	EXPECT_EQ(v.state.index, 0u);
	EXPECT_STREQ(link_state_word(v.state), "absent");
	EXPECT_EQ(link_get(lo).state.index, lo_index);
	EXPECT_EQ(v.changes, 0u);
}

TEST_F(link_watch, LookHandsOverWhatChanged)
{
	// Registered with its index alone: the first look finds the rest.
	link_look();
	link_state now = real("lo");
	EXPECT_EQ(taken(), (std::vector<handed>{{lo, 0, lo_index}}));
	EXPECT_TRUE(same(link_get(lo).state, now));
	EXPECT_EQ(link_get(none).state.index, 0u);

	// Nothing noted, nothing changed: nothing to hand over.
	link_look();
	EXPECT_TRUE(taken().empty());

	// The watch had it with another index and down, as before a
	// re-creation: the look finds it as it is.
	link_set_state(lo, make_state(lo_index + 1000, 0, "", ""), 4);
	link_look();
	EXPECT_EQ(taken(), (std::vector<handed>{{lo, 0, lo_index}}));
	EXPECT_EQ(link_get(lo).state.index, lo_index);
	EXPECT_EQ(link_get(lo).changes, 4u); // counted when logged, not when looked at
}

TEST_F(link_watch, NoteMarksTheInterfacesOfAnEvent)
{
	settle();
	auto link_ev = [](uint32_t kind, uint32_t index, bool admin_up, bool carrier,
			  uint32_t mtu = 0, const char *name = "") {
		link_event e{};
		e.kind = kind;
		e.index = index;
		e.admin_up = admin_up;
		e.carrier = carrier;
		e.mtu = mtu;
		snprintf(e.name, sizeof e.name, "%s", name);
		return e;
	};
	auto addr_ev = [](uint32_t kind, uint32_t index, int family, const char *name = "") {
		link_event e{};
		e.kind = kind;
		e.index = index;
		e.family = family;
		snprintf(e.name, sizeof e.name, "%s", name);
		return e;
	};
	const uint32_t li = lo_index, other = 999999;
	struct row {
		const char *what;
		link_event e;
		std::vector<handed> want;
	};
	const row rows[] = {
		{"up with carrier: nothing happened",
		 link_ev(link_event_link, li, true, true, 65536),
		 {}},
		{"down", link_ev(link_event_link, li, false, true), {{lo, all_happened, li}}},
		{"no carrier", link_ev(link_event_link, li, true, false), {{lo, all_happened, li}}},
		{"MTU below the IPv6 minimum",
		 link_ev(link_event_link, li, true, true, 1279),
		 {{lo, link_renew_ipv6, li}}},
		{"MTU at the IPv6 minimum", link_ev(link_event_link, li, true, true, 1280), {}},
		{"gone", link_ev(link_event_link_gone, li, false, false), {{lo, all_happened, li}}},
		{"address added", addr_ev(link_event_address, li, AF_INET), {}},
		{"IPv4 address gone",
		 addr_ev(link_event_address_gone, li, AF_INET),
		 {{lo, link_renew_ipv4, li}}},
		{"IPv6 address gone",
		 addr_ev(link_event_address_gone, li, AF_INET6),
		 {{lo, link_renew_ipv6, li}}},
		{"address of a family not told gone",
		 addr_ev(link_event_address_gone, li, 0),
		 {{lo, renew_both, li}}},
		{"unknown index", link_ev(link_event_link_gone, other, false, false), {}},
		{"re-created: new index, its name",
		 link_ev(link_event_link, other, false, false, 0, "lo"),
		 {{lo, all_happened, li}}},
		{"a name counts for links only",
		 addr_ev(link_event_address_gone, other, 0, "lo"),
		 {}},
		{"an absent interface by its name",
		 link_ev(link_event_link_gone, other, false, false, 0, "ostrel-none0"),
		 {{none, all_happened, 0}}},
		{"index 0 is no interface's", addr_ev(link_event_address_gone, 0, 0), {}},
	};
	for (const row &r : rows) {
		link_note(r.e);
		link_look();
		EXPECT_EQ(taken(), r.want) << r.what;
	}

	// Every interface, as after lost notifications.
	link_note_all(link_renew_ipv4);
	link_look();
	EXPECT_EQ(taken(),
		  (std::vector<handed>{{lo, link_renew_ipv4, li}, {none, link_renew_ipv4, 0}}));
	// Notes add up until the look.
	link_note(addr_ev(link_event_address_gone, li, AF_INET));
	link_note(link_ev(link_event_link, li, true, true, 1000));
	link_look();
	EXPECT_EQ(taken(), (std::vector<handed>{{lo, renew_both, li}}));
}

TEST_F(link_watch, RecreatedLinkIsFoundByNameAndIndex)
{
	settle();
	link_state real_lo = link_get(lo).state;
	// The watch knows it under an old index: the old index's removal is
	// its own, and so is the new index's arrival under its name.
	link_state old = real_lo;
	old.index = lo_index + 1000;
	link_event gone{};
	gone.kind = link_event_link_gone;
	gone.index = old.index;
	link_event back{};
	back.kind = link_event_link;
	back.index = lo_index;
	back.admin_up = back.carrier = true;
	snprintf(back.name, sizeof back.name, "lo");
	for (const link_event &e : {gone, back}) {
		link_set_state(lo, old, 0);
		link_note(e);
		link_look();
		uint32_t h = e.kind == link_event_link_gone ? all_happened : 0;
		EXPECT_EQ(taken(), (std::vector<handed>{{lo, h, lo_index}})) << e.kind;
		EXPECT_EQ(link_get(lo).state.index, lo_index);
	}
}

TEST_F(link_watch, WhatAThreadDidNotTakeIsHandedAgain)
{
	settle();
	link_event down{};
	down.kind = link_event_link;
	down.index = lo_index;
	int write_fd = pipe_ends.write_fd;
	pipe_ends.write_fd = -1; // the thread's pipe is full
	link_note(down);
	link_look();
	EXPECT_TRUE(taken().empty());

	// Kept, with what happened, until a thread takes it; then done.
	pipe_ends.write_fd = write_fd;
	link_look();
	EXPECT_EQ(taken(), (std::vector<handed>{{lo, all_happened, lo_index}}));
	link_look();
	EXPECT_TRUE(taken().empty());
}

// --- in a network namespace of our own ------------------------------------

bool run(const char *cmd) { return system(cmd) == 0; }

// The main loop's part of the watch, for up to ms or until done() holds:
// the notifications read as they come, looks and lines when due.
template <class Done>
void serve_watch(int ms, Done done)
{
	int64_t end = evm_now_ms() + ms;
	while (evm_now_ms() < end && !done()) {
		int wait = link_wait_ms();
		int64_t left = end - evm_now_ms();
		if (wait < 0 || wait > left)
			wait = (int)(left > 0 ? left : 0);
		pollfd p{link_fd(), POLLIN, 0};
		int n = poll(&p, 1, wait);
		link_run(n == 1 && (p.revents & POLLIN) != 0);
	}
}

// Changes made with ip(8), each followed by the line the watch logs for it
// once the interface kept its state for a second, and what it handed to
// the threads. IPv6 is off on t-w, so that no address comes and goes by
// itself.
TEST_F(link_watch, KernelChangesAreLoggedOnceSettled)
{
	if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
		GTEST_SKIP() << "needs root for a network namespace";
	const char *make = "ip link add t-w type veth peer name p-w && "
			   "sysctl -qw net.ipv6.conf.t-w.disable_ipv6=1 && "
			   "ip link set t-w up && ip link set p-w up && "
			   "ip addr add 10.9.0.1/24 dev t-w";
	ASSERT_TRUE(run("ip link set lo up"));
	ASSERT_TRUE(run(make));
	link_reset();
	uint32_t index = if_nametoindex("t-w");
	uint32_t w = link_register("t-w", index);
	bt.ifs[0][0].link = w;
	bt.ifs[0][1].link = link_register("ostrel-none0", 0);
	link_open();
	link_start();
	testing::internal::CaptureStderr();
	serve_watch(100, [] { return false; });
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing changed";
	ASSERT_EQ(taken().size(), 2u) << "every interface at the first turn";

	struct step {
		const char *what;
		const char *cmd;
		const char *line;  // %u: the index
		uint32_t happened; // handed over at the last hand-over
	};
	const step steps[] = {
		{"peer down", "ip link set p-w down",
		 "Interface t-w is down (no carrier): index %u, IPv4 10.9.0.1, IPv6 none, link-local none\n",
		 all_happened},
		// Within the second the line waits for: one line for the lot.
		{"down and up", "ip link set t-w down && ip link set p-w up && ip link set t-w up",
		 "Interface t-w is up: index %u, IPv4 10.9.0.1, IPv6 none, link-local none\n", 0},
		{"address replaced",
		 "ip addr add 10.9.1.2/24 dev t-w && ip addr del 10.9.0.1/24 dev t-w",
		 "Interface t-w has new addresses: index %u, IPv4 10.9.1.2, IPv6 none, link-local none\n",
		 link_renew_ipv4},
		{"re-created",
		 "ip link del t-w && sleep 0.2 && ip link add t-w type veth peer name p-w && "
		 "sysctl -qw net.ipv6.conf.t-w.disable_ipv6=1 && "
		 "ip link set t-w up && ip link set p-w up && "
		 "ip addr add 10.9.0.3/24 dev t-w",
		 "Interface t-w is back: index %u, IPv4 10.9.0.3, IPv6 none, link-local none\n", 0},
		{"deleted", "ip link del t-w", "Interface t-w is gone\n", all_happened},
	};
	uint64_t changes = 0;
	for (const step &s : steps) {
		ASSERT_TRUE(run(s.cmd)) << s.what;
		testing::internal::CaptureStderr();
		// The line a second after the last change, and no other after it.
		serve_watch(5000, [&] { return link_get(w).changes > changes; });
		serve_watch(200, [] { return false; });
		std::string log = testing::internal::GetCapturedStderr();
		char want[256];
		snprintf(want, sizeof want, s.line, if_nametoindex("t-w"));
		EXPECT_EQ(log, want) << s.what;
		EXPECT_EQ(link_get(w).changes, ++changes) << s.what;
		std::vector<handed> got = taken();
		ASSERT_FALSE(got.empty()) << s.what;
		EXPECT_EQ(got.back().link, w) << s.what;
		EXPECT_EQ(got.back().happened & s.happened, s.happened) << s.what;
		EXPECT_EQ(got.back().index, if_nametoindex("t-w")) << s.what;
	}
	EXPECT_NE(index, 0u);
}

} // namespace
