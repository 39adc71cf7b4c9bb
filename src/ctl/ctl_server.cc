// The control socket on the main thread: a poll loop over the stop wake-up,
// the listening socket, the queriers' replies, the interface watch and a
// few clients, each with a deadline so that one that never reads or never
// writes costs nothing.
// A client waiting for querier tables is answered from rounds of requests
// to the queriers asked after its own request arrived, each querier asked
// on its own, so that one that is slow or stuck holds up only the clients
// that want its tables.
//
// Everything here belongs to the main thread.
#include <cerrno>
#include <cstdio>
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
#include "link/link.h"

struct ctl_client {
	int fd; // -1: free
	int64_t deadline_ms;
	char request[ctl_request_size];
	size_t request_length;
	uint32_t what;
	bool json;
	uint32_t waiting;        // the queriers whose tables it waits for
	uint64_t after_round[2]; // per querier: the rounds asked before the request
	int64_t querier_deadline_ms;
	char *answer; // allocated once, ctl_answer_size bytes
	size_t answer_length;
	size_t answer_sent;
};

static int ctl_listen_fd = -1;
static char ctl_socket_path[sizeof(sockaddr_un::sun_path)];
static ctl_client ctl_clients[ctl_max_clients];
static size_t ctl_answer_room;
static int64_t ctl_started_ms;
static int64_t ctl_accept_after_ms; // accepting paused until then
static log_limit ctl_accept_log;

// A querier as the control socket sees it. Its channel's snapshot is the
// querier's from the request byte to the reply byte; the reply's tables
// are copied at once, so that the querier may be asked again while a
// client still waits for the other querier.
struct ctl_querier {
	querier_channel *channel; // null: that querier does not run
	uint32_t what;            // ctl_show_igmp or ctl_show_mld
	const char *late;         // the answer when it does not answer in time
	bool asked;               // a request is out
	uint64_t rounds;          // requests written so far
	uint64_t copied_round;    // the round whose tables copy holds, 0: none yet
	querier_status copy;
};
static ctl_querier ctl_queriers[2]; // IGMP, MLD
static ctl_reload_fn ctl_reload_hook;
// Channels a reload handed over, taken once it has returned.
static querier_channel *ctl_new_channels[2];
static bool ctl_channels_changed;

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

// A querier's latest tables, or null when it does not run.
static const querier_status *ctl_tables(const ctl_querier *q)
{
	return q->channel != nullptr ? &q->copy : nullptr;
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
	c->waiting = 0;
}

// Queues the status view the client asked for, from the latest tables.
static void ctl_answer_status(ctl_client *c)
{
	c->answer_length = ctl_format(c->answer, ctl_answer_room, c->what, c->json,
				      (evm_now_ms() - ctl_started_ms) / 1000,
				      ctl_tables(&ctl_queriers[0]), ctl_tables(&ctl_queriers[1]));
	c->answer_sent = 0;
	c->waiting = 0;
}

// Asks every querier whose tables a waiting client wants, unless a request
// is out already: that one was asked either after the client's request or
// before it, and then the client is served by the round after it.
static void ctl_ask_queriers()
{
	for (ctl_querier &q : ctl_queriers) {
		if (q.channel == nullptr || q.asked)
			continue;
		bool wanted = false;
		for (const ctl_client &c : ctl_clients)
			wanted = wanted || (c.fd >= 0 && (c.waiting & q.what) != 0);
		if (!wanted || write(q.channel->request[1], "", 1) != 1)
			continue;
		q.asked = true;
		q.rounds++;
	}
}

static void ctl_copy_tables(querier_status *to, const querier_status *from)
{
	to->interface_count = from->interface_count < to->interface_capacity
				      ? from->interface_count
				      : to->interface_capacity;
	to->group_count =
		from->group_count < to->group_capacity ? from->group_count : to->group_capacity;
	if (to->interface_count > 0)
		memcpy(to->interfaces, from->interfaces,
		       to->interface_count * sizeof *to->interfaces);
	if (to->group_count > 0)
		memcpy(to->groups, from->groups, to->group_count * sizeof *to->groups);
}

