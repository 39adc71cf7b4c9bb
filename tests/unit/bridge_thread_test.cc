// The forwarding step: arrival interface and destination from the control
// data, the copy rules, batches and their order, offloaded and single
// sends, send failures, counters and the per-copy message.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <net/if.h>
#ifndef __linux__
#include <net/if_dl.h>
#endif
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "bridge_fixture.h"
#include "core/core.h"

namespace
{

// --- control-message parsing -------------------------------------------

struct control {
	alignas(cmsghdr) uint8_t buf[272]{};
	size_t used = 0;

	void add(int level, int type, const void *data, size_t len)
	{
		auto *c = reinterpret_cast<cmsghdr *>(buf + used);
		c->cmsg_level = level;
		c->cmsg_type = type;
		c->cmsg_len = CMSG_LEN(len);
		memcpy(CMSG_DATA(c), data, len);
		used += CMSG_SPACE(len);
	}
	// The arrival interface and destination as this system reports them for
	// IPv4: one message on Linux, two elsewhere.
	void add_arrival4(int index, const char *destination)
	{
		in_addr dst{};
		inet_pton(AF_INET, destination, &dst);
#ifdef __linux__
		in_pktinfo info{};
		info.ipi_ifindex = index;
		info.ipi_addr = dst;
		inet_pton(AF_INET, "10.0.0.1", &info.ipi_spec_dst); // the local address: not it
		add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
#else
		sockaddr_dl dl{};
		dl.sdl_len = sizeof dl;
		dl.sdl_family = AF_LINK;
		dl.sdl_index = (uint16_t)index;
		add(IPPROTO_IP, IP_RECVIF, &dl, sizeof dl);
		add(IPPROTO_IP, IP_RECVDSTADDR, &dst, sizeof dst);
#endif
	}
	static constexpr int v4_level = IPPROTO_IP;
#ifdef __linux__
	static constexpr int v4_type = IP_PKTINFO;
#else
	static constexpr int v4_type = IP_RECVIF;
#endif
	void add_arrival6(unsigned index, const char *destination)
	{
		in6_pktinfo info{};
		info.ipi6_ifindex = index;
		inet_pton(AF_INET6, destination, &info.ipi6_addr);
		add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
	}
	void add_arrival(int family, unsigned index, const char *destination)
	{
		if (family == AF_INET)
			add_arrival4((int)index, destination);
		else
			add_arrival6(index, destination);
	}
	msghdr msg(size_t len)
	{
		msghdr m{};
		m.msg_control = buf;
		m.msg_controllen = len;
		return m;
	}
	msghdr msg() { return msg(used); }
};

std::string text(int family, const uint8_t *addr)
{
	char out[INET6_ADDRSTRLEN] = "";
	inet_ntop(family, addr, out, sizeof out);
	return out;
}

TEST(bridge_arrival, IndexAndDestinationFromTheSameMessages)
{
	control c;
	int ttl = 64;
	c.add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl); // not one of them: walked past
	c.add_arrival4(7, "239.1.2.3");
	c.add_arrival4(9, "239.9.9.9"); // only the first counts
	msghdr m = c.msg();
	bridge_arrival a;
	ASSERT_TRUE(bridge_arrival_read(&m, AF_INET, &a));
	EXPECT_EQ(a.index, 7u);
	ASSERT_TRUE(a.has_destination);
	EXPECT_EQ(text(AF_INET, a.destination), "239.1.2.3");
	ASSERT_TRUE(bridge_arrival_read(&m, AF_INET6, &a)); // wrong level for IPv6
	EXPECT_EQ(a.index, 0u);
	EXPECT_FALSE(a.has_destination);

	control c6;
	c6.add_arrival4(3, "239.1.2.3");
	c6.add_arrival6(12, "ff05::7500");
	m = c6.msg();
	ASSERT_TRUE(bridge_arrival_read(&m, AF_INET6, &a));
	EXPECT_EQ(a.index, 12u);
	ASSERT_TRUE(a.has_destination);
	EXPECT_EQ(text(AF_INET6, a.destination), "ff05::7500");
}

