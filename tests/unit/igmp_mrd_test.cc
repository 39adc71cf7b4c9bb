// IGMP multicast router discovery: the advertisement frame, its schedule,
// solicitations.
#include "igmp_fixture.h"

namespace
{

// clang-format off
const bytes advert_b_net = {
	// Ethernet: to 01:00:5e:00:00:6a (224.0.0.106), from b-net, IPv4
	0x01, 0x00, 0x5e, 0x00, 0x00, 0x6a,
	0x02, 0x00, 0x00, 0x00, 0x00, 0x11,
	0x08, 0x00,
	// IPv4: 24-byte header, internetwork control, 32 bytes; DF; TTL 1,
	// IGMP, checksum; 10.0.0.5 to 224.0.0.106; Router Alert
	0x46, 0xc0, 0x00, 0x20,
	0x00, 0x00, 0x40, 0x00,
	0x01, 0x02, 0xf9, 0xa8,
	10,   0,    0,    5,
	224,  0,    0,    106,
	0x94, 0x04, 0x00, 0x00,
	// MRD advertisement: interval 20 s, checksum; query interval 125 s,
	// robustness 2
	0x30, 20,   0xcf, 0x6c,
	0x00, 125,  0x00, 0x02,
};
// clang-format on

} // namespace

using igmp_mrd = igmp_fixture;

TEST_F(igmp_mrd, AdvertisementFrameByteForByteAndSelfDropped)
{
	prepare();
	igmp_interface *b = b_net();
	EXPECT_EQ(bytes(b->mrd_advert_frame, b->mrd_advert_frame + 46), advert_b_net);
	// Captured back on its own interface it is the daemon's own packet; on
	// another it passes every check and is ignored as an advertisement.
	debug_level = 4;
	testing::internal::CaptureStderr();
	receive(b, advert_b_net);
	receive(c_net(), advert_b_net);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(igmp_mrd, AdvertisesAtStartInEveryModeThenTwiceQuicklyThenSlowly)
{
	for (uint32_t mode : {querier_never, querier_quick}) {
		testing::internal::CaptureStderr();
		start(mode, true);
		std::string log = igmp_lines(testing::internal::GetCapturedStderr());
		igmp_interface *b = b_net();
		EXPECT_EQ(log.rfind("IGMP(b-net) [10.0.0.5]: sending Multicast Router Discovery "
				    "advertisement\n",
				    0),
			  0u)
			<< log;
		ASSERT_FALSE(igmp_sent.empty());
		EXPECT_EQ(igmp_sent[0].data, advert_b_net);
		EXPECT_EQ(b->mrd_initial_count, 1u);
		// Two more at 0 to 1999 ms, then 19500 to 20499 ms; always one pending.
		for (int i = 0; i < 6; i++) {
			if (i > 0)
				fire(igmp_send_mrd_advert, b);
			const evm_timer *t = evm_find_timer(igmp_evm, igmp_send_mrd_advert, b);
			ASSERT_NE(t, nullptr);
			int64_t ms = evm_ms_left(t, &before);
			if (i < 2) {
				EXPECT_LT(ms, 2000 + 50) << i;
			} else {
				EXPECT_GE(ms, 19500) << i;
				EXPECT_LT(ms, 20500 + 50) << i;
			}
			EXPECT_EQ(count_pending(igmp_send_mrd_advert, b), 1);
		}
		TearDown();
		SetUp();
	}
}

TEST_F(igmp_mrd, AdvertisementDelaysFollowTheSeededGenerator)
{
	// RFC 4286 §4.1: the initial advertisements at random intervals below
	// 2 s. start() seeds with time 12345 and pid 678, as srand48 would with
	// 12345 ^ 678, whose generator draws 1928324423 (b-net), 1154762332
	// (c-net), then 1315154752 (b-net): 423, 332 and 752 ms.
	start(querier_quick, true);
	igmp_interface *b = b_net();
	EXPECT_TRUE(armed(igmp_send_mrd_advert, b, 423));
	fire(igmp_send_mrd_advert, b);
	EXPECT_TRUE(armed(igmp_send_mrd_advert, b, 752));
}

TEST_F(igmp_mrd, SolicitationsAreAnsweredAtOnceLeavingOneTimer)
{
	start(querier_quick);
	igmp_interface *b = b_net();
	b->mrd_initial_count = 0;
	evm_add_timer(igmp_evm, 5000, igmp_send_mrd_advert, b);
	testing::internal::CaptureStderr();
	receive(b, igmp_frame("10.0.0.77", {0x31, 0, 0xce, 0xff}, "224.0.0.2"));
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "IGMP(b-net) [10.0.0.77]: received Multicast Router Solicitation\n"
		  "IGMP(b-net) [10.0.0.5]: sending Multicast Router Discovery advertisement\n");
	ASSERT_EQ(igmp_sent.size(), 1u);
	EXPECT_EQ(igmp_sent[0].data, advert_b_net);
	EXPECT_EQ(count_pending(igmp_send_mrd_advert, b), 1);
	const evm_timer *t = evm_find_timer(igmp_evm, igmp_send_mrd_advert, b);
	int64_t ms = evm_ms_left(t, &before);
	EXPECT_GE(ms, 19500);
	EXPECT_LT(ms, 20500 + 50);
}

// RFC 4286 MaxMessageRate: a flood of solicitations gets ten advertisements
// in its second, the start-up one included; the rest wait for the next.
TEST_F(igmp_mrd, SolicitationFloodIsAnsweredAtTheMaximumRate)
{
	start(querier_quick); // one advertisement sent at start
	igmp_interface *b = b_net();
	bytes solicitation = igmp_frame("10.0.0.77", {0x31, 0, 0xce, 0xff}, "224.0.0.2");
	timespec first = mono_now();
	for (int n = 0; n < 300; n++)
		receive(b, solicitation);
	EXPECT_EQ(igmp_sent.size(), 9u);
	EXPECT_EQ(count_pending(igmp_send_mrd_advert, b), 1);
	int64_t left = evm_ms_left(evm_find_timer(igmp_evm, igmp_send_mrd_advert, b), &first);
	EXPECT_GT(left, 500);
	EXPECT_LE(left, 1000);

	// Fired before its time the timer still waits its turn.
	fire(igmp_send_mrd_advert, b);
	EXPECT_EQ(igmp_sent.size(), 9u);
	EXPECT_EQ(count_pending(igmp_send_mrd_advert, b), 1);

	// A second later the owed advertisement goes out and the schedule goes on.
	for (int64_t &ms : b->mrd_sent.sent_ms)
		ms -= 1000;
	fire(igmp_send_mrd_advert, b);
	EXPECT_EQ(igmp_sent.size(), 10u);
	EXPECT_GE(evm_ms_left(evm_find_timer(igmp_evm, igmp_send_mrd_advert, b), &before), 19500);
}
