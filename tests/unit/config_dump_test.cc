// The foreground "Bridges:" listing, compared whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "config/config.h"

namespace
{

// One interface as a test writes it. A null address text leaves that family's address unset, and
// the interface then drops out of that family's bridge.
struct iface {
	const char *name;
	uint32_t in, out;
	const char *v4, *v6;
};

// Builds one section as the reader would have it when the section closes, and passes it to
// config_end_section. The expected listings show one bridge for each group family that is present.
void add_section(uint16_t port, const char *g4, const char *g6, std::initializer_list<iface> ifs)
{
	static bridge_definition d;
	// The definition is static and keeps its contents between calls, so it is zeroed here.
	// Otherwise the previous section's interfaces and count would carry over.
	memset(&d, 0, sizeof d);
	d.port = port;
	// A group is set only when its text is given and inet_pton accepts it (returns 1). A null,
	// like section 5000's IPv6 group, gives no bridge for that family.
	d.has_ipv4_group = g4 != nullptr && inet_pton(AF_INET, g4, d.ipv4_group) == 1;
	d.has_ipv6_group = g6 != nullptr && inet_pton(AF_INET6, g6, d.ipv6_group) == 1;
	for (const iface &s : ifs) {
		interface_definition *e = &d.interfaces[d.interface_count++];
		e->name = strdup(s.name);
		// Indexes follow list order starting at 1, so three interfaces get 1, 2 and 3.
		e->ifindex = d.interface_count;
		e->inbound_mode = s.in;
		e->outbound_mode = s.out;
		e->has_ipv4 = s.v4 != nullptr && inet_pton(AF_INET, s.v4, e->ipv4_addr) == 1;
		e->has_ipv6 = s.v6 != nullptr && inet_pton(AF_INET6, s.v6, e->ipv6_addr) == 1;
	}
	config_end_section(&d);
	for (uint32_t i = 0; i < d.interface_count; i++)
		free(d.interfaces[i].name); // the bridges have their own copies
}

std::string dump()
{
	// Collects everything config_dump prints to standard output, so the whole listing can be
	// compared as one string.
	testing::internal::CaptureStdout();
	config_dump();
	return testing::internal::GetCapturedStdout();
}

// Resetting both before and after each test keeps bridges added by one test out of the next test's
// listing.
class config_listing : public testing::Test
{
protected:
	void SetUp() override { config_reset(); }
	void TearDown() override { config_reset(); }
};

TEST_F(config_listing, SampleFile)
{
	// Section 5000 has only an IPv4 group and gives one bridge. Section 6000 has both groups and
	// gives two, IPv4 first. An interface whose inbound mode is none is listed only as outbound,
	// and the reverse, in the order the section gives them.
	add_section(5000, "239.1.1.1", nullptr,
		    {{"em0", mode_dynamic, mode_none, "192.0.2.10", "2001:db8::10"},
		     {"em1", mode_none, mode_dynamic, "198.51.100.1", "fd00::1"},
		     {"em2", mode_none, mode_dynamic, "203.0.113.1", "fe80::2"}});
	add_section(6000, "239.2.2.2", "ff15::1:2",
		    {{"em1", mode_static, mode_none, "198.51.100.1", "fd00::1"},
		     {"em0", mode_none, mode_dynamic, "192.0.2.10", "2001:db8::10"},
		     {"em2", mode_none, mode_static, "203.0.113.1", "fe80::2"}});
	EXPECT_EQ(dump(), "Bridges:\n"
			  "  IPv4, port 5000, address 239.1.1.1\n"
			  "    Inbound interfaces:\n"
			  "      em0, dynamic, address 192.0.2.10\n"
			  "    Outbound interfaces:\n"
			  "      em1, dynamic, address 198.51.100.1\n"
			  "      em2, dynamic, address 203.0.113.1\n"
			  "\n"
			  "  IPv4, port 6000, address 239.2.2.2\n"
			  "    Inbound interfaces:\n"
			  "      em1, static, address 198.51.100.1\n"
			  "    Outbound interfaces:\n"
			  "      em0, dynamic, address 192.0.2.10\n"
			  "      em2, static, address 203.0.113.1\n"
			  "\n"
			  "  IPv6, port 6000, address ff15::1:2\n"
			  "    Inbound interfaces:\n"
			  "      em1, static, address fd00::1\n"
			  "    Outbound interfaces:\n"
			  "      em0, dynamic, address 2001:db8::10\n"
			  "      em2, static, address fe80::2\n"
			  "\n");
}

// Forced inbound, an interface listed in both parts, and a member of the
// IPv6 bridge only.
TEST_F(config_listing, ForcedBothWaysAndFamilyMembers)
{
	// veth-a has both modes set and appears in both parts. veth-b has no IPv4 address, so it is
	// missing from the IPv4 bridge but listed in the IPv6 one.
	add_section(65535, "239.255.0.1", "ff05::1",
		    {{"veth-a", mode_dynamic, mode_dynamic, "192.0.2.1", "2001:db8::a"},
		     {"veth-b", mode_dynamic, mode_none, nullptr, "fe80::b"},
		     {"veth-c", mode_none, mode_static, "198.51.100.3", "fd00::c"}});
	EXPECT_EQ(dump(), "Bridges:\n"
			  "  IPv4, port 65535, address 239.255.0.1\n"
			  "    Inbound interfaces:\n"
			  "      veth-a, forced, address 192.0.2.1\n"
			  "    Outbound interfaces:\n"
			  "      veth-a, dynamic, address 192.0.2.1\n"
			  "      veth-c, static, address 198.51.100.3\n"
			  "\n"
			  "  IPv6, port 65535, address ff05::1\n"
			  "    Inbound interfaces:\n"
			  "      veth-a, forced, address 2001:db8::a\n"
			  "      veth-b, forced, address fe80::b\n"
			  "    Outbound interfaces:\n"
			  "      veth-a, dynamic, address 2001:db8::a\n"
			  "      veth-c, static, address fd00::c\n"
			  "\n");
}

// With no section added, only the heading is written.
TEST_F(config_listing, NoBridgesOnlyHeading) { EXPECT_EQ(dump(), "Bridges:\n"); }

} // namespace
