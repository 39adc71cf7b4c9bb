// Platform seam of the bridge sockets: how the system is made to deliver a
// group's datagrams only to the sockets that joined it on the arrival
// interface, how it reports that interface and the destination, and whether
// it coalesces and segments runs of datagrams for us. Each call returns 0 or an error
// number; the callers own the messages.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/socket.h>

struct bridge_interface;
struct bridge_arrival;

// An int socket option, as both systems set most of theirs: 0 or errno.
inline int bridge_os_set_int(int fd, int level, int option, int value)
{
	return setsockopt(fd, level, option, &value, sizeof value) < 0 ? errno : 0;
}

// Ask for the arrival interface and the destination address with every
// datagram. *option names the option that failed, for the caller's message.
int bridge_os_arrival_on(int fd, int family, const char **option);

// SO_REUSEPORT where the system keeps multicast delivery per membership with
// it; elsewhere nothing (SO_REUSEADDR alone lets the sockets share the port).
int bridge_os_reuse_port(int fd, int family);

// Tie the socket to its interface where group membership alone does not
// keep other interfaces' datagrams away. *option as above.
int bridge_os_bind_device(int fd, int family, const bridge_interface *bi, const char **option);

// Best effort: room for bursts beyond the system's default receive buffer.
void bridge_os_receive_buffer(int fd, int bytes);

// Whether a send failed because the outbound link is down or gone (its
// copies are then lost quietly: the interface watch tells the operator).
bool bridge_os_link_down(int err);

// One IPv4 control message of a received datagram (IPv6 has the same
// IPV6_PKTINFO everywhere and is read in common code): fills in what it
// says, the first message of a kind counting. False when it is of a kind
// that should tell the arrival or the destination but is too short.
bool bridge_os_ipv4_control(int level, int type, std::span<const uint8_t> data,
			    bridge_arrival *out);

// Receive offload: datagrams of one flow that arrive together are handed
// over as one buffer, with their size in the control data. Whether this
// socket now receives so; and whether (level, type) is the control message
// that tells that size, which is then in out->segment_size (0 when the
// message is too short or the size impossible).
bool bridge_os_receive_offload_on(int fd);
bool bridge_os_segment_control(int level, int type, std::span<const uint8_t> data,
			       bridge_arrival *out);

// Segmentation offload: one send of a run of equal-sized datagrams that the
// system cuts apart again. Whether this socket can; the control message
// that asks for segments of `size` bytes, written into buf (its length, 0
// when it does not fit); and whether a send error means that this run
// cannot be offloaded (it is then sent datagram by datagram).
bool bridge_os_offload_on(int fd);
size_t bridge_os_offload_control(uint8_t *buf, size_t room, uint16_t size);
bool bridge_os_offload_refused(int err);
