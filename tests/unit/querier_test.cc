// The rules the IGMP and MLD queriers share, each checked once on its own:
// election, group record effects, the advertisement and start-up query
// delays, the seed, the group table lookup and expiry on a
// record of neither protocol, and the advertisement rate. The protocol
// tests check what each protocol makes of them: frames, units, messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "evm/evm.h"
#include "querier/querier.h"
#include "querier/querier_table.h"

namespace
{

std::vector<uint8_t> addr(const char *text)
{
	std::vector<uint8_t> a(strchr(text, ':') == nullptr ? 4 : 16);
	EXPECT_EQ(inet_pton(a.size() == 4 ? AF_INET : AF_INET6, text, a.data()), 1) << text;
	return a;
}

} // namespace

// RFC 3376 §6.6.2 and RFC 3810 §7.6.2: the lowest address queries; defer
// yields to anyone; not querying, every mode follows the lowest source.
TEST(querier, ElectionByModeAndAddressOrder)
{
	struct {
		const char *name;
		uint32_t mode;
		const char *own, *querier, *source;
		querier_election expect;
	} cases[] = {
		// We query.
		{"our own query", querier_quick, "10.0.0.5", "10.0.0.5", "10.0.0.5", election_keep},
		{"lower", querier_quick, "10.0.0.5", "10.0.0.5", "10.0.0.2", election_adopt},
		{"higher", querier_quick, "10.0.0.5", "10.0.0.5", "10.0.0.8", election_ignore},
		{"lower, delay", querier_delay, "10.0.0.5", "10.0.0.5", "10.0.0.2", election_adopt},
		{"higher, delay", querier_delay, "10.0.0.5", "10.0.0.5", "10.0.0.8",
		 election_ignore},
		{"lower, defer", querier_defer, "10.0.0.5", "10.0.0.5", "10.0.0.2", election_adopt},
		{"higher, defer", querier_defer, "10.0.0.5", "10.0.0.5", "10.0.0.8",
		 election_adopt},
		// Another router queries.
		{"the querier", querier_delay, "10.0.0.5", "10.0.0.1", "10.0.0.1", election_keep},
		{"above the querier", querier_delay, "10.0.0.5", "10.0.0.1", "10.0.0.9",
		 election_keep},
		{"below the querier", querier_never, "10.0.0.5", "10.0.0.3", "10.0.0.2",
		 election_adopt},
		{"above the querier, defer", querier_defer, "10.0.0.5", "10.0.0.1", "10.0.0.2",
		 election_keep},
		// Nobody queries: all ones is above every source, ours included.
		{"first heard, above us", querier_delay, "10.0.0.5", "255.255.255.255", "10.0.0.9",
		 election_adopt},
		{"first heard, never", querier_never, "10.0.0.5", "255.255.255.255", "10.0.0.9",
		 election_adopt},
		// 128 bits in network order: the first differing byte decides.
		{"first byte decides", querier_quick, "fe80::1:0", "fe80::1:0", "fe80::ff",
		 election_adopt},
		{"first byte decides up", querier_quick, "fe80::ff", "fe80::ff", "fe80::1:0",
		 election_ignore},
		{"top of the prefix", querier_quick, "fe80::2", "fe80::2", "febf::1",
		 election_ignore},
		{"ipv6 nobody", querier_delay, "fe80::2", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
		 "fe80::3", election_adopt},
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> own = addr(c.own), querier = addr(c.querier),
				     source = addr(c.source);
		EXPECT_EQ(querier_elect(source.data(), querier.data(), own.data(), own.size(),
					c.mode),
			  c.expect)
			<< c.name;
	}
}

// RFC 3376 §6.4 and RFC 3810 §7.4 without source lists: a record keeps the
// group, starts the last-member procedure, does nothing, or is no record.
TEST(querier, RecordEffectByTypeAndSourceCount)
{
	struct {
		uint32_t type;
		querier_record_effect with_none, with_sources;
	} cases[] = {
		{0, record_unknown, record_unknown},
		{1, record_leave, record_present},   // MODE_IS_INCLUDE
		{2, record_present, record_present}, // MODE_IS_EXCLUDE
		{3, record_leave, record_present},   // CHANGE_TO_INCLUDE_MODE
		{4, record_present, record_present}, // CHANGE_TO_EXCLUDE_MODE
		{5, record_present, record_present}, // ALLOW_NEW_SOURCES
		{6, record_leave, record_nothing},   // BLOCK_OLD_SOURCES
		{7, record_unknown, record_unknown},
		{0xff, record_unknown, record_unknown},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(querier_record_effect_of(c.type, 0), c.with_none) << c.type;
		for (uint32_t sources : {1u, 3u, 0xffffu})
			EXPECT_EQ(querier_record_effect_of(c.type, sources), c.with_sources)
				<< c.type << " with " << sources;
	}
}

