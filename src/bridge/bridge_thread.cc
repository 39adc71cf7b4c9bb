// Forwarding threads: one per bridge, each with its own event manager over
// the bridge's sockets. A readable socket is emptied a batch at a time; each
// datagram that arrived on a receiving interface, addressed to the bridge's
// group, goes out unchanged of every other interface active for forwarding,
// all of one interface's copies in one send. Where the system coalesces on
// receive, a buffer of the batch is a run of one flow's datagrams, checked
// once and sent on as one run.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <sys/socket.h>

#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "core/core.h"
#include "evm/evm.h"

static bool is_set(const std::atomic<uint32_t> &flag)
{
	return flag.load(std::memory_order_relaxed) != 0;
}

// Counters have one writer, this thread: a plain add, published relaxed.
static void bump(std::atomic<uint64_t> &counter, uint64_t n = 1)
{
	counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

bridge_thread_ctx *bridge_thread_ctx_create(bridge *b)
{
	// Not zeroed: clearing the slots would map in megabytes that short
	// datagrams never touch. Every header is set up below.
	void *p = aligned_alloc(alignof(bridge_thread_ctx), sizeof(bridge_thread_ctx));
	if (p == nullptr)
		return nullptr;
	auto *ctx = new (p) bridge_thread_ctx;
	ctx->owner = b;
	ctx->manager = nullptr;
	for (uint32_t k = 0; k < b->interface_count && k < config_max_interfaces; k++)
		ctx->sockets[k] = bridge_socket{ctx, &b->interfaces[k]};
	for (uint32_t k = 0; k < bridge_batch; k++) {
		ctx->rx_iov[k].iov_base = ctx->slot[k];
		ctx->rx_iov[k].iov_len = bridge_slot_size - 1; // 65,535: any datagram
		msghdr &m = ctx->rx[k].msg_hdr;
		m = msghdr{};
		m.msg_name = &ctx->source[k];
		m.msg_iov = &ctx->rx_iov[k];
		m.msg_iovlen = 1;
		m.msg_control = ctx->control[k];
	}
	bridge_thread_ctx_reset(ctx, bridge_batch);
	return ctx;
}

void bridge_thread_ctx_reset(bridge_thread_ctx *ctx, uint32_t count)
{
	// A receive shortens the lengths to what it returned.
	for (uint32_t k = 0; k < count; k++) {
		msghdr &m = ctx->rx[k].msg_hdr;
		m.msg_namelen = sizeof ctx->source[k];
		m.msg_controllen = sizeof ctx->control[k];
		m.msg_flags = 0;
	}
}

void bridge_launch(bridge *b)
{
	if (b->requests == nullptr)
		bridge_open_pipe(b);
	bridge_thread_ctx *ctx = bridge_thread_ctx_create(b);
	auto *runner = static_cast<bridge_runner *>(malloc(sizeof(bridge_runner)));
	if (ctx == nullptr || runner == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	ctx->manager = evm_create((int)b->interface_count + 1, 0);
	if (ctx->manager == nullptr)
		log_fatal("Cannot create event manager\n");
	for (uint32_t k = 0; k < b->interface_count; k++)
		evm_add_fd(ctx->manager, b->interfaces[k].socket, bridge_receive, &ctx->sockets[k]);
	evm_add_fd(ctx->manager, b->requests->read_fd, bridge_serve_requests, ctx);
	runner->ctx = ctx;
	int err = pthread_create(&runner->thread, nullptr, bridge_thread_main, ctx);
	if (err != 0)
		log_fatal("cannot create bridge thread: %s\n", errtext(err).text);
	b->runner = runner;
}

void bridge_start_threads()
{
	for (uint32_t n = 0; n < bridge_count; n++)
		bridge_launch(bridges[n]);
}

void *bridge_thread_main(void *arg)
{
	auto *ctx = static_cast<bridge_thread_ctx *>(arg);
	evm_run(ctx->manager);
	return nullptr;
}

bool bridge_arrival_read(const msghdr *msg, int family, bridge_arrival *out)
{
	*out = bridge_arrival{};
	// CMSG_NXTHDR checks only that each header fits; a payload is bounded
	// here by the control length the system returned.
	msghdr *m = const_cast<msghdr *>(msg); // CMSG_NXTHDR is not const-clean
	for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
		size_t offset = (size_t)(reinterpret_cast<const uint8_t *>(c) -
					 static_cast<const uint8_t *>(m->msg_control));
		size_t len = c->cmsg_len;
		if (len < CMSG_LEN(0) || len > m->msg_controllen - offset)
			return false;
		std::span<const uint8_t> data(CMSG_DATA(c), len - CMSG_LEN(0));
		if (bridge_os_segment_control(c->cmsg_level, c->cmsg_type, data, out))
			continue;
		if (family == AF_INET) {
			if (!bridge_os_ipv4_control(c->cmsg_level, c->cmsg_type, data, out))
				return false;
			continue;
		}
		if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO ||
		    out->has_destination)
			continue;
		in6_pktinfo info;
		if (data.size() < sizeof info)
			return false;
		memcpy(&info, data.data(), sizeof info);
		out->index = info.ipi6_ifindex;
		memcpy(out->destination, &info.ipi6_addr, 16);
		out->has_destination = true;
	}
	return true;
}

