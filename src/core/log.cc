// log_warn and log_fatal: standard error or the system log, one write per
// message, never waiting for a reader; rate-limited warnings and thread-safe
// error texts.
#include "core/core.h"
#include "core/log_os.h"

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

void (*log_fatal_hook)();
thread_local log_catcher *log_fatal_catcher;

// A log that stops taking lines (a pipe nobody reads, a system log that is
// flooded) must cost lines, never a thread: every thread logs, and one that
// waited in write(2) would stop forwarding or querying, and with it the
// control socket. So each line is one attempt that does not wait, and a line
// the log does not take now is counted instead. How an attempt avoids
// waiting depends on what standard error is:
//  - A regular file has no reader to wait for. It is written as it is: a
//    description of our own would have an offset of its own and overwrite
//    what a shell's "> file 2>&1" shares with standard output.
//  - A socket, such as journald's stream, is sent to with MSG_DONTWAIT, a
//    flag of the call alone.
//  - A pipe, FIFO or terminal is opened anew as a description of our own
//    and made non-blocking. O_NONBLOCK on the inherited description would
//    reach everyone who shares it: a shell reading the same terminal would
//    see EAGAIN. Where the system cannot open it anew, a pipe's shared
//    description is made non-blocking after all (a pipe that carries a
//    daemon's log seldom has a writer that relies on waiting), and a
//    terminal is polled before each write. That still may wait while
//    threads race for a terminal's last room, but a terminal whose output
//    was stopped is full, so it is not written at all.
// A non-blocking write of at most PIPE_BUF bytes to a pipe, and a send of a
// line to a local stream socket, take all of it or nothing. A terminal may
// take part of a line: the rest is tried at once, and when the log takes no
// more, the next line that goes out first ends the cut one with a mark.
enum log_way {
	log_way_write, // a regular file, or a description of our own
	log_way_send,  // a socket
	log_way_poll,  // a terminal or device that could not be opened anew
};

// Set by log_open before any thread starts; read-only afterwards.
static int log_fd = STDERR_FILENO;
static log_way log_how = log_way_write;
static int log_syslog_fd = -1;
static const char *const *log_syslog_paths = log_os_syslog_paths;
static const char *log_syslog_test_path[2];

// Lines the log did not take since it last took one. Any thread adds to the
// count, and the one whose line goes out next takes it and puts the count
// first, so the count needs no lock: an atomic exchange hands it to one
// thread, and what that thread cannot write it adds back.
static std::atomic<uint64_t> log_lost;
// A line went out only in part: the next write ends it with log_cut_mark.
static std::atomic<bool> log_cut;
static const char log_cut_mark[] = " [cut]\n";

// Room for one message; a longer one is cut to fit, keeping its newline.
static constexpr size_t log_line_max = 2048;
// How long log_fatal waits for a log that takes nothing before the process
// ends anyway: a daemon that cannot exit is worse than a lost last message.
static constexpr int log_fatal_patience_ms = 1000;
static constexpr int log_nap_ms = 10;

static bool log_would_block(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
}

static void log_nap()
{
	timespec t{0, log_nap_ms * 1000000L};
	(void)nanosleep(&t, nullptr);
}

