// IGMP querier: the query frames, start-up by mode, the general query
// schedule, election and adoption of a foreign querier's values.
#include "igmp_fixture.h"

namespace
{

// clang-format off
const bytes general_query_b_net = {
	// Ethernet: to 01:00:5e:00:00:01 (224.0.0.1), from b-net, IPv4
	0x01, 0x00, 0x5e, 0x00, 0x00, 0x01,
	0x02, 0x00, 0x00, 0x00, 0x00, 0x11,
	0x08, 0x00,
	// IPv4: 24-byte header, internetwork control, 36 bytes; DF; TTL 1,
	// IGMP, checksum; 10.0.0.5 to 224.0.0.1; Router Alert
	0x46, 0xc0, 0x00, 0x24,
	0x00, 0x00, 0x40, 0x00,
	0x01, 0x02, 0xfa, 0x0d,
	10,   0,    0,    5,
	224,  0,    0,    1,
	0x94, 0x04, 0x00, 0x00,
	// IGMPv3 query: Max Resp Code 100 (10 s), checksum; group 0.0.0.0;
	// S clear and QRV 2, QQIC 125 s, no sources
	0x11, 100,  0xec, 0x1e,
	0,    0,    0,    0,
	0x02, 125,  0x00, 0x00,
};
// clang-format on

std::string log_of(void (*action)(void *), void *arg)
{
	testing::internal::CaptureStderr();
	action(arg);
	return igmp_lines(testing::internal::GetCapturedStderr());
}

} // namespace

using igmp_querier = igmp_fixture;

TEST_F(igmp_querier, QueryFramesByteForByte)
{
	prepare();
	igmp_interface *b = b_net();
	EXPECT_EQ(bytes(b->general_query_frame, b->general_query_frame + 50), general_query_b_net);
	bytes tmpl = general_query_b_net;
	tmpl[5] = 0;             // 01:00:5e:00:00:00
	tmpl[24] = tmpl[25] = 0; // checksums filled per send
	memset(&tmpl[30], 0, 4); // destination
	tmpl[39] = 10;           // 1 s
	tmpl[40] = tmpl[41] = 0;
	EXPECT_EQ(bytes(b->group_query_frame, b->group_query_frame + 50), tmpl);
}

TEST(igmp_random, SeededAsSrand48Would)
{
	igmp_seed_random(0x12345678, 0x0000ffff);
	EXPECT_EQ(igmp_rand_state[0], 0x330e);
	EXPECT_EQ(igmp_rand_state[1], 0xa987);
	EXPECT_EQ(igmp_rand_state[2], 0x1234);
}

TEST_F(igmp_querier, QuickQueriesAtOnceAfterAQuarterThenEveryInterval)
{
	testing::internal::CaptureStderr();
	start(querier_quick, true);
	std::string log = igmp_lines(testing::internal::GetCapturedStderr());
	igmp_interface *b = b_net();
	EXPECT_NE(
		log.find(
			"IGMP(b-net) [10.0.0.5]: sending Multicast Router Discovery advertisement\n"
			"IGMP(b-net) [10.0.0.5]: Querier mode activated\n"
			"IGMP(b-net) [10.0.0.5]: sending general query\n"),
		std::string::npos)
		<< log;
	EXPECT_TRUE(igmp_is_querier(b));
	ASSERT_EQ(igmp_sent.size(), 4u); // advert and query on each interface
	EXPECT_EQ(igmp_sent[0].data.size(), 46u);
	EXPECT_EQ(igmp_sent[1].data, general_query_b_net);
	EXPECT_EQ(igmp_sent[1].ifc, b);
	EXPECT_TRUE(armed(igmp_send_general_query, b, 31250));
	EXPECT_FALSE(pending(igmp_querier_timeout, b));
	EXPECT_EQ(b->robustness, 2u);
	EXPECT_EQ(b->query_interval, 125u);
	EXPECT_EQ(b->query_response_interval, 100u);
	EXPECT_EQ(b->last_member_query_interval, 10u);

	for (int i = 0; i < 3; i++) {
		fire(igmp_send_general_query, b);
		EXPECT_TRUE(armed(igmp_send_general_query, b, 125000)) << i;
	}
	EXPECT_EQ(count_pending(igmp_send_general_query, b), 1);
}

