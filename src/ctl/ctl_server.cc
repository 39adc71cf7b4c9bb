// The control socket on the main thread: a poll loop over the stop wake-up,
// the listening socket, the queriers' replies and a few clients, each with
// a deadline so that one that never reads or never writes costs nothing.
// Clients waiting for querier tables are answered together, one round of
// requests to the queriers at a time.
//
// Everything here belongs to the main thread.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/core.h"
#include "ctl/ctl_internal.h"
#include "evm/evm.h"

struct ctl_client {
	int fd; // -1: free
	int64_t deadline_ms;
	char request[ctl_request_size];
	size_t request_length;
	uint32_t what;
	bool json;
	bool waiting; // for querier tables
	char *answer; // allocated once, ctl_answer_size bytes
	size_t answer_length;
	size_t answer_sent;
};

static int ctl_listen_fd = -1;
static char ctl_socket_path[sizeof(sockaddr_un::sun_path)];
static ctl_client ctl_clients[ctl_max_clients];
static size_t ctl_answer_room;
static int64_t ctl_started_ms;
static querier_channel *ctl_igmp, *ctl_mld; // null: that querier does not run
static uint32_t ctl_round_pending;          // queriers asked and not yet answered
static int64_t ctl_accept_after_ms;         // accepting paused until then
static log_limit ctl_accept_log;

static void ctl_set_non_blocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0)
		(void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	(void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Ends a connection without a reset: closing a local socket with unread
// bytes makes the kernel report ECONNRESET to the peer, which may then
// never see the line just written to it. Shut both ways first, so that
// the peer's further writes fail instead of queueing, then drop what came.
static void ctl_hang_up(int fd)
{
	(void)shutdown(fd, SHUT_RDWR);
	char sink[512];
	while (read(fd, sink, sizeof sink) > 0) {
	}
	(void)close(fd);
}

static void ctl_client_close(ctl_client *c)
{
	ctl_hang_up(c->fd);
	c->fd = -1;
}

// A querier's snapshot, or null when it does not run.
static const querier_status *ctl_snapshot(const querier_channel *ch)
{
	return ch != nullptr ? &ch->status : nullptr;
}

static bool ctl_client_writing(const ctl_client *c) { return c->answer_length > 0; }

// Queues a fixed answer (an error line); it is written as the client takes it.
static void ctl_answer_text(ctl_client *c, const char *text, size_t length)
{
	if (length >= ctl_answer_room)
		length = ctl_answer_room - 1;
	memcpy(c->answer, text, length);
	c->answer_length = length;
	c->answer_sent = 0;
	c->waiting = false;
}

// Queues the status view the client asked for, from the snapshots at hand.
static void ctl_answer_status(ctl_client *c)
{
	c->answer_length = ctl_format(c->answer, ctl_answer_room, c->what, c->json,
				      (evm_now_ms() - ctl_started_ms) / 1000,
				      ctl_snapshot(ctl_igmp), ctl_snapshot(ctl_mld));
	c->answer_sent = 0;
	c->waiting = false;
}

// The queriers whose tables the client's request shows.
static uint32_t ctl_queriers_needed(const ctl_client *c)
{
	uint32_t n = 0;
	if ((c->what & ctl_show_igmp) && ctl_igmp != nullptr)
		n |= ctl_show_igmp;
	if ((c->what & ctl_show_mld) && ctl_mld != nullptr)
		n |= ctl_show_mld;
	return n;
}

// Starts a round for every waiting client, unless one is out: a snapshot
// stays with the main thread until every client of its round is answered.
static void ctl_ask_queriers()
{
	if (ctl_round_pending != 0)
		return;
	uint32_t want = 0;
	for (ctl_client &c : ctl_clients)
		if (c.fd >= 0 && c.waiting)
			want |= ctl_queriers_needed(&c);
	for (ctl_client &c : ctl_clients)
		if (c.fd >= 0 && c.waiting && ctl_queriers_needed(&c) == 0)
			ctl_answer_status(&c);
	if (want & ctl_show_igmp)
		(void)!write(ctl_igmp->request[1], "", 1);
	if (want & ctl_show_mld)
		(void)!write(ctl_mld->request[1], "", 1);
	ctl_round_pending = want;
}

// A querier's snapshot is filled; the round ends with the last of them.
static void ctl_querier_replied(querier_channel *ch, uint32_t which)
{
	char byte;
	if (read(ch->reply[0], &byte, 1) != 1)
		return;
	ctl_round_pending &= ~which;
	if (ctl_round_pending != 0)
		return;
	for (ctl_client &c : ctl_clients)
		if (c.fd >= 0 && c.waiting)
			ctl_answer_status(&c);
}

static void ctl_take_request(ctl_client *c)
{
	static const char unknown[] = "error: unknown request\n";
	if (!ctl_parse_request(c->request, c->request_length, &c->what, &c->json)) {
		ctl_answer_text(c, unknown, sizeof unknown - 1);
		return;
	}
	c->waiting = true;
	ctl_ask_queriers();
}

static void ctl_client_read(ctl_client *c)
{
	static const char too_long[] = "error: request too long\n";
	size_t room = sizeof c->request - c->request_length;
	ssize_t n = read(c->fd, c->request + c->request_length, room);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		// The client went away, or ended its request without a newline.
		if (n == 0 && c->request_length > 0) {
			ctl_take_request(c);
			return;
		}
		ctl_client_close(c);
		return;
	}
	void *eol = memchr(c->request + c->request_length, '\n', (size_t)n);
	c->request_length += (size_t)n;
	if (eol != nullptr) {
		c->request_length = (size_t)(static_cast<char *>(eol) - c->request);
		ctl_take_request(c);
	} else if (c->request_length == sizeof c->request) {
		ctl_answer_text(c, too_long, sizeof too_long - 1);
	}
}

static void ctl_client_write(ctl_client *c)
{
	ssize_t n = write(c->fd, c->answer + c->answer_sent, c->answer_length - c->answer_sent);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		ctl_client_close(c);
		return;
	}
	c->answer_sent += (size_t)n;
	if (c->answer_sent == c->answer_length)
		ctl_client_close(c);
}

