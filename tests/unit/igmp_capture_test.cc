// IGMP frame checks: each rejected frame gives exactly its diagnostic and
// changes nothing; accepted frames reach their handler with the IGMP
// message only.
#include "igmp_fixture.h"
#include "savefile.h"

namespace
{

const char *const peer = "10.0.0.77";

bytes good() { return igmp_frame(peer, igmp_msg(0x16, 0, "239.1.1.1")); }

// Replace the IP header fields and recompute the header checksum.
bytes with_ip(bytes f, size_t off, uint8_t value)
{
	// The header length is the low nibble of byte 14 times 4. The IP checksum sits at frame offset
	// 24, that is 14 + 10.
	f[off] = value;
	fix_checksum(f, 14, (f[14] & 0x0f) * 4, 24);
	return f;
}

bytes with_total_length(bytes f, uint32_t t)
{
	// Writes the IP total length at frame offset 16. The checksum span is fixed at 24 bytes, the
	// header that igmp_frame builds.
	put16(f, 16, t);
	fix_checksum(f, 14, 24, 24);
	return f;
}

// A frame with a header of the given options (a multiple of 4 bytes).
bytes with_options(const bytes &options, const bytes &msg)
{
	bytes f = {0x01, 0x00, 0x5e, 0, 0, 1, 0x02, 0, 0, 0, 0, 0x99, 0x08, 0x00};
	// h is the IP header length: 20 with no options, giving a first byte of 0x45, and 28 with
	// eight option bytes, giving 0x47.
	size_t h = 20 + options.size();
	bytes ip = {(uint8_t)(0x40 | h / 4), 0xc0, 0, 0, 0, 0, 0x40, 0, 1, 2, 0, 0};
	put16(ip, 2, (uint32_t)(h + msg.size()));
	f = cat({f, ip, ip4(peer), ip4("224.0.0.22"), options, msg});
	fix_checksum(f, 14, h, 24);
	return f;
}

bytes short_msg(uint8_t type)
{
	// Seven bytes with a valid checksum. The 4-byte solicitation accepted below shows this passes
	// the header check, so only each type's own length check refuses it.
	bytes m = {type, 0, 0, 0, 239, 1, 1};
	fix_checksum(m, 0, m.size(), 2);
	return igmp_frame(peer, m);
}

struct reject_case {
	const char *name;
	bytes (*make)();
	// "unknown" is used while the IP header is not yet validated.
	const char *source; // null: nothing is logged
	const char *text;
};

// Each maker changes one thing in an otherwise valid frame. TooShort keeps 33 bytes, one short of
// 14 + 20. In OwnSourceBeforeChecksum, an own-source frame with a broken checksum stays silent, so
// the source test comes first. HeaderOverrun's 0x4f claims 60 header bytes. The good frame's total
// length is 24 + 8 = 32, so 23 is below the header and 33 runs one byte past the capture. Byte 23
// is the protocol field. The router alert must be the first option and must be 4 bytes long. Byte
// 45 is inside the IGMP message. Reports and leaves for local groups are dropped silently.
const reject_case reject_cases[] = {
	{"TooShort",
	 [] {
		 bytes f = good();
		 f.resize(33);
		 return f;
	 },
	 "unknown", "Packet too short to contain an IPv4 header"},
	{"NotIpv4",
	 [] {
		 bytes f = good();
		 f[12] = 0x86;
		 f[13] = 0xdd;
		 return f;
	 },
	 "unknown", "Packet is not an IPv4 packet"},
	{"OwnSource", [] { return igmp_frame("10.0.0.5", igmp_msg(0x16, 0, "239.1.1.1")); },
	 nullptr, nullptr},
	{"OwnSourceBeforeChecksum",
	 [] {
		 bytes f = igmp_frame("10.0.0.5", igmp_msg(0x16, 0, "239.1.1.1"));
		 f[15] ^= 1;
		 return f;
	 },
	 nullptr, nullptr},
	{"HeaderOverrun",
	 [] {
		 bytes f = good();
		 f[14] = 0x4f;
		 return f;
	 },
	 "unknown", "IP header overrun"},
	{"IpChecksum",
	 [] {
		 bytes f = good();
		 f[15] ^= 0x01;
		 return f;
	 },
	 peer, "IP checksum error"},
	{"LengthBelowHeader", [] { return with_total_length(good(), 23); }, peer,
	 "IP packet length error"},
	{"LengthBeyondCapture", [] { return with_total_length(good(), 33); }, peer,
	 "IP packet overrun"},
	{"NotIgmp", [] { return with_ip(good(), 23, 17); }, peer, "Packet is not an IGMP packet"},
	{"NoOptions", [] { return with_options({}, igmp_msg(0x16, 0, "239.1.1.1")); }, peer,
	 "IP header too short to contain a Router Alert option"},
	{"RouterAlertNotFirst",
	 [] {
		 return with_options({0x01, 0x94, 0x04, 0, 0, 0, 0, 0},
				     igmp_msg(0x16, 0, "239.1.1.1"));
	 },
	 peer, "Packet does not contain a Router Alert option"},
	{"RouterAlertWrongLength",
	 [] {
		 return with_options({0x94, 0x08, 0, 0, 0, 0, 0, 0},
				     igmp_msg(0x16, 0, "239.1.1.1"));
	 },
	 peer, "Packet does not contain a Router Alert option"},
	{"IgmpHeaderShort",
	 [] {
		 return igmp_frame(peer, {0x16, 0xe9, 0xff});
	 },
	 peer, "Packet too short to contain an IGMP header"},
	{"IgmpChecksum",
	 [] {
		 bytes f = good();
		 f[45] ^= 0x01;
		 return f;
	 },
	 peer, "IGMP checksum error"},
	{"UnknownType", [] { return igmp_frame(peer, igmp_msg(0x13, 0, "239.1.1.1")); }, peer,
	 "Unknown IGMP type received"},
	{"OtherRouterAdvert", [] { return igmp_frame(peer, igmp_msg(0x30, 20, "0.125.0.2")); },
	 nullptr, nullptr},
	{"OtherRouterTermination", [] { return igmp_frame(peer, igmp_msg(0x32, 0, "0.0.0.0")); },
	 nullptr, nullptr},
	{"ShortQuery", [] { return short_msg(0x11); }, peer,
	 "Packet too short to contain an IGMP query"},
	{"ShortV1Report", [] { return short_msg(0x12); }, peer,
	 "Packet too short to contain an IGMP v1 report"},
	{"ShortV2Report", [] { return short_msg(0x16); }, peer,
	 "Packet too short to contain an IGMP v2 report"},
	{"ShortLeave", [] { return short_msg(0x17); }, peer,
	 "Packet too short to contain an IGMP leave"},
	{"ShortV3Report", [] { return short_msg(0x22); }, peer,
	 "Packet too short to contain an IGMP v3 report"},
	{"LocalGroupReport", [] { return igmp_frame(peer, igmp_msg(0x16, 0, "224.0.0.251")); },
	 nullptr, nullptr},
	{"LocalGroupLeave", [] { return igmp_frame(peer, igmp_msg(0x17, 0, "224.0.0.5")); },
	 nullptr, nullptr},
};

// Lets gtest name a failing parameter by its case name.
void PrintTo(const reject_case &c, std::ostream *os) { *os << c.name; }

// Everything a frame could change: the interface record, its groups, the
// pending timers, the bridge flags, the frames sent.
struct snapshot {
	bytes ifc, groups, timers;
	uint32_t flags;
	size_t sent;
};

} // namespace