TEST_F(igmp_querier, DelayAndDeferTakeOverAfterTheStartUpDelay)
{
	for (uint32_t mode : {querier_delay, querier_defer}) {
		debug_level = 2;
		start(mode, true);
		igmp_interface *b = b_net();
		EXPECT_EQ(igmp_sent.size(), 2u) << "advertisements only";
		EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4),
			  ip4("255.255.255.255"));
		EXPECT_TRUE(armed(igmp_querier_timeout, b, 125500));
		EXPECT_FALSE(pending(igmp_send_general_query, b));

		evm_del_timer(igmp_evm, igmp_querier_timeout, b);
		EXPECT_EQ(log_of(igmp_querier_timeout, b),
			  "IGMP(b-net) [255.255.255.255]: Querier timeout\n"
			  "IGMP(b-net) [10.0.0.5]: Querier mode activated\n");
		EXPECT_TRUE(igmp_is_querier(b));
		EXPECT_EQ(igmp_sent.back().data, general_query_b_net);
		EXPECT_TRUE(armed(igmp_send_general_query, b, 31250));
		TearDown();
		SetUp();
	}
}

TEST_F(igmp_querier, NeverFollowsTheQuerierButNeverQueries)
{
	debug_level = 2;
	start(querier_never, true);
	igmp_interface *b = b_net();
	EXPECT_EQ(igmp_evm->timer_count, 2) << "advertisement timers only";
	EXPECT_TRUE(pending(igmp_send_mrd_advert, b));

	// A snooping switch's query from 0.0.0.0 is no querier to follow.
	testing::internal::CaptureStderr();
	receive(b, igmp_frame("0.0.0.0", igmp_msg(0x11, 100, "0.0.0.0")));
	EXPECT_EQ(igmp_lines(testing::internal::GetCapturedStderr()), "");
	EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4("255.255.255.255"));
	EXPECT_FALSE(pending(igmp_querier_timeout, b));

	testing::internal::CaptureStderr();
	receive(b, igmp_frame("10.0.0.200", igmp_msg(0x11, 100, "0.0.0.0")));
	EXPECT_EQ(igmp_lines(testing::internal::GetCapturedStderr()),
		  "IGMP(b-net) [10.0.0.200]: New querier elected\n");
	EXPECT_TRUE(armed(igmp_querier_timeout, b, 255000));

	fire(igmp_querier_timeout, b);
	EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4("255.255.255.255"));
	EXPECT_FALSE(pending(igmp_send_general_query, b));
	EXPECT_FALSE(pending(igmp_querier_timeout, b));
}

struct election_case {
	const char *name;
	uint32_t mode;
	const char *source;
	bool yields;
};

class igmp_election : public igmp_fixture, public ::testing::WithParamInterface<election_case>
{
};

TEST_P(igmp_election, WhileQuerier)
{
	const election_case &c = GetParam();
	start(c.mode);
	igmp_interface *b = b_net();
	igmp_querier_timeout(b); // take the role in every mode
	igmp_sent.clear();
	igmp_group *g = group(b, "239.1.1.1");
	receive(b, igmp_frame("10.0.0.77", igmp_msg(0x16, 0, "239.1.1.1")));
	evm_timer group_timer = *evm_find_timer(igmp_evm, igmp_group_timeout, g);
	bytes values_before(reinterpret_cast<uint8_t *>(&b->robustness),
			    reinterpret_cast<uint8_t *>(&b->startup_query_count));

	debug_level = 2;
	testing::internal::CaptureStderr();
	receive(b, igmp_frame(c.source, igmp_msg(0x11, 30, "239.1.1.1")));
	std::string log = igmp_lines(testing::internal::GetCapturedStderr());
	if (c.yields) {
		EXPECT_EQ(log,
			  std::string("IGMP(b-net) [") + c.source + "]: New querier elected\n");
		EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4(c.source));
		EXPECT_FALSE(pending(igmp_send_general_query, b));
		// RFC 3376 §8.5 Other Querier Present Interval: RV 2 x QI 125 s +
		// QRI 3 s / 2, in whole seconds.
		EXPECT_TRUE(armed(igmp_querier_timeout, b, 251000));
		EXPECT_EQ(b->query_response_interval, 30u);
		// §6.4.1: the group-specific query lowers the group timer to
		// LMQC 2 x its Max Resp Time 3 s, plus 10 ms.
		EXPECT_TRUE(armed(igmp_group_timeout, g, 6010));
	} else {
		EXPECT_EQ(log, "");
		EXPECT_TRUE(igmp_is_querier(b));
		EXPECT_TRUE(pending(igmp_send_general_query, b));
		EXPECT_FALSE(pending(igmp_querier_timeout, b));
		EXPECT_EQ(values_before,
			  bytes(reinterpret_cast<uint8_t *>(&b->robustness),
				reinterpret_cast<uint8_t *>(&b->startup_query_count)));
		const evm_timer *t = evm_find_timer(igmp_evm, igmp_group_timeout, g);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->expiry_sec, group_timer.expiry_sec) << "group timer untouched";
		EXPECT_EQ(t->expiry_nsec, group_timer.expiry_nsec);
	}
	EXPECT_TRUE(igmp_sent.empty());
}