// The interface of b on which a datagram with this arrival index came in:
// the receiving one when it matches, else the first with that index.
static bridge_interface *arrival_interface(bridge *b, bridge_interface *rx, unsigned index)
{
	if (index == 0)
		return nullptr;
	if (index == rx->ifindex.load(std::memory_order_relaxed))
		return rx;
	for (uint32_t k = 0; k < b->interface_count; k++)
		if (b->interfaces[k].ifindex.load(std::memory_order_relaxed) == index)
			return &b->interfaces[k];
	return nullptr;
}

bridge_split bridge_split_buffer(size_t length, uint32_t segment_size, int family)
{
	// Empty datagrams are never coalesced: one each, whatever was said.
	if (length == 0)
		return {0, 1};
	if (segment_size != 0) {
		if (length <= segment_size)
			return {(uint32_t)length, 1};
		return {segment_size, (uint32_t)((length + segment_size - 1) / segment_size)};
	}
	// Without a size, a buffer can only be taken for one datagram, and only
	// when it could be one.
	size_t largest = family == AF_INET ? 65507 : 65527;
	if (length > largest)
		return {0, 0};
	return {(uint32_t)length, 1};
}

// The checks of one received buffer, for all its datagrams at once: they
// came in together, of one flow. The interface it arrived on when it is to
// be forwarded, else null (counted on the receiving interface); its
// datagrams in *split.
static bridge_interface *check(bridge *b, bridge_interface *rx, const mmsghdr &m,
			       bridge_split *split)
{
	bridge_arrival a;
	*split = {0, 1};
	if ((m.msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
	    !bridge_arrival_read(&m.msg_hdr, b->family, &a)) {
		bump(rx->counters.drop_unknown);
		return nullptr;
	}
	bridge_split s = bridge_split_buffer(m.msg_len, a.segment_size, b->family);
	if (s.count == 0) {
		bump(rx->counters.drop_unknown);
		return nullptr;
	}
	*split = s;
	bridge_interface *in = arrival_interface(b, rx, a.index);
	if (in == nullptr) {
		bump(rx->counters.drop_unknown, s.count);
		return nullptr;
	}
	// Wildcard-bound sockets also get unicast and broadcast to the port.
	size_t group_len = b->family == AF_INET ? 4 : 16;
	if (!a.has_destination || memcmp(a.destination, bridge_group(b), group_len) != 0) {
		bump(rx->counters.drop_not_group, s.count);
		return nullptr;
	}
	if (!is_set(in->inbound_active)) {
		bump(rx->counters.drop_inactive, s.count);
		return nullptr;
	}
	return in;
}

// Lays out the copies for `out` from *at on, in arrival order, as many as
// one send call takes: runs of copies of one size (the last may be
// shorter) as one offloaded message where that may be tried, every other
// copy a message of its own. A coalesced buffer is a run already; its
// copies are pieces of its slot, never copied. Gives the number of
// messages, *at moved past them.
static uint32_t build_sends(bridge_thread_ctx *ctx, bridge_interface *out, bridge_cursor *at,
			    uint32_t count)
{
	bridge *b = ctx->owner;
	uint32_t messages = 0, vectors = 0;
	msghdr *run = nullptr;
	size_t run_size = 0, run_bytes = 0;
	uint32_t run_copies = 0;
	bool run_open = false; // every copy so far of run_size: more may follow
	while (at->slot < count && vectors < bridge_batch) {
		uint32_t k = at->slot;
		bridge_interface *in = ctx->arrival[k];
		if (in == nullptr || in == out) {
			*at = {k + 1, 0};
			continue;
		}
		const bridge_split &s = ctx->split[k];
		size_t length = (size_t)ctx->rx[k].msg_len;
		size_t offset = (size_t)at->datagram * s.size;
		size_t first = length - offset < s.size ? length - offset : s.size;
		uint32_t left = s.count - at->datagram;
		// An empty datagram is never part of a run: a run with segments of
		// no bytes would leave as one datagram, or be refused.
		bool joins = run_open && first != 0 && run_copies < bridge_offload_segments &&
			     run_bytes + first <= bridge_offload_bytes &&
			     (left == 1 ? first <= run_size : s.size == run_size);
		if (!joins) {
			if (messages == bridge_batch)
				break;
			ctx->tx_start[messages] = *at;
			run = &ctx->tx[messages++].msg_hdr;
			*run = msghdr{};
			run->msg_name = &b->destination;
			run->msg_namelen = b->destination_length;
			run->msg_iov = &ctx->tx_iov[vectors];
			run_size = first;
			run_bytes = 0;
			run_copies = 0;
			run_open = first != 0 && first < out->offload_below;
		}
		// As many of this slot's datagrams as the run still takes: the
		// first always (a new run takes it whatever its size).
		uint32_t take = 1;
		if (run_open && s.size == run_size && left > 1) {
			size_t room = (bridge_offload_bytes - run_bytes) / run_size;
			take = left;
			if (take > bridge_offload_segments - run_copies)
				take = bridge_offload_segments - run_copies;
			if (take > room)
				take = (uint32_t)room;
			if (take == 0)
				take = 1;
		}
		size_t end = offset + (size_t)take * s.size;
		size_t bytes = (end < length ? end : length) - offset;
		iovec *v = &ctx->tx_iov[vectors];
		v->iov_base = ctx->slot[k] + offset;
		v->iov_len = bytes;
		ctx->tx_iov_slot[vectors++] = (uint8_t)k;
		run->msg_iovlen++;
		run_bytes += bytes;
		run_copies += take;
		run_open = run_open && bytes == (size_t)take * run_size;
		ctx->tx_copies[messages - 1] = run_copies;
		ctx->tx_size[messages - 1] = (uint32_t)run_size;
		*at = at->datagram + take == s.count ? bridge_cursor{k + 1, 0}
						     : bridge_cursor{k, at->datagram + take};
	}
	// A run of two or more asks the system to cut it at its size.
	for (uint32_t n = 0; n < messages; n++) {
		if (ctx->tx_copies[n] < 2)
			continue;
		msghdr &h = ctx->tx[n].msg_hdr;
		size_t len = bridge_os_offload_control(
			ctx->tx_control[n], sizeof ctx->tx_control[n], (uint16_t)ctx->tx_size[n]);
		h.msg_control = len != 0 ? ctx->tx_control[n] : nullptr;
		h.msg_controllen = len;
	}
	return messages;
}

// One line per copy that message n carried.
static void log_forwarded(bridge_thread_ctx *ctx, bridge_interface *out, uint32_t n)
{
	bridge *b = ctx->owner;
	const msghdr &h = ctx->tx[n].msg_hdr;
	size_t size = ctx->tx_copies[n] < 2 ? SIZE_MAX : ctx->tx_size[n];
	for (size_t v = 0; v < (size_t)h.msg_iovlen; v++) {
		uint32_t k = ctx->tx_iov_slot[h.msg_iov + v - ctx->tx_iov];
		char sender[INET6_ADDRSTRLEN] = "";
		const sockaddr_storage &ss = ctx->source[k];
		if (ss.ss_family == AF_INET)
			inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr,
				  sender, sizeof sender);
		else if (ss.ss_family == AF_INET6)
			inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr,
				  sender, sizeof sender);
		size_t left = h.msg_iov[v].iov_len;
		do {
			size_t one = left < size ? left : size;
			log_warn("Bridge(%s/%u): Forwarded %lu bytes from %s on %s to %s\n",
				 bridge_family_name(b), (unsigned)b->port, (unsigned long)one,
				 sender, ctx->arrival[k]->name, out->name);
			left -= one;
		} while (left != 0);
	}
}

