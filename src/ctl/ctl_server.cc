// The control socket on the main thread: a poll loop over the stop wake-up,
// the listening socket, the queriers' replies and a few clients, each with
// a deadline so that one that never reads or never writes costs nothing.
// Clients waiting for querier tables are answered together, one round of
// requests to the queriers at a time.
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
#include "ctl/ctl.h"

namespace
{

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

int listen_fd = -1;
char socket_path[sizeof(sockaddr_un::sun_path)];
ctl_client clients[ctl_max_clients];
size_t answer_room;
int64_t started_ms;
uint32_t round_pending; // queriers asked and not yet answered

int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void non_blocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0)
		(void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	(void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void drop(ctl_client *c)
{
	(void)close(c->fd);
	c->fd = -1;
}

// Queues a whole answer; it is written as the client takes it.
void answer(ctl_client *c, const char *text, size_t length)
{
	if (length >= answer_room)
		length = answer_room - 1;
	memcpy(c->answer, text, length);
	c->answer_length = length;
	c->answer_sent = 0;
	c->waiting = false;
}

void answer_now(ctl_client *c)
{
	const ctl_status *igmp = ctl_igmp_channel ? &ctl_igmp_channel->status : nullptr;
	const ctl_status *mld = ctl_mld_channel ? &ctl_mld_channel->status : nullptr;
	c->answer_length = ctl_format(c->answer, answer_room, c->what, c->json,
				      (now_ms() - started_ms) / 1000, igmp, mld);
	c->answer_sent = 0;
	c->waiting = false;
}

uint32_t needs(const ctl_client *c)
{
	uint32_t n = 0;
	if ((c->what & ctl_show_igmp) && ctl_igmp_channel != nullptr)
		n |= ctl_show_igmp;
	if ((c->what & ctl_show_mld) && ctl_mld_channel != nullptr)
		n |= ctl_show_mld;
	return n;
}

// Starts a round for every waiting client, unless one is out: a snapshot
// stays with the main thread until every client of its round is answered.
void ask_queriers()
{
	if (round_pending != 0)
		return;
	uint32_t want = 0;
	for (ctl_client &c : clients)
		if (c.fd >= 0 && c.waiting)
			want |= needs(&c);
	for (ctl_client &c : clients)
		if (c.fd >= 0 && c.waiting && needs(&c) == 0)
			answer_now(&c);
	if (want & ctl_show_igmp)
		(void)!write(ctl_igmp_channel->request[1], "", 1);
	if (want & ctl_show_mld)
		(void)!write(ctl_mld_channel->request[1], "", 1);
	round_pending = want;
}

void replied(ctl_channel *ch, uint32_t which)
{
	char byte;
	if (read(ch->reply[0], &byte, 1) != 1)
		return;
	round_pending &= ~which;
	if (round_pending != 0)
		return;
	for (ctl_client &c : clients)
		if (c.fd >= 0 && c.waiting)
			answer_now(&c);
}

void take_request(ctl_client *c)
{
	static const char unknown[] = "error: unknown request\n";
	if (!ctl_parse_request(c->request, c->request_length, &c->what, &c->json)) {
		answer(c, unknown, sizeof unknown - 1);
		return;
	}
	c->waiting = true;
	ask_queriers();
}

void read_client(ctl_client *c)
{
	static const char too_long[] = "error: request too long\n";
	size_t room = sizeof c->request - c->request_length;
	ssize_t n = read(c->fd, c->request + c->request_length, room);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		// The client went away, or ended its request without a newline.
		if (n == 0 && c->request_length > 0) {
			take_request(c);
			return;
		}
		drop(c);
		return;
	}
	void *eol = memchr(c->request + c->request_length, '\n', (size_t)n);
	c->request_length += (size_t)n;
	if (eol != nullptr) {
		c->request_length = (size_t)(static_cast<char *>(eol) - c->request);
		take_request(c);
	} else if (c->request_length == sizeof c->request) {
		answer(c, too_long, sizeof too_long - 1);
	}
}

void write_client(ctl_client *c)
{
	ssize_t n = write(c->fd, c->answer + c->answer_sent, c->answer_length - c->answer_sent);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		drop(c);
		return;
	}
	c->answer_sent += (size_t)n;
	if (c->answer_sent == c->answer_length)
		drop(c);
}