// b-net is 10.0.0.5.
INSTANTIATE_TEST_SUITE_P(
	Sources, igmp_election,
	::testing::Values(election_case{"LowerYields", querier_quick, "10.0.0.2", true},
			  election_case{"HigherIgnored", querier_quick, "10.0.0.8", false},
			  election_case{"LowerYieldsInDelay", querier_delay, "10.0.0.2", true},
			  election_case{"HigherIgnoredInDelay", querier_delay, "10.0.0.8", false},
			  election_case{"LowerYieldsInDefer", querier_defer, "10.0.0.2", true},
			  election_case{"HigherYieldsInDefer", querier_defer, "10.0.0.8", true},
			  election_case{"SwitchIgnored", querier_quick, "0.0.0.0", false},
			  election_case{"SwitchIgnoredInDefer", querier_defer, "0.0.0.0", false}),
	[](const ::testing::TestParamInfo<election_case> &info) {
		return std::string(info.param.name);
	});

TEST_F(igmp_querier, NonQuerierFollowsTheLowestSourceAndRearmsOnEveryQuery)
{
	start(querier_delay);
	igmp_interface *b = b_net();
	debug_level = 2;
	struct {
		const char *source;
		const char *querier;
		const char *log;
	} steps[] = {
		// Higher than us, but no querier known: followed.
		{"10.0.0.9", "10.0.0.9", "IGMP(b-net) [10.0.0.9]: New querier elected\n"},
		{"10.0.0.20", "10.0.0.9", ""},
		{"10.0.0.9", "10.0.0.9", ""},
		{"10.0.0.7", "10.0.0.7", "IGMP(b-net) [10.0.0.7]: New querier elected\n"},
	};
	for (const auto &s : steps) {
		testing::internal::CaptureStderr();
		receive(b, igmp_frame(s.source, igmp_msg(0x11, 100, "0.0.0.0")));
		EXPECT_EQ(igmp_lines(testing::internal::GetCapturedStderr()), s.log) << s.source;
		EXPECT_EQ(bytes(b->querier_address, b->querier_address + 4), ip4(s.querier));
		EXPECT_TRUE(armed(igmp_querier_timeout, b, 255000)) << s.source;
		EXPECT_EQ(count_pending(igmp_querier_timeout, b), 1);
		EXPECT_FALSE(pending(igmp_send_general_query, b));
	}
}

TEST_F(igmp_querier, QueryValuesAreDecodedAndAdopted)
{
	// other_querier_ms: RFC 3376 §8.5, RV x QI + QRI / 2 in whole seconds.
	struct {
		bytes msg;
		uint32_t robustness, interval, response;
		int64_t other_querier_ms;
	} cases[] = {
		// v3: QRV 0 means 2, QQIC 0x8f decodes to 248 s: 2 x 248 + 10 / 2.
		{igmp_v3_query("0.0.0.0", 100, 0x00, 0x8f), 2, 248, 100, 501000},
		// 3 x 30 + 24.8 / 2.
		{igmp_v3_query("0.0.0.0", 0x8f, 0x03, 30), 3, 30, 248, 102000},
		// v1 (Max Resp Time 0: the default 10 s) and v2: 2 x 125 + 10 / 2, 2 x 125 + 5 / 2.
		{igmp_msg(0x11, 0, "0.0.0.0"), 2, 125, 100, 255000},
		{igmp_msg(0x11, 50, "0.0.0.0"), 2, 125, 50, 252000},
	};
	for (const auto &c : cases) {
		start(querier_quick);
		igmp_interface *b = b_net();
		b->robustness = 7; // show that every value is written
		b->query_interval = 1;
		receive(b, igmp_frame("10.0.0.1", c.msg));
		EXPECT_EQ(b->robustness, c.robustness);
		EXPECT_EQ(b->query_interval, c.interval);
		EXPECT_EQ(b->query_response_interval, c.response);
		EXPECT_TRUE(armed(igmp_querier_timeout, b, c.other_querier_ms));
		TearDown();
		SetUp();
	}
}

