// Bridge sockets that follow their interface: the pipe through which other
// threads ask a forwarding thread for work, and what a changed interface
// does to a bridge interface's socket.
//
// Sockets are never closed while the daemon runs: a re-created interface
// is followed by binding, sending and joining on its new index, so no
// thread can ever use a descriptor that was closed or reused under it.
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "core/core.h"
#include "evm/evm.h"

void bridge_open_pipe(bridge *b)
{
	int fds[2];
	pipe_open(fds);
	auto *p = static_cast<bridge_pipe *>(malloc(sizeof(bridge_pipe)));
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	*p = bridge_pipe{fds[0], fds[1]};
	b->requests = p;
}

bool bridge_request_send(bridge *b, const bridge_request *r)
{
	ssize_t n;
	do
		n = write(b->requests->write_fd, r, sizeof *r);
	while (n < 0 && errno == EINTR);
	return n == (ssize_t)sizeof *r;
}

bool bridge_follow_link(const link_change *c)
{
	bool delivered = true;
	for (uint32_t n = 0; n < bridge_count; n++) {
		bridge *b = bridges[n];
		bool has = false;
		for (uint32_t k = 0; k < b->interface_count && !has; k++)
			has = b->interfaces[k].link == c->link;
		if (!has)
			continue;
		if (b->requests == nullptr) {
			bridge_apply_link(b, c);
			continue;
		}
		bridge_request r{};
		r.kind = bridge_request_link;
		r.change = *c;
		delivered = bridge_request_send(b, &r) && delivered;
	}
	return delivered;
}

// The socket of i onto a new index: bound to it where the system needs
// that to keep other interfaces' datagrams away, and sending by it.
static void follow_index(bridge *b, bridge_interface *i)
{
	const char *option = "";
	int err = bridge_os_bind_device(i->socket, b->family, i, &option);
	if (err == 0)
		err = bridge_send_by(i->socket, b->family, i->ifindex.load(), &option);
	if (err != 0)
		log_warn_limited(&i->follow_limit,
				 "Bridge(%s/%u): setsockopt (%s) on interface %s failed: %s\n",
				 bridge_family_name(b), (unsigned)b->port, option, i->name,
				 errtext(err).text);
}

void bridge_apply_link(bridge *b, const link_change *c)
{
	bool v6 = b->family == AF_INET6;
	const link_state &s = c->state;
	for (uint32_t k = 0; k < b->interface_count; k++) {
		bridge_interface *i = &b->interfaces[k];
		if (i->link != c->link)
			continue;
		if (s.index != 0 && s.index != i->ifindex.load(std::memory_order_relaxed)) {
			i->ifindex.store(s.index, std::memory_order_relaxed);
			follow_index(b, i);
			// A new link may take what the old one refused.
			if (i->offload_below != 0)
				i->offload_below = UINT32_MAX;
		}
		// Memberships the kernel may have dropped are made again; a leave
		// first, as the socket still lists them.
		if ((c->happened & (v6 ? link_renew_ipv6 : link_renew_ipv4)) != 0 &&
		    i->joined_index != 0) {
			(void)bridge_membership(b, i, i->joined_index, false);
			i->joined_index = 0;
		}
		i->link_usable.store(link_usable(s, v6) ? 1 : 0, std::memory_order_relaxed);
	}
	bridge_sync_memberships(b);
}

void bridge_serve_requests(void *arg)
{
	auto *ctx = static_cast<bridge_thread_ctx *>(arg);
	bridge *b = ctx->owner;
	// A few at a time, so that the sockets get their turn; the pipe stays
	// readable while more wait. Whole records: each was one atomic write.
	bridge_request r[8];
	ssize_t n = read(b->requests->read_fd, r, sizeof r);
	if (n <= 0)
		return;
	bool sync = false;
	for (size_t k = 0; k < (size_t)n / sizeof r[0]; k++) {
		if (r[k].kind == bridge_request_link)
			bridge_apply_link(b, &r[k].change);
		else if (r[k].kind == bridge_request_stop)
			evm_stop(ctx->manager);
		else
			sync = true;
	}
	if (sync)
		bridge_sync_memberships(b);
}