class igmp_reject : public igmp_fixture, public ::testing::WithParamInterface<reject_case>
{
protected:
	snapshot take()
	{
		// The frames are fed to b_net, so its record is the one compared.
		igmp_interface *b = b_net();
		auto raw = [](const void *p, size_t n) {
			const uint8_t *c = static_cast<const uint8_t *>(p);
			return bytes(c, c + n);
		};
		uint32_t flags = 0;
		// Packs two bits per bridge interface, outbound above inbound, over every bridge, so any
		// flipped activity flag changes the value.
		for (auto &row : ifs)
			for (auto &bi : row)
				flags = flags << 2 | bi.outbound_active.load() << 1 |
					bi.inbound_active.load();
		return {raw(b, sizeof *b), raw(b->groups, b->group_capacity * sizeof(igmp_group)),
			raw(igmp_evm->timers, (size_t)igmp_evm->timer_count * sizeof(evm_timer)),
			flags, igmp_sent.size()};
	}
};

TEST_P(igmp_reject, ExactDiagnosticAndNoStateChange)
{
	const reject_case &c = GetParam();
	start(querier_quick, true); // querier, timers pending, so a leave or query would act
	bytes frame = c.make();
	// At level 1 nothing is logged. At levels 2 and 4 exactly one line is expected, and the state
	// must stay unchanged at every level.
	for (uint32_t level : {1u, 2u, 4u}) {
		debug_level = level;
		snapshot s0 = take();
		testing::internal::CaptureStderr();
		receive(b_net(), frame);
		std::string err = testing::internal::GetCapturedStderr();
		std::string want;
		if (c.text != nullptr && level >= 2)
			want = std::string("IGMP(b-net) [") + c.source + "]: " + c.text + "\n";
		EXPECT_EQ(err, want) << "debug level " << level;
		snapshot s1 = take();
		EXPECT_EQ(s0.ifc, s1.ifc);
		EXPECT_EQ(s0.groups, s1.groups);
		EXPECT_EQ(s0.timers, s1.timers);
		EXPECT_EQ(s0.flags, s1.flags);
		EXPECT_EQ(s0.sent, s1.sent);
	}
}

INSTANTIATE_TEST_SUITE_P(Frames, igmp_reject, ::testing::ValuesIn(reject_cases),
			 [](const auto &info) { return std::string(info.param.name); });

using igmp_capture = igmp_fixture;