TEST(bridge_arrival, AbsentOrDamaged)
{
	bridge_arrival a;
	control none;
	msghdr m = none.msg();
	ASSERT_TRUE(bridge_arrival_read(&m, AF_INET, &a));
	EXPECT_EQ(a.index, 0u);
	EXPECT_FALSE(a.has_destination);

	// Returned length shorter than one header: nothing there.
	control cut;
	cut.add_arrival4(7, "239.1.2.3");
	m = cut.msg(sizeof(cmsghdr) - 1);
	ASSERT_TRUE(bridge_arrival_read(&m, AF_INET, &a));
	EXPECT_FALSE(a.has_destination);

	// No control buffer at all.
	msghdr bare{};
	bare.msg_controllen = 64;
	ASSERT_TRUE(bridge_arrival_read(&bare, AF_INET, &a));
	EXPECT_EQ(a.index, 0u);

	// The system cut the control data inside a message: not to be trusted.
	for (int family : {AF_INET, AF_INET6}) {
		control c;
		c.add_arrival(family, 7, family == AF_INET ? "239.1.2.3" : "ff05::1");
		m = c.msg(c.used - 8);
		EXPECT_FALSE(bridge_arrival_read(&m, family, &a)) << family;
	}

	// A message of the right kind too short to hold what it should.
	uint32_t four = 7;
	control tiny;
	tiny.add(control::v4_level, control::v4_type, &four, sizeof four);
	m = tiny.msg();
	EXPECT_FALSE(bridge_arrival_read(&m, AF_INET, &a));
	control tiny6;
	tiny6.add(IPPROTO_IPV6, IPV6_PKTINFO, &four, sizeof four);
	m = tiny6.msg();
	EXPECT_FALSE(bridge_arrival_read(&m, AF_INET6, &a));
}

TEST(bridge_split, DatagramsOfABuffer)
{
	struct row {
		size_t length;
		uint32_t segment; // as the control data told it, 0: not told
		int family;
		bridge_split want;
	};
	// clang-format off
	const row rows[] = {
		{2801, 1400, AF_INET, {1400, 3}},     // the last one shorter
		{2800, 1400, AF_INET6, {1400, 2}},
		{1400, 1400, AF_INET, {1400, 1}},     // one segment: one datagram
		{900, 1400, AF_INET, {900, 1}},
		{65507, 1400, AF_INET, {1400, 47}},   // the largest buffer
		{65535, 1, AF_INET6, {1, 65535}},     // the most datagrams
		{0, 1400, AF_INET, {0, 1}},           // empty: one empty datagram
		{0, 0, AF_INET6, {0, 1}},
		{65507, 0, AF_INET, {65507, 1}},      // size not told: one datagram...
		{65527, 0, AF_INET6, {65527, 1}},
		{65508, 0, AF_INET, {0, 0}},          // ...only if it can be one
		{65528, 0, AF_INET6, {0, 0}},
	};
	// clang-format on
	for (const row &r : rows) {
		bridge_split got = bridge_split_buffer(r.length, r.segment, r.family);
		EXPECT_EQ(got.size, r.want.size) << r.length << "/" << r.segment;
		EXPECT_EQ(got.count, r.want.count) << r.length << "/" << r.segment;
	}
}

#ifdef __linux__
TEST(bridge_arrival, SegmentSizeOfACoalescedBuffer)
{
	struct row {
		int size;
		size_t bytes; // of the message's data
		uint32_t want;
	};
	const row rows[] = {{1400, 4, 1400}, {1, 4, 1},  {65535, 4, 65535}, {1400, 2, 0},
			    {0, 4, 0},       {-5, 4, 0}, {65536, 4, 0}};
	for (const row &r : rows) {
		control c;
		c.add_arrival4(7, "239.1.2.3");
		c.add(SOL_UDP, UDP_GRO, &r.size, r.bytes);
		msghdr m = c.msg();
		bridge_arrival a;
		ASSERT_TRUE(bridge_arrival_read(&m, AF_INET, &a)) << r.size;
		EXPECT_EQ(a.segment_size, r.want) << r.size << " in " << r.bytes;
		EXPECT_EQ(a.index, 7u); // a damaged size costs nothing else
	}
}
#endif

// --- forwarding ----------------------------------------------------------

constexpr uint16_t test_port = 5000;

int udp_socket(int family, uint16_t *port)
{
	int fd = socket(family, SOCK_DGRAM, 0);
	if (family == AF_INET) {
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
	} else {
		sockaddr_in6 sin6{};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_addr = in6addr_loopback;
		bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6);
	}
	sockaddr_storage ss{};
	socklen_t len = sizeof ss;
	getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
	*port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port); // same offset in v6
	return fd;
}

struct ctx_free {
	void operator()(bridge_thread_ctx *c) const { free(c); }
};
using ctx_ptr = std::unique_ptr<bridge_thread_ctx, ctx_free>;

// The bytes of the datagram in slot k: distinct per slot and length.
uint8_t pattern(uint32_t k, size_t at) { return (uint8_t)(k * 31 + at * 7 + 1); }

// A copy as the catcher saw it: which interface sent it, and its bytes.
struct copy {
	char from;
	std::vector<uint8_t> bytes;
	bool operator==(const copy &) const = default;
};

