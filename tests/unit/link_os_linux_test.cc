// The Linux side of the interface watch: rtnetlink messages built by hand
// into events, read only within the lengths their headers give (every
// buffer is a vector of its exact size, so that the sanitizer build sees a
// read past it), and the AF_PACKET entries of the interface address list.
#include <gtest/gtest.h>

#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "link/link_os.h"

namespace
{

using bytes = std::vector<uint8_t>;

template <class T>
void put(bytes &b, const T &v)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&v);
	b.insert(b.end(), p, p + sizeof v);
}

// An attribute, padded to its alignment unless told otherwise.
bytes attr(uint16_t type, const void *data, size_t len, bool pad = true)
{
	bytes b;
	put(b, rtattr{(unsigned short)(RTA_LENGTH(len)), type});
	const auto *p = static_cast<const uint8_t *>(data);
	b.insert(b.end(), p, p + len);
	if (pad)
		b.resize(RTA_SPACE(len), 0);
	return b;
}

bytes name_attr(const char *name) { return attr(IFLA_IFNAME, name, strlen(name) + 1); }

bytes mtu_attr(uint32_t mtu) { return attr(IFLA_MTU, &mtu, sizeof mtu); }

bytes link_body(int index, unsigned flags, const bytes &attrs = {})
{
	bytes b;
	ifinfomsg info{};
	info.ifi_family = AF_UNSPEC;
	info.ifi_index = index;
	info.ifi_flags = flags;
	put(b, info);
	b.insert(b.end(), attrs.begin(), attrs.end());
	return b;
}

bytes addr_body(uint8_t family, uint32_t index)
{
	bytes b;
	ifaddrmsg a{};
	a.ifa_family = family;
	a.ifa_prefixlen = family == AF_INET ? 24 : 64;
	a.ifa_index = index;
	put(b, a);
	bytes addr(family == AF_INET ? 4 : 16, 0x0a);
	bytes at = attr(IFA_ADDRESS, addr.data(), addr.size());
	b.insert(b.end(), at.begin(), at.end());
	return b;
}