static void ctl_accept_clients()
{
	for (;;) {
		int fd = accept(ctl_listen_fd, nullptr, nullptr);
		if (fd < 0) {
			int err = errno;
			if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR ||
			    err == ECONNABORTED)
				return;
			// Out of descriptors (or memory) the connection stays queued and
			// the socket readable, so the next poll would return at once, for
			// ever. Leave the socket out of the wait for a moment instead;
			// the client is served once a descriptor is free again.
			ctl_accept_after_ms = evm_now_ms() + ctl_accept_pause_ms;
			log_warn_limited(&ctl_accept_log,
					 "Control socket: cannot accept a client: %s\n",
					 errtext(err).text);
			return;
		}
		ctl_set_non_blocking(fd);
		ctl_client *c = nullptr;
		for (ctl_client &free : ctl_clients)
			if (free.fd < 0) {
				c = &free;
				break;
			}
		if (c == nullptr) {
			static const char busy[] = "error: too many clients\n";
			(void)!write(fd, busy, sizeof busy - 1);
			ctl_hang_up(fd);
			continue;
		}
		c->fd = fd;
		c->deadline_ms = evm_now_ms() + ctl_client_ms;
		c->request_length = 0;
		c->waiting = false;
		c->answer_length = 0;
		c->answer_sent = 0;
	}
}

void ctl_open(const char *path)
{
	sockaddr_un sun{};
	if (strlen(path) >= sizeof sun.sun_path)
		log_fatal("Control socket path %s is too long\n", path);
	struct stat st;
	if (lstat(path, &st) == 0) {
		if (!S_ISSOCK(st.st_mode))
			log_fatal("Control socket %s exists and is not a socket\n", path);
		// A socket file: live when somebody still accepts on it.
		int probe = socket(AF_UNIX, SOCK_STREAM, 0);
		if (probe < 0)
			log_fatal("Cannot open control socket %s: %s\n", path, errtext(errno).text);
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, path);
		int rc = connect(probe, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
		int err = errno;
		(void)close(probe);
		if (rc == 0)
			log_fatal("Control socket %s is in use by another instance\n", path);
		if (err != ECONNREFUSED && err != ENOENT)
			log_fatal("Cannot open control socket %s: %s\n", path, errtext(err).text);
		(void)unlink(path);
	}
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		log_fatal("Cannot open control socket %s: %s\n", path, errtext(errno).text);
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, path);
	// Owner only from the start: no moment in which others could connect.
	mode_t old = umask(077);
	int rc = bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
	int err = errno;
	umask(old);
	if (rc < 0)
		log_fatal("Cannot open control socket %s: %s\n", path, errtext(err).text);
	strcpy(ctl_socket_path, path);
	if (chmod(path, 0600) < 0)
		log_fatal("Cannot open control socket %s: %s\n", path, errtext(errno).text);
	if (listen(fd, (int)ctl_max_clients) < 0)
		log_fatal("Cannot open control socket %s: %s\n", path, errtext(errno).text);
	ctl_set_non_blocking(fd);
	ctl_listen_fd = fd;
}

void ctl_remove()
{
	if (ctl_listen_fd >= 0)
		(void)unlink(ctl_socket_path);
}

// The answer buffers, allocated once: a request costs no allocation.
static void ctl_clients_init()
{
	ctl_answer_room = ctl_answer_size(ctl_snapshot(ctl_igmp), ctl_snapshot(ctl_mld));
	for (ctl_client &c : ctl_clients) {
		c.fd = -1;
		if (ctl_listen_fd >= 0) {
			c.answer = static_cast<char *>(malloc(ctl_answer_room));
			if (c.answer == nullptr)
				log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
		}
	}
}

