// Bridge forwarding inside: the forwarding thread's context and the pieces
// of a receive, for the bridge's own files and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "bridge/bridge.h"
#include "link/link.h"

struct evm;

// What other threads ask of a forwarding thread, one record per pipe
// write: to bring the memberships in line with the activation flags, or to
// follow a changed interface (and then sync).
enum : uint32_t {
	bridge_request_sync = 1,
	bridge_request_link = 2,
	bridge_request_stop = 3, // the thread ends after this batch of requests
};
struct bridge_request {
	uint32_t kind;
	link_change change; // bridge_request_link
};
// Whole records only: a pipe write up to PIPE_BUF (at least 512) is atomic.
static_assert(sizeof(bridge_request) <= 512);

struct bridge_pipe {
	int read_fd;
	int write_fd;
};

// A bridge's pipe, made once its start-up state is set: until then the
// main thread changes that state itself.
void bridge_open_pipe(bridge *b);
// One record into b's pipe; false when it is full (the thread is behind,
// and has work queued already).
bool bridge_request_send(bridge *b, const bridge_request *r);
// The forwarding thread's reader of its pipe (arg: its context).
void bridge_serve_requests(void *ctx);
// Applies a changed interface to b's interfaces of that name, on the
// socket owner's thread; a sync of the memberships follows.
void bridge_apply_link(bridge *b, const link_change *c);

// Join (add) or leave the bridge's group on i's socket at an interface
// index; 0 or an errno value.
int bridge_membership(const bridge *b, const bridge_interface *i, uint32_t index, bool add);
// Where the socket's multicast copies leave: the interface of this index.
// 0 or an errno value, *option naming what failed.
int bridge_send_by(int fd, int family, uint32_t index, const char **option);

// Buffers taken from a socket per wake-up, and messages per send call.
inline constexpr uint32_t bridge_batch = 64;
// The most datagrams one offloaded send carries: every system with
// segmentation offload takes 64.
inline constexpr uint32_t bridge_offload_segments = 64;
// A slot holds the largest datagram, and the largest coalesced buffer, which
// stays below 64 KiB with its headers; a page multiple, so a short datagram
// touches one page of its slot and the rest is never mapped in.
inline constexpr size_t bridge_slot_size = 65536;
inline constexpr size_t bridge_control_size = 272;
// The most payload one offloaded send may carry: what fits in one IPv4
// datagram, the smaller of the two families' limits.
inline constexpr size_t bridge_offload_bytes = 65507;

// A run size the system refused is offered again after this long: a
// refusal may pass, as during a short dip of the path MTU.
inline constexpr int64_t bridge_offload_retry_ms = 60000;

// How a received buffer divides into datagrams: `count` of `size` bytes,
// the last possibly shorter; a lone datagram is one of its own length.
struct bridge_split {
	uint32_t size;
	uint32_t count; // 0: neither one datagram nor a run it can be said to be
};
// From the buffer's length and the segment size its control data told (0:
// none, or damaged).
bridge_split bridge_split_buffer(size_t length, uint32_t segment_size, int family);

// A place in a received batch: datagram `datagram` of slot `slot`.
struct bridge_cursor {
	uint32_t slot;
	uint32_t datagram;
};

struct bridge_thread_ctx;

// A running forwarding thread, for the main thread to stop it.
struct bridge_runner {
	pthread_t thread;
	bridge_thread_ctx *ctx;
};

// What a socket's readiness callback is handed: the forwarding thread's
// context and the interface the socket belongs to.
struct bridge_socket {
	bridge_thread_ctx *ctx;
	bridge_interface *rx;
};

// Per forwarding thread, allocated once: every datagram is received into
// these buffers and sent from them, nothing is allocated per datagram.
struct bridge_thread_ctx {
	bridge *owner; // the thread's bridge
	evm *manager;  // its event manager, touched by this thread only
	bridge_socket sockets[config_max_interfaces]; // one per interface of owner

	// Receiving: one message header, sender address and control buffer per
	// slot, filled by one recvmmsg.
	mmsghdr rx[bridge_batch];
	iovec rx_iov[bridge_batch];
	sockaddr_storage source[bridge_batch];
	alignas(cmsghdr) uint8_t control[bridge_batch][bridge_control_size];
	// What the checks left of each buffer of the batch: the interface it
	// arrived on, or null when it is not forwarded; and its datagrams.
	bridge_interface *arrival[bridge_batch];
	bridge_split split[bridge_batch];

	// Sending, reused for each outbound interface: one message per copy, or
	// per run of equal-sized copies where the system segments for us (the
	// last may be shorter); one vector entry per piece of a slot, with the
	// slot it comes from. Per message: where it starts in the batch, its
	// copies and their size.
	mmsghdr tx[bridge_batch];
	iovec tx_iov[bridge_batch];
	uint8_t tx_iov_slot[bridge_batch];
	bridge_cursor tx_start[bridge_batch];
	uint32_t tx_copies[bridge_batch];
	uint32_t tx_size[bridge_batch];
	alignas(cmsghdr) uint8_t tx_control[bridge_batch][32];

	alignas(4096) uint8_t slot[bridge_batch][bridge_slot_size];
};

void *bridge_thread_main(void *ctx);
void bridge_receive(void *socket); // a bridge_socket of ctx->sockets

// The pieces of bridge_receive, for the tests: a context for bridge b
// (allocated without touching the slots), the slot headers made ready for
// a receive, and the forwarding of the `count` datagrams that ctx->rx
// holds, received on rx's socket.
bridge_thread_ctx *bridge_thread_ctx_create(bridge *b);
void bridge_thread_ctx_reset(bridge_thread_ctx *ctx, uint32_t count);
void bridge_forward(bridge_thread_ctx *ctx, bridge_interface *rx, uint32_t count);

// What the control data of one received buffer says: the index of the
// interface it arrived on (0: not said), the address it was sent to, and
// for a coalesced buffer the size of its datagrams (0: not said).
struct bridge_arrival {
	unsigned index;
	bool has_destination;
	uint8_t destination[16]; // network order; IPv4 uses the first 4 bytes
	uint32_t segment_size;
};

// Walks the control messages of msg, within the length the system returned.
// False when a message that should tell one of the two is too short.
bool bridge_arrival_read(const msghdr *msg, int family, bridge_arrival *out);
