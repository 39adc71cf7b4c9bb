// The control socket's request line and answers: the words it takes, the
// tables and JSON it gives for fabricated bridges and querier snapshots, and
// the server itself, run on a thread of its own against queriers played by
// the test.
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge/bridge.h"
#include "bridge_fixture.h"
#include "config/config.h"
#include "core/core.h"
#include "ctl/ctl_internal.h"
#include "link/link.h"

namespace
{

// Each row pairs a request line with whether the parser takes it and, if it does, the word it
// yields and whether JSON was asked for. Runs of spaces between words are accepted, but a tab,
// upper case, an unknown or extra word, or "json" after "reload" is refused. A trailing carriage
// return is allowed.
TEST(ctl_request, Words)
{
	struct row {
		const char *line;
		bool ok;
		uint32_t what;
		bool json;
	};
	const row rows[] = {
		{"show all", true, ctl_show_all, false},
		{"show bridges", true, ctl_show_bridges, false},
		{"show igmp json", true, ctl_show_igmp, true},
		{"show mld json\r", true, ctl_show_mld, true},
		{"show  all   json", true, ctl_show_all, true},
		{"reload", true, ctl_reload, false},
		{"reload\r", true, ctl_reload, false},
		{"reload json", false, 0, false},
		{"reload now", false, 0, false},
		{"show", false, 0, false},
		{"show everything", false, 0, false},
		{"show all yaml", false, 0, false},
		{"show all json more", false, 0, false},
		{"SHOW all", false, 0, false},
		{"show\tall", false, 0, false},
		{"", false, 0, false},
	};
	for (const row &r : rows) {
		uint32_t what = 0;
		bool json = false;
		// The length is given by strlen, so the terminator is never part of the line.
		EXPECT_EQ(ctl_parse_request(r.line, strlen(r.line), &what, &json), r.ok) << r.line;
		if (r.ok) {
			// Comparing the two results as one pair shows both of them when either differs.
			EXPECT_EQ(std::pair(what, json), std::pair(r.what, r.json)) << r.line;
		}
	}
	// Only the given length counts: no terminator needed, none read past.
	const char unterminated[] = {'s', 'h', 'o', 'w', ' ', 'm', 'l', 'd', 'X'};
	uint32_t what = 0;
	bool json = true;
	// A length of 8 stops before the 'X', so the parser sees "show mld". json was preset to true
	// and must come back false, which shows the parser writes the flag even when "json" is absent.
	EXPECT_TRUE(ctl_parse_request(unterminated, 8, &what, &json));
	EXPECT_EQ(what, ctl_show_mld);
	EXPECT_FALSE(json);
	// The line is longer than ctl_request_size and is refused, although it holds only valid words
	// and spaces.
	std::string long_line = "show all" + std::string(ctl_request_size, ' ');
	EXPECT_FALSE(ctl_parse_request(long_line.data(), long_line.size(), &what, &json));
}

// Fabricates one IPv4 bridge over em0 and em1 with counters, an IGMP snapshot with one interface
// and two groups, and link states for both names. The MLD snapshot is passed as null throughout.
struct ctl_answers : ::testing::Test {
	bridge_table bt;
	bridge &b = *bt.add("239.0.75.0", 7500, {"em0", "em1"});
	// The first bridge's interfaces, in the order given to add: [0] is em0 and [1] is em1.
	bridge_interface *ifs = bt.ifs[0];
	querier_status_interface q{};
	querier_status_group groups[2]{};
	querier_status igmp{};

