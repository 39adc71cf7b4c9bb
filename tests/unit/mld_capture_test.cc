// MLD frame checks: crafted frames into the receive path, each rejection
// with its exact diagnostic and no change of state; dispatch; the filter.
#include "mld_fixture.h"
#include "savefile.h"

#include <functional>

namespace
{

// A type-131 message (logged as a v1 report) for ff05::1, 24 bytes with its checksum left zero;
// mld_frame fills in the checksum for each case.
const bytes report = mld_msg(131, "ff05::1");

bytes head(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + (long)n); }

// Takes the frame by value and edits that copy, so the base frame passed in stays unchanged.
bytes with(bytes f, std::function<void(bytes &)> change)
{
	change(f);
	return f;
}

// Keeps only the 14-byte Ethernet and 40-byte IPv6 headers, with nothing behind them. It then sets
// the IPv6 next header (offset 20) and the payload length (offset 18), so a claimed payload of 32
// bytes points past the end of the capture.
bytes bare_header(uint8_t next_header, uint16_t payload_length)
{
	bytes f = mld_frame(report);
	f.resize(54);
	f[20] = next_header;
	put16(f, 18, payload_length);
	return f;
}

struct reject_case {
	const char *name;
	bytes frame;
	// An empty string expects nothing on stderr.
	const char *log; // empty: dropped silently
};

// Prefix for failures found once the source address is parsed; the first two cases fail before
// that and log "[unknown]".
#define FROM "MLD(veth-b) [fe80::9]: "

std::vector<reject_case> reject_cases()
{
	// Each option set starts from the fixture defaults (source fe80::9, hop limit 1, 8-byte
	// Hop-by-Hop with Router Alert) and overrides one field.
	mld_frame_opts global, hop255, own, site_local, alert_late, hbh16, no_alert, hbh_udp;
	global.source = "2001:db8::9";
	hop255.hop_limit = 255;
	own.source = "fe80::2";
	site_local.source = "fec0::9";
	// Length byte 1 makes a 16-byte Hop-by-Hop header: Router Alert in its usual place, then PadN
	// over 8 zero bytes. It is still refused with the Router Alert diagnostic.
	hbh16.hbh = {58, 1, 5, 2, 0, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0, 0};
	// A single PadN fills the 6 option bytes, so no Router Alert is present.
	no_alert.hbh = {58, 0, 1, 4, 0, 0, 0, 0};
	alert_late.hbh = {58, 0, 1, 1, 0, 5, 2, 0}; // alert at offset 59: not where we look
	// A valid Router Alert, but the Hop-by-Hop header names next header 17 instead of 58.
	hbh_udp.hbh = {17, 0, 5, 2, 0, 0, 1, 0};
	// Frame offsets used below: ICMPv6 starts at 62, its checksum at 64–65, its group at 70–85.
	// For example, the report frame is 54+8+24 = 86 bytes. PayloadOneBeyondCapture writes 86−53 =
	// 33, one more than the 32 bytes present. 53Bytes is one byte short of the IPv6 header. The
	// Short cases are one byte under each message's minimum (24, or 8 for a v2 report).
	// Icmp6ThreeBytes gets no checksum, since mld_frame sets one only for messages of 4 bytes or
	// more.
	return {
		{"53Bytes", head(mld_frame(report), 53),
		 "MLD(veth-b) [unknown]: Packet too short to contain an IPv6 header\n"},
		{"NotIpv6", with(mld_frame(report), [](bytes &f) { f[13] = 0x00; }),
		 "MLD(veth-b) [unknown]: Packet is not an IPv6 packet\n"},
		{"GlobalSource", mld_frame(report, global), ""},
		{"SiteLocalSource", mld_frame(report, site_local), ""},
		{"HopLimit255", mld_frame(report, hop255), ""},
		{"OwnSource", mld_frame(report, own), ""},
		{"BareHeaderNoHopByHop", bare_header(58, 0),
		 FROM "Next header in packet is not Hop-by-Hop\n"},
		{"BareHeaderEmptyPayload", bare_header(0, 0),
		 FROM "Packet too short to contain a Hop-by-Hop header\n"},
		{"BareHeaderClaimsPayload", bare_header(0, 32), FROM "IP packet overrun\n"},
		{"PayloadOneBeyondCapture",
		 with(mld_frame(report), [](bytes &f) { put16(f, 18, (uint32_t)f.size() - 53); }),
		 FROM "IP packet overrun\n"},
		{"HopByHop16Bytes", mld_frame(report, hbh16),
		 FROM "Packet does not contain a Router Alert option\n"},
		{"NoRouterAlert", mld_frame(report, no_alert),
		 FROM "Packet does not contain a Router Alert option\n"},
		{"RouterAlertAtOddOffset", mld_frame(report, alert_late),
		 FROM "Packet does not contain a Router Alert option\n"},
		{"HopByHopNotIcmp6", mld_frame(report, hbh_udp),
		 FROM "Packet without next header of ICMP6 in Hop-by-Hop header\n"},
		{"Icmp6ThreeBytes", mld_frame(bytes{131, 0, 0}),
		 FROM "Packet too short to contain an ICMP6/MLD header\n"},
		{"CorruptChecksum", with(mld_frame(report), [](bytes &f) { f[65] ^= 0x01; }),
		 FROM "ICMP6/MLD checksum error\n"},
		{"CorruptGroupByte", with(mld_frame(report), [](bytes &f) { f[85] ^= 0x40; }),
		 FROM "ICMP6/MLD checksum error\n"},
		{"UnknownType", mld_frame(mld_msg(151, "ff05::1")),
		 FROM "Unknown MLD type received\n"},
		{"ShortV1Report", mld_frame(head(report, 23)),
		 FROM "Packet too short to contain an MLD v1 report\n"},
		{"ShortDone", mld_frame(head(mld_msg(132, "ff05::1"), 23)),
		 FROM "Packet too short to contain an MLD done\n"},
		{"ShortV2Report", mld_frame(bytes{143, 0, 0, 0, 0, 0, 0}),
		 FROM "Packet too short to contain an MLD v2 report\n"},
		{"ShortQuery", mld_frame(head(mld_v2_query("ff05::1", 0, 2, 125), 23)),
		 FROM "Packet too short to contain an MLD query\n"},
	};
}

} // namespace

