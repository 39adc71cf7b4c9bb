// Bridge socket seam for Linux.
//
// Linux hands a multicast datagram to every socket bound to the wildcard
// address and the port, whatever group it joined where, unless
// IP_MULTICAST_ALL / IPV6_MULTICAST_ALL is 0. With 0, IPv4 delivers only to
// sockets that joined the group on the arrival interface, but IPv6 still
// matches the group on any interface, so an IPv6 socket is also tied to its
// own interface. SO_REUSEPORT is left off for IPv4: with it, UDP early demux
// gives each multicast datagram to one socket of the reuse group, whatever it
// joined, so two bridges on one port would lose or cross traffic.
//
// UDP_SEGMENT (4.18 and later) sends a run of equal-sized datagrams as one;
// UDP_GRO (5.0) hands over a run that arrived together as one buffer.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "config/config.h"

int bridge_os_arrival_on(int fd, int family, const char **option)
{
	int err;
	if (family == AF_INET) {
		// IP_PKTINFO reports the arrival interface and the destination.
		*option = "IP_PKTINFO";
		if ((err = bridge_os_set_int(fd, IPPROTO_IP, IP_PKTINFO, 1)) != 0)
			return err;
		*option = "IP_MULTICAST_ALL";
		return bridge_os_set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
	}
	*option = "IPV6_RECVPKTINFO";
	if ((err = bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) != 0)
		return err;
	*option = "IPV6_MULTICAST_ALL";
	return bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
}

int bridge_os_reuse_port(int fd, int family)
{
	if (family == AF_INET)
		return 0;
	return bridge_os_set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
}

int bridge_os_bind_device(int fd, int family, const bridge_interface *bi, const char **option)
{
	if (family == AF_INET)
		return 0;
	*option = "SO_BINDTOIFINDEX";
	return bridge_os_set_int(fd, SOL_SOCKET, SO_BINDTOIFINDEX, (int)bi->ifindex);
}

void bridge_os_receive_buffer(int fd, int bytes)
{
	// Root at start-up: FORCE passes net.core.rmem_max, which would
	// otherwise cap the request silently.
	if (bridge_os_set_int(fd, SOL_SOCKET, SO_RCVBUFFORCE, bytes) != 0)
		(void)bridge_os_set_int(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool bridge_os_link_down(int err)
{
	// A multicast send through an interface that is down fails with
	// ENETUNREACH here: the route lookup bound to that interface finds none.
	// One that is gone gives ENODEV, one whose IPv6 addresses are being
	// replaced EADDRNOTAVAIL, until the interface watch has caught up.
	return err == ENETDOWN || err == ENETUNREACH || err == ENODEV || err == EADDRNOTAVAIL;
}

bool bridge_os_ipv4_control(int level, int type, std::span<const uint8_t> data, bridge_arrival *out)
{
	// IP_PKTINFO carries both: ipi_ifindex and ipi_addr, the header's
	// destination (ipi_spec_dst is the local address, not wanted here).
	if (level != IPPROTO_IP || type != IP_PKTINFO || out->has_destination)
		return true;
	in_pktinfo info;
	if (data.size() < sizeof info)
		return false;
	memcpy(&info, data.data(), sizeof info);
	out->index = info.ipi_ifindex > 0 ? (unsigned)info.ipi_ifindex : 0;
	memcpy(out->destination, &info.ipi_addr, 4);
	out->has_destination = true;
	return true;
}

bool bridge_os_receive_offload_on(int fd)
{
	return bridge_os_set_int(fd, SOL_UDP, UDP_GRO, 1) == 0;
}

bool bridge_os_segment_control(int level, int type, std::span<const uint8_t> data,
			       bridge_arrival *out)
{
	if (level != SOL_UDP || type != UDP_GRO)
		return false;
	// An int, the segment size of the coalesced buffer; no datagram is
	// larger than 64 KiB.
	int size;
	if (data.size() < sizeof size)
		return true;
	memcpy(&size, data.data(), sizeof size);
	out->segment_size = size > 0 && size <= 65535 ? (uint32_t)size : 0;
	return true;
}

bool bridge_os_offload_on(int fd)
{
	// Setting the socket's default segment size to 0 (off) succeeds exactly
	// where the kernel knows the option; sends ask for it per message.
	return bridge_os_set_int(fd, SOL_UDP, UDP_SEGMENT, 0) == 0;
}

size_t bridge_os_offload_control(uint8_t *buf, size_t room, uint16_t size)
{
	if (room < CMSG_SPACE(sizeof size))
		return 0;
	// buf is aligned for a control message header.
	memset(buf, 0, CMSG_SPACE(sizeof size));
	auto *c = reinterpret_cast<cmsghdr *>(buf);
	c->cmsg_level = SOL_UDP;
	c->cmsg_type = UDP_SEGMENT;
	c->cmsg_len = CMSG_LEN(sizeof size);
	memcpy(CMSG_DATA(c), &size, sizeof size);
	return CMSG_SPACE(sizeof size);
}

bool bridge_os_offload_refused(int err)
{
	// udp_send_skb: EMSGSIZE for a segment beyond the path MTU, EINVAL for
	// too many segments or no checksums, EIO where the device or a transform
	// cannot take it.
	return err == EMSGSIZE || err == EINVAL || err == EIO;
}