// Tries the system log's sockets in order; a datagram socket connects at
// once or not at all, so this never waits either.
static bool log_syslog_connect()
{
	for (const char *const *path = log_syslog_paths; *path != nullptr; path++) {
		sockaddr_un sun{};
		size_t n = strlen(*path);
		if (n >= sizeof sun.sun_path)
			continue;
		sun.sun_family = AF_UNIX;
		memcpy(sun.sun_path, *path, n + 1);
		if (connect(log_syslog_fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0)
			return true;
	}
	return false;
}

void log_open(const char *syslog_path)
{
	if (log_fd != STDERR_FILENO)
		(void)close(log_fd);
	if (log_syslog_fd >= 0)
		(void)close(log_syslog_fd);
	log_fd = STDERR_FILENO;
	log_how = log_way_write;
	log_syslog_fd = -1;
	if (use_syslog) {
		// Our own datagram socket rather than syslog(3), which waits
		// while the system log's queue is full (and, on FreeBSD, retries
		// the privileged socket until it is not).
		log_syslog_test_path[0] = syslog_path;
		log_syslog_paths =
			syslog_path != nullptr ? log_syslog_test_path : log_os_syslog_paths;
		log_syslog_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		// A system log that is not up yet is looked for again at each line.
		if (log_syslog_fd >= 0)
			(void)log_syslog_connect();
		return;
	}
	struct stat st;
	if (fstat(STDERR_FILENO, &st) < 0)
		return;
	if (S_ISSOCK(st.st_mode)) {
		log_how = log_way_send;
		return;
	}
	if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
		return;
	int fd;
	if (log_os_reopen(STDERR_FILENO, &fd) == 0) {
		log_fd = fd;
		return;
	}
	if (S_ISFIFO(st.st_mode)) {
		int flags = fcntl(STDERR_FILENO, F_GETFL);
		if (flags >= 0)
			(void)fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
		return;
	}
	log_how = log_way_poll;
}

// One attempt that does not wait: the bytes taken, or -1.
static ssize_t log_put(const char *p, size_t len)
{
	ssize_t w;
	do {
		if (log_how == log_way_send) {
			w = send(log_fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
			continue;
		}
		if (log_how == log_way_poll) {
			pollfd pfd{log_fd, POLLOUT, 0};
			if (poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) {
				errno = EAGAIN;
				return -1;
			}
		}
		w = write(log_fd, p, len);
	} while (w < 0 && errno == EINTR);
	return w;
}

// As much of len bytes as the log takes now, or, with patience, within that
// many milliseconds. Returns how many went out.
static size_t log_put_all(const char *p, size_t len, int patience_ms)
{
	size_t done = 0;
	while (done < len) {
		ssize_t w = log_put(p + done, len - done);
		if (w > 0) {
			done += (size_t)w;
			continue;
		}
		if (patience_ms <= 0 || (w < 0 && !log_would_block(errno)))
			break;
		log_nap();
		patience_ms -= log_nap_ms;
	}
	return done;
}

// The message into room bytes; one too long is cut, ending in "...\n".
static size_t log_format(char *p, size_t room, const char *fmt, va_list ap)
{
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(p, room, fmt, copy);
	va_end(copy);
	if (n < 0)
		return 0;
	if ((size_t)n < room)
		return (size_t)n;
	memcpy(p + room - 5, "...\n", 4);
	return room - 1;
}

static size_t log_stamp(char *p, size_t room)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	int n = snprintf(p, room, "%ld.%06ld: ", (long)now.tv_sec, (long)(now.tv_nsec / 1000));
	return n > 0 && (size_t)n < room ? (size_t)n : 0;
}

static void log_to_stderr(bool stamp, int patience_ms, const char *fmt, va_list ap)
{
	// What is owed comes first, in the same write, so that no other
	// thread's line can come between: the end of a line cut short, then
	// the count of lines lost.
	char buf[sizeof log_cut_mark + 128 + log_line_max];
	size_t len = 0;
	bool cut = log_cut.exchange(false, std::memory_order_relaxed);
	if (cut) {
		memcpy(buf, log_cut_mark, sizeof log_cut_mark - 1);
		len = sizeof log_cut_mark - 1;
	}
	uint64_t lost = log_lost.exchange(0, std::memory_order_relaxed);
	if (lost != 0) {
		if (stamp)
			len += log_stamp(buf + len, sizeof buf - len);
		len += (size_t)snprintf(buf + len, sizeof buf - len,
					"Log output stalled: %llu lines lost\n",
					(unsigned long long)lost);
	}
	size_t owed = len;
	if (stamp)
		len += log_stamp(buf + len, sizeof buf - len);
	len += log_format(buf + len, log_line_max, fmt, ap);

	size_t done = log_put_all(buf, len, patience_ms);
	if (done == len)
		return;
	// The line is lost; what was owed and did not go out whole is owed
	// again, and output that stopped inside a line is ended by the next.
	log_lost.fetch_add(done < owed ? lost + 1 : 1, std::memory_order_relaxed);
	if (done > 0 ? buf[done - 1] != '\n' : cut)
		log_cut.store(true, std::memory_order_relaxed);
}

static bool log_syslog_send(const char *p, size_t len, int patience_ms)
{
	bool connected = false;
	for (;;) {
		if (send(log_syslog_fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
			return true;
		int err = errno;
		if (err == EINTR)
			continue;
		if (err == ENOTCONN || err == ECONNREFUSED || err == ECONNRESET ||
		    err == EDESTADDRREQ) {
			// Not up at start, or restarted since: a socket of its own.
			if (connected || !log_syslog_connect())
				return false;
			connected = true;
			continue;
		}
		if (patience_ms <= 0 || !log_would_block(err))
			return false;
		log_nap();
		patience_ms -= log_nap_ms;
	}
}

// A system log message as syslog(3) sends it, "<priority>tag: text", but
// without the time stamp: RFC 3164 has the receiver add one when it is
// missing, as syslogd and journald do, and leaving it out spares the
// localtime_r call, which takes libc's time zone lock.
static size_t log_syslog_head(char *p, size_t room, int priority)
{
	const char *slash = strrchr(program_name, '/');
	int n = snprintf(p, room, "<%d>%.32s: ", LOG_USER | priority,
			 slash != nullptr ? slash + 1 : program_name);
	return n > 0 && (size_t)n < room ? (size_t)n : 0;
}

static void log_to_syslog(int priority, int patience_ms, const char *fmt, va_list ap)
{
	// The count comes as a message of its own, just before the line.
	char buf[64 + log_line_max];
	uint64_t lost = log_lost.exchange(0, std::memory_order_relaxed);
	if (lost != 0) {
		size_t len = log_syslog_head(buf, sizeof buf, LOG_WARNING);
		len += (size_t)snprintf(buf + len, sizeof buf - len,
					"Log output stalled: %llu lines lost",
					(unsigned long long)lost);
		if (log_syslog_fd < 0 || !log_syslog_send(buf, len, patience_ms)) {
			log_lost.fetch_add(lost + 1, std::memory_order_relaxed);
			return;
		}
	}
	size_t len = log_syslog_head(buf, sizeof buf, priority);
	len += log_format(buf + len, log_line_max, fmt, ap);
	if (len > 0 && buf[len - 1] == '\n')
		len--;
	if (log_syslog_fd < 0 || !log_syslog_send(buf, len, patience_ms))
		log_lost.fetch_add(1, std::memory_order_relaxed);
}

static void log_emit(int priority, int patience_ms, const char *fmt, va_list ap)
{
	int saved = errno;
	if (use_syslog)
		log_to_syslog(priority, patience_ms, fmt, ap);
	else // fatal messages go without the time stamp
		log_to_stderr(priority == LOG_WARNING && foreground && debug_level != 0,
			      patience_ms, fmt, ap);
	errno = saved;
}

void log_warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_emit(LOG_WARNING, 0, fmt, ap);
	va_end(ap);
}

bool log_limit_pass(log_limit *l, int64_t now_ms, uint32_t *dropped)
{
	if (now_ms < l->quiet_until_ms) {
		l->dropped++;
		return false;
	}
	*dropped = l->dropped;
	l->dropped = 0;
	l->quiet_until_ms = now_ms + log_limit_quiet_ms;
	return true;
}

void log_warn_limited(log_limit *l, const char *fmt, ...)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	uint32_t dropped;
	if (!log_limit_pass(l, (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000, &dropped))
		return;
	va_list ap;
	va_start(ap, fmt);
	if (dropped == 0) {
		log_emit(LOG_WARNING, 0, fmt, ap);
		va_end(ap);
		return;
	}
	// The count goes inside the line, before its newline.
	int saved = errno;
	char line[1024];
	int n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n >= 0) {
		size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
		if (len > 0 && line[len - 1] == '\n')
			len--;
		log_warn("%.*s (%u more)\n", (int)len, line, (unsigned)dropped);
	}
	errno = saved;
}

// strerror_r comes in two shapes: the XSI one returns 0 and fills the
// buffer (FreeBSD), the GNU one returns the text, which may be a constant
// of its own (glibc). Overloading on the result takes either.
[[maybe_unused]] static const char *errtext_of(int rc, const char *buf)
{
	return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] static const char *errtext_of(const char *text, const char *) { return text; }

errtext_buf errtext(int err)
{
	errtext_buf e;
	e.text[0] = '\0';
	const char *t = errtext_of(strerror_r(err, e.text, sizeof e.text), e.text);
	if (t == nullptr || *t == '\0')
		snprintf(e.text, sizeof e.text, "Unknown error %d", err);
	else if (t != e.text)
		snprintf(e.text, sizeof e.text, "%s", t);
	return e;
}

void log_fatal(const char *fmt, ...)
{
	// Written if the log takes it within a second; the process ends either way.
	va_list ap;
	va_start(ap, fmt);
	if (log_fatal_catcher != nullptr) {
		log_catcher *c = log_fatal_catcher;
		log_fatal_catcher = nullptr;
		(void)vsnprintf(c->text, sizeof c->text, fmt, ap);
		va_end(ap);
		size_t n = strlen(c->text);
		if (n > 0 && c->text[n - 1] == '\n')
			c->text[n - 1] = '\0';
		longjmp(c->jump, 1);
	}
	log_emit(LOG_ERR, log_fatal_patience_ms, fmt, ap);
	va_end(ap);
	if (log_fatal_hook != nullptr)
		log_fatal_hook();
	exit(1);
}