// A message: header and body; nlmsg_len is the real length unless given.
// Padded to the next message as the kernel does, unless it is the last.
bytes msg(uint16_t type, const bytes &body, uint32_t len = 0)
{
	bytes b;
	nlmsghdr h{};
	h.nlmsg_len = len != 0 ? len : (uint32_t)(NLMSG_HDRLEN + body.size());
	h.nlmsg_type = type;
	put(b, h);
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

// Messages one after the other, each padded to the alignment; the buffer
// ends where the last one does.
bytes read_of(std::initializer_list<bytes> messages)
{
	bytes out;
	for (const bytes &m : messages) {
		out.resize(NLMSG_ALIGN(out.size()), 0);
		out.insert(out.end(), m.begin(), m.end());
	}
	return out;
}

struct parsed {
	std::vector<link_event> events;
	bool malformed;
};

parsed parse(const bytes &data, size_t room = 8)
{
	std::vector<link_event> out(room);
	parsed p;
	// A copy of exact size: the vector's own capacity may run past it.
	std::vector<uint8_t> exact(data.begin(), data.end());
	exact.shrink_to_fit();
	size_t n = link_os_parse(std::span<const uint8_t>(exact.data(), exact.size()), out.data(),
				 room, &p.malformed);
	EXPECT_LE(n, room);
	out.resize(n);
	p.events = out;
	return p;
}

const bytes good_link = msg(RTM_NEWLINK, link_body(3, IFF_UP | IFF_RUNNING, name_attr("eth1")));

TEST(link_os_linux, NewLinkTellsIndexStateNameAndMtu)
{
	struct row {
		const char *what;
		unsigned flags;
		bool admin_up, carrier;
	};
	const row rows[] = {
		{"up with carrier", IFF_UP | IFF_RUNNING | IFF_MULTICAST, true, true},
		{"up, no carrier", IFF_UP | IFF_MULTICAST, true, false},
		{"down", IFF_MULTICAST, false, false},
		// The lower layer may be there while the operator has it down.
		{"down with carrier", IFF_RUNNING, false, true},
	};
	for (const row &r : rows) {
		// A 15-character name, the most there is, and the last attribute
		// unpadded at the very end of the read.
		bytes attrs = name_attr("abcdefghijklmno");
		uint32_t value = 1500;
		bytes mtu = attr(IFLA_MTU, &value, sizeof value, false);
		attrs.insert(attrs.end(), mtu.begin(), mtu.end());
		parsed p = parse(msg(RTM_NEWLINK, link_body(42, r.flags, attrs)));
		ASSERT_EQ(p.events.size(), 1u) << r.what;
		EXPECT_FALSE(p.malformed) << r.what;
		const link_event &e = p.events[0];
		EXPECT_EQ(e.kind, link_event_link) << r.what;
		EXPECT_EQ(e.index, 42u) << r.what;
		EXPECT_EQ(e.admin_up, r.admin_up) << r.what;
		EXPECT_EQ(e.carrier, r.carrier) << r.what;
		EXPECT_STREQ(e.name, "abcdefghijklmno") << r.what;
		EXPECT_EQ(e.mtu, 1500u) << r.what;
		EXPECT_EQ(e.family, 0) << r.what;
	}

	// Without attributes: no name, no MTU; unknown ones are passed over.
	uint32_t group = 7;
	parsed p = parse(msg(RTM_NEWLINK, link_body(5, IFF_UP, attr(IFLA_GROUP, &group, 4))));
	ASSERT_EQ(p.events.size(), 1u);
	EXPECT_FALSE(p.malformed);
	EXPECT_STREQ(p.events[0].name, "");
	EXPECT_EQ(p.events[0].mtu, 0u);
}

TEST(link_os_linux, DelLinkAndAddresses)
{
	parsed p = parse(read_of({
		msg(RTM_DELLINK, link_body(9, 0, name_attr("t-a"))),
		msg(RTM_NEWADDR, addr_body(AF_INET, 9)), msg(RTM_DELADDR, addr_body(AF_INET, 10)),
		msg(RTM_NEWADDR, addr_body(AF_INET6, 11)),
		msg(RTM_DELADDR, addr_body(AF_INET6, 12)),
		msg(RTM_NEWADDR, addr_body(AF_PACKET, 13)), // neither family: not told
	}));
	EXPECT_FALSE(p.malformed);
	struct want {
		uint32_t kind, index;
		int family;
	};
	const want wanted[] = {
		{link_event_link_gone, 9, 0},
		{link_event_address, 9, AF_INET},
		{link_event_address_gone, 10, AF_INET},
		{link_event_address, 11, AF_INET6},
		{link_event_address_gone, 12, AF_INET6},
		{link_event_address, 13, 0},
	};
	ASSERT_EQ(p.events.size(), std::size(wanted));
	for (size_t k = 0; k < std::size(wanted); k++) {
		EXPECT_EQ(p.events[k].kind, wanted[k].kind) << k;
		EXPECT_EQ(p.events[k].index, wanted[k].index) << k;
		EXPECT_EQ(p.events[k].family, wanted[k].family) << k;
	}
	EXPECT_STREQ(p.events[0].name, "t-a");
	EXPECT_FALSE(p.events[0].admin_up);
	EXPECT_STREQ(p.events[1].name, "");
}

TEST(link_os_linux, OtherMessagesArePassedOver)
{
	rtmsg route{};
	route.rtm_family = AF_INET;
	bytes route_body(reinterpret_cast<const uint8_t *>(&route),
			 reinterpret_cast<const uint8_t *>(&route) + sizeof route);
	nlmsgerr err{};
	bytes err_body(reinterpret_cast<const uint8_t *>(&err),
		       reinterpret_cast<const uint8_t *>(&err) + sizeof err);
	parsed p = parse(read_of({
		msg(NLMSG_NOOP, {}),
		msg(RTM_NEWROUTE, route_body),
		msg(RTM_NEWLINK, link_body(4, IFF_UP | IFF_RUNNING, mtu_attr(9000))),
		msg(NLMSG_ERROR, err_body),
		msg(RTM_DELROUTE, bytes(3, 0)), // too short for its kind: not read at all
		msg(RTM_DELADDR, addr_body(AF_INET6, 4)),
		msg(NLMSG_DONE, bytes(4, 0)),
	}));
	EXPECT_FALSE(p.malformed);
	ASSERT_EQ(p.events.size(), 2u);
	EXPECT_EQ(p.events[0].kind, link_event_link);
	EXPECT_EQ(p.events[0].mtu, 9000u);
	EXPECT_EQ(p.events[1].kind, link_event_address_gone);

	// Nothing read: nothing told, nothing wrong.
	p = parse({});
	EXPECT_TRUE(p.events.empty());
	EXPECT_FALSE(p.malformed);
}

TEST(link_os_linux, MalformedReadKeepsOnlyTheEventsBeforeIt)
{
	struct row {
		const char *what;
		bytes bad;
		bool framed; // its length fits the read: what follows it is a message
	};
	const row rows[] = {
		{"truncated header", bytes(NLMSG_HDRLEN - 6, 0x10), false},
		{"length beyond the read",
		 msg(RTM_NEWLINK, link_body(5, IFF_UP), NLMSG_HDRLEN + sizeof(ifinfomsg) + 8),
		 false},
		{"length near 4 GiB", msg(RTM_NEWLINK, link_body(5, IFF_UP), 0xffffffff), false},
		{"length smaller than the header", msg(RTM_NEWLINK, link_body(5, IFF_UP), 8),
		 false},
		{"link payload shorter than ifinfomsg",
		 msg(RTM_NEWLINK, bytes(sizeof(ifinfomsg) - 1, 0)), true},
		{"address payload shorter than ifaddrmsg",
		 msg(RTM_NEWADDR, bytes(sizeof(ifaddrmsg) - 1, 0)), true},
		{"link without index", msg(RTM_NEWLINK, link_body(0, IFF_UP)), true},
		{"link with a negative index", msg(RTM_DELLINK, link_body(-2, IFF_UP)), true},
		{"address without index", msg(RTM_DELADDR, addr_body(AF_INET, 0)), true},
		{"attribute overrunning the message",
		 [] {
			 bytes a = name_attr("eth1");
			 a[0] = 40; // rta_len
			 return msg(RTM_NEWLINK, link_body(5, IFF_UP, a));
		 }(),
		 true},
		{"attribute shorter than its header",
		 [] {
			 bytes a = name_attr("eth1");
			 a[0] = 2;
			 return msg(RTM_NEWLINK, link_body(5, IFF_UP, a));
		 }(),
		 true},
		{"name without room for its end",
		 msg(RTM_NEWLINK, link_body(5, IFF_UP, attr(IFLA_IFNAME, "abcdefghijklmnop", 16))),
		 true},
		{"name too long",
		 msg(RTM_NEWLINK, link_body(5, IFF_UP, name_attr("abcdefghijklmnopq"))), true},
		{"MTU shorter than its value",
		 msg(RTM_NEWLINK, link_body(5, IFF_UP, attr(IFLA_MTU, "\x05", 2))), true},
		{"overrun", msg(NLMSG_OVERRUN, {}), true},
	};
	for (const row &r : rows) {
		parsed p = parse(read_of({good_link, r.bad}));
		EXPECT_TRUE(p.malformed) << r.what;
		ASSERT_EQ(p.events.size(), 1u) << r.what;
		EXPECT_EQ(p.events[0].index, 3u) << r.what;
		EXPECT_STREQ(p.events[0].name, "eth1") << r.what;
		// The rest of the read is not trusted either.
		if (r.framed) {
			p = parse(read_of({good_link, r.bad, good_link}));
			EXPECT_TRUE(p.malformed) << r.what;
			EXPECT_EQ(p.events.size(), 1u) << r.what;
		}
	}
}

TEST(link_os_linux, FullRoomLeavesTheRestUnread)
{
	bytes three = read_of({good_link, msg(RTM_NEWADDR, addr_body(AF_INET, 3)), good_link});
	parsed p = parse(three, 2);
	EXPECT_TRUE(p.malformed);
	EXPECT_EQ(p.events.size(), 2u);
	p = parse(three, 3);
	EXPECT_FALSE(p.malformed);
	EXPECT_EQ(p.events.size(), 3u);
	// Room for none: nothing written, the read counts as lost.
	p = parse(good_link, 0);
	EXPECT_TRUE(p.malformed);
	// Messages of other kinds need no room.
	p = parse(read_of({msg(NLMSG_NOOP, {}), good_link}), 1);
	EXPECT_FALSE(p.malformed);
	EXPECT_EQ(p.events.size(), 1u);
}

// An interface address list entry with its address in storage of its own.
struct entry {
	sockaddr_storage addr{};
	ifaddrs ifa{};
	char name[IF_NAMESIZE] = "eth1";

	entry(unsigned flags)
	{
		ifa.ifa_name = name;
		ifa.ifa_flags = flags;
		ifa.ifa_addr = reinterpret_cast<sockaddr *>(&addr);
	}
	sockaddr_ll &ll() { return *reinterpret_cast<sockaddr_ll *>(&addr); }
};

TEST(link_os_linux, PacketEntryTellsIndexHardwareAndCarrier)
{
	struct row {
		const char *what;
		unsigned flags;
		int index;
		uint8_t halen;
		uint32_t want_index;
		bool has_hw, carrier;
	};
	const row rows[] = {
		{"Ethernet, running", IFF_UP | IFF_RUNNING, 7, 6, 7, true, true},
		{"Ethernet, no carrier", IFF_UP, 7, 6, 7, true, false},
		{"no hardware address (a tunnel)", IFF_UP | IFF_RUNNING, 12, 0, 12, false, true},
		{"a longer one (InfiniBand)", IFF_UP | IFF_RUNNING, 13, 20, 13, false, true},
		{"index not told", IFF_UP | IFF_RUNNING, 0, 6, 0, true, true},
	};
	const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	for (const row &r : rows) {
		entry e(r.flags);
		e.ll().sll_family = AF_PACKET;
		e.ll().sll_ifindex = r.index;
		e.ll().sll_halen = r.halen;
		memcpy(e.ll().sll_addr, mac, 6);
		uint32_t index = 99;
		uint8_t hw[6] = {};
		bool has_hw = !r.has_hw, carrier = !r.carrier;
		ASSERT_TRUE(link_os_link_entry(&e.ifa, &index, hw, &has_hw, &carrier)) << r.what;
		EXPECT_EQ(index, r.want_index) << r.what;
		EXPECT_EQ(has_hw, r.has_hw) << r.what;
		EXPECT_EQ(carrier, r.carrier) << r.what;
		uint8_t zero[6] = {};
		EXPECT_EQ(memcmp(hw, r.has_hw ? mac : zero, 6), 0) << r.what;
	}
}

TEST(link_os_linux, OtherEntriesAreNoLinkEntry)
{
	entry v4(IFF_UP | IFF_RUNNING);
	auto *sin = reinterpret_cast<sockaddr_in *>(&v4.addr);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(0x0a000001);
	entry none(IFF_UP | IFF_RUNNING);
	none.ifa.ifa_addr = nullptr; // as getifaddrs gives for some interfaces
	for (entry *e : {&v4, &none}) {
		uint32_t index = 99;
		uint8_t hw[6] = {};
		bool has_hw = false, carrier = false;
		EXPECT_FALSE(link_os_link_entry(&e->ifa, &index, hw, &has_hw, &carrier));
		EXPECT_EQ(index, 99u);
	}
}

} // namespace