// The parameter is an index into reject_cases(); each test and the name generator build the list
// afresh.
class mld_reject : public mld_fixture, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(mld_reject, ExactDiagnosticAndNoStateChange)
{
	std::vector<reject_case> cases = reject_cases();
	// c refers into the local vector, which must outlive it.
	const reject_case &c = cases[GetParam()];
	SCOPED_TRACE(c.name);
	build({"ff05::1"});
	start(querier_quick);
	// A byte copy of the whole interface, compared with memcmp below, so a change to any field
	// fails the case.
	mld_interface before = *iface();
	int32_t timers = mld_evm->timer_count;

	::testing::internal::CaptureStderr();
	receive(c.frame);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);

	EXPECT_EQ(memcmp(&before, iface(), sizeof before), 0);
	// With no report accepted, the single bridge group must stay inactive.
	EXPECT_FALSE(iface()->groups[0].active);
	EXPECT_EQ(mld_evm->timer_count, timers);
	EXPECT_TRUE(mld_sent.empty());

	// Below level 2 the same frame is dropped without a word.
	debug_level = 1;
	::testing::internal::CaptureStderr();
	receive(c.frame);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Test names come from the case names, so each must be unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Frames, mld_reject, ::testing::Range<size_t>(0, reject_cases().size()),
			 [](const ::testing::TestParamInfo<size_t> &info) {
				 return std::string(reject_cases()[info.param].name);
			 });

struct accept_case {
	const char *name;
	bytes frame;
	// The address expected in the log line; only a case with another source overrides it.
	const char *source = "fe80::9";
};

class mld_accept : public mld_fixture, public ::testing::WithParamInterface<accept_case>
{
};

TEST_P(mld_accept, ReportReachesItsHandler)
{
	build({"ff05::1"});
	start(querier_quick);
	::testing::internal::CaptureStderr();
	receive(GetParam().frame);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		  std::string("MLD(veth-b) [") + GetParam().source +
			  "]: received v1 report [group ff05::1]\n"
			  "Bridge(IPv6/5000): Activating outbound interface veth-b (dynamic)\n");
	EXPECT_TRUE(iface()->groups[0].active);
}