static int64_t monotonic_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Runs of a refused size go out copy by copy for a while, then are
// offered again; the clock is read only while a size is held back.
static void offload_retry(bridge_interface *out)
{
	if (out->offload_below == 0 || out->offload_below == UINT32_MAX)
		return;
	if (monotonic_ms() >= out->offload_retry_ms)
		out->offload_below = UINT32_MAX;
}

// All copies of the batch for one outbound interface, in as few calls as
// the system allows. A failed message costs its own copies only: the next
// call starts after it. A run the system will not segment is laid out again
// as single copies, and that size is not offered again for a while.
static void send_copies(bridge_thread_ctx *ctx, bridge_interface *out, uint32_t count)
{
	bridge *b = ctx->owner;
	if (!is_set(out->outbound_active))
		return;
	// Down, gone or without an address: its copies are lost without a
	// try, and without a word per datagram (the watch logs the change).
	if (!is_set(out->link_usable)) {
		uint64_t lost = 0;
		for (uint32_t k = 0; k < count; k++)
			if (ctx->arrival[k] != nullptr && ctx->arrival[k] != out)
				lost += ctx->split[k].count;
		bump(out->counters.send_errors, lost);
		return;
	}
	offload_retry(out);
	bool verbose = debug_level >= log_level_forward;
	bridge_cursor at{0, 0};
	while (at.slot < count) {
		uint32_t messages = build_sends(ctx, out, &at, count);
		if (messages != 0 && b->family == AF_INET6)
			reinterpret_cast<sockaddr_in6 *>(&b->destination)->sin6_scope_id =
				out->ifindex.load(std::memory_order_relaxed);
		uint32_t done = 0;
		while (done < messages) {
			long sent = sendmmsg(out->socket, &ctx->tx[done], messages - done, 0);
			if (sent > 0) {
				for (uint32_t n = done; n < done + (uint32_t)sent; n++) {
					uint32_t copies = ctx->tx_copies[n];
					bump(out->counters.sent, copies);
					if (copies > 1)
						bump(out->counters.segmented, copies);
					if (verbose)
						log_forwarded(ctx, out, n);
				}
				done += (uint32_t)sent;
				continue;
			}
			int err = sent < 0 ? errno : EIO; // 0 messages sent: not seen, but no loop
			if (ctx->tx_copies[done] > 1 && bridge_os_offload_refused(err)) {
				out->offload_below = ctx->tx_size[done];
				out->offload_retry_ms = monotonic_ms() + bridge_offload_retry_ms;
				at = ctx->tx_start[done];
				break;
			}
			bump(out->counters.send_errors, ctx->tx_copies[done]);
			// A link that went down loses its copies quietly.
			if (!bridge_os_link_down(err))
				log_warn_limited(
					&out->send_limit,
					"Bridge(%s/%u): sendto error on interface %s: %s\n",
					bridge_family_name(b), (unsigned)b->port, out->name,
					errtext(err).text);
			done++;
		}
	}
}

