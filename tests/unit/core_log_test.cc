// Rate-limited warnings and error texts: the limit's decision at chosen
// clock readings, the summary line it writes, and texts that belong to
// their caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/core.h"

TEST(log_limit, FirstLoggedThenOneLinePerSecondCarryingTheCount)
{
	struct {
		int64_t at_ms;
		bool logged;
		uint32_t dropped; // when logged
	} steps[] = {
		{0, true, 0}, // zero-initialised: the first is logged
		{1, false, 0},    {500, false, 0},
		{999, false, 0},  {1000, true, 3}, // the quiet second is over: three were counted
		{1001, false, 0}, {5000, true, 1}, // a late one still carries the count
		{9000, true, 0},                   // nothing counted in between
		{9999, false, 0},
	};
	log_limit l{};
	for (const auto &s : steps) {
		uint32_t dropped = 12345;
		EXPECT_EQ(log_limit_pass(&l, s.at_ms, &dropped), s.logged) << s.at_ms;
		if (s.logged) {
			EXPECT_EQ(dropped, s.dropped) << s.at_ms;
		}
	}
}

TEST(log_limit, FloodGivesOneLineThenTheSummaryInsideTheNextLine)
{
	debug_level = 0;
	foreground = false;
	log_limit l{};
	testing::internal::CaptureStderr();
	for (int n = 0; n < 1000; n++)
		log_warn_limited(&l, "IGMP(%s): pcap_inject failed: %s\n", "b-net", "down");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "IGMP(b-net): pcap_inject failed: down\n");

	l.quiet_until_ms -= log_limit_quiet_ms; // a second has passed
	testing::internal::CaptureStderr();
	log_warn_limited(&l, "IGMP(%s): pcap_inject failed: %s\n", "b-net", "down");
	log_warn_limited(&l, "IGMP(%s): pcap_inject failed: %s\n", "b-net", "down");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "IGMP(b-net): pcap_inject failed: down (999 more)\n");
	EXPECT_EQ(l.dropped, 1u);
}

TEST(log_limit, KindsAreLimitedApart)
{
	log_limit join{}, leave{};
	testing::internal::CaptureStderr();
	for (int n = 0; n < 10; n++) {
		log_warn_limited(&join, "join %d\n", n);
		log_warn_limited(&leave, "leave %d\n", n);
	}
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "join 0\nleave 0\n");
}

TEST(errtext, SystemTextOrTheNumber)
{
	struct {
		int err;
		const char *text;
	} cases[] = {
		{ENOENT, "No such file or directory"},
		{EPIPE, "Broken pipe"},
		{123456, "Unknown error 123456"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(errtext(c.err).text, c.text) << c.err;
}

TEST(errtext, EachCallerKeepsItsOwnText)
{
	// Texts built for unknown numbers are the ones a shared buffer would mix up.
	auto worker = [](int err, bool *ok) {
		std::string want = "Unknown error " + std::to_string(err);
		for (int n = 0; n < 20000; n++) {
			errtext_buf e = errtext(err);
			if (want != e.text) {
				*ok = false;
				return;
			}
		}
		*ok = true;
	};
	bool ok1 = false, ok2 = false;
	std::thread a(worker, 100001, &ok1), b(worker, 200002, &ok2);
	a.join();
	b.join();
	EXPECT_TRUE(ok1);
	EXPECT_TRUE(ok2);
}