// The "interfaces" are UDP sockets on loopback, each bound to its own port;
// the bridge's group is the loopback address, so one catcher socket sees
// every copy and tells the sending interface by the source port.
struct forwarding : ::testing::TestWithParam<int> {
	int family = GetParam();
	const char *group = family == AF_INET ? "127.0.0.1" : "::1";
	bridge_table bt;
	bridge &b = *bt.add(group, test_port, {"a", "b", "c"}, 11);
	std::span<bridge_interface> ifs{bt.ifs[0], 3};
	uint16_t ports[3]{};
	int catcher = -1;
	ctx_ptr ctx;
	uint32_t queued = 0;

	void SetUp() override
	{
		uint16_t catcher_port;
		catcher = udp_socket(family, &catcher_port);
		fcntl(catcher, F_SETFL, O_NONBLOCK);
		int big = 16 << 20;
		if (setsockopt(catcher, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
			setsockopt(catcher, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
		bridge_table::set_destination(&b, group, catcher_port);
		for (int k = 0; k < 3; k++) {
			ifs[k].socket = udp_socket(family, &ports[k]);
			ifs[k].inbound_active = 1;
			ifs[k].outbound_active = 1;
			ifs[k].offload_below = bridge_os_offload_on(ifs[k].socket) ? UINT32_MAX : 0;
		}
		ctx.reset(bridge_thread_ctx_create(&b));
		debug_level = 0;
	}
	void TearDown() override
	{
		for (auto &i : ifs)
			if (i.socket >= 0)
				close(i.socket);
		close(catcher);
		debug_level = 0;
	}

	// Queue a received buffer of `length` bytes in the next slot, as the
	// receive would leave it: arrival index (0: no control message),
	// destination (null: the bridge's group) and, for a coalesced buffer,
	// the size of its datagrams (-1: a damaged size message).
	void put(unsigned index, size_t length = 5, const char *destination = nullptr,
		 int segment = 0)
	{
		uint32_t k = queued++;
		control c;
		if (index != 0)
			c.add_arrival(family, index, destination ? destination : group);
#ifdef __linux__
		if (segment > 0)
			c.add(SOL_UDP, UDP_GRO, &segment, sizeof segment);
		else if (segment < 0)
			c.add(SOL_UDP, UDP_GRO, &segment, 2);
#else
		(void)segment; // no receive offload: never told
#endif
		memcpy(ctx->control[k], c.buf, sizeof ctx->control[k]);
		ctx->rx[k].msg_hdr.msg_controllen = c.used;
		ctx->rx[k].msg_len = (unsigned)length;
		for (size_t at = 0; at < length; at++)
			ctx->slot[k][at] = pattern(k, at);
		sockaddr_storage from{};
		if (family == AF_INET) {
			auto *sin = reinterpret_cast<sockaddr_in *>(&from);
			sin->sin_family = AF_INET;
			inet_pton(AF_INET, "10.1.2.3", &sin->sin_addr);
		} else {
			auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&from);
			sin6->sin6_family = AF_INET6;
			inet_pton(AF_INET6, "fd00::1:2", &sin6->sin6_addr);
		}
		ctx->source[k] = from;
	}
	// Forward what put() queued, as received on interface rx.
	void forward(int rx = 0)
	{
		bridge_forward(ctx.get(), &ifs[rx], queued);
		bridge_thread_ctx_reset(ctx.get(), queued);
		queued = 0;
	}
	// The copies that reached the catcher, in the order they came.
	std::vector<copy> caught()
	{
		std::vector<copy> out;
		static uint8_t buf[65536];
		for (;;) {
			pollfd p{catcher, POLLIN, 0};
			if (poll(&p, 1, 100) != 1)
				return out;
			sockaddr_storage ss{};
			socklen_t len = sizeof ss;
			ssize_t n = recvfrom(catcher, buf, sizeof buf, 0,
					     reinterpret_cast<sockaddr *>(&ss), &len);
			if (n < 0)
				return out;
			uint16_t port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
			char from = '?';
			for (int k = 0; k < 3; k++)
				if (ports[k] == port)
					from = ifs[k].name[0];
			out.push_back({from, std::vector<uint8_t>(buf, buf + n)});
		}
	}
	// Names of the interfaces whose copies reached the catcher, in order.
	std::string copies()
	{
		std::string out;
		for (const copy &c : caught())
			out += c.from;
		return out;
	}
	// The copy of slot k, `length` bytes from `offset`, as interface
	// `from` should send it.
	static copy expected(char from, uint32_t k, size_t length, size_t offset = 0)
	{
		copy c{from, std::vector<uint8_t>(length)};
		for (size_t at = 0; at < length; at++)
			c.bytes[at] = pattern(k, offset + at);
		return c;
	}
	// The copies of a buffer of slot k cut into datagrams of `segment`
	// bytes, the last shorter, appended to *want.
	static void expect_split(std::vector<copy> *want, char from, uint32_t k, size_t length,
				 size_t segment)
	{
		for (size_t at = 0; at < length; at += segment)
			want->push_back(expected(from, k, std::min(segment, length - at), at));
	}
	uint64_t counter(int k, std::atomic<uint64_t> bridge_counters::*which)
	{
		return (ifs[k].counters.*which).load();
	}
};

TEST_P(forwarding, CopyRules)
{
	bool v4 = family == AF_INET;
	struct rule {
		const char *what;
		unsigned index;
		const char *destination; // null: the group
		uint32_t in[3], out[3];
		const char *copies;
	};
	// One row per rule.
	// clang-format off
	const rule rules[] = {
		{"arrival on the receiving interface", 11, nullptr, {1, 1, 1}, {1, 1, 1}, "bc"},
		{"never back out of the arrival interface", 12, nullptr, {1, 1, 1}, {1, 1, 1}, "ac"},
		{"index of another interface: its inbound flag decides", 13, nullptr, {1, 1, 0}, {1, 1, 1}, ""},
		{"arrival interface not receiving", 11, nullptr, {0, 1, 1}, {1, 1, 1}, ""},
		{"inactive targets get nothing", 11, nullptr, {1, 1, 1}, {1, 0, 1}, "c"},
		{"index of no interface of the bridge", 99, nullptr, {1, 1, 1}, {1, 1, 1}, ""},
		{"no arrival control message", 0, nullptr, {1, 1, 1}, {1, 1, 1}, ""},
		{"unicast to the router", 11, v4 ? "10.9.1.1" : "fd09:1::1", {1, 1, 1}, {1, 1, 1}, ""},
		{"limited broadcast", 11, v4 ? "255.255.255.255" : "ff02::1", {1, 1, 1}, {1, 1, 1}, ""},
		{"another group", 11, v4 ? "239.9.9.9" : "ff05::9:9", {1, 1, 1}, {1, 1, 1}, ""},
	};
	// clang-format on
	for (const rule &r : rules) {
		for (int k = 0; k < 3; k++) {
			ifs[k].inbound_active = r.in[k];
			ifs[k].outbound_active = r.out[k];
		}
		put(r.index, 5, r.destination);
		forward();
		EXPECT_EQ(copies(), r.copies) << r.what;
	}
}

TEST_P(forwarding, BatchKeepsArrivalOrderPerInterface)
{
	// Sizes that make runs, break them, and exceed what one offloaded send
	// may carry; empty ones, each its own datagram; datagrams of the batch
	// that are not forwarded in between.
	const size_t sizes[] = {1400, 1400, 1400, 64,   64,    1401, 1400, 8000,
				8000, 8000, 8000, 8000, 8000,  8000, 8000, 8000,
				1,    0,    0,    0,    65507, 1400, 0};
	std::vector<copy> want_b, want_c;
	uint32_t k = 0;
	for (size_t size : sizes) {
		put(11, size);
		want_b.push_back(expected('b', k, size));
		want_c.push_back(expected('c', k, size));
		k++;
		if (k == 5) {
			put(11, 100,
			    family == AF_INET ? "10.9.1.1" : "fd09:1::1"); // not for the group
			put(12, 100); // arrived on b: goes to a and c
			want_c.push_back(expected('c', k + 1, 100));
			k += 2;
		}
	}
	forward();
	std::vector<copy> got_b, got_c, got_a;
	for (copy &c : caught())
		(c.from == 'b' ? got_b : c.from == 'c' ? got_c : got_a).push_back(c);
	EXPECT_TRUE(got_b == want_b) << got_b.size() << " copies from b";
	EXPECT_TRUE(got_c == want_c) << got_c.size() << " copies from c";
	EXPECT_EQ(got_a.size(), 1u);

	// Counted where they happened: all received on a.
	size_t n = std::size(sizes) + 2;
	EXPECT_EQ(counter(0, &bridge_counters::received), n);
	EXPECT_EQ(counter(0, &bridge_counters::drop_not_group), 1u);
	EXPECT_EQ(counter(0, &bridge_counters::sent), 1u);
	EXPECT_EQ(counter(1, &bridge_counters::sent), std::size(sizes));
	EXPECT_EQ(counter(2, &bridge_counters::sent), std::size(sizes) + 1);
	EXPECT_EQ(counter(1, &bridge_counters::send_errors), 0u);
}

TEST_P(forwarding, RefusedOffloadFallsBackToSingleCopies)
{
	if (ifs[1].offload_below == 0)
		GTEST_SKIP() << "no segmentation offload here";
		// Without checksums the system will not segment: the run goes out copy
		// by copy, and that size is not offered again.
#ifdef __linux__
	int one = 1;
	if (family == AF_INET)
		setsockopt(ifs[1].socket, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one);
	else {
		setsockopt(ifs[1].socket, SOL_UDP, UDP_NO_CHECK6_TX, &one, sizeof one);
		setsockopt(catcher, SOL_UDP, UDP_NO_CHECK6_RX, &one, sizeof one);
	}
#endif
	ifs[2].outbound_active = 0;
	for (int k = 0; k < 6; k++)
		put(11, 700);
	std::vector<copy> want;
	for (uint32_t k = 0; k < 6; k++)
		want.push_back(expected('b', k, 700));
#ifdef __linux__
	// A coalesced buffer of that size in the same run: its datagrams too
	// leave one by one, each a piece of its slot.
	put(11, 3 * 700 + 5, nullptr, 700);
	expect_split(&want, 'b', 6, 3 * 700 + 5, 700);
#endif
	forward();
	auto got = caught();
	EXPECT_TRUE(got == want) << got.size() << " copies";
	EXPECT_EQ(ifs[1].offload_below, 700u);
	EXPECT_EQ(counter(1, &bridge_counters::send_errors), 0u);
	EXPECT_EQ(counter(1, &bridge_counters::sent), want.size());
	EXPECT_EQ(counter(1, &bridge_counters::segmented), 0u);

	// Held back for a minute, then offered again: once the fault has gone,
	// runs of that size are offloaded once more.
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t now_ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
	EXPECT_GT(ifs[1].offload_retry_ms, now_ms + bridge_offload_retry_ms - 5000);
	EXPECT_LE(ifs[1].offload_retry_ms, now_ms + bridge_offload_retry_ms);
	put(11, 700);
	put(11, 700);
	forward();
	EXPECT_EQ(caught().size(), 2u);
	EXPECT_EQ(ifs[1].offload_below, 700u);
#ifdef __linux__
	int zero = 0;
	if (family == AF_INET)
		setsockopt(ifs[1].socket, SOL_SOCKET, SO_NO_CHECK, &zero, sizeof zero);
	else
		setsockopt(ifs[1].socket, SOL_UDP, UDP_NO_CHECK6_TX, &zero, sizeof zero);
#endif
	ifs[1].offload_retry_ms = now_ms - 1;
	for (uint32_t k = 0; k < 4; k++)
		put(11, 700);
	forward();
	got = caught();
	ASSERT_EQ(got.size(), 4u);
	for (uint32_t k = 0; k < 4; k++)
		EXPECT_TRUE(got[k] == expected('b', k, 700)) << k;
	EXPECT_EQ(ifs[1].offload_below, UINT32_MAX);
}

TEST_P(forwarding, SendFailureCostsOnlyItsCopies)
{
	// b's socket is gone: each of its copies fails, one line for the lot;
	// c gets all of them.
	close(ifs[1].socket);
	ifs[1].socket = -1;
	for (int k = 0; k < 3; k++)
		put(11);
	testing::internal::CaptureStderr();
	forward();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(copies(), "ccc");
	EXPECT_EQ(err, std::string("Bridge(") + (family == AF_INET ? "IPv4" : "IPv6") +
			       "/5000): sendto error on interface b: Bad file descriptor\n");
	EXPECT_EQ(counter(1, &bridge_counters::send_errors), 3u);
	EXPECT_EQ(counter(2, &bridge_counters::sent), 3u);

	// A copy that fails in the middle of a call: the rest of the call still
	// goes (larger than any UDP datagram, so the system refuses it).
	ifs[2].outbound_active = 0;
	ifs[1].outbound_active = 0;
	ifs[0].outbound_active = 1;
	put(13, 100);
	put(13, 65530, nullptr, 65530); // what no system sends as one datagram
	put(13, 200);
	testing::internal::CaptureStderr();
	forward(2);
	err = testing::internal::GetCapturedStderr();
	auto got = caught();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_TRUE(got[0] == expected('a', 0, 100));
	EXPECT_TRUE(got[1] == expected('a', 2, 200));
	EXPECT_EQ(counter(0, &bridge_counters::send_errors), 1u);
	EXPECT_EQ(counter(0, &bridge_counters::sent), 2u);
	EXPECT_NE(err.find("sendto error on interface a: Message too long"), std::string::npos)
		<< err;
}

TEST_P(forwarding, UnusableOutboundLosesItsCopiesQuietly)
{
	// b is down, gone or without an address: its copies are counted as
	// lost without a send or a line; those that came from b itself were
	// never its copies.
	ifs[1].link_usable = 0;
	put(11);
	put(11);
	put(11);
	put(12);
	testing::internal::CaptureStderr();
	forward();
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(copies(), "acccc");
	EXPECT_EQ(counter(1, &bridge_counters::send_errors), 3u);
	EXPECT_EQ(counter(1, &bridge_counters::sent), 0u);
	EXPECT_EQ(counter(2, &bridge_counters::sent), 4u);
	EXPECT_EQ(counter(2, &bridge_counters::send_errors), 0u);
	EXPECT_FALSE(bridge_interface_read(&ifs[1]).outbound_on);
	EXPECT_TRUE(bridge_interface_read(&ifs[2]).outbound_on);

	// Not wanted at all: nothing is counted either.
	ifs[1].outbound_active = 0;
	put(11);
	forward();
	EXPECT_EQ(copies(), "c");
	EXPECT_EQ(counter(1, &bridge_counters::send_errors), 3u);

	// Usable again: its copies go out.
	ifs[1].outbound_active = 1;
	ifs[1].link_usable = 1;
	put(11);
	forward();
	EXPECT_EQ(copies(), "bc");
	EXPECT_TRUE(bridge_interface_read(&ifs[1]).outbound_on);

#ifdef __linux__
	// A coalesced buffer's copies are lost, and counted, one by one too.
	ifs[1].link_usable = 0;
	put(11, 2801, nullptr, 1400);
	forward();
	EXPECT_EQ(copies(), "ccc");
	EXPECT_EQ(counter(1, &bridge_counters::send_errors), 6u);
#endif
}

TEST_P(forwarding, DropsCountedByReason)
{
	// Each buffer once a single datagram and once, where the system
	// coalesces, three datagrams in one buffer: every drop counts them all.
#ifdef __linux__
	const uint32_t per_buffer[] = {1, 3};
#else
	const uint32_t per_buffer[] = {1};
#endif
	for (uint32_t n : per_buffer) {
		SCOPED_TRACE(n);
		for (auto &i : ifs)
			new (&i.counters) bridge_counters{};
		size_t length = n == 1 ? 5 : 5 * (n - 1) + 3; // the last one shorter
		int segment = n == 1 ? 0 : 5;
		const char *stray = family == AF_INET ? "10.9.1.255" : "fd09:1::1";
		ifs[0].inbound_active = 0;
		put(11, length, nullptr, segment); // not receiving
		put(11, length, stray, segment);   // not the group
		put(0, length, nullptr, segment);  // arrival not told
		put(77, length, nullptr, segment); // not of the bridge
		put(12, length, nullptr, segment); // arrived on b: forwarded
		put(12);
		ctx->rx[queued - 1].msg_hdr.msg_flags = MSG_TRUNC; // cut short: never forwarded
		forward();
		EXPECT_EQ(copies(), std::string(n, 'a') + std::string(n, 'c'));
		EXPECT_EQ(counter(0, &bridge_counters::received), 5 * n + 1);
		EXPECT_EQ(counter(0, &bridge_counters::coalesced), n == 1 ? 0 : 5 * n);
		EXPECT_EQ(counter(0, &bridge_counters::drop_inactive), n);
		EXPECT_EQ(counter(0, &bridge_counters::drop_not_group), n);
		EXPECT_EQ(counter(0, &bridge_counters::drop_unknown), 2 * n + 1);
		EXPECT_EQ(counter(0, &bridge_counters::sent), n);
		EXPECT_EQ(counter(2, &bridge_counters::sent), n);
	}
}

TEST_P(forwarding, ForwardedMessageFromLevel4)
{
	const char *fam = family == AF_INET ? "IPv4" : "IPv6";
	const char *sender = family == AF_INET ? "10.1.2.3" : "fd00::1:2";
	debug_level = 3;
	put(11);
	testing::internal::CaptureStderr();
	forward();
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(copies(), "bc");

	debug_level = 4;
	close(ifs[2].socket); // a failed copy gets no "Forwarded" line
	ifs[2].socket = -1;
	put(11);
	put(11, 7);
#ifdef __linux__
	put(11, 13, nullptr, 5); // one line per datagram of a coalesced buffer
	const char *more = "Bridge(%s/5000): Forwarded 5 bytes from %s on a to b\n"
			   "Bridge(%s/5000): Forwarded 5 bytes from %s on a to b\n"
			   "Bridge(%s/5000): Forwarded 3 bytes from %s on a to b\n";
#else
	const char *more = "%s%s%s%s%s%s";
#endif
	testing::internal::CaptureStderr();
	forward();
	std::string err = testing::internal::GetCapturedStderr();
	char want[1024], tail[512];
	snprintf(tail, sizeof tail, more, fam, sender, fam, sender, fam, sender);
	snprintf(want, sizeof want,
		 "Bridge(%s/5000): Forwarded 5 bytes from %s on a to b\n"
		 "Bridge(%s/5000): Forwarded 7 bytes from %s on a to b\n"
		 "%s"
		 "Bridge(%s/5000): sendto error on interface c: Bad file descriptor\n",
		 fam, sender, fam, sender, tail, fam);
	// Not in the foreground: messages carry no time stamp.
	EXPECT_EQ(err, want);
}

TEST_P(forwarding, LargestDatagramWhole)
{
	// The largest UDP payload that loopback carries in one datagram.
	size_t largest = family == AF_INET ? 65507 : 65527;
	ifs[2].outbound_active = 0;
	put(11, largest);
	put(11, largest);
	forward();
	auto got = caught();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_TRUE(got[0] == expected('b', 0, largest));
	EXPECT_TRUE(got[1] == expected('b', 1, largest));
}

#ifdef __linux__
TEST_P(forwarding, CoalescedBuffersLeaveAsTheirDatagrams)
{
	// Buffers as a receive with offload hands them over, among single
	// datagrams: each copy whole and in order out of b and c, with
	// segmentation offload and without.
	size_t largest = family == AF_INET ? 65507 : 65487;
	struct buffer {
		size_t length;
		int segment; // 0: a single datagram
	};
	const buffer batch[] = {
		{1400, 0},       {1400, 0},   {2801, 1400}, // singles, then a run of the same size
		{4200, 1400},    {1400, 0},   {1, 0},       // a full run; singles join and end it
		{1400, 1400},                               // one segment: a datagram
		{largest, 1400},                            // the largest buffer
		{200, 1},                                   // more datagrams than one send carries
		{0, 1400},                                  // empty, whatever was said
		{1401, 0},       {3000, 700}, {700, 0},
	};
	for (bool offload : {true, false}) {
		SCOPED_TRACE(offload ? "offload" : "no offload");
		for (auto &i : ifs) {
			new (&i.counters) bridge_counters{};
			if (!offload)
				i.offload_below = 0;
		}
		std::vector<copy> want_b, want_c;
		uint64_t datagrams = 0, coalesced = 0;
		for (uint32_t k = 0; k < std::size(batch); k++) {
			const buffer &x = batch[k];
			put(11, x.length, nullptr, x.segment);
			size_t seg = x.segment != 0 && x.length != 0 ? (size_t)x.segment : x.length;
			size_t n = x.length == 0 ? 1 : (x.length + seg - 1) / seg;
			if (x.length == 0) {
				want_b.push_back(expected('b', k, 0));
				want_c.push_back(expected('c', k, 0));
			} else {
				expect_split(&want_b, 'b', k, x.length, seg);
				expect_split(&want_c, 'c', k, x.length, seg);
			}
			datagrams += n;
			coalesced += n > 1 ? n : 0;
		}
		forward();
		std::vector<copy> got_b, got_c;
		for (copy &c : caught())
			(c.from == 'b' ? got_b : got_c).push_back(c);
		EXPECT_EQ(got_b.size(), want_b.size());
		EXPECT_TRUE(got_b == want_b);
		EXPECT_TRUE(got_c == want_c);
		EXPECT_EQ(counter(0, &bridge_counters::received), datagrams);
		EXPECT_EQ(counter(0, &bridge_counters::coalesced), coalesced);
		for (int k : {1, 2}) {
			EXPECT_EQ(counter(k, &bridge_counters::sent), datagrams);
			EXPECT_EQ(counter(k, &bridge_counters::send_errors), 0u);
			if (offload)
				EXPECT_GT(counter(k, &bridge_counters::segmented), datagrams / 2);
			else
				EXPECT_EQ(counter(k, &bridge_counters::segmented), 0u);
		}
	}
}

TEST_P(forwarding, UntrustedBufferIsOneDatagramOrNone)
{
	// A damaged size, or none, leaves a buffer one datagram when it could
	// be one, and drops it otherwise: never forwarded short, never cut.
	size_t largest = family == AF_INET ? 65507 : 65527;
	ifs[2].outbound_active = 0;
	put(11, 3000, nullptr, -1);
	put(11, largest + 1, nullptr, -1);
	put(11, largest + 1);
	put(11, 2000);
	forward();
	auto got = caught();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_TRUE(got[0] == expected('b', 0, 3000));
	EXPECT_TRUE(got[1] == expected('b', 3, 2000));
	EXPECT_EQ(counter(0, &bridge_counters::received), 4u);
	EXPECT_EQ(counter(0, &bridge_counters::drop_unknown), 2u);
	EXPECT_EQ(counter(0, &bridge_counters::coalesced), 0u);
}

#endif

TEST(bridge_forward_ipv6, ScopeIsTheOutboundInterface)
{
	// Checked through the destination left behind by the last send.
	bridge_table bt;
	// discard: nobody listens, the send still succeeds
	bridge &b = *bt.add("::1", 9, {"x", "y"}, 21);
	b.port = test_port;
	bridge_interface *ifs = bt.ifs[0];
	auto *d = reinterpret_cast<sockaddr_in6 *>(&b.destination);
	uint16_t unused;
	for (int k = 0; k < 2; k++) {
		ifs[k].socket = udp_socket(AF_INET6, &unused);
		ifs[k].inbound_active = 1;
		ifs[k].outbound_active = 1;
	}
	ctx_ptr ctx(bridge_thread_ctx_create(&b));
	for (int arrival = 0; arrival < 2; arrival++) {
		control c;
		c.add_arrival6(ifs[arrival].ifindex, "::1");
		memcpy(ctx->control[0], c.buf, sizeof ctx->control[0]);
		ctx->rx[0].msg_hdr.msg_controllen = c.used;
		ctx->rx[0].msg_len = 1;
		bridge_forward(ctx.get(), &ifs[0], 1);
		EXPECT_EQ(d->sin6_scope_id, ifs[1 - arrival].ifindex);
	}
	for (int k = 0; k < 2; k++)
		close(ifs[k].socket);
}

INSTANTIATE_TEST_SUITE_P(Families, forwarding, ::testing::Values(AF_INET, AF_INET6),
			 [](const auto &info) {
				 return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
			 });

// --- the receive callback ------------------------------------------------

TEST(bridge_receive, TakesEveryQueuedDatagramInOneCall)
{
	uint16_t rx_port, tx_port, catcher_port;
	int catcher = udp_socket(AF_INET, &catcher_port);
	fcntl(catcher, F_SETFL, O_NONBLOCK);
	bridge_table bt;
	bridge &b = *bt.add("127.0.0.1", catcher_port, {"rx", "tx"});
	b.port = test_port;
	bridge_interface *ifs = bt.ifs[0];
	ifs[0].ifindex = if_nametoindex("lo");
	ifs[0].socket = udp_socket(AF_INET, &rx_port);
	const char *option;
	ASSERT_EQ(bridge_os_arrival_on(ifs[0].socket, AF_INET, &option), 0);
	fcntl(ifs[0].socket, F_SETFL, O_NONBLOCK);
	ifs[0].inbound_active = 1;
	ifs[1].ifindex = 999;
	ifs[1].socket = udp_socket(AF_INET, &tx_port);
	ifs[1].outbound_active = 1;
	ctx_ptr ctx(bridge_thread_ctx_create(&b));

	// Each socket's callback argument carries the thread's context and its
	// own interface: nothing else tells the callback where it runs.
	for (uint32_t k = 0; k < 2; k++) {
		EXPECT_EQ(ctx->sockets[k].ctx, ctx.get());
		EXPECT_EQ(ctx->sockets[k].rx, &ifs[k]);
	}
	void *rx_arg = &ctx->sockets[0];

	// Nothing queued: EAGAIN, silent.
	testing::internal::CaptureStderr();
	bridge_receive(rx_arg);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(rx_port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int sender = socket(AF_INET, SOCK_DGRAM, 0);
	const char *texts[] = {"one", "second", "third"};
	for (const char *text : texts)
		sendto(sender, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
	usleep(10000);
	bridge_receive(rx_arg); // all three at once
	for (const char *text : texts) {
		char buf[16] = {};
		pollfd p{catcher, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 1000), 1);
		EXPECT_EQ(recv(catcher, buf, sizeof buf, 0), (ssize_t)strlen(text));
		EXPECT_STREQ(buf, text);
	}
	EXPECT_EQ(recv(catcher, nullptr, 0, MSG_DONTWAIT), -1);
	EXPECT_EQ(ifs[0].counters.received.load(), 3u);
	EXPECT_EQ(ifs[1].counters.sent.load(), 3u);

	// The headers are ready for the next receive: lengths back to full.
	EXPECT_EQ(ctx->rx[0].msg_hdr.msg_controllen, sizeof ctx->control[0]);
	EXPECT_EQ(ctx->rx[2].msg_hdr.msg_namelen, sizeof ctx->source[2]);

	close(sender);
	close(catcher);
	for (int k = 0; k < 2; k++)
		close(ifs[k].socket);
}

} // namespace