// RFC 4286 §4.1: the initial advertisements at random intervals below 2 s,
// then every 20 s give or take half a second; one draw each.
TEST(querier, AdvertisementDelaysInitialThenPeriodic)
{
	// Seeded as srand48(12345), the generator draws 483889296, 1973930609,
	// 444188209 and 1556452597.
	unsigned short state[3] = {0x330e, 12345, 0};
	uint32_t initial = 2;
	const struct {
		uint32_t ms, initial_left;
	} steps[] = {{1296, 1}, {609, 0}, {19709, 0}, {20097, 0}};
	for (const auto &s : steps) {
		EXPECT_EQ(querier_mrd_delay(&initial, state), s.ms);
		EXPECT_EQ(initial, s.initial_left);
	}

	// The whole range of each, from a long run of draws.
	uint32_t lo[2] = {UINT32_MAX, UINT32_MAX}, hi[2] = {0, 0};
	for (int n = 0; n < 4000; n++) {
		initial = n % 2;
		int periodic = initial == 0;
		uint32_t ms = querier_mrd_delay(&initial, state);
		lo[periodic] = std::min(lo[periodic], ms);
		hi[periodic] = std::max(hi[periodic], ms);
	}
	EXPECT_LT(lo[0], 50u);
	EXPECT_LT(hi[0], 2000u);
	EXPECT_GT(hi[0], 1950u);
	EXPECT_GE(lo[1], 19500u);
	EXPECT_LT(lo[1], 19550u);
	EXPECT_LT(hi[1], 20500u);
	EXPECT_GT(hi[1], 20450u);
}

// RFC 3376 §8.6 and RFC 3810 §9.6: the start-up queries come at a quarter
// of the query interval, then the interval itself.
TEST(querier, GeneralQueryDelayIsAQuarterWhileStartUpQueriesRemain)
{
	const struct {
		uint32_t interval_s, startup, ms, startup_after;
	} cases[] = {
		{125, 2, 31250, 1}, {125, 1, 31250, 0}, {125, 0, 125000, 0},
		{60, 1, 15000, 0},  {30, 0, 30000, 0},  {1, 3, 250, 2},
	};
	for (const auto &c : cases) {
		uint32_t startup = c.startup;
		EXPECT_EQ(querier_general_query_delay(c.interval_s, &startup), c.ms)
			<< c.interval_s << " s, " << c.startup << " left";
		EXPECT_EQ(startup, c.startup_after);
	}
}

// seconds XOR pid, laid out as srand48 lays out its seed, so that nrand48
// on the state draws what lrand48 would after srand48.
TEST(querier, SeededAsSrand48Would)
{
	const struct {
		uint32_t seconds, pid;
		unsigned short state[3];
	} cases[] = {
		{0x12345678, 0, {0x330e, 0x5678, 0x1234}},
		{0x12345678, 0x0000ffff, {0x330e, 0xa987, 0x1234}},
		{0xffffffff, 0xffffffff, {0x330e, 0, 0}},
		{0, 0x80000001, {0x330e, 0x0001, 0x8000}},
	};
	for (const auto &c : cases) {
		unsigned short state[3];
		querier_seed_random(state, c.seconds, c.pid);
		EXPECT_EQ(state[0], c.state[0]) << c.seconds << " " << c.pid;
		EXPECT_EQ(state[1], c.state[1]) << c.seconds << " " << c.pid;
		EXPECT_EQ(state[2], c.state[2]) << c.seconds << " " << c.pid;
		srand48((long)(c.seconds ^ c.pid));
		for (int n = 0; n < 3; n++)
			EXPECT_EQ(nrand48(state), lrand48()) << c.seconds << " " << c.pid;
	}
}

namespace
{

// A group table of neither protocol, with two-byte addresses: the table
// helpers see only the fields both protocols' records share.
struct test_interface;

struct test_group {
	test_interface *interface;
	bridge_interface **bridge_interfaces;
	uint32_t bridge_interface_capacity;
	uint32_t bridge_interface_count;
	uint32_t active;
	uint8_t address[2];
	uint32_t group_query_count;
};

struct test_interface {
	test_group *groups;
	uint32_t group_capacity;
	uint32_t group_count;
	uint32_t bridge_group_count;
};

// Slot 0 the bridge group 1.1 (inactive), then learned slots: 2.2 active,
// 3.3 freed (its address left behind), 4.4 active; room for one more.
struct test_table {
	test_group groups[5]{};
	test_interface ifc{groups, 5, 4, 1};