// The descriptors of one wait: the stop wake-up first, the listening socket
// unless accepting is paused, the queriers' replies, then the clients from
// *first_client on, each waited for in the direction of its exchange.
// *wait_ms: until the nearest client deadline or the end of a pause, -1
// for none.
static nfds_t ctl_poll_set(pollfd *fds, int stop_fd, nfds_t *first_client, int *wait_ms)
{
	nfds_t count = 0;
	int64_t now = evm_now_ms(), wait = -1;
	fds[count++] = {stop_fd, POLLIN, 0};
	if (ctl_listen_fd >= 0 && now >= ctl_accept_after_ms)
		fds[count++] = {ctl_listen_fd, POLLIN, 0};
	else if (ctl_listen_fd >= 0)
		wait = ctl_accept_after_ms - now;
	if (ctl_igmp != nullptr)
		fds[count++] = {ctl_igmp->reply[0], POLLIN, 0};
	if (ctl_mld != nullptr)
		fds[count++] = {ctl_mld->reply[0], POLLIN, 0};
	*first_client = count;
	for (ctl_client &c : ctl_clients) {
		if (c.fd < 0)
			continue;
		short events = ctl_client_writing(&c) ? POLLOUT : c.waiting ? 0 : POLLIN;
		fds[count++] = {c.fd, events, 0};
		int64_t left = c.deadline_ms - now;
		if (wait < 0 || left < wait)
			wait = left < 0 ? 0 : left;
	}
	*wait_ms = (int)wait;
	return count;
}

static void ctl_serve_ready(const pollfd *fds, nfds_t first_client, nfds_t count)
{
	for (nfds_t k = 1; k < first_client; k++) {
		if (fds[k].revents == 0)
			continue;
		if (fds[k].fd == ctl_listen_fd)
			ctl_accept_clients();
		else if (ctl_igmp && fds[k].fd == ctl_igmp->reply[0])
			ctl_querier_replied(ctl_igmp, ctl_show_igmp);
		else if (ctl_mld && fds[k].fd == ctl_mld->reply[0])
			ctl_querier_replied(ctl_mld, ctl_show_mld);
	}
	for (nfds_t k = first_client; k < count; k++) {
		ctl_client *c = nullptr;
		for (ctl_client &x : ctl_clients)
			if (x.fd == fds[k].fd)
				c = &x;
		if (c == nullptr || fds[k].revents == 0)
			continue;
		if (ctl_client_writing(c))
			ctl_client_write(c);
		else if (!c->waiting)
			ctl_client_read(c);
	}
}

// A client gets ctl_client_ms for its whole exchange.
static void ctl_close_late_clients()
{
	int64_t now = evm_now_ms();
	for (ctl_client &c : ctl_clients)
		if (c.fd >= 0 && now >= c.deadline_ms)
			ctl_client_close(&c);
}

static void ctl_close()
{
	for (ctl_client &c : ctl_clients)
		if (c.fd >= 0)
			ctl_client_close(&c);
	if (ctl_listen_fd >= 0) {
		(void)close(ctl_listen_fd);
		(void)unlink(ctl_socket_path);
	}
}

void ctl_run(int stop_fd, querier_channel *igmp, querier_channel *mld)
{
	ctl_started_ms = evm_now_ms();
	ctl_igmp = igmp;
	ctl_mld = mld;
	ctl_clients_init();
	for (;;) {
		pollfd fds[4 + ctl_max_clients];
		nfds_t first_client;
		int wait_ms;
		nfds_t count = ctl_poll_set(fds, stop_fd, &first_client, &wait_ms);
		if (poll(fds, count, wait_ms) < 0)
			continue; // EINTR: the stop signal's byte is waiting
		if (fds[0].revents != 0)
			break;
		ctl_serve_ready(fds, first_client, count);
		ctl_close_late_clients();
	}
	ctl_close();
}

bool ctl_parse_request(const char *line, size_t length, uint32_t *what, bool *json)
{
	static const struct {
		const char *word;
		uint32_t what;
	} words[] = {{"bridges", ctl_show_bridges},
		     {"igmp", ctl_show_igmp},
		     {"mld", ctl_show_mld},
		     {"all", ctl_show_all}};
	char buf[ctl_request_size + 1];
	if (length > ctl_request_size)
		return false;
	memcpy(buf, line, length);
	buf[length] = '\0';
	if (length > 0 && buf[length - 1] == '\r')
		buf[length - 1] = '\0';
	char verb[16], word[16], format[16];
	int n = sscanf(buf, "%15s %15s %15s", verb, word, format);
	if (n < 2 || strcmp(verb, "show") != 0 ||
	    strlen(buf) != strspn(buf, "abcdefghijklmnopqrstuvwxyz "))
		return false;
	if (n == 3 && strcmp(format, "json") != 0)
		return false;
	// No fourth word.
	char extra[2];
	if (sscanf(buf, "%*s %*s %*s %1s", extra) == 1)
		return false;
	*json = n == 3;
	for (const auto &w : words) {
		if (strcmp(word, w.word) == 0) {
			*what = w.what;
			return true;
		}
	}
	return false;
}