TEST_F(igmp_querier, V3QueryFromTheQuerierUpdatesValues)
{
	start(querier_delay);
	igmp_interface *b = b_net();
	receive(b, igmp_frame("10.0.0.1", igmp_v3_query("0.0.0.0", 100, 2, 125)));
	receive(b, igmp_frame("10.0.0.1", igmp_v3_query("0.0.0.0", 20, 4, 60)));
	EXPECT_EQ(b->robustness, 4u);
	EXPECT_EQ(b->query_interval, 60u);
	EXPECT_EQ(b->query_response_interval, 20u);
	EXPECT_TRUE(armed(igmp_querier_timeout, b, 241000)); // RV 4 x QI 60 s + QRI 2 s / 2
	// A v2 query of the same querier keeps them.
	receive(b, igmp_frame("10.0.0.1", igmp_msg(0x11, 100, "0.0.0.0")));
	EXPECT_EQ(b->robustness, 4u);
	EXPECT_EQ(b->query_interval, 60u);
}

TEST_F(igmp_querier, GroupQueryOfAnotherQuerierLowersAnActiveGroupTimer)
{
	start(querier_delay);
	igmp_interface *b = b_net();
	igmp_group *g = group(b, "239.1.1.1");
	receive(b, igmp_frame("10.0.0.77", igmp_msg(0x16, 0, "239.1.1.1")));
	uint32_t learned_before = b->group_count;

	struct {
		bytes msg;
		bool lowers;
	} cases[] = {
		{igmp_v3_query("239.1.1.1", 10, 0x0a, 125), false}, // S set
		{igmp_v3_query("0.0.0.0", 10, 0x02, 125), false},   // general
		{igmp_msg(0x11, 10, "224.0.0.9"), false},           // local group
		{igmp_msg(0x11, 10, "239.2.2.2"), false},           // inactive group
		{igmp_msg(0x11, 10, "239.1.1.1"), true},            // v2 group-specific
	};
	for (const auto &c : cases) {
		receive(b, igmp_frame("10.0.0.77", igmp_msg(0x16, 0, "239.1.1.1")));
		evm_timer was = *evm_find_timer(igmp_evm, igmp_group_timeout, g);
		receive(b, igmp_frame("10.0.0.1", c.msg));
		ASSERT_EQ(count_pending(igmp_group_timeout, g), 1);
		if (c.lowers) {
			// RFC 3376 §6.4.1: LMQC 2 (the robustness in force) x the
			// query's Max Resp Time 1 s, plus 10 ms.
			EXPECT_TRUE(armed(igmp_group_timeout, g, 2010));
		} else {
			const evm_timer *t = evm_find_timer(igmp_evm, igmp_group_timeout, g);
			EXPECT_EQ(t->expiry_sec, was.expiry_sec);
			EXPECT_EQ(t->expiry_nsec, was.expiry_nsec);
		}
	}
	EXPECT_EQ(b->group_count, learned_before);
}

// RFC 3376 §4.1.7: a QQIC of 0 stands for the default 125 s, whether the
// elected querier sends it or a higher router whose values are followed.
TEST_F(igmp_querier, QqicZeroMeansTheDefaultQueryInterval)
{
	struct {
		const char *name;
		uint32_t mode;
		const char *first;  // elects a querier with QQIC 60, or null
		const char *source; // then sends QQIC 0, QRV 3, Max Resp 50
	} cases[] = {
		{"newly elected", querier_quick, nullptr, "10.0.0.2"},
		{"the querier", querier_never, "10.0.0.1", "10.0.0.1"},
		{"a higher router", querier_never, "10.0.0.1", "10.0.0.9"},
	};
	for (const auto &c : cases) {
		start(c.mode);
		igmp_interface *b = b_net();
		if (c.first != nullptr)
			receive(b, igmp_frame(c.first, igmp_v3_query("0.0.0.0", 50, 0x03, 60)));
		receive(b, igmp_frame(c.source, igmp_v3_query("0.0.0.0", 50, 0x03, 0)));
		EXPECT_EQ(b->query_interval, 125u) << c.name;
		// §8.5: RV 3 x QI 125 s + QRI 5 s / 2, in whole seconds.
		EXPECT_TRUE(armed(igmp_querier_timeout, b, 377000)) << c.name;
		receive(b, igmp_frame("10.0.0.77", igmp_msg(0x16, 0, "239.1.1.1")));
		// §8.4 Group Membership Interval: RV 3 x QI 125 s + QRI 5 s.
		EXPECT_TRUE(armed(igmp_group_timeout, group(b, "239.1.1.1"), 380000)) << c.name;
		TearDown();
		SetUp();
	}
}
