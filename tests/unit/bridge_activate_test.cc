// Activation sequences, the socket set-up and sockets following their
// interface, on real sockets in a private network namespace with three
// veth links; group memberships are read back from the kernel (`ip maddr`),
// so a join or leave on the wrong socket or interface shows.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "bridge_fixture.h"
#include "core/core.h"

namespace
{

bool lab_ready;

// Once per process: a network namespace of our own with links t-a, t-b, t-c.
struct lab_environment : ::testing::Environment {
	void SetUp() override
	{
#ifdef __linux__
		if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
			return;
		const char *cmd =
			"ip link set lo up && "
			"for x in a b c; do ip link add t-$x type veth peer name p-$x && "
			"sysctl -qw net.ipv6.conf.t-$x.accept_dad=0 && "
			"ip link set t-$x up && ip link set p-$x up; done && "
			"ip addr add 10.8.1.1/24 dev t-a && ip addr add 10.8.2.1/24 dev t-b && "
			"ip addr add 10.8.3.1/24 dev t-c";
		lab_ready = system(cmd) == 0;
#endif
	}
};
const auto *env = ::testing::AddGlobalTestEnvironment(new lab_environment);

bool joined(const char *dev, const char *group)
{
	std::string cmd = std::string("ip maddr show dev ") + dev;
	FILE *f = popen(cmd.c_str(), "r");
	char line[256];
	bool found = false;
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
		char kind[16], addr[64];
		if (sscanf(line, " %15s %63s", kind, addr) == 2 && strcmp(addr, group) == 0)
			found = true;
	}
	if (f != nullptr)
		pclose(f);
	return found;
}

struct activation : ::testing::TestWithParam<int> {
	int family = GetParam();
	const char *group = family == AF_INET ? "239.8.0.1" : "ff05::8:1";
	const char *fam = family == AF_INET ? "IPv4" : "IPv6";
	const char *devs[3] = {"t-a", "t-b", "t-c"};
	bridge_table bt;
	bridge &b = *bt.add(group, 5000, {devs[0], devs[1], devs[2]});
	std::span<bridge_interface> ifs{bt.ifs[0], 3};

	void SetUp() override
	{
		if (!lab_ready)
			GTEST_SKIP() << "needs root for a network namespace";
		for (int k = 0; k < 3; k++) {
			ifs[k].ifindex = if_nametoindex(devs[k]);
			ifs[k].socket = socket(family, SOCK_DGRAM, 0);
			uint8_t a[4] = {10, 8, (uint8_t)(k + 1), 1};
			memcpy(ifs[k].ipv4_addr, a, 4);
			ifs[k].ipv6_link_local_addr[0] = 0xfe; // for the MLD registration
			ifs[k].ipv6_link_local_addr[1] = 0x80;
			ifs[k].ipv6_link_local_addr[15] = (uint8_t)(k + 1);
		}
		debug_level = 1;
	}
	void TearDown() override
	{
		for (auto &i : ifs)
			if (i.socket >= 0)
				close(i.socket);
		debug_level = 0;
	}
	void modes(uint32_t in0, uint32_t out0, uint32_t in1, uint32_t out1, uint32_t in2,
		   uint32_t out2)
	{
		ifs[0].inbound_mode = in0, ifs[0].outbound_mode = out0;
		ifs[1].inbound_mode = in1, ifs[1].outbound_mode = out1;
		ifs[2].inbound_mode = in2, ifs[2].outbound_mode = out2;
	}
	// "a" for each interface whose group is joined in the kernel, and
	// whose flag says so: both must agree.
	std::string members()
	{
		std::string s;
		for (int k = 0; k < 3; k++) {
			bool kernel = joined(devs[k], group);
			EXPECT_EQ(kernel, ifs[k].inbound_active.load() == 1) << devs[k];
			if (kernel)
				s += (char)('a' + k);
		}
		return s;
	}
	std::string line(const char *fmt, const char *dev, const char *mode = nullptr)
	{
		char buf[256];
		snprintf(buf, sizeof buf, fmt, fam, dev, mode);
		return buf;
	}
};