	test_table()
	{
		const uint8_t addresses[4] = {1, 2, 3, 4};
		for (int i = 0; i < 4; i++) {
			groups[i].interface = &ifc;
			groups[i].address[0] = groups[i].address[1] = addresses[i];
			groups[i].active = i == 1 || i == 3;
		}
		groups[2].group_query_count = 7; // left from before it was freed
	}
};

void send_group_query(void *) {}

} // namespace

// The lookup behind igmp_find_group and mld_find_group: a bridge group
// whether active or not, an active learned group, else the first free
// learned slot, else a slot appended, else none.
TEST(querier, FindSlotMatchesTakesOrRefuses)
{
	const struct {
		const char *name;
		uint8_t address;
		bool no_free_slot; // slot 2 active as well
		int slot;          // -1: refused
		bool taken;
		uint32_t count_after;
	} cases[] = {
		{"bridge group, inactive", 1, false, 0, false, 4},
		{"active learned group", 2, false, 1, false, 4},
		{"freed slot's old address", 3, false, 2, true, 4},
		{"new group, a slot free", 9, false, 2, true, 4},
		{"new group, appended", 9, true, 4, true, 5},
	};
	for (const auto &c : cases) {
		test_table t;
		if (c.no_free_slot)
			t.groups[2].active = 1;
		const uint8_t a[2] = {c.address, c.address};
		bool taken = true;
		test_group *g = querier_find_slot(&t.ifc, a, &taken);
		EXPECT_EQ(g, c.slot < 0 ? nullptr : &t.groups[c.slot]) << c.name;
		EXPECT_EQ(taken, c.taken) << c.name;
		EXPECT_EQ(t.ifc.group_count, c.count_after) << c.name;
		if (c.taken) {
			// Cleared for its new group, tied to the interface.
			EXPECT_EQ(memcmp(g->address, a, 2), 0) << c.name;
			EXPECT_EQ(g->interface, &t.ifc) << c.name;
			EXPECT_EQ(g->active | g->group_query_count, 0u) << c.name;
		}
	}

	test_table full;
	full.groups[2].active = 1;
	const uint8_t a[2] = {9, 9}, b[2] = {8, 8};
	bool taken;
	ASSERT_EQ(querier_find_slot(&full.ifc, a, &taken), &full.groups[4]);
	full.groups[4].active = 1;
	EXPECT_EQ(querier_find_slot(&full.ifc, b, &taken), nullptr) << "every slot taken";
	EXPECT_FALSE(taken);
	EXPECT_EQ(full.ifc.group_count, 5u);
}

// A learned group that expires ends its running query sequence; trailing
// free slots leave the learned range, the first learned slot stays counted.
TEST(querier, ExpiryEndsTheQuerySequenceAndShrinksTheLearnedRange)
{
	evm *e = evm_create(0, 8);
	ASSERT_NE(e, nullptr);
	test_table t;
	t.groups[2].active = 1;
	t.groups[2].group_query_count = 1;
	evm_add_timer(e, 1000, send_group_query, &t.groups[2]);

	const struct {
		int slot;
		uint32_t count_after;
	} steps[] = {
		{2, 4}, // 4.4 behind it is active
		{3, 2}, // 4.4 and the free 3.3 leave the range
		{1, 2}, // the first learned slot stays
	};
	for (const auto &s : steps) {
		test_group *g = &t.groups[s.slot];
		querier_group_expired(e, g, send_group_query);
		EXPECT_EQ(g->active, 0u) << s.slot;
		EXPECT_EQ(g->group_query_count, 0u) << s.slot;
		EXPECT_EQ(evm_find_timer(e, send_group_query, g), nullptr) << s.slot;
		EXPECT_EQ(t.ifc.group_count, s.count_after) << s.slot;
	}
	evm_destroy(e);
}

// RFC 4286 MaxMessageRate: ten in any second, a burst of ten at once.
TEST(querier, MrdRateAllowsTenInAnySecond)
{
	struct {
		int64_t at_ms;
		int64_t wait_ms; // before sending at at_ms, which follows when 0
	} steps[] = {
		{5000, 0},   {5000, 0}, {5000, 0}, {5000, 0}, {5000, 0}, // a burst
		{5100, 0},   {5200, 0}, {5300, 0}, {5400, 0}, {5500, 0}, // ten in 0.5 s
		{5600, 400}, // the 11th waits for the first to be a second old
		{5999, 1},   {6000, 0}, {6000, 0}, {6000, 0}, {6000, 0},
		{6000, 0},   // the rest of the burst
		{6000, 100}, // the 6th of them waits for 5100
		{9000, 0},   // long after: at once
	};
	mrd_rate r{};
	for (const auto &s : steps) {
		EXPECT_EQ(mrd_rate_wait(&r, s.at_ms), s.wait_ms) << s.at_ms;
		if (s.wait_ms == 0)
			mrd_rate_note(&r, s.at_ms);
	}
}