TEST_F(igmp_capture, HandlerSeesOnlyThePayloadNotTheLinkPadding)
{
	start(querier_quick);
	debug_level = 2;
	// A v3 report announcing two records but holding one: the second
	// record would be read from the padding if the handler saw it.
	bytes msg = igmp_v3_report({{2, "239.1.1.1", 0, 0}});
	// The record count at offset 6 is raised to 2, and the checksum is recomputed over the altered
	// message.
	put16(msg, 6, 2);
	fix_checksum(msg, 0, msg.size(), 2);
	// The bytes after the IP packet form a well-formed second record for 239.2.2.2.
	bytes frame = cat({igmp_frame(peer, msg), {2, 0, 0, 0, 239, 2, 2, 2, 0, 0, 0, 0}});
	testing::internal::CaptureStderr();
	receive(b_net(), frame);
	EXPECT_EQ(igmp_lines(testing::internal::GetCapturedStderr()),
		  "IGMP(b-net) [10.0.0.77]: Group record header overrun in IGMP v3 report\n");
	EXPECT_TRUE(group(b_net(), "239.1.1.1")->active);
	EXPECT_FALSE(group(b_net(), "239.2.2.2")->active);
}

TEST_F(igmp_capture, ShortFrameIsReadOnlyWithinItsLength)
{
	start(querier_quick);
	bytes f = igmp_frame(peer, igmp_v3_report({{2, "239.1.1.1", 1, 1}}));
	// Every prefix of the frame is handled. Only the last, the whole frame, may activate the
	// group.
	receive_every_prefix(f, [&](pkt_view v) { igmp_receive_frame(b_net(), v); });
	EXPECT_TRUE(group(b_net(), "239.1.1.1")->active); // the whole frame, last
}

// A burst queued in the capture is handled in one readiness event: frames
// left behind would wait for the next arrival while the descriptor stays
// quiet.
TEST_F(igmp_capture, EveryQueuedFrameIsHandledInOneReadinessEvent)
{
	start(querier_quick);
	igmp_interface *b = b_net();
	// Four frames queued in one capture, read by a single igmp_receive call.
	b->pcap = savefile_of({
		igmp_frame(peer, igmp_msg(0x16, 0, "239.1.1.1")),
		igmp_frame(peer, igmp_msg(0x12, 0, "239.2.2.2")),
		igmp_frame(peer, {0x31, 0, 0xce, 0xff}, "224.0.0.2"), // solicitation
		igmp_frame(peer, igmp_msg(0x16, 0, "239.9.9.9")),
	});
	igmp_receive(b);
	EXPECT_TRUE(group(b, "239.1.1.1")->active);
	EXPECT_TRUE(group(b, "239.2.2.2")->active);
	ASSERT_NE(group(b, "239.9.9.9"), nullptr);
	EXPECT_TRUE(group(b, "239.9.9.9")->active);
	ASSERT_EQ(igmp_sent.size(), 1u); // the answer to the solicitation
	// The only frame sent is the stored 46-byte router advertisement, sent in answer to the
	// solicitation.
	EXPECT_EQ(igmp_sent[0].data, bytes(b->mrd_advert_frame, b->mrd_advert_frame + 46));
	pcap_close(b->pcap);
	b->pcap = nullptr;
}

// A capture that cannot be read is no longer silent: counted, and logged
// with the library's text once a second.
TEST_F(igmp_capture, FailedReadIsCountedAndLogged)
{
	start(querier_quick);
	igmp_interface *b = b_net();
	debug_level = 0;
	// A dead handle makes every read fail.
	b->pcap = pcap_open_dead(DLT_EN10MB, 65535); // cannot be read
	testing::internal::CaptureStderr();
	igmp_receive(b);
	igmp_receive(b);
	// Two failures give one line, limited to once a second, even at debug level 0.
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  std::string("IGMP(b-net): capture read failed: ") + pcap_geterr(b->pcap) + "\n");
	// Every failure is counted, including the one that was not logged.
	EXPECT_EQ(b->read_errors, 2u);
	pcap_close(b->pcap);
	b->pcap = nullptr;
}

TEST_F(igmp_capture, InjectionFailureIsLoggedAndTheScheduleGoesOn)
{
	start(querier_quick);
	igmp_inject_result = -1;
	igmp_interface *b = b_net();
	b->startup_query_count = 0;
	debug_level = 0;
	testing::internal::CaptureStderr();
	mark();
	igmp_send_general_query(b);
	EXPECT_EQ(igmp_lines(testing::internal::GetCapturedStderr()),
		  "IGMP(b-net): pcap_inject failed: no capture handle\n");
	// With no startup queries left, the next query is armed at the full 125 s interval despite the
	// failed send.
	EXPECT_TRUE(armed(igmp_send_general_query, b, 125000));
}

// Failed injections are limited per interface: one line a second each.
TEST_F(igmp_capture, InjectionFailuresAreLimitedPerInterface)
{
	start(querier_quick);
	igmp_inject_result = -1;
	debug_level = 0;
	testing::internal::CaptureStderr();
	// 200 failures across two interfaces give one line for each interface.
	for (int n = 0; n < 100; n++)
		for (igmp_interface *ifc : {b_net(), c_net()})
			igmp_inject(ifc, ifc->general_query_frame, igmp_query_frame_size);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "IGMP(b-net): pcap_inject failed: no capture handle\n"
		  "IGMP(c-net): pcap_inject failed: no capture handle\n");
}