TEST_P(activation, OneDynamicInboundTwoDynamicOutbound)
{
	modes(mode_dynamic, mode_none, mode_none, mode_dynamic, mode_none, mode_dynamic);
	testing::internal::CaptureStderr();
	bridge_activate_outbound(&ifs[1]);
	EXPECT_EQ(members(), "a");
	bridge_activate_outbound(&ifs[2]);
	EXPECT_EQ(members(), "a");
	bridge_deactivate_outbound(&ifs[1]);
	EXPECT_EQ(members(), "a"); // c still wants it
	bridge_deactivate_outbound(&ifs[2]);
	EXPECT_EQ(members(), "");
	EXPECT_EQ(
		testing::internal::GetCapturedStderr(),
		line("Bridge(%s/5000): Activating outbound interface %s (%s)\n", "t-b", "dynamic") +
			line("Bridge(%s/5000): Activating inbound interface %s (%s)\n", "t-a",
			     "dynamic") +
			line("Bridge(%s/5000): Activating outbound interface %s (%s)\n", "t-c",
			     "dynamic") +
			line("Bridge(%s/5000): Deactivating outbound interface %s\n", "t-b") +
			line("Bridge(%s/5000): Deactivating outbound interface %s\n", "t-c") +
			line("Bridge(%s/5000): Deactivating inbound interface %s\n", "t-a"));
	EXPECT_EQ(ifs[1].outbound_active.load() + ifs[2].outbound_active.load(), 0u);
}

TEST_P(activation, OwnOutboundNeverCountsForOwnInbound)
{
	modes(mode_dynamic, mode_dynamic, mode_dynamic, mode_dynamic, mode_none, mode_none);
	bridge_activate_outbound(&ifs[0]);
	EXPECT_EQ(members(), "b");
	bridge_activate_outbound(&ifs[1]);
	EXPECT_EQ(members(), "ab");
	bridge_deactivate_outbound(&ifs[0]);
	EXPECT_EQ(members(), "a"); // b left: only b itself is active; a kept for b
	bridge_deactivate_outbound(&ifs[1]);
	EXPECT_EQ(members(), "");
}

TEST_P(activation, StaticAndForcedStayJoinedAndActive)
{
	modes(mode_forced, mode_none, mode_static, mode_static, mode_dynamic, mode_dynamic);
	bridge_sync_memberships(&b);       // a and b
	bridge_activate_outbound(&ifs[1]); // joins c
	bridge_activate_outbound(&ifs[2]);
	EXPECT_EQ(members(), "abc");

	debug_level = 4;
	testing::internal::CaptureStderr();
	bridge_activate_outbound(&ifs[1]); // already active: nothing at all
	bridge_sync_memberships(&b);
	bridge_deactivate_outbound(&ifs[0]); // not active: nothing, whatever the mode
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	debug_level = 0;
	testing::internal::CaptureStderr();
	bridge_deactivate_outbound(&ifs[1]);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  line("Bridge(%s/5000): Deactivating non-dynamic outbound interface %s\n", "t-b"));
	EXPECT_EQ(ifs[1].outbound_active.load(), 1u);
	bridge_deactivate_outbound(&ifs[2]);
	EXPECT_EQ(members(), "abc"); // c still needed by b; a and b never left
}

TEST_P(activation, FailedJoinOrLeaveIsTriedAgain)
{
	const char *join = family == AF_INET ? "IP_ADD_MEMBERSHIP" : "IPV6_JOIN_GROUP";
	const char *leave = family == AF_INET ? "IP_DROP_MEMBERSHIP" : "IPV6_LEAVE_GROUP";
	modes(mode_dynamic, mode_none, mode_none, mode_dynamic, mode_none, mode_dynamic);
	int good = ifs[0].socket;
	ifs[0].socket = -1;
	debug_level = 0;
	testing::internal::CaptureStderr();
	bridge_activate_outbound(&ifs[1]);
	char want[256];
	snprintf(want, sizeof want,
		 "Bridge(%s/5000): setsockopt (%s) on interface t-a failed: Bad file descriptor\n",
		 fam, join);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
	EXPECT_EQ(members(), "");

	ifs[0].socket = good;
	bridge_activate_outbound(&ifs[2]); // tries a again
	EXPECT_EQ(members(), "a");

	bridge_deactivate_outbound(&ifs[1]);
	ifs[0].socket = -1;
	testing::internal::CaptureStderr();
	bridge_deactivate_outbound(&ifs[2]);
	snprintf(want, sizeof want,
		 "Bridge(%s/5000): setsockopt (%s) on interface t-a failed: Bad file descriptor\n",
		 fam, leave);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
	EXPECT_EQ(ifs[0].inbound_active.load(), 0u) << "inactive while the leave is owed";
	ifs[0].socket = good;
	bridge_sync_memberships(&b); // the next sync leaves
	EXPECT_EQ(members(), "");
}