void accept_clients()
{
	for (;;) {
		int fd = accept(listen_fd, nullptr, nullptr);
		if (fd < 0)
			return;
		non_blocking(fd);
		ctl_client *c = nullptr;
		for (ctl_client &free : clients)
			if (free.fd < 0) {
				c = &free;
				break;
			}
		if (c == nullptr) {
			static const char busy[] = "error: too many clients\n";
			(void)!write(fd, busy, sizeof busy - 1);
			(void)close(fd);
			continue;
		}
		c->fd = fd;
		c->deadline_ms = now_ms() + ctl_client_ms;
		c->request_length = 0;
		c->waiting = false;
		c->answer_length = 0;
		c->answer_sent = 0;
	}
}

bool writing(const ctl_client *c) { return c->answer_length > 0; }

} // namespace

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
	strcpy(socket_path, path);
	if (chmod(path, 0600) < 0)
		log_fatal("Cannot open control socket %s: %s\n", path, errtext(errno).text);
	if (listen(fd, (int)ctl_max_clients) < 0)
		log_fatal("Cannot open control socket %s: %s\n", path, errtext(errno).text);
	non_blocking(fd);
	listen_fd = fd;
}

void ctl_remove()
{
	if (listen_fd >= 0)
		(void)unlink(socket_path);
}

void ctl_run(int stop_fd)
{
	started_ms = now_ms();
	const ctl_status *igmp = ctl_igmp_channel ? &ctl_igmp_channel->status : nullptr;
	const ctl_status *mld = ctl_mld_channel ? &ctl_mld_channel->status : nullptr;
	answer_room = ctl_answer_size(igmp, mld);
	for (ctl_client &c : clients) {
		c.fd = -1;
		if (listen_fd >= 0) {
			c.answer = static_cast<char *>(malloc(answer_room));
			if (c.answer == nullptr)
				log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
		}
	}
	for (;;) {
		pollfd fds[4 + ctl_max_clients];
		nfds_t count = 0;
		fds[count++] = {stop_fd, POLLIN, 0};
		if (listen_fd >= 0)
			fds[count++] = {listen_fd, POLLIN, 0};
		if (ctl_igmp_channel != nullptr)
			fds[count++] = {ctl_igmp_channel->reply[0], POLLIN, 0};
		if (ctl_mld_channel != nullptr)
			fds[count++] = {ctl_mld_channel->reply[0], POLLIN, 0};
		nfds_t first_client = count;
		int64_t now = now_ms(), wait = -1;
		for (ctl_client &c : clients) {
			if (c.fd < 0)
				continue;
			short events = writing(&c) ? POLLOUT : c.waiting ? 0 : POLLIN;
			fds[count++] = {c.fd, events, 0};
			int64_t left = c.deadline_ms - now;
			if (wait < 0 || left < wait)
				wait = left < 0 ? 0 : left;
		}
		if (poll(fds, count, (int)wait) < 0)
			continue; // EINTR: the stop signal's byte is waiting
		if (fds[0].revents != 0)
			break;
		for (nfds_t k = 1; k < first_client; k++) {
			if (fds[k].revents == 0)
				continue;
			if (fds[k].fd == listen_fd)
				accept_clients();
			else if (ctl_igmp_channel && fds[k].fd == ctl_igmp_channel->reply[0])
				replied(ctl_igmp_channel, ctl_show_igmp);
			else if (ctl_mld_channel && fds[k].fd == ctl_mld_channel->reply[0])
				replied(ctl_mld_channel, ctl_show_mld);
		}
		for (nfds_t k = first_client; k < count; k++) {
			ctl_client *c = nullptr;
			for (ctl_client &x : clients)
				if (x.fd == fds[k].fd)
					c = &x;
			if (c == nullptr || fds[k].revents == 0)
				continue;
			if (writing(c))
				write_client(c);
			else if (!c->waiting)
				read_client(c);
		}
		now = now_ms();
		for (ctl_client &c : clients)
			if (c.fd >= 0 && now >= c.deadline_ms)
				drop(&c);
	}
	for (ctl_client &c : clients)
		if (c.fd >= 0)
			drop(&c);
	if (listen_fd >= 0) {
		(void)close(listen_fd);
		(void)unlink(socket_path);
	}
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