// A querier has filled its snapshot: the clients whose request came before
// this round was asked have its tables now.
static void ctl_querier_replied(ctl_querier *q)
{
	char byte;
	if (read(q->channel->reply[0], &byte, 1) != 1)
		return;
	q->asked = false;
	ctl_copy_tables(&q->copy, &q->channel->status);
	q->copied_round = q->rounds;
	size_t k = (size_t)(q - ctl_queriers);
	for (ctl_client &c : ctl_clients) {
		if (c.fd < 0 || (c.waiting & q->what) == 0 || q->copied_round <= c.after_round[k])
			continue;
		c.waiting &= ~q->what;
		if (c.waiting == 0)
			ctl_answer_status(&c);
	}
	ctl_ask_queriers();
}

static void ctl_adopt_queriers();

// The outcome is the answer; a failure's line comes as an error, so that
// ostrelctl says it on standard error and exits 1.
static void ctl_take_reload(ctl_client *c)
{
	static constexpr char prefix[] = "error: ";
	constexpr size_t skip = sizeof prefix - 1;
	snprintf(c->answer + skip, ctl_answer_room - skip, "no reload here\n");
	bool ok = ctl_reload_hook != nullptr &&
		  ctl_reload_hook(c->answer + skip, ctl_answer_room - skip);
	size_t length = strlen(c->answer + skip);
	if (ok)
		memmove(c->answer, c->answer + skip, length + 1);
	else
		memcpy(c->answer, prefix, skip);
	c->answer_length = ok ? length : length + skip;
	c->answer_sent = 0;
	c->waiting = 0;
	// The reload's time is not the client's.
	c->deadline_ms = evm_now_ms() + ctl_client_ms;
	ctl_adopt_queriers();
}