void bridge_forward(bridge_thread_ctx *ctx, bridge_interface *rx, uint32_t count)
{
	bridge *b = ctx->owner;
	uint64_t received = 0, coalesced = 0;
	bool any = false;
	for (uint32_t k = 0; k < count; k++) {
		ctx->arrival[k] = check(b, rx, ctx->rx[k], &ctx->split[k]);
		any = any || ctx->arrival[k] != nullptr;
		received += ctx->split[k].count;
		if (ctx->split[k].count > 1)
			coalesced += ctx->split[k].count;
	}
	bump(rx->counters.received, received);
	if (coalesced != 0)
		bump(rx->counters.coalesced, coalesced);
	if (!any)
		return;
	for (uint32_t k = 0; k < b->interface_count; k++)
		send_copies(ctx, &b->interfaces[k], count);
}

void bridge_receive(void *arg)
{
	auto *socket = static_cast<bridge_socket *>(arg);
	bridge_thread_ctx *ctx = socket->ctx;
	bridge_interface *rx = socket->rx;
	bridge *b = ctx->owner;
	// Whatever is queued, up to a batch; a lone datagram comes back at once.
	// The level-triggered wait reports a socket with more again, after the
	// bridge's other sockets have had their turn.
	long got = recvmmsg(rx->socket, ctx->rx, bridge_batch, MSG_DONTWAIT, nullptr);
	if (got < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			log_warn("Bridge(%s/%u): recvmsg error on interface %s: %s\n",
				 bridge_family_name(b), (unsigned)b->port, rx->name,
				 errtext(errno).text);
		return;
	}
	bridge_forward(ctx, rx, (uint32_t)got);
	bridge_thread_ctx_reset(ctx, (uint32_t)got);
}

