// End-of-section checks and bridge creation on hand-built section records.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bridge_fixture.h"
#include "config/config.h"
#include "core/core.h"

namespace
{

// One interface of a hand-built section: in and out take the N, D, S or F mode constants below,
// and a null v4 or v6 means the interface has no address of that family.
struct iface_spec {
	const char *name;
	uint32_t in, out;
	const char *v4; // selected IPv4 address or null
	const char *v6; // selected IPv6 address or null
};

// Fills a section the way the reader and the interface lookup would.
void section(bridge_definition *d, uint16_t port, const char *g4, const char *g6,
	     std::initializer_list<iface_spec> ifs)
{
	// Zeroing clears every has_ flag and interface_count, and drops any name pointers still in the
	// record, so a caller refilling a record must first take its names, as end_section does.
	memset(d, 0, sizeof *d);
	d->port = port;
	if (g4 != nullptr) {
		// ASSERT_EQ in a void helper returns from section on failure; inet_pton returns 1 only
		// when the text parses, writing the address in network byte order.
		ASSERT_EQ(inet_pton(AF_INET, g4, d->ipv4_group), 1);
		d->has_ipv4_group = 1;
	}
	if (g6 != nullptr) {
		ASSERT_EQ(inet_pton(AF_INET6, g6, d->ipv6_group), 1);
		d->has_ipv6_group = 1;
	}
	for (const iface_spec &s : ifs) {
		interface_definition *e = &d->interfaces[d->interface_count++];
		e->name = strdup(s.name);
		// Taken after the increment, so the first interface gets index 11, the second 12 and so
		// on.
		e->ifindex = 10 + d->interface_count;
		e->inbound_mode = s.in;
		e->outbound_mode = s.out;
		// The hardware address becomes 02:00:00:00:00:n, with n the interface's 1-based position,
		// so each position in one section has its own address.
		e->hwaddr[0] = 0x02;
		e->hwaddr[5] = static_cast<uint8_t>(d->interface_count);
		if (s.v4 != nullptr) {
			ASSERT_EQ(inet_pton(AF_INET, s.v4, e->ipv4_addr), 1);
			e->has_ipv4 = 1;
		}
		if (s.v6 != nullptr) {
			ASSERT_EQ(inet_pton(AF_INET6, s.v6, e->ipv6_addr), 1);
			e->has_ipv6 = 1;
			// Only interfaces with an IPv6 address get a link-local address, fe80::n, with the
			// same position number n as the hardware address.
			inet_pton(AF_INET6, "fe80::1", e->ipv6_link_local_addr);
			e->ipv6_link_local_addr[15] = static_cast<uint8_t>(d->interface_count);
			e->has_ipv6_link_local = 1;
		}
	}
}

// Both SetUp and TearDown reset the global configuration, so bridges made by one test are never
// seen by the next; the saved name copies are freed only after that reset.
class config_bridge : public testing::Test
{
protected:
	void SetUp() override { config_reset(); }
	void TearDown() override
	{
		config_reset();
		for (char *name : names)
			free(name);
	}
	// As the reader ends a section; the section's name copies (the bridges
	// have their own) stay for the test's comparisons until it ends.
	void end_section(bridge_definition *d)
	{
		// The end-of-section check appends the section's bridges to the global bridges table; the
		// moved-out names stay with the fixture so a later section() on the same record leaves
		// them intact.
		config_end_section(d);
		for (uint32_t i = 0; i < d->interface_count; i++)
			names.push_back(std::exchange(d->interfaces[i].name, nullptr));
	}
	bridge_definition def;
	std::vector<char *> names;
};

// Short names for the four modes, used in every case table; F is the forced inbound mode that only
// end-of-section processing sets.
constexpr uint32_t N = mode_none, D = mode_dynamic, S = mode_static, F = mode_forced;
const char *const a4 = "192.0.2.1";
const char *const a6 = "2001:db8::1";

// A section that must be rejected, with the exact text the program must print before exiting with
// code 1.
struct check_case {
	const char *what;
	const char *g4, *g6;
	std::vector<iface_spec> ifs;
	const char *message;
};

// Lets gtest show a case by its what text instead of dumping the struct's bytes.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.what; }

class config_section_check : public testing::TestWithParam<check_case>
{
};

TEST_P(config_section_check, EndsWithExactMessage)
{
	const check_case &c = GetParam();
	bridge_definition d;
	memset(&d, 0, sizeof d);
	d.port = 5000;
	// With an empty list, section only fills the port and the group addresses.
	section(&d, 5000, c.g4, c.g6, {});
	for (const iface_spec &s : c.ifs) {
		bridge_definition one;
		// Built one at a time, each interface gets the first position's hardware and link-local
		// addresses and ifindex 11; only ifindex is then made distinct, 20, 21 and so on.
		section(&one, 5000, nullptr, nullptr, {s});
		d.interfaces[d.interface_count] = one.interfaces[0];
		d.interfaces[d.interface_count].ifindex = 20 + d.interface_count;
		d.interface_count++;
	}
	// The exit runs in a child process, and the full-string matcher requires stderr to be exactly
	// the message, trailing newline included.
	EXPECT_EXIT(config_end_section(&d), testing::ExitedWithCode(1),
		    testing::Matcher<const std::string &>(std::string(c.message)));
	// The section was ended only in the child, so the parent still owns the name copies and frees
	// them here.
	for (uint32_t i = 0; i < d.interface_count; i++)
		free(d.interfaces[i].name);
}

// Read in order, the messages show the order of the checks: group first, then inbound, outbound, a
// single interface used both ways, then the IPv4 family and last the IPv6 family.
const check_case check_cases[] = {
	{"no group",
	 nullptr,
	 nullptr,
	 {{"em0", D, N, a4, a6}, {"em1", N, D, a4, a6}},
	 "Bridge 5000 does not have a multicast group address\n"},
	{"no interface",
	 "239.1.1.1",
	 nullptr,
	 {},
	 "Bridge 5000 does not have any inbound interfaces\n"},
	{"only outbound",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", N, D, a4, a6}, {"em1", N, S, a4, a6}},
	 "Bridge 5000 does not have any inbound interfaces\n"},
	{"only inbound",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", D, N, a4, a6}, {"em1", S, N, a4, a6}},
	 "Bridge 5000 does not have any outbound interfaces\n"},
	{"single inbound also outbound",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", D, D, a4, a6}, {"em1", N, D, a4, a6}},
	 "Bridge 5000 has a single inbound interface (em0) which is also declared as an outbound "
	 "interface\n"},
	{"single outbound also inbound",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", D, N, a4, a6}, {"em1", S, S, a4, a6}},
	 "Bridge 5000 has a single outbound interface (em1) which is also declared as an inbound "
	 "interface\n"},
	{"IPv4 group, IPv6-only interfaces",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", D, N, nullptr, a6}, {"em1", N, D, nullptr, a6}},
	 "Bridge 5000 has an IPv4 multicast group address, but does not have an IPv4 enabled "
	 "inbound interface\n"},
	{"IPv4 group, no IPv4 outbound",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", D, N, a4, a6}, {"em1", N, D, nullptr, a6}},
	 "Bridge 5000 has an IPv4 multicast group address, but does not have an IPv4 enabled "
	 "outbound interface\n"},
	{"one IPv4 interface both ways",
	 "239.1.1.1",
	 nullptr,
	 {{"em0", D, D, a4, a6}, {"em1", D, D, nullptr, a6}},
	 "Bridge 5000 has an IPv4 multicast group address, but has only one IPv4 enabled "
	 "interface (em0)\n"},
	{"IPv6 group, IPv4-only interfaces",
	 nullptr,
	 "ff15::1",
	 {{"em0", D, N, a4, nullptr}, {"em1", N, D, a4, nullptr}},
	 "Bridge 5000 has an IPv6 multicast group address, but does not have an IPv6 enabled "
	 "inbound interface\n"},
	{"IPv6 group, no IPv6 outbound",
	 nullptr,
	 "ff15::1",
	 {{"em0", D, N, a4, a6}, {"em1", N, D, a4, nullptr}},
	 "Bridge 5000 has an IPv6 multicast group address, but does not have an IPv6 enabled "
	 "outbound interface\n"},
	{"one IPv6 interface both ways",
	 nullptr,
	 "ff15::1",
	 {{"em0", S, D, a4, nullptr}, {"em1", D, S, a4, a6}},
	 "Bridge 5000 has an IPv6 multicast group address, but has only one IPv6 enabled "
	 "interface (em1)\n"},
	{"IPv4 checked before IPv6",
	 "239.1.1.1",
	 "ff15::1",
	 {{"em0", D, N, nullptr, a6}, {"em1", N, D, nullptr, nullptr}},
	 "Bridge 5000 has an IPv4 multicast group address, but does not have an IPv4 enabled "
	 "inbound interface\n"},
};
INSTANTIATE_TEST_SUITE_P(Checks, config_section_check, testing::ValuesIn(check_cases));

// The two sections of the sample file: three bridges, IPv4 first per section.
TEST_F(config_bridge, SampleSectionsGiveThreeBridges)
{
	// One IPv4 group only, so this section yields a single bridge and the table is expected to
	// hold exactly one slot.
	section(&def, 5000, "239.1.1.1", nullptr,
		{{"em0", D, N, "192.0.2.10", "2001:db8::10"},
		 {"em1", N, D, "198.51.100.1", "2001:db8:1::1"},
		 {"em2", N, D, "203.0.113.1", "2001:db8:2::1"}});
	end_section(&def);
	EXPECT_EQ(bridge_count, 1u);
	EXPECT_EQ(bridge_capacity, 1u);
	bridge_definition second;
	// Both groups give two bridges, the IPv4 one first, making three in total with an expected
	// capacity of four.
	section(&second, 6000, "239.2.2.2", "ff15::1:2",
		{{"em1", S, N, "198.51.100.1", "2001:db8:1::1"},
		 {"em0", N, D, "192.0.2.10", "2001:db8::10"},
		 {"em2", N, S, "203.0.113.1", "2001:db8:2::1"}});
	end_section(&second);
	ASSERT_EQ(bridge_count, 3u);
	EXPECT_EQ(bridge_capacity, 4u);

	// Indices 1 and 2 are the second section's IPv4 and IPv6 bridges; index 0 is the first
	// section's.
	const bridge &b4 = *bridges[1], &b6 = *bridges[2];
	EXPECT_EQ(b4.family, AF_INET);
	EXPECT_EQ(b6.family, AF_INET6);
	EXPECT_EQ(b4.port, 6000);
	// The destination length must match the family's socket address size, so a send uses exactly
	// the bytes of the right structure.
	EXPECT_EQ(b4.destination_length, sizeof(sockaddr_in));
	EXPECT_EQ(b6.destination_length, sizeof(sockaddr_in6));
	const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(&b4.destination);
	EXPECT_EQ(sin->sin_family, AF_INET);
	// The port is stored in network byte order, hence the comparison against htons.
	EXPECT_EQ(sin->sin_port, htons(6000));
	EXPECT_EQ(memcmp(&sin->sin_addr, second.ipv4_group, 4), 0);
	const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(&b6.destination);
	EXPECT_EQ(sin6->sin6_family, AF_INET6);
	EXPECT_EQ(sin6->sin6_port, htons(6000));
	// The IPv6 destination carries no scope or flow label; only the family, port and group are
	// set.
	EXPECT_EQ(sin6->sin6_scope_id, 0u);
	EXPECT_EQ(sin6->sin6_flowinfo, 0u);
	EXPECT_EQ(memcmp(&sin6->sin6_addr, second.ipv6_group, 16), 0);

	// Every interface in both sections has both families, so all three bridges keep all three
	// interfaces.
	for (uint32_t k = 0; k < 3; k++) {
		ASSERT_EQ(bridges[k]->interface_count, 3u);
		for (uint32_t i = 0; i < 3; i++) {
			const bridge_interface &x = bridges[k]->interfaces[i];
			EXPECT_EQ(x.owner, bridges[k]);
			EXPECT_EQ(x.socket, -1); // none opened yet
			// Both activity counters start at zero in every record.
			EXPECT_EQ(x.inbound_active.load(), 0u);
			EXPECT_EQ(x.outbound_active.load(), 0u);
		}
	}
	// No dynamic inbound interface in section 6000: nothing is forced.
	for (const bridge *b : {&b4, &b6}) {
		// Interfaces keep the section's order, so em1, listed first in section 6000, is first in
		// both bridges.
		EXPECT_STREQ(b->interfaces[0].name, "em1");
		EXPECT_EQ(b->interfaces[0].inbound_mode, S);
		EXPECT_EQ(b->interfaces[1].inbound_mode, N);
		EXPECT_EQ(b->interfaces[1].outbound_mode, D);
		EXPECT_EQ(b->interfaces[2].outbound_mode, S);
	}
	// Each record has its own name copy, and its family's addresses.
	for (uint32_t i = 0; i < 3; i++) {
		const bridge_interface &x4 = b4.interfaces[i], &x6 = b6.interfaces[i];
		// Different pointers with equal text: each bridge record holds its own copy of the name.
		EXPECT_NE(x4.name, x6.name);
		EXPECT_STREQ(x4.name, x6.name);
		EXPECT_STREQ(x4.name, names[3 + i]); // second's, after def's three
		EXPECT_EQ(x4.ifindex, second.interfaces[i].ifindex);
		EXPECT_EQ(memcmp(x4.hwaddr, second.interfaces[i].hwaddr, 6), 0);
		EXPECT_EQ(memcmp(x4.ipv4_addr, second.interfaces[i].ipv4_addr, 4), 0);
		EXPECT_EQ(memcmp(x6.ipv6_addr, second.interfaces[i].ipv6_addr, 16), 0);
		EXPECT_EQ(memcmp(x6.ipv6_link_local_addr, second.interfaces[i].ipv6_link_local_addr,
				 16),
			  0);
		// Each bridge keeps only its own family's address; the other family's field stays zero
		// even though the source interface had both.
		static const uint8_t zero[16] = {};
		EXPECT_EQ(memcmp(x6.ipv4_addr, zero, 4), 0);
		EXPECT_EQ(memcmp(x4.ipv6_addr, zero, 16), 0);
	}
}

// A second section of the same port and group, either family, would make a
// second bridge forwarding every datagram once more.
TEST_F(config_bridge, DuplicateBridgeNamesPortGroupAndBothLines)
{
	// The file name starts each duplicate message, as the expected texts below show.
	config_file = "ostrel.conf";
	section(&def, 5000, "239.1.1.1", "ff15::1", {{"em0", D, N, a4, a6}, {"em1", N, D, a4, a6}});
	def.line = 3;
	end_section(&def);
	// Another group or another port is another bridge.
	section(&def, 5000, "239.1.1.2", "ff15::2", {{"em0", D, N, a4, a6}, {"em1", N, D, a4, a6}});
	end_section(&def);
	section(&def, 5001, "239.1.1.1", "ff15::1", {{"em0", D, N, a4, a6}, {"em1", N, D, a4, a6}});
	end_section(&def);
	// Three sections, each with both groups, make six bridges.
	ASSERT_EQ(bridge_count, 6u);

	// The first entry repeats the IPv4 group alone; the second has a new IPv4 group but repeats
	// the IPv6 one, and its message names the IPv6 group.
	const struct {
		const char *g4, *g6;
		uint32_t line;
		const char *message;
	} duplicates[] = {
		{"239.1.1.1", nullptr, 9,
		 "ostrel.conf line 9: Bridge 5000 with group 239.1.1.1 is already defined on line 3\n"},
		{"239.9.9.9", "ff15::1", 12,
		 "ostrel.conf line 12: Bridge 5000 with group ff15::1 is already defined on line 3\n"},
	};
	for (const auto &c : duplicates) {
		section(&def, 5000, c.g4, c.g6, {{"em0", D, N, a4, a6}, {"em1", N, D, a4, a6}});
		def.line = c.line;
		EXPECT_EXIT(config_end_section(&def), testing::ExitedWithCode(1),
			    testing::Matcher<const std::string &>(c.message));
		// As in the checks above, the exit happened in a child, so the parent frees this attempt's
		// name copies.
		for (uint32_t i = 0; i < def.interface_count; i++)
			free(def.interfaces[i].name);
	}
}

TEST_F(config_bridge, FamilyMembersAndGrowth)
{
	// em2 has IPv6 only: absent from the IPv4 bridge, kept in the IPv6 one.
	for (uint32_t n = 0; n < 5; n++) {
		// em2 has no IPv4 address, so each IPv4 bridge keeps only em0 and em1, while each IPv6
		// bridge keeps all three.
		section(&def, static_cast<uint16_t>(7000 + n), "239.3.3.3", "ff05::3",
			{{"em0", D, N, a4, a6}, {"em2", N, D, nullptr, a6}, {"em1", N, D, a4, a6}});
		end_section(&def);
		// Each section adds exactly two bridges, so after section n there are 2 * (n + 1).
		EXPECT_EQ(bridge_count, 2 * (n + 1));
	}
	// Ten bridges are expected in a table of capacity 16.
	EXPECT_EQ(bridge_capacity, 16u);
	for (uint32_t k = 0; k < bridge_count; k++) {
		const bridge &b = *bridges[k];
		// Bridges come in pairs per section, IPv4 then IPv6, so k / 2 is the section and k % 2 the
		// family.
		EXPECT_EQ(b.port, 7000 + k / 2);
		EXPECT_EQ(b.family, k % 2 ? AF_INET6 : AF_INET);
		if (b.family == AF_INET) {
			ASSERT_EQ(b.interface_count, 2u);
			EXPECT_STREQ(b.interfaces[1].name, "em1");
		} else {
			ASSERT_EQ(b.interface_count, 3u);
			EXPECT_STREQ(b.interfaces[1].name, "em2");
		}
		// The owner pointer is checked on the last record, which in the IPv4 bridge is a record
		// shifted down by the dropped interface.
		EXPECT_EQ(b.interfaces[b.interface_count - 1].owner, bridges[k]);
	}
}

// One section's interfaces and the inbound modes expected afterwards, one per interface kept in
// the IPv4 bridge.
struct forced_case {
	const char *what;
	std::vector<iface_spec> ifs;
	std::vector<uint32_t> inbound_after;
};

void PrintTo(const forced_case &c, std::ostream *os) { *os << c.what; }

// Combines the fixture's reset and name handling with a parameter.
class config_forced : public config_bridge, public testing::WithParamInterface<forced_case>
{
};

TEST_P(config_forced, DynamicInboundRaisedByStaticOutboundPeer)
{
	const forced_case &c = GetParam();
	// Only an IPv4 group is set, so each case yields exactly one bridge.
	memset(&def, 0, sizeof def);
	def.port = 4000;
	inet_pton(AF_INET, "239.4.4.4", def.ipv4_group);
	def.has_ipv4_group = 1;
	for (const iface_spec &s : c.ifs) {
		bridge_definition one;
		section(&one, 4000, nullptr, nullptr, {s});
		def.interfaces[def.interface_count++] = one.interfaces[0];
	}
	end_section(&def);
	ASSERT_EQ(bridge_count, 1u);
	// The expected list's length is the number of interfaces kept, shorter when an interface lacks
	// IPv4.
	ASSERT_EQ(bridges[0]->interface_count, c.inbound_after.size());
	for (size_t i = 0; i < c.inbound_after.size(); i++) {
		EXPECT_EQ(bridges[0]->interfaces[i].inbound_mode, c.inbound_after[i])
			<< "interface " << i;
		// Outbound modes are expected unchanged; indexing c.ifs by i works because any dropped
		// interface is last in the cases.
		EXPECT_EQ(bridges[0]->interfaces[i].outbound_mode, c.ifs[i].out)
			<< "interface " << i;
	}
}

// The cases expect a dynamic inbound interface to become forced when another interface of the
// bridge's family has static outbound; an interface's own static outbound does not count, and
// static inbound is left as it is.
const forced_case forced_cases[] = {
	{"two dynamic inbound, one static outbound",
	 {{"em0", D, N, a4, a6}, {"em1", D, N, a4, a6}, {"em2", N, S, a4, a6}},
	 {F, F, N}},
	{"dynamic outbound forces nothing",
	 {{"em0", D, N, a4, a6}, {"em1", D, N, a4, a6}, {"em2", N, D, a4, a6}},
	 {D, D, N}},
	{"static outbound keeps its own dynamic inbound",
	 {{"em0", D, N, a4, a6}, {"em1", D, S, a4, a6}, {"em2", N, D, a4, a6}},
	 {F, D, N}},
	{"two static outbound force each other",
	 {{"em0", D, S, a4, a6}, {"em1", D, S, a4, a6}, {"em2", D, N, a4, a6}},
	 {F, F, F}},
	{"static inbound untouched",
	 {{"em0", S, N, a4, a6}, {"em1", N, S, a4, a6}, {"em2", D, D, a4, a6}},
	 {S, N, F}},
	{"peer without the family cannot force",
	 {{"em0", D, N, a4, a6}, {"em1", N, D, a4, a6}, {"em2", N, S, nullptr, a6}},
	 {D, N}},
};
INSTANTIATE_TEST_SUITE_P(Rule, config_forced, testing::ValuesIn(forced_cases));

// A re-read file against the running bridges. Each side is a list of
// bridges "group/port: name:in:out, ..."; the verdicts are per bridge read,
// then per running bridge that is gone.
struct diff_case {
	// Each bridge is written as "group/port: name:in:out, ..." with modes as the letters N, D, S
	// and F.
	const char *what;
	std::vector<std::string> running, read;
	std::vector<std::string> verdicts; // "unchanged 0" names the running bridge kept
};

void PrintTo(const diff_case &c, std::ostream *os) { *os << c.what; }

// "239.1.1.1/5000: em0:S:N, em1:N:D" as the next bridge of t.
bridge *build_bridge(bridge_table &t, const std::string &spec)
{
	// The text before ": " holds the group and, after the slash, the port.
	size_t colon = spec.find(": ");
	std::string head = spec.substr(0, colon), group = head.substr(0, head.find('/'));
	auto port = (uint16_t)std::stoi(head.substr(head.find('/') + 1));
	std::vector<std::string> names, modes;
	for (size_t at = colon + 2; at < spec.size();) {
		size_t end = spec.find(", ", at);
		// With no further separator, substr with npos takes the rest of the string as the last
		// item.
		std::string item = spec.substr(at, end == std::string::npos ? end : end - at);
		names.push_back(item.substr(0, item.find(':')));
		// The mode text is "in:out", so its first and third characters are the two letters.
		modes.push_back(item.substr(item.find(':') + 1));
		at = end == std::string::npos ? spec.size() : end + 2;
	}
	// A deque keeps its elements in place when one is appended, and being static it outlives the
	// test, so the name pointers stay valid.
	static std::deque<std::string> kept_names; // the records point at them: never moved
	std::vector<const char *> c;
	for (const std::string &n : names)
		c.push_back(kept_names.emplace_back(n).c_str());
	bridge *b = t.add(group.c_str(), port, {});
	b->interface_count = (uint32_t)names.size();
	const std::string letters = "NDSF";
	for (size_t k = 0; k < names.size(); k++) {
		bridge_interface &x = b->interfaces[k];
		x.name = const_cast<char *>(c[k]);
		// The letter's position in "NDSF", 0 to 3, is used directly as the mode, which relies on
		// the modes having those values in that order.
		x.inbound_mode = (uint32_t)letters.find(modes[k][0]);
		x.outbound_mode = (uint32_t)letters.find(modes[k][2]);
	}
	return b;
}

struct config_diff_cases : ::testing::TestWithParam<diff_case> {
};

TEST_P(config_diff_cases, Verdicts)
{
	const diff_case &c = GetParam();
	bridge_table was, now;
	std::vector<bridge *> running, read;
	for (const std::string &s : c.running)
		running.push_back(build_bridge(was, s));
	for (const std::string &s : c.read)
		read.push_back(build_bridge(now, s));
	// Sized for the most verdicts possible: one per bridge read plus one per running bridge
	// removed.
	std::vector<config_change> out(running.size() + read.size());
	uint32_t n = config_diff(running.data(), (uint32_t)running.size(), read.data(),
				 (uint32_t)read.size(), out.data());
	static const char *const words[] = {"unchanged", "changed", "added", "removed"};
	std::vector<std::string> got;
	for (uint32_t k = 0; k < n; k++) {
		// The words are indexed by kind, in the order unchanged, changed, added, removed.
		std::string v = words[out[k].kind];
		// The running bridge is shown by its index in the running list, so "unchanged 1" means
		// running[1] was kept.
		if (out[k].running != nullptr)
			v += " " + std::to_string(std::find(running.begin(), running.end(),
							    out[k].running) -
						  running.begin());
		// Verdict k for k below the read count refers to read[k]; removals follow and have no read
		// bridge.
		EXPECT_EQ(out[k].read, out[k].kind == config_removed ? nullptr : read[k]);
		got.push_back(v);
	}
	EXPECT_EQ(got, c.verdicts);
}

// The cases expect any added, removed, reordered or mode-changed interface to make a bridge
// changed, while family, port and group together select the running bridge it is matched to.
const diff_case diff_cases[] = {
	{"same file",
	 {"239.1.1.1/5000: a:S:N, b:N:D", "ff15::1/5000: a:S:N, b:N:D"},
	 {"239.1.1.1/5000: a:S:N, b:N:D", "ff15::1/5000: a:S:N, b:N:D"},
	 {"unchanged 0", "unchanged 1"}},
	{"moved in the file: matched by key, not place",
	 {"239.1.1.1/5000: a:S:N, b:N:D", "239.1.1.2/5001: a:S:N, b:N:D"},
	 {"239.1.1.2/5001: a:S:N, b:N:D", "239.1.1.1/5000: a:S:N, b:N:D"},
	 {"unchanged 1", "unchanged 0"}},
	{"an interface added, one removed, a mode changed, reordered",
	 {"239.1.1.1/5000: a:S:N, b:N:D", "239.1.1.2/5000: a:S:N, b:N:D",
	  "239.1.1.3/5000: a:S:N, b:N:D", "239.1.1.4/5000: a:S:N, b:N:D"},
	 {"239.1.1.1/5000: a:S:N, b:N:D, c:N:D", "239.1.1.2/5000: a:S:N",
	  "239.1.1.3/5000: a:S:N, b:N:S", "239.1.1.4/5000: b:N:D, a:S:N"},
	 {"changed 0", "changed 1", "changed 2", "changed 3"}},
	{"forced inbound counts as a mode of its own",
	 {"239.1.1.1/5000: a:D:N, b:N:S"},
	 {"239.1.1.1/5000: a:F:N, b:N:S"},
	 {"changed 0"}},
	{"the key: family, port and group",
	 {"239.1.1.1/5000: a:S:N, b:N:D", "ff15::1/5000: a:S:N, b:N:D"},
	 {"239.1.1.1/5001: a:S:N, b:N:D", "239.1.1.2/5000: a:S:N, b:N:D",
	  "ff15::1/5000: a:S:N, b:N:D"},
	 {"added", "added", "unchanged 1", "removed 0"}},
	{"everything goes",
	 {"239.1.1.1/5000: a:S:N, b:N:D"},
	 {"ff15::9/6000: a:S:N, b:N:S"},
	 {"added", "removed 0"}},
};
INSTANTIATE_TEST_SUITE_P(Reload, config_diff_cases, testing::ValuesIn(diff_cases));

} // namespace