	void SetUp() override
	{
		ifs[0].inbound_mode = mode_dynamic;
		// With inbound_active set, em0 reads "dynamic, on". em1's outbound_active stays 0, so it
		// reads "dynamic, off".
		ifs[0].inbound_active = 1;
		ifs[0].counters.received = 120;
		// This is em0's only drop cause, so both the Dropped column and JSON "dropped" show 3.
		ifs[0].counters.drop_not_group = 3;
		ifs[1].outbound_mode = mode_dynamic;
		ifs[1].counters.sent = 117;
		ifs[1].counters.send_errors = 2;
		ifs[0].counters.coalesced = 90;
		ifs[1].counters.segmented = 88;

		snprintf(q.name, sizeof q.name, "em1");
		inet_pton(AF_INET, "192.0.2.1", q.address);
		inet_pton(AF_INET, "192.0.2.1", q.querier);
		q.querier_known = q.is_querier = true;
		q.robustness = 2;
		q.query_interval_s = 125;
		// 10000 ms is shown as "10.0 s" in the table and as 10.0 in JSON.
		q.response_interval_ms = 10000;
		// 86001 ms is shown as 86 s. Compare groups[0], where 259500 ms is shown as 260 s.
		q.next_query_ms = 86001;
		q.read_errors = 4;
		// A negative value is rendered as null for other_querier_timeout.
		q.other_querier_ms = -1;
		q.group_count = 2;
		inet_pton(AF_INET, "239.0.75.0", groups[0].address);
		// bridge_group sets the kind to "bridge". groups[1] leaves it unset and is listed as
		// "learned".
		groups[0].bridge_group = true;
		groups[0].active = true;
		groups[0].timeout_ms = 259500;
		groups[0].older_host = true;
		inet_pton(AF_INET, "239.99.0.1", groups[1].address);
		// A negative timeout is rendered as "-" in the table and as null in JSON.
		groups[1].timeout_ms = -1;
		igmp.family = AF_INET;
		igmp.interfaces = &q;
		igmp.interface_count = igmp.interface_capacity = 1;
		igmp.groups = groups;
		igmp.group_count = igmp.group_capacity = 2;

		// em0 up with both families, em1 gone after three changes.
		link_state up{};
		up.index = 3;
		// em0 reports index 3, an IPv4 and a global IPv6 address, and a link-local address that
		// only the JSON output shows.
		up.flags = link_admin_up | link_carrier | link_has_ipv4 | link_has_ipv6 |
			   link_has_link_local;
		inet_pton(AF_INET, "192.0.2.9", up.ipv4);
		inet_pton(AF_INET6, "2001:db8::9", up.ipv6);
		inet_pton(AF_INET6, "fe80::9", up.ipv6_link_local);
		link_set_state(link_register("em0", 0), up, 0);
		// A zeroed state with 3 changes makes em1 "absent", with index "-" and both addresses
		// "none", or null in JSON.
		link_set_state(link_register("em1", 0), link_state{}, 3);
	}
	void TearDown() override
	{
		// Clears the global bridge list and link registry so the next test starts with none.
		bridges = nullptr;
		bridge_count = 0;
		link_reset();
	}
	// Fills the buffer with 0x7f so that a missing terminator is caught, and checks that the
	// returned length leaves room for the NUL. The uptime is 90061 s = 86400 + 3600 + 60 + 1,
	// which the text form shows as "1d 01:01:01".
	std::string format(uint32_t what, bool json, size_t room = 8192)
	{
		std::string out(room, '\x7f');
		size_t n = ctl_format(out.data(), room, what, json, 90061, &igmp, nullptr);
		EXPECT_LT(n, room);
		EXPECT_EQ(out[n], '\0');
		return out.substr(0, n);
	}
};

// Expects the full text answer: a header, then a section per kind with a blank line after each.
// With a null MLD snapshot, the MLD section reads "not running".
TEST_F(ctl_answers, Tables)
{
	EXPECT_EQ(
		format(ctl_show_all, false),
		std::string("ostrel ") + ostrel_version +
			", up 1d 01:01:01\n"
			"IGMP querier mode: quick\n"
			"MLD querier mode: quick\n"
			"\n"
			"Bridges:\n"
			"  IPv4, port 7500, address 239.0.75.0\n"
			"    Interface        Inbound      Outbound         Received         Sent    Dropped Send errors    Coalesced    Segmented\n"
			"    em0              dynamic, on  none                  120            0          3           0           90            0\n"
			"    em1              none         dynamic, off            0          117          0           2            0           88\n"
			"\n"
			"IGMP:\n"
			"  Interface em1, address 192.0.2.1\n"
			"    Querier: 192.0.2.1 (this router)\n"
			"    Robustness 2, query interval 125 s, query response interval 10.0 s\n"
			"    Next general query in 86 s\n"
			"    Startup queries left: 0\n"
			"    Capture read errors: 4\n"
			"    Group                                   Kind    State     Expires  Older host\n"
			"    239.0.75.0                              bridge  active      260 s  yes\n"
			"    239.99.0.1                              learned inactive        -  no\n"
			"\n"
			"MLD:\n"
			"  not running: no dynamic outbound interface of this family\n"
			"\n"
			"Interfaces:\n"
			"  Name             State   Index  Changes  IPv4            IPv6\n"
			"  em0              up          3        0  192.0.2.9       2001:db8::9\n"
			"  em1              absent      -        3  none            none\n"
			"\n");
}

// Expects JSON on one line ending in a newline, with only the sections asked for. Uptime is given
// in raw seconds, and absent values are written as null rather than left out.
TEST_F(ctl_answers, Json)
{
	EXPECT_EQ(
		format(ctl_show_bridges | ctl_show_igmp | ctl_show_interfaces, true),
		std::string("{\"version\":\"") + ostrel_version +
			"\",\"uptime\":90061,\"igmp_querier_mode\":\"quick\","
			"\"mld_querier_mode\":\"quick\",\"bridges\":[{\"family\":\"IPv4\",\"port\":7500,"
			"\"group\":\"239.0.75.0\",\"interfaces\":["
			"{\"name\":\"em0\",\"inbound\":\"dynamic\",\"inbound_active\":true,"
			"\"outbound\":\"none\",\"outbound_active\":false,\"received\":120,\"sent\":0,"
			"\"dropped\":3,\"dropped_inactive\":0,\"dropped_not_group\":3,"
			"\"dropped_unknown\":0,\"send_errors\":0,\"received_coalesced\":90,"
			"\"sent_segmented\":0},"
			"{\"name\":\"em1\",\"inbound\":\"none\",\"inbound_active\":false,"
			"\"outbound\":\"dynamic\",\"outbound_active\":false,\"received\":0,\"sent\":117,"
			"\"dropped\":0,\"dropped_inactive\":0,\"dropped_not_group\":0,"
			"\"dropped_unknown\":0,\"send_errors\":2,\"received_coalesced\":0,"
			"\"sent_segmented\":88}]}],"
			"\"igmp\":[{\"interface\":\"em1\",\"address\":\"192.0.2.1\","
			"\"querier\":\"192.0.2.1\",\"querier_is_us\":true,\"robustness\":2,"
			"\"query_interval\":125,\"query_response_interval\":10.0,\"next_query\":86,"
			"\"other_querier_timeout\":null,\"startup_queries_left\":0,\"capture_read_errors\":4,"
			"\"paused\":false,\"groups\":["
			"{\"group\":\"239.0.75.0\",\"kind\":\"bridge\",\"active\":true,\"expires\":260,"
			"\"older_host\":true},"
			"{\"group\":\"239.99.0.1\",\"kind\":\"learned\",\"active\":false,\"expires\":null,"
			"\"older_host\":false}]}],"
			"\"interfaces\":[{\"name\":\"em0\",\"state\":\"up\",\"index\":3,"
			"\"ipv4\":\"192.0.2.9\",\"ipv6\":\"2001:db8::9\",\"ipv6_link_local\":\"fe80::9\","
			"\"changes\":0},"
			"{\"name\":\"em1\",\"state\":\"absent\",\"index\":null,\"ipv4\":null,"
			"\"ipv6\":null,\"ipv6_link_local\":null,\"changes\":3}]}\n");
}

TEST_F(ctl_answers, NamesAreQuotedAndSmallBuffersCut)
{
	ifs[0].name = const_cast<char *>("a\"b\\c\x01");
	std::string json = format(ctl_show_bridges, true);
	EXPECT_NE(json.find("\"name\":\"a\\\"b\\\\c\\u0001\""), std::string::npos) << json;
	// For every room, the answer is the full answer cut to room - 1 bytes plus a terminator, so a
	// room of 1 gives an empty string.
	for (size_t room : {1, 2, 17, 100})
		EXPECT_EQ(format(ctl_show_all, true, room),
			  format(ctl_show_all, true).substr(0, room - 1));
	// ctl_answer_size must leave room for the whole answer of these snapshots.
	EXPECT_LT(format(ctl_show_all, true).size(), ctl_answer_size(&igmp, nullptr));
}

TEST_F(ctl_answers, JsonStringsValidWhateverTheName)
{
	struct row {
		const char *name, *json;
	};
	const row rows[] = {
		{"em0", "em0"},
		{"a\"b\\c", "a\\\"b\\\\c"},
		{"\x01\t\x1b[31m\x1f", "\\u0001\\u0009\\u001b[31m\\u001f"},
		{"del\x7f", "del\\u007f"},
		{"nel\xc2\x85", "nel\\u0085"},            // C1, in UTF-8
		{"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"}, // U+00A0, U+00E9
		{"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
		{"\xff\xfe", "\\ufffd\\ufffd"},
		{"\x80x", "\\ufffdx"},                                // a stray continuation byte
		{"cut\xe2\x82", "cut\\ufffd\\ufffd"},                 // cut short by the end
		{"\xc3x", "\\ufffdx"},                                // cut short by a plain byte
		{"\xc0\xaf", "\\ufffd\\ufffd"},                       // overlong "/"
		{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},            // overlong again
		{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},            // a surrogate
		{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}, // past U+10FFFF
	};
	for (const row &r : rows) {
		ifs[0].name = const_cast<char *>(r.name);
		// The same name goes into the IGMP interface, so both the bridge output and the querier
		// output are checked with it.
		snprintf(q.name, sizeof q.name, "%s", r.name);
		std::string json = format(ctl_show_bridges | ctl_show_igmp, true);
		std::string want = std::string("\"") + r.json + "\"";
		EXPECT_NE(json.find("\"name\":" + want), std::string::npos) << json;
		EXPECT_NE(json.find("\"interface\":" + want), std::string::npos) << r.name;
	}
}

// The querier's side of a status channel, played by the test: it answers
// a request with one interface whose robustness tells which answer it was.
struct fake_querier {
	// Two pipes: the server writes one byte to request and waits for one byte on reply. The status
	// snapshot is what the server then reads.
	querier_channel ch{};
	querier_status_interface iface{};
	std::thread thread; // answers every request while running
	std::atomic<bool> running{false};

	explicit fake_querier(int family)
	{
		EXPECT_EQ(pipe2(ch.request, O_NONBLOCK | O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(ch.reply, O_NONBLOCK | O_CLOEXEC), 0);
		snprintf(iface.name, sizeof iface.name, "em1");
		// The snapshot points at the single iface. answer() sets its interface count.
		ch.status = {family, &iface, 0, 1, nullptr, 0, 0};
	}
	~fake_querier()
	{
		// Stops the thread before closing the pipes, so it never polls a closed descriptor.
		stop();
		for (int fd : {ch.request[0], ch.request[1], ch.reply[0], ch.reply[1]})
			close(fd);
	}
	// Waits up to a second for a request and answers it.
	bool answer(uint32_t robustness)
	{
		pollfd p{ch.request[0], POLLIN, 0};
		char byte;
		if (poll(&p, 1, 1000) != 1 || read(ch.request[0], &byte, 1) != 1)
			return false;
		iface.robustness = robustness;
		ch.status.interface_count = 1;
		return write(ch.reply[1], "", 1) == 1;
	}
	void start()
	{
		running = true;
		thread = std::thread([this] {
			// Counts answered requests only: after a timeout n is stepped back, so the next answer
			// still carries the next number. stop() may take up to a second, the length of one
			// poll.
			for (uint32_t n = 1; running; n++)
				if (!answer(n))
					n--;
		});
	}
	void stop()
	{
		running = false;
		if (thread.joinable())
			thread.join();
	}
};

// ctl_run on its own thread, serving a socket in a fresh directory, with
// queriers that outlive it.
struct ctl_server : ::testing::Test {
	// Both queriers exist in every test. start() hands the server only those it is given, and null
	// for the others.
	fake_querier igmp{AF_INET}, mld{AF_INET6};
	ctl_reload_fn reload_hook = nullptr;
	std::string dir, path;
	// The server's stop pipe. Per the comment above fake_reload, reload_wake_byte makes it reload
	// and any other byte stops it.
	int stop[2] = {-1, -1};
	std::thread server;

	void SetUp() override
	{
		char tmpl[] = "/tmp/ctl_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/ctl.sock";
		ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
	}
	void TearDown() override
	{
		// Only a started server is stopped: a zero byte ends ctl_run, and then the thread is
		// joined.
		if (server.joinable()) {
			EXPECT_EQ(write(stop[1], "", 1), 1);
			server.join();
		}
		close(stop[0]);
		close(stop[1]);
		rmdir(dir.c_str());
	}
	void start(fake_querier *igmp, fake_querier *mld)
	{
		// Called on the test thread before ctl_run starts, so clients may connect as soon as start
		// returns.
		ctl_open(path.c_str());
		server = std::thread(ctl_run, stop[0], igmp ? &igmp->ch : nullptr,
				     mld ? &mld->ch : nullptr, reload_hook);
	}
	// A connected client that has sent its request.
	int ask(const char *request)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un sun{};
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, path.c_str());
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
		EXPECT_EQ(write(fd, request, strlen(request)), (ssize_t)strlen(request));
		return fd;
	}
	// Everything the server sends until it closes; closes the client.
	static std::string answer(int fd)
	{
		std::string got;
		char buf[4096];
		pollfd p{fd, POLLIN, 0};
		ssize_t n;
		// Reads until end of file, or until five seconds pass with nothing arriving.
		while (poll(&p, 1, 5000) == 1 && (n = read(fd, buf, sizeof buf)) > 0)
			got.append(buf, (size_t)n);
		close(fd);
		return got;
	}
	static bool has_data(int fd)
	{
		pollfd p{fd, POLLIN, 0};
		// A zero timeout makes this a snapshot. poll also reports a hang-up, so a connection the
		// server has closed counts too.
		return poll(&p, 1, 0) == 1;
	}
	// This is the CPU time of the server thread alone, used to catch a loop that spins while
	// waiting.
	double server_cpu_seconds()
	{
		clockid_t clock;
		timespec t{};
		EXPECT_EQ(pthread_getcpuclockid(server.native_handle(), &clock), 0);
		EXPECT_EQ(clock_gettime(clock, &t), 0);
		return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
	}
};

TEST_F(ctl_server, AnswersHoldTablesTakenAfterTheRequest)
{
	start(&igmp, &mld);
	// Only IGMP is asked for here, so only the IGMP querier gets a request byte.
	int first = ask("show igmp\n");
	// The second request arrives while the IGMP querier's answer to the
	// first is still out: that answer may predate it. Its MLD request shows
	// the server has read it.
	int second = ask("show all\n");
	// Only "show all" needs MLD, so this request proves the server has read the second client.
	ASSERT_TRUE(mld.answer(1));
	ASSERT_TRUE(igmp.answer(1));
	std::string a = answer(first);
	EXPECT_NE(a.find("IGMP:\n  Interface em1, address 0.0.0.0\n"), std::string::npos) << a;
	EXPECT_NE(a.find("Robustness 1,"), std::string::npos) << a;
	// The first IGMP answer may predate the second request, so the second client must still be
	// waiting for a fresh one.
	EXPECT_FALSE(has_data(second));
	ASSERT_TRUE(igmp.answer(2));
	std::string b = answer(second);
	size_t igmp_at = b.find("IGMP:\n  Interface em1"), mld_at = b.find("MLD:\n  Interface em1");
	ASSERT_LT(igmp_at, mld_at) << b;
	EXPECT_NE(b.substr(igmp_at, mld_at - igmp_at).find("Robustness 2,"), std::string::npos)
		<< b;
	// The MLD section carries the single MLD answer given earlier.
	EXPECT_NE(b.substr(mld_at).find("Robustness 1,"), std::string::npos) << b;
}

TEST_F(ctl_server, StuckQuerierHoldsUpOnlyItsOwnClients)
{
	// IGMP answers every request. MLD is played by no thread, so it never answers until
	// mld.start().
	igmp.start();
	start(&igmp, &mld);
	int stuck = ask("show mld\n");
	int both = ask("show all json\n");
	EXPECT_NE(answer(ask("show igmp\n")).find("IGMP:\n  Interface em1"), std::string::npos);
	EXPECT_NE(answer(ask("show bridges\n")).find("Bridges:\n"), std::string::npos);
	// Two other clients have been served while this one still waits.
	EXPECT_FALSE(has_data(stuck));
	EXPECT_EQ(answer(stuck), "error: MLD querier not answering\n");
	EXPECT_EQ(answer(both), "error: MLD querier not answering\n");
	// Its request still out, the querier is not asked again; later clients
	// wait their second and get the same line, the others are served.
	int later = ask("show mld\n");
	EXPECT_NE(answer(ask("show igmp json\n")).find("\"igmp\":[{\"interface\":\"em1\""),
		  std::string::npos);
	// The server has not written a new request byte, since the old one is still unread. The later
	// client gets the same error after its own wait.
	EXPECT_EQ(answer(later), "error: MLD querier not answering\n");
	// Once it answers again, so does the server.
	mld.start();
	EXPECT_NE(answer(ask("show mld\n")).find("MLD:\n  Interface em1"), std::string::npos);
}

// A reload runs on the server's thread between two requests; its outcome is
// the answer, a failure as an error line. The signal's byte reloads too,
// any other byte stops.
std::atomic<int> reloads;
std::atomic<bool> reload_fails;
// Stands in for the reload hook: it writes the outcome text into out, bounded by room, and returns
// whether the reload succeeded. Each call is counted.
bool fake_reload(char *out, size_t room)
{
	reloads++;
	snprintf(out, room,
		 reload_fails
			 ? "Reload failed, configuration kept: why\n"
			 : "Reload: added bridge IPv4/5002 239.1.1.2\n"
			   "Configuration reloaded: 1 added, 0 removed, 0 changed, 0 unchanged\n");
	return !reload_fails;
}

TEST_F(ctl_server, ReloadAnswersItsOutcome)
{
	reloads = 0;
	reload_fails = false;
	reload_hook = fake_reload;
	start(nullptr, nullptr);
	EXPECT_EQ(answer(ask("reload\n")),
		  "Reload: added bridge IPv4/5002 239.1.1.2\n"
		  "Configuration reloaded: 1 added, 0 removed, 0 changed, 0 unchanged\n");
	reload_fails = true;
	// A failed reload returns the hook's text with "error: " in front.
	EXPECT_EQ(answer(ask("reload\n")), "error: Reload failed, configuration kept: why\n");
	// A reload without any client: the server keeps running, and the test waits up to five seconds
	// for the third call.
	ASSERT_EQ(write(stop[1], &reload_wake_byte, 1), 1);
	for (int k = 0; k < 500 && reloads.load() < 3; k++)
		usleep(10000);
	EXPECT_EQ(reloads.load(), 3);
	// With no queriers at all, a bridges request is still answered.
	EXPECT_NE(answer(ask("show bridges\n")).find("Bridges:\n"), std::string::npos);
}

TEST_F(ctl_server, HungUpClientCostsNothing)
{
	start(nullptr, &mld);
	// Gone before its answer: the server must stop waiting on it rather
	// than wake up for its hang-up again and again.
	close(ask("show mld\n"));
	double before = server_cpu_seconds();
	usleep(600 * 1000);
	// Over 0.6 s of waiting, the server thread may use at most 0.1 s of CPU.
	EXPECT_LT(server_cpu_seconds() - before, 0.1);
	EXPECT_NE(answer(ask("show bridges\n")).find("Bridges:\n"), std::string::npos);
}

} // namespace