// PadNBeforeRouterAlert puts a zero-length PadN at offset 56 and the alert at 58. LinkPadding
// appends 6 bytes past the payload length. The last case uses febf::9, the highest prefix still
// inside fe80::/10.
INSTANTIATE_TEST_SUITE_P(
	Frames, mld_accept,
	::testing::Values(accept_case{"RouterAlertFirst", mld_frame(report)},
			  accept_case{"PadNBeforeRouterAlert",
				      mld_frame(report, {.hbh = {58, 0, 1, 0, 5, 2, 0, 0}})},
			  accept_case{"LinkPadding", cat({mld_frame(report), bytes(6, 0xee)})},
			  accept_case{"AnyDestination",
				      mld_frame(report, {.destination = "ff05::1"})},
			  accept_case{"SourceAtTopOfFe80Slash10",
				      mld_frame(report, {.source = "febf::9"}), "febf::9"}),
	[](const ::testing::TestParamInfo<accept_case> &info) {
		return std::string(info.param.name);
	});

using mld_capture = mld_fixture;

// State carries over from message to message. The solicitation (type 152) is answered at once with
// an advertisement from the interface's own address, fe80::2.
TEST_F(mld_capture, EachTypeReachesItsHandler)
{
	build({"ff05::1"});
	start(querier_quick);
	struct {
		bytes msg;
		const char *log;
	} cases[] = {
		{mld_msg(132, "ff05::1"),
		 "MLD(veth-b) [fe80::9]: received v1 done [group ff05::1]\n"},
		{mld_v2_report({{4, "ff05::1", 0, 0}}),
		 "MLD(veth-b) [fe80::9]: received v2 report type 4 [group ff05::1]\n"
		 "Bridge(IPv6/5000): Activating outbound interface veth-b (dynamic)\n"},
		{mld_v2_query("ff05::1", 1000, 0x02, 125),
		 "MLD(veth-b) [fe80::9]: received v2 query [group ff05::1]\n"},
		{bytes{152, 0, 0, 0},
		 "MLD(veth-b) [fe80::9]: received Multicast Router Solicitation\n"
		 "MLD(veth-b) [fe80::2]: sending Multicast Router Discovery advertisement\n"},
	};
	for (const auto &c : cases) {
		::testing::internal::CaptureStderr();
		receive(mld_frame(c.msg));
		EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
	}
}

TEST_F(mld_capture, HandlerSeesOnlyThePayloadNotTheLinkPadding)
{
	// One record announced but none inside the payload: the bytes that
	// follow in the capture are padding and must not be read as a record.
	build({"ff05::1"});
	start(querier_quick);
	// An 8-byte v2 report header whose record count (offset 6) is set to 1 while it holds no
	// record.
	bytes msg = mld_v2_report({});
	put16(msg, 6, 1);
	bytes padding = mld_v2_report({{4, "ff05::1", 0, 0}});
	// Dropping the 8-byte header leaves one 20-byte record (4-byte header plus group), which would
	// activate ff05::1 if it were read.
	padding.erase(padding.begin(), padding.begin() + 8);
	::testing::internal::CaptureStderr();
	receive(cat({mld_frame(msg), padding}));
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		  "MLD(veth-b) [fe80::9]: Group record header overrun in MLD v2 report\n");
	EXPECT_FALSE(iface()->groups[0].active);
}

TEST_F(mld_capture, ShortFrameIsReadOnlyWithinItsLength)
{
	// A report with a source and auxiliary data, so that every field of
	// every layer is cut somewhere.
	build({"ff05::1"});
	start(querier_quick);
	debug_level = 0;
	// Record type 2 with one source and one aux word: 8+4+16+16+4 = 48 bytes of message behind the
	// headers.
	bytes f = mld_frame(mld_v2_report({{2, "ff05::1", 1, 1}}));
	// The callback hands each view straight to mld_receive_frame.
	receive_every_prefix(f, [&](pkt_view v) { mld_receive_frame(iface(), v); });
	EXPECT_TRUE(iface()->groups[0].active); // the whole frame, last
}

TEST(mld_filter, PassesTheFiveHandledTypesBehindHopByHop)
{
	// A dead Ethernet handle, used only to compile and run the filter offline.
	pcap_t *p = pcap_open_dead(DLT_EN10MB, 65535);
	ASSERT_NE(p, nullptr);
	bpf_program prog;
	ASSERT_EQ(pcap_compile(p, &prog, mld_capture_filter, 1, PCAP_NETMASK_UNKNOWN), 0)
		<< pcap_geterr(p);
	auto passes = [&](const bytes &f) {
		pcap_pkthdr h{};
		// caplen equals len, so the filter sees the whole frame.
		h.caplen = h.len = (uint32_t)f.size();
		return pcap_offline_filter(&prog, &h, f.data()) != 0;
	};
	// The five types dispatched above: query, v1 report, done, v2 report, solicitation.
	for (uint8_t type : {130, 131, 132, 143, 152})
		EXPECT_TRUE(passes(mld_frame(mld_msg(type, "ff05::1")))) << (int)type;
	// Other types are refused, including 151, which the querier itself sends in answer to a
	// solicitation.
	for (uint8_t type : {128, 133, 151, 153})
		EXPECT_FALSE(passes(mld_frame(mld_msg(type, "ff05::1")))) << (int)type;
	// ICMPv6 straight behind IPv6, no Hop-by-Hop header.
	bytes direct = mld_frame(report);
	direct[20] = 58;
	// Removes the 8-byte Hop-by-Hop header at 54–61, so ICMPv6 follows the IPv6 header directly.
	direct.erase(direct.begin() + 54, direct.begin() + 62);
	EXPECT_FALSE(passes(direct));
	pcap_freecode(&prog);
	pcap_close(p);
}

