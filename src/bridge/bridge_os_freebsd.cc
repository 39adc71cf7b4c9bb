// Bridge socket seam for FreeBSD: a multicast datagram reaches only the
// sockets that joined its group on the arrival interface, SO_REUSEPORT lets
// all sockets of a bridge share the port, IP_RECVIF reports the arrival
// interface as a link-level address and IP_RECVDSTADDR the destination.
// There is no UDP receive or segmentation offload: every datagram is received
// and every copy sent as a message of its own.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <net/if_dl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "config/config.h"

int bridge_os_arrival_on(int fd, int family, const char **option)
{
	if (family == AF_INET) {
		int err;
		*option = "IP_RECVIF";
		if ((err = bridge_os_set_int(fd, IPPROTO_IP, IP_RECVIF, 1)) != 0)
			return err;
		*option = "IP_RECVDSTADDR";
		return bridge_os_set_int(fd, IPPROTO_IP, IP_RECVDSTADDR, 1);
	}
	*option = "IPV6_RECVPKTINFO";
	return bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

int bridge_os_reuse_port(int fd, int) { return bridge_os_set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1); }

int bridge_os_bind_device(int, int, const bridge_interface *, const char **) { return 0; }

void bridge_os_receive_buffer(int fd, int bytes)
{
	// Capped by kern.ipc.maxsockbuf; the default buffer still works.
	(void)bridge_os_set_int(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool bridge_os_link_down(int err)
{
	// A vanished interface gives ENXIO until the interface watch has
	// caught up.
	return err == ENETDOWN || err == ENXIO;
}

bool bridge_os_ipv4_control(int level, int type, std::span<const uint8_t> data, bridge_arrival *out)
{
	if (level != IPPROTO_IP)
		return true;
	if (type == IP_RECVIF && out->index == 0) {
		// sdl_index sits at a fixed offset of the link-level address.
		size_t at = offsetof(sockaddr_dl, sdl_index);
		uint16_t index;
		if (data.size() < at + sizeof index)
			return false;
		memcpy(&index, data.data() + at, sizeof index);
		out->index = index;
		return true;
	}
	if (type == IP_RECVDSTADDR && !out->has_destination) {
		if (data.size() < sizeof(in_addr))
			return false;
		memcpy(out->destination, data.data(), sizeof(in_addr));
		out->has_destination = true;
	}
	return true;
}

bool bridge_os_receive_offload_on(int) { return false; }

bool bridge_os_segment_control(int, int, std::span<const uint8_t>, bridge_arrival *)
{
	return false;
}

bool bridge_os_offload_on(int) { return false; }

size_t bridge_os_offload_control(uint8_t *, size_t, uint16_t) { return 0; }

bool bridge_os_offload_refused(int) { return false; }