TEST_P(activation, RepeatedJoinFailuresAreLimited)
{
	modes(mode_dynamic, mode_none, mode_none, mode_dynamic, mode_none, mode_none);
	int good = ifs[0].socket;
	ifs[0].socket = -1;
	debug_level = 0;
	testing::internal::CaptureStderr();
	for (int n = 0; n < 100; n++) {
		bridge_activate_outbound(&ifs[1]);
		bridge_deactivate_outbound(&ifs[1]);
	}
	char want[256];
	snprintf(want, sizeof want,
		 "Bridge(%s/5000): setsockopt (%s) on interface t-a failed: Bad file descriptor\n",
		 fam, family == AF_INET ? "IP_ADD_MEMBERSHIP" : "IPV6_JOIN_GROUP");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
	ifs[0].socket = good;
}

// Start-up: every socket first, then the start-up state.
TEST_P(activation, OpenSocketsAndStartUpState)
{
	for (auto &i : ifs)
		close(i.socket);
	// a: static inbound only; b: static outbound only; c: dynamic both.
	modes(mode_static, mode_none, mode_none, mode_static, mode_dynamic, mode_dynamic);
	b.port = 5001;
	debug_level = 0;
	bridge_open_sockets();
	EXPECT_EQ(members(), "ac"); // b joins nothing; c joined by b's activation
	EXPECT_EQ(ifs[0].outbound_active.load(), 0u);
	EXPECT_EQ(ifs[1].outbound_active.load(), 1u);
	EXPECT_EQ(ifs[2].outbound_active.load(), 0u); // handed to the querier

	// From here on other threads ask through the bridge's pipe: it never
	// blocks them, and no child inherits it. The daemon keeps it; the test
	// frees it, for the leak checker.
	ASSERT_NE(b.requests, nullptr);
	for (int fd : {b.requests->read_fd, b.requests->write_fd}) {
		EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
		EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
		close(fd);
	}
	free(b.requests);
	b.requests = nullptr;

	for (int k = 0; k < 3; k++) {
		int fd = ifs[k].socket;
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
		sockaddr_storage ss{};
		socklen_t len = sizeof ss;
		getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
		EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), 5001);
		auto get = [fd](int level, int option) {
			int v = -1;
			socklen_t l = sizeof v;
			getsockopt(fd, level, option, &v, &l);
			return v;
		};
		EXPECT_EQ(get(SOL_SOCKET, SO_REUSEADDR), 1);
		EXPECT_GE(get(SOL_SOCKET, SO_RCVBUF), 1 << 20);
		if (family == AF_INET) {
			EXPECT_EQ(get(IPPROTO_IP, IP_MULTICAST_TTL), 1);
			EXPECT_EQ(get(IPPROTO_IP, IP_MULTICAST_LOOP), 0);
#ifdef __linux__
			EXPECT_EQ(get(IPPROTO_IP, IP_PKTINFO), 1);
			EXPECT_EQ(get(IPPROTO_IP, IP_MULTICAST_ALL), 0);
			EXPECT_EQ(get(SOL_SOCKET, SO_REUSEPORT), 0); // see bridge_os_linux.cc
#endif
		} else {
			EXPECT_EQ(get(IPPROTO_IPV6, IPV6_V6ONLY), 1);
			EXPECT_EQ(get(IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 1);
			EXPECT_EQ(get(IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
			EXPECT_EQ(get(IPPROTO_IPV6, IPV6_MULTICAST_IF), (int)ifs[k].ifindex);
			EXPECT_EQ(get(IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
			EXPECT_EQ(get(SOL_SOCKET, SO_REUSEPORT), 1);
#ifdef __linux__
			EXPECT_EQ(get(IPPROTO_IPV6, IPV6_MULTICAST_ALL), 0);
			EXPECT_EQ(get(SOL_SOCKET, SO_BINDTOIFINDEX), (int)ifs[k].ifindex);
#endif
		}
	}
}

TEST_P(activation, OpenSocketsFailureIsFatal)
{
	for (auto &i : ifs)
		close(i.socket);
	modes(mode_static, mode_none, mode_none, mode_static, mode_none, mode_none);
	b.interface_count = 2;
	// An address or index that no interface has.
	const uint8_t nowhere[4] = {10, 99, 99, 99};
	memcpy(ifs[1].ipv4_addr, nowhere, 4);
	ifs[1].ifindex = 999999;
	const char *want =
		family == AF_INET
			? "^setsockopt \\(IP_MULTICAST_IF\\) for IPv4 on t-b failed: Cannot assign requested address\n$"
			: "^setsockopt \\(IPV6_MULTICAST_IF\\) for IPv6 on t-b failed: No such device\n$";
	EXPECT_EXIT(bridge_open_sockets(), ::testing::ExitedWithCode(1), want);
	for (auto &i : ifs)
		i.socket = -1;
}

INSTANTIATE_TEST_SUITE_P(Families, activation, ::testing::Values(AF_INET, AF_INET6),
			 [](const auto &info) {
				 return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
			 });

// --- following the interface ------------------------------------------------

// t-a as the lab makes it, after the old one (if any) is deleted: a new
// interface with a new index.
bool recreate_t_a()
{
	return system("ip link del t-a 2>/dev/null; "
		      "ip link add t-a type veth peer name p-a && "
		      "sysctl -qw net.ipv6.conf.t-a.accept_dad=0 && "
		      "ip link set t-a up && ip link set p-a up && "
		      "ip addr add 10.8.1.1/24 dev t-a && "
		      "sysctl -qw net.ipv4.conf.p-a.accept_local=1") == 0;
}

// A change of interface `link` to `index`, with its addresses and state.
link_change change_of(uint32_t link, uint32_t index, uint32_t flags, uint32_t happened = 0)
{
	link_change c{};
	c.link = link;
	c.happened = happened;
	c.state.index = index;
	c.state.flags = flags;
	return c;
}

constexpr uint32_t link_all_up =
	link_admin_up | link_carrier | link_has_ipv4 | link_has_ipv6 | link_has_link_local;

// Sockets set up on their interfaces as at start-up: bound where the
// system needs it, sending by index; a and b have the link numbers 0 and 1.
struct following : activation {
	void SetUp() override
	{
		activation::SetUp();
		if (IsSkipped())
			return;
		for (uint32_t k = 0; k < 3; k++) {
			ifs[k].link = k;
			const char *option;
			ASSERT_EQ(bridge_os_bind_device(ifs[k].socket, family, &ifs[k], &option),
				  0);
			ASSERT_EQ(bridge_send_by(ifs[k].socket, family, ifs[k].ifindex, &option),
				  0);
		}
		modes(mode_static, mode_none, mode_none, mode_static, mode_none, mode_none);
		debug_level = 0;
		bridge_sync_memberships(&b);
		ASSERT_EQ(members(), "a");
	}

	int get(int fd, int level, int option)
	{
		int v = -1;
		socklen_t l = sizeof v;
		getsockopt(fd, level, option, &v, &l);
		return v;
	}

	// Whether a datagram sent from a's socket to the group leaves by t-a:
	// it arrives on its peer p-a, as the arrival control message tells.
	bool sent_by_t_a()
	{
		uint16_t port = 5009;
		int r = socket(family, SOCK_DGRAM, 0);
		int one = 1;
		setsockopt(r, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		const char *option;
		EXPECT_EQ(bridge_os_arrival_on(r, family, &option), 0);
		sockaddr_storage at{}, to{};
		to = b.destination;
		reinterpret_cast<sockaddr_in *>(&to)->sin_port = htons(port); // same offset in v6
		at.ss_family = (sa_family_t)family;
		reinterpret_cast<sockaddr_in *>(&at)->sin_port = htons(port);
		socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
		EXPECT_EQ(bind(r, reinterpret_cast<sockaddr *>(&at), len), 0) << strerror(errno);
		unsigned peer = if_nametoindex("p-a");
		bridge_interface listener{};
		listener.socket = r;
		EXPECT_EQ(bridge_membership(&b, &listener, peer, true), 0);
		bool arrived = false;
		if (sendto(ifs[0].socket, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), len) == 1) {
			for (;;) {
				pollfd p{r, POLLIN, 0};
				if (poll(&p, 1, 1000) != 1)
					break;
				char buf[16];
				alignas(cmsghdr) char control[256];
				iovec iov{buf, sizeof buf};
				msghdr m{};
				m.msg_iov = &iov;
				m.msg_iovlen = 1;
				m.msg_control = control;
				m.msg_controllen = sizeof control;
				if (recvmsg(r, &m, 0) < 0)
					break;
				bridge_arrival a;
				// A looped-back copy arrives on t-a itself.
				if (bridge_arrival_read(&m, family, &a) && a.index == peer) {
					arrived = true;
					break;
				}
			}
		}
		close(r);
		return arrived;
	}
};

TEST_P(following, RecreatedInterfaceIsFollowedByItsNewIndex)
{
	uint32_t old = ifs[0].ifindex;
	ASSERT_TRUE(recreate_t_a());
	uint32_t now = if_nametoindex("t-a");
	ASSERT_NE(now, old);
	EXPECT_FALSE(joined("t-a", group)) << "the kernel dropped it with the old t-a";
	EXPECT_FALSE(sent_by_t_a()) << "still sending by the old index";

	// The look that found it gone: nothing to join, nothing taken from it.
	const uint32_t all = link_renew_ipv4 | link_renew_ipv6 | link_bounced;
	link_change gone = change_of(0, 0, 0, all);
	bridge_apply_link(&b, &gone);
	EXPECT_EQ(ifs[0].link_usable.load(), 0u);
	EXPECT_EQ(ifs[0].inbound_active.load(), 0u);
	EXPECT_EQ(ifs[0].joined_index, 0u);
	EXPECT_EQ(ifs[0].ifindex.load(), old);

	// The look that found it back: bound, sending and joined on the new index.
	link_change back = change_of(0, now, link_all_up, all);
	bridge_apply_link(&b, &back);
	EXPECT_EQ(ifs[0].ifindex.load(), now);
	EXPECT_EQ(ifs[0].joined_index, now);
	EXPECT_EQ(ifs[0].link_usable.load(), 1u);
	EXPECT_EQ(members(), "a");
	int fd = ifs[0].socket;
	if (family == AF_INET6) {
		EXPECT_EQ(get(fd, SOL_SOCKET, SO_BINDTOIFINDEX), (int)now);
		EXPECT_EQ(get(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), (int)now);
	} else {
		// Not bound (see bridge_os_linux.cc); IP_MULTICAST_IF reads back
		// only an address, none when set by index, so the send tells.
		EXPECT_EQ(get(fd, SOL_SOCKET, SO_BINDTOIFINDEX), 0);
	}
	EXPECT_TRUE(sent_by_t_a());

	// The other interfaces' sockets are left as they were.
	EXPECT_EQ(ifs[1].ifindex.load(), if_nametoindex("t-b"));
	if (family == AF_INET6) {
		EXPECT_EQ(get(ifs[1].socket, SOL_SOCKET, SO_BINDTOIFINDEX), (int)ifs[1].ifindex);
	}
}

TEST_P(following, NewIndexWithoutNoticeIsJoinedOnAlone)
{
	// Gone and back between two looks, its notifications lost: one change
	// with the new index and nothing said of what happened. The
	// membership on the old index goes all the same.
	ASSERT_TRUE(recreate_t_a());
	uint32_t now = if_nametoindex("t-a");
	debug_level = 1;
	testing::internal::CaptureStderr();
	link_change c = change_of(0, now, link_all_up);
	bridge_apply_link(&b, &c);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  line("Bridge(%s/5000): Activating inbound interface %s (%s)\n", "t-a", "static"));
	EXPECT_EQ(ifs[0].joined_index, now);
	EXPECT_EQ(members(), "a");
	EXPECT_TRUE(sent_by_t_a());
}

TEST_P(following, RenewOfItsFamilyJoinsAgain)
{
	bool v6 = family == AF_INET6;
	uint32_t index = ifs[0].ifindex;
	struct row {
		const char *what;
		uint32_t happened;
		bool rejoined;
	};
	const row rows[] = {
		{"renew of its family", v6 ? link_renew_ipv6 : link_renew_ipv4, true},
		{"renew of both", link_renew_ipv4 | link_renew_ipv6, true},
		{"renew of the other family", v6 ? link_renew_ipv4 : link_renew_ipv6, false},
		{"bounced alone", link_bounced, false},
		{"nothing", 0, false},
	};
	debug_level = 1;
	for (const row &r : rows) {
		link_change c = change_of(0, index, link_all_up, r.happened);
		testing::internal::CaptureStderr();
		bridge_apply_link(&b, &c);
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
			  r.rejoined
				  ? line("Bridge(%s/5000): Activating inbound interface %s (%s)\n",
					 "t-a", "static")
				  : "")
			<< r.what;
		EXPECT_EQ(members(), "a") << r.what;
		EXPECT_EQ(ifs[0].joined_index, index) << r.what;
	}

	// What it is for: below the IPv6 minimum MTU the kernel drops the
	// interface's IPv6 memberships, and nothing brings them back but a
	// new join.
	if (!v6)
		return;
	ASSERT_EQ(system("ip link set t-a mtu 1200 && ip link set t-a mtu 1500"), 0);
	EXPECT_FALSE(joined("t-a", group));
	link_change c = change_of(0, index, link_all_up, link_renew_ipv6);
	bridge_apply_link(&b, &c);
	EXPECT_TRUE(joined("t-a", group));
}

TEST_P(following, UnusableInterfaceKeepsItsMembership)
{
	bool v6 = family == AF_INET6;
	uint32_t index = ifs[0].ifindex;
	const uint32_t run = link_admin_up | link_carrier;
	struct row {
		const char *what;
		uint32_t flags;
		bool usable;
	};
	const row rows[] = {
		{"down", link_carrier | link_has_ipv4 | link_has_ipv6, false},
		{"no carrier", link_admin_up | link_has_ipv4 | link_has_ipv6, false},
		{"up without an IPv4 address", run | link_has_ipv6 | link_has_link_local, v6},
		{"up without an IPv6 address", run | link_has_ipv4, !v6},
		{"up with both", link_all_up, true},
	};
	debug_level = 1;
	for (const row &r : rows) {
		link_change c = change_of(0, index, r.flags);
		testing::internal::CaptureStderr();
		bridge_apply_link(&b, &c);
		EXPECT_EQ(ifs[0].link_usable.load(), r.usable ? 1u : 0u) << r.what;
		EXPECT_EQ(ifs[0].inbound_active.load(), r.usable ? 1u : 0u) << r.what;
		EXPECT_TRUE(joined("t-a", group)) << r.what;
		EXPECT_EQ(ifs[0].joined_index, index) << r.what;

		// Back up: taken again, without a new join.
		link_change up = change_of(0, index, link_all_up);
		bridge_apply_link(&b, &up);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.what;
		EXPECT_EQ(ifs[0].link_usable.load(), 1u) << r.what;
		EXPECT_EQ(members(), "a") << r.what;
	}

	// A change of another interface leaves a alone.
	link_change other = change_of(1, ifs[1].ifindex, 0);
	bridge_apply_link(&b, &other);
	EXPECT_EQ(ifs[0].link_usable.load(), 1u);
	EXPECT_EQ(ifs[1].link_usable.load(), 0u);
	EXPECT_EQ(members(), "a");
}

INSTANTIATE_TEST_SUITE_P(Families, following, ::testing::Values(AF_INET, AF_INET6),
			 [](const auto &info) {
				 return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
			 });

} // namespace