static void ctl_take_request(ctl_client *c)
{
	static const char unknown[] = "error: unknown request\n";
	if (!ctl_parse_request(c->request, c->request_length, &c->what, &c->json)) {
		ctl_answer_text(c, unknown, sizeof unknown - 1);
		return;
	}
	if (c->what == ctl_reload) {
		ctl_take_reload(c);
		return;
	}
	c->waiting = 0;
	for (size_t k = 0; k < 2; k++) {
		const ctl_querier *q = &ctl_queriers[k];
		if ((c->what & q->what) == 0 || q->channel == nullptr)
			continue;
		c->waiting |= q->what;
		c->after_round[k] = q->rounds;
	}
	if (c->waiting == 0) {
		ctl_answer_status(c);
		return;
	}
	int64_t give_up = evm_now_ms() + ctl_querier_ms;
	c->querier_deadline_ms = give_up < c->deadline_ms ? give_up : c->deadline_ms;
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

// A querier that has not answered in time: its clients get an error line,
// written at once since their own deadline may be as near. Its request
// stays out; a late reply makes it available again.
static void ctl_give_up_waiting()
{
	int64_t now = evm_now_ms();
	for (ctl_client &c : ctl_clients) {
		if (c.fd < 0 || c.waiting == 0 || now < c.querier_deadline_ms)
			continue;
		const ctl_querier *q = &ctl_queriers[(c.waiting & ctl_queriers[0].what) ? 0 : 1];
		ctl_answer_text(&c, q->late, strlen(q->late));
		ctl_client_write(&c);
	}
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
		c->waiting = 0;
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

static void *ctl_alloc(size_t n, size_t size)
{
	void *p = calloc(n == 0 ? 1 : n, size);
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return p;
}

static void *ctl_grow(void *p, size_t n, size_t size)
{
	void *q = realloc(p, (n == 0 ? 1 : n) * size);
	if (q == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return q;
}

// A querier's copy, as large as its channel's snapshot: at start-up, and
// after a reload (read once the querier has adopted its tables; only it
// changes the capacities, before it says so).
static void ctl_size_copy(ctl_querier *q)
{
	const querier_status *from = &q->channel->status;
	q->copy.family = from->family;
	if (from->interface_capacity > q->copy.interface_capacity) {
		q->copy.interfaces = static_cast<querier_status_interface *>(
			ctl_grow(q->copy.interfaces, from->interface_capacity,
				 sizeof(querier_status_interface)));
		q->copy.interface_capacity = from->interface_capacity;
	}
	if (from->group_capacity > q->copy.group_capacity) {
		q->copy.groups = static_cast<querier_status_group *>(ctl_grow(
			q->copy.groups, from->group_capacity, sizeof(querier_status_group)));
		q->copy.group_capacity = from->group_capacity;
	}
}

void ctl_update_queriers(querier_channel *igmp, querier_channel *mld)
{
	ctl_new_channels[0] = igmp;
	ctl_new_channels[1] = mld;
	ctl_channels_changed = true;
}

// After a reload: a querier that started has a channel now, and the tables
// and answers may need more room. Answers only grow, so that one being
// written stays whole.
static void ctl_adopt_queriers()
{
	if (!ctl_channels_changed)
		return;
	ctl_channels_changed = false;
	if (ctl_listen_fd < 0)
		return;
	for (size_t k = 0; k < 2; k++) {
		ctl_querier &q = ctl_queriers[k];
		if (q.channel == nullptr)
			q.channel = ctl_new_channels[k];
		if (q.channel != nullptr)
			ctl_size_copy(&q);
	}
	size_t room = ctl_answer_size(ctl_tables(&ctl_queriers[0]), ctl_tables(&ctl_queriers[1]));
	if (room <= ctl_answer_room)
		return;
	for (ctl_client &c : ctl_clients)
		c.answer = static_cast<char *>(ctl_grow(c.answer, room, 1));
	ctl_answer_room = room;
}

// The answer buffers and the copies of the queriers' tables, allocated
// once: a request costs no allocation.
static void ctl_clients_init(querier_channel *igmp, querier_channel *mld)
{
	ctl_queriers[0] = {igmp, ctl_show_igmp, "error: IGMP querier not answering\n", false, 0, 0,
			   {}};
	ctl_queriers[1] = {mld, ctl_show_mld, "error: MLD querier not answering\n", false, 0, 0,
			   {}};
	for (ctl_querier &q : ctl_queriers)
		if (q.channel != nullptr && ctl_listen_fd >= 0)
			ctl_size_copy(&q);
	ctl_answer_room =
		ctl_answer_size(ctl_tables(&ctl_queriers[0]), ctl_tables(&ctl_queriers[1]));
	for (ctl_client &c : ctl_clients) {
		c.fd = -1;
		if (ctl_listen_fd >= 0)
			c.answer = static_cast<char *>(ctl_alloc(ctl_answer_room, 1));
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
	for (const ctl_querier &q : ctl_queriers)
		if (q.channel != nullptr)
			fds[count++] = {q.channel->reply[0], POLLIN, 0};
	*first_client = count;
	for (ctl_client &c : ctl_clients) {
		if (c.fd < 0)
			continue;
		short events = ctl_client_writing(&c) ? POLLOUT : c.waiting ? 0 : POLLIN;
		fds[count++] = {c.fd, events, 0};
		int64_t left = (c.waiting ? c.querier_deadline_ms : c.deadline_ms) - now;
		if (wait < 0 || left < wait)
			wait = left < 0 ? 0 : left;
	}
	// The interface watch runs on this loop too.
	int link_wait = link_wait_ms();
	if (link_wait >= 0 && (wait < 0 || link_wait < wait))
		wait = link_wait;
	if (link_fd() >= 0)
		fds[count++] = {link_fd(), POLLIN, 0};
	*wait_ms = (int)wait;
	return count;
}

static void ctl_serve_ready(const pollfd *fds, nfds_t first_client, nfds_t count)
{
	for (nfds_t k = 1; k < first_client; k++) {
		if (fds[k].revents == 0)
			continue;
		if (fds[k].fd == ctl_listen_fd) {
			ctl_accept_clients();
			continue;
		}
		for (ctl_querier &q : ctl_queriers)
			if (q.channel != nullptr && fds[k].fd == q.channel->reply[0])
				ctl_querier_replied(&q);
	}
	for (nfds_t k = first_client; k < count; k++) {
		ctl_client *c = nullptr;
		for (ctl_client &x : ctl_clients)
			if (x.fd == fds[k].fd)
				c = &x;
		if (c == nullptr || fds[k].revents == 0)
			continue;
		// poll reports a hang-up whatever was asked for: a client gone
		// while waiting for tables would wake the loop at once, again and
		// again, until they came. One that only shut its sending side is
		// no hang-up and still gets its answer.
		if (ctl_client_writing(c))
			ctl_client_write(c);
		else if (!c->waiting)
			ctl_client_read(c);
		else if (fds[k].revents & (POLLHUP | POLLERR))
			ctl_client_close(c);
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
	for (ctl_client &c : ctl_clients) {
		if (c.fd >= 0)
			ctl_client_close(&c);
		free(c.answer);
		c.answer = nullptr;
	}
	for (ctl_querier &q : ctl_queriers) {
		free(q.copy.interfaces);
		free(q.copy.groups);
		q.copy = querier_status{};
		q.channel = nullptr;
	}
	if (ctl_listen_fd >= 0) {
		(void)close(ctl_listen_fd);
		(void)unlink(ctl_socket_path);
		ctl_listen_fd = -1;
	}
}

// The signals' wake-up bytes, as many as one read takes (the pipe stays
// readable while more wait): true to stop. Reload bytes that came together
// make one reload; its outcome is in the log.
static bool ctl_woken(int stop_fd)
{
	char bytes[64];
	ssize_t n = read(stop_fd, bytes, sizeof bytes);
	bool reload = false, stop = stop_requested.load(std::memory_order_acquire) != 0;
	for (ssize_t k = 0; k < n; k++) {
		if (bytes[k] == reload_wake_byte)
			reload = true;
		else
			stop = true;
	}
	if (stop)
		return true;
	if (reload && ctl_reload_hook != nullptr) {
		static char outcome[4096];
		(void)ctl_reload_hook(outcome, sizeof outcome);
		ctl_adopt_queriers();
	}
	return false;
}

void ctl_run(int stop_fd, querier_channel *igmp, querier_channel *mld, ctl_reload_fn reload)
{
	ctl_started_ms = evm_now_ms();
	ctl_reload_hook = reload;
	ctl_clients_init(igmp, mld);
	for (;;) {
		pollfd fds[5 + ctl_max_clients];
		nfds_t first_client;
		int wait_ms;
		nfds_t count = ctl_poll_set(fds, stop_fd, &first_client, &wait_ms);
		if (poll(fds, count, wait_ms) < 0)
			continue; // EINTR: the signal's byte is waiting
		if (fds[0].revents != 0 && ctl_woken(stop_fd))
			break;
		bool link_ready = link_fd() >= 0 && fds[count - 1].revents != 0;
		link_run(link_ready);
		ctl_serve_ready(fds, first_client, count);
		ctl_give_up_waiting();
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
		     {"interfaces", ctl_show_interfaces},
		     {"all", ctl_show_all}};
	char buf[ctl_request_size + 1];
	if (length > ctl_request_size)
		return false;
	memcpy(buf, line, length);
	buf[length] = '\0';
	if (length > 0 && buf[length - 1] == '\r')
		buf[length - 1] = '\0';
	if (strcmp(buf, "reload") == 0) {
		*what = ctl_reload;
		*json = false;
		return true;
	}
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