TEST_F(mld_capture, InjectionFailureIsLoggedAndTheScheduleGoesOn)
{
	build({"ff05::1"});
	start(querier_quick);
	// With the hook cleared, sending goes to the capture handle, and a dead handle cannot send.
	mld_inject_hook = nullptr;
	iface()->pcap = pcap_open_dead(DLT_EN10MB, 65535); // cannot send
	debug_level = 0;
	// Removing the armed query first makes the armed() check below see only the timer this call
	// sets.
	evm_del_timer(mld_evm, mld_send_general_query, iface());
	::testing::internal::CaptureStderr();
	mld_send_general_query(iface());
	std::string log = ::testing::internal::GetCapturedStderr();
	EXPECT_EQ(log, std::string("MLD(veth-b): pcap_inject failed: ") +
			       pcap_geterr(iface()->pcap) + "\n");
	// The failed send still re-arms the general query, 125000 ms ahead.
	EXPECT_TRUE(armed(mld_send_general_query, iface(), 125000));
	// Repeated within the second: counted, not logged.
	evm_del_timer(mld_evm, mld_send_general_query, iface());
	::testing::internal::CaptureStderr();
	mld_send_general_query(iface());
	EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
	// The second failure within the second only raises the dropped count.
	EXPECT_EQ(iface()->inject_limit.dropped, 1u);
	// The test owns the dead handle, so it closes it and clears the pointer itself.
	pcap_close(iface()->pcap);
	iface()->pcap = nullptr;
}

// A capture that cannot be read is no longer silent: counted, and logged
// with the library's text once a second.
TEST_F(mld_capture, FailedReadIsCountedAndLogged)
{
	build({"ff05::1"});
	start(querier_quick);
	debug_level = 0;
	iface()->pcap = pcap_open_dead(DLT_EN10MB, 65535); // cannot be read
	::testing::internal::CaptureStderr();
	// Two failed reads: both are counted in read_errors, but only the first is logged.
	mld_receive(iface());
	mld_receive(iface());
	std::string log = ::testing::internal::GetCapturedStderr();
	EXPECT_EQ(log, std::string("MLD(veth-b): capture read failed: ") +
			       pcap_geterr(iface()->pcap) + "\n");
	EXPECT_EQ(iface()->read_errors, 2u);
	pcap_close(iface()->pcap);
	iface()->pcap = nullptr;
}

// A burst queued in the capture is handled in one readiness event: frames
// left behind would wait for the next arrival while the descriptor stays
// quiet.
TEST_F(mld_capture, EveryQueuedFrameIsHandledInOneReadinessEvent)
{
	build({"ff05::1", "ff05::2", "ff05::3"});
	start(querier_quick);
	debug_level = 0;
	// A capture with four frames queued in order, the third being a solicitation to ff02::2.
	iface()->pcap = savefile_of({
		mld_frame(mld_msg(131, "ff05::1")),
		mld_frame(mld_msg(131, "ff05::2")),
		mld_frame(bytes{152, 0, 0, 0}, {.destination = "ff02::2"}),
		mld_frame(mld_msg(131, "ff05::3")),
	});
	// A single call must drain every queued frame.
	mld_receive(iface());
	for (int n = 0; n < 3; n++)
		EXPECT_TRUE(iface()->groups[n].active) << n;
	ASSERT_EQ(mld_sent.size(), 1u); // the answer to the solicitation
	// Byte 62 is the ICMPv6 type of the reply: 151, the advertisement.
	EXPECT_EQ(mld_sent[0][62], 151);
	pcap_close(iface()->pcap);
	iface()->pcap = nullptr;
}
