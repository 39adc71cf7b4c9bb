// Rate-limited warnings and error texts: the limit's decision at chosen
// clock readings, the summary line it writes, and texts that belong to
// their caller. A log that takes no lines: threads go on, and the lines it
// did not take are counted exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

namespace
{

enum log_kind {
	log_pipe,
	log_terminal,
	log_syslog,
};

// What a test reads of the log: standard error as a pipe or a terminal, or
// a datagram socket in place of the system log, which nobody reads until
// the test does.
struct stalled_log {
	int rd = -1, wr = -1, saved = -1;
	std::string dir, path;

	explicit stalled_log(log_kind kind)
	{
		debug_level = 0;
		foreground = false;
		use_syslog = kind == log_syslog;
		if (kind == log_syslog) {
			char tmpl[] = "/tmp/core_log_test.XXXXXX";
			dir = mkdtemp(tmpl);
			path = dir + "/log";
			rd = socket(AF_UNIX, SOCK_DGRAM, 0);
			sockaddr_un sun{};
			sun.sun_family = AF_UNIX;
			snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
			EXPECT_EQ(bind(rd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
			log_open(path.c_str());
		} else {
			if (kind == log_pipe) {
				int p[2];
				EXPECT_EQ(pipe(p), 0);
				rd = p[0];
				wr = p[1];
			} else {
				// Raw, so that the bytes come through as written.
				rd = posix_openpt(O_RDWR | O_NOCTTY);
				EXPECT_EQ(grantpt(rd), 0);
				EXPECT_EQ(unlockpt(rd), 0);
				wr = open(ptsname(rd), O_RDWR | O_NOCTTY);
				termios t;
				EXPECT_EQ(tcgetattr(wr, &t), 0);
				cfmakeraw(&t);
				EXPECT_EQ(tcsetattr(wr, TCSANOW, &t), 0);
			}
			saved = dup(STDERR_FILENO);
			dup2(wr, STDERR_FILENO);
			log_open();
		}
		(void)fcntl(rd, F_SETFL, O_NONBLOCK);
	}
	~stalled_log()
	{
		// Room for one line, which takes any count still owed along.
		(void)take();
		log_warn("settled\n");
		if (saved >= 0) {
			dup2(saved, STDERR_FILENO);
			close(saved);
			close(wr);
		} else {
			unlink(path.c_str());
			rmdir(dir.c_str());
		}
		close(rd);
		use_syslog = false;
		log_open();
	}
	// Everything the log holds now: one entry per datagram, or the bytes
	// of the pipe or terminal as one entry. A terminal hands its output on
	// a moment after the write: wait until nothing more comes.
	std::vector<std::string> take()
	{
		std::vector<std::string> got;
		std::string bytes;
		char buf[4096];
		pollfd p{rd, POLLIN, 0};
		for (;;) {
			ssize_t n = read(rd, buf, sizeof buf);
			if (n > 0) {
				if (saved >= 0)
					bytes.append(buf, (size_t)n);
				else
					got.emplace_back(buf, (size_t)n);
				continue;
			}
			if (poll(&p, 1, 50) != 1)
				break;
		}
		if (saved >= 0)
			got.push_back(bytes);
		return got;
	}
};

// Each of `threads` threads logs `lines` lines. True when all are done in
// good time; a logger stuck in a write is freed by reading the log, so that
// the test fails instead of hanging.
bool log_from_threads(stalled_log *log, int threads, int lines)
{
	std::atomic<int> done{0};
	std::vector<std::thread> all;
	for (int k = 0; k < threads; k++)
		all.emplace_back([k, lines, &done] {
			for (int n = 0; n < lines; n++)
				log_warn("thread %d line %d\n", k, n);
			done++;
		});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (done < threads && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	bool in_time = done == threads;
	while (done < threads) {
		(void)log->take();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	for (auto &t : all)
		t.join();
	return in_time;
}

// Counts the lines "<prefix>thread K line N", checking that each thread's
// come in order; false on anything else.
bool count_lines(const std::vector<std::string> &lines, const char *prefix, int threads, int *count)
{
	std::vector<int> next(threads, 0);
	for (const std::string &line : lines) {
		int k, n, end = 0;
		std::string fmt = std::string(prefix) + "thread %d line %d%n";
		if (sscanf(line.c_str(), fmt.c_str(), &k, &n, &end) != 2 ||
		    (size_t)end != line.size() || k < 0 || k >= threads || n < next[k])
			return false;
		next[k] = n + 1;
		++*count;
	}
	return true;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0, nl;
	while ((nl = text.find('\n', at)) != std::string::npos) {
		lines.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	EXPECT_EQ(at, text.size()) << "a line without its newline";
	return lines;
}

} // namespace

TEST(log_output, PipeNobodyReadsCostsCountedLinesNotThreads)
{
	stalled_log log(log_pipe);
	constexpr int threads = 4, lines = 5000; // many times what a pipe holds
	EXPECT_TRUE(log_from_threads(&log, threads, lines));
	int taken = 0;
	EXPECT_TRUE(count_lines(split_lines(log.take()[0]), "", threads, &taken));
	EXPECT_GT(taken, 0);
	EXPECT_LT(taken, threads * lines);

	// Once the log takes lines again, the next one tells how many were lost.
	log_warn("flowing again\n");
	EXPECT_EQ(log.take()[0], "Log output stalled: " + std::to_string(threads * lines - taken) +
					 " lines lost\nflowing again\n");
	log_warn("and on\n");
	EXPECT_EQ(log.take()[0], "and on\n");
}

TEST(log_output, LineATerminalTookInPartEndsInAMarkAndCountsAsLost)
{
	// A terminal that nobody reads takes lines until its buffer is full,
	// the last of them only in part.
	stalled_log log(log_terminal);
	constexpr int lines = 200;
	std::string pad(990, 'x');
	for (int n = 0; n < lines; n++)
		log_warn("line %d %s\n", n, pad.c_str());
	std::string text = log.take()[0];
	log_warn("flowing again\n");
	text += log.take()[0];

	int whole = 0, cut = 0;
	unsigned long long lost = 0;
	for (const std::string &line : split_lines(text)) {
		unsigned long long count;
		int n, end = 0;
		if (sscanf(line.c_str(), "Log output stalled: %llu lines lost%n", &count, &end) ==
			    1 &&
		    (size_t)end == line.size())
			lost += count;
		else if (line.ends_with(" [cut]"))
			cut++;
		else if (sscanf(line.c_str(), "line %d ", &n) == 1 &&
			 line == "line " + std::to_string(n) + " " + pad)
			whole++;
		else
			EXPECT_EQ(line, "flowing again");
	}
	EXPECT_GT(cut, 0);
	EXPECT_EQ(whole + lost, (unsigned long long)lines);
}

TEST(log_output, SystemLogNobodyReadsCostsCountedMessagesNotThreads)
{
	stalled_log log(log_syslog);
	constexpr int threads = 4, lines = 500;
	EXPECT_TRUE(log_from_threads(&log, threads, lines));
	int taken = 0;
	EXPECT_TRUE(count_lines(log.take(), "<12>ostrel: ", threads, &taken));
	EXPECT_GT(taken, 0);
	EXPECT_LT(taken, threads * lines);

	log_warn("flowing again\n");
	EXPECT_EQ(log.take(),
		  (std::vector<std::string>{
			  "<12>ostrel: Log output stalled: " +
				  std::to_string(threads * lines - taken) + " lines lost",
			  "<12>ostrel: flowing again",
		  }));
}

namespace
{
jmp_buf fatal_jump;
void fatal_returns() { longjmp(fatal_jump, 1); }
} // namespace

TEST(log_output, FatalWaitsBrieflyForRoomThenEndsAnyway)
{
	stalled_log log(log_syslog);
	log_fatal_hook = fatal_returns;
	EXPECT_TRUE(log_from_threads(&log, 1, 100)); // the queue is full now
	// Room comes while log_fatal waits: the message and the count go out.
	std::thread reader([&log] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		char buf[4096];
		while (read(log.rd, buf, sizeof buf) > 0) {
		}
	});
	if (setjmp(fatal_jump) == 0)
		log_fatal("fatal %d\n", 1);
	reader.join();
	std::vector<std::string> got = log.take();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1], "<11>ostrel: fatal 1");
	// No room ever: the process still ends.
	EXPECT_TRUE(log_from_threads(&log, 1, 100));
	if (setjmp(fatal_jump) == 0)
		log_fatal("fatal %d\n", 2);
	log_fatal_hook = nullptr;
}