bridge_interface_state bridge_interface_read(const bridge_interface *i)
{
	const bridge_counters &c = i->counters;
	bridge_interface_state st;
	st.inbound_on = is_set(i->inbound_active);
	st.outbound_on = is_set(i->outbound_active) && is_set(i->link_usable);
	st.received = c.received.load(std::memory_order_relaxed);
	st.sent = c.sent.load(std::memory_order_relaxed);
	st.drop_inactive = c.drop_inactive.load(std::memory_order_relaxed);
	st.drop_not_group = c.drop_not_group.load(std::memory_order_relaxed);
	st.drop_unknown = c.drop_unknown.load(std::memory_order_relaxed);
	st.send_errors = c.send_errors.load(std::memory_order_relaxed);
	st.coalesced = c.coalesced.load(std::memory_order_relaxed);
	st.segmented = c.segmented.load(std::memory_order_relaxed);
	return st;
}

void bridge_log_counters()
{
	for (uint32_t n = 0; n < bridge_count; n++) {
		const bridge *b = bridges[n];
		for (uint32_t k = 0; k < b->interface_count; k++) {
			const bridge_interface *i = &b->interfaces[k];
			bridge_interface_state st = bridge_interface_read(i);
			log_warn("Bridge(%s/%u): interface %s: received %llu, sent %llu, "
				 "dropped %llu inactive, %llu not for the group, %llu unknown, "
				 "%llu send errors\n",
				 bridge_family_name(b), (unsigned)b->port, i->name,
				 (unsigned long long)st.received, (unsigned long long)st.sent,
				 (unsigned long long)st.drop_inactive,
				 (unsigned long long)st.drop_not_group,
				 (unsigned long long)st.drop_unknown,
				 (unsigned long long)st.send_errors);
		}
	}
}
