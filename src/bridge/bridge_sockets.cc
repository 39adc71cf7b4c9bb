// Bridge sockets: one UDP socket per interface of every bridge, bound to the
// wildcard address and the bridge's port, then the start-up state of every
// interface.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "bridge/bridge_internal.h"
#include "bridge/bridge_os.h"
#include "core/core.h"

// Bursts at line rate overflow the system's default receive buffer long
// before the forwarding thread falls behind on average.
static constexpr int bridge_receive_buffer = 4 << 20;

// The socket is bi's as soon as it exists, so that a failure caught while
// the daemon runs leaves it to be closed.
static int open_ipv4(const bridge *b, bridge_interface *bi)
{
	int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (fd < 0)
		log_fatal("IPv4 socket creation failed: %s\n", errtext(errno).text);
	bi->socket = fd;
	int err;
	const char *option = "";
	if ((err = bridge_os_set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1)) != 0)
		log_fatal("setsockopt(SO_REUSEADDR) failed: %s\n", errtext(err).text);
	if ((err = bridge_os_reuse_port(fd, AF_INET)) != 0)
		log_fatal("setsockopt(SO_REUSEPORT) failed: %s\n", errtext(err).text);
	if ((err = bridge_os_arrival_on(fd, AF_INET, &option)) != 0)
		log_fatal("setsockopt (%s) for IPv4 on %s failed: %s\n", option, bi->name,
			  errtext(err).text);
	if ((err = bridge_os_set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1)) != 0)
		log_fatal("setsockopt (IP_MULTICAST_TTL) for IPv4 on %s failed: %s\n", bi->name,
			  errtext(err).text);
	if ((err = bridge_send_by(fd, AF_INET, bi->ifindex, &option)) != 0)
		log_fatal("setsockopt (%s) for IPv4 on %s failed: %s\n", option, bi->name,
			  errtext(err).text);
	if ((err = bridge_os_set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0)) != 0)
		log_fatal("setsockopt (IP_MULTICAST_LOOP) for IPv4 on %s failed: %s\n", bi->name,
			  errtext(err).text);
	bridge_os_receive_buffer(fd, bridge_receive_buffer);
	if ((err = bridge_os_bind_device(fd, AF_INET, bi, &option)) != 0)
		log_fatal("setsockopt (%s) for IPv4 on %s failed: %s\n", option, bi->name,
			  errtext(err).text);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(b->port);
	sin.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
		log_fatal("IPv4 bind on %s failed: %s\n", bi->name, errtext(errno).text);
	return fd;
}

static int open_ipv6(const bridge *b, bridge_interface *bi)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
	if (fd < 0)
		log_fatal("IPv6 socket creation failed: %s\n", errtext(errno).text);
	bi->socket = fd;
	int err;
	const char *option = "";
	if ((err = bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) != 0)
		log_fatal("setsockopt (IPV6_V6ONLY) failed: %s\n", errtext(err).text);
	if ((err = bridge_os_set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1)) != 0)
		log_fatal("setsockopt(SO_REUSEADDR) failed: %s\n", errtext(err).text);
	if ((err = bridge_os_reuse_port(fd, AF_INET6)) != 0)
		log_fatal("setsockopt(SO_REUSEPORT) failed: %s\n", errtext(err).text);
	if ((err = bridge_os_arrival_on(fd, AF_INET6, &option)) != 0)
		log_fatal("setsockopt (%s) for IPv6 on %s failed: %s\n", option, bi->name,
			  errtext(err).text);
	if ((err = bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1)) != 0)
		log_fatal("setsockopt (IPV6_MULTICAST_HOPS) for IPv6 on %s failed: %s\n", bi->name,
			  errtext(err).text);
	if ((err = bridge_send_by(fd, AF_INET6, bi->ifindex, &option)) != 0)
		log_fatal("setsockopt (%s) for IPv6 on %s failed: %s\n", option, bi->name,
			  errtext(err).text);
	if ((err = bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0)) != 0)
		log_fatal("setsockopt (IPV6_MULTICAST_LOOP) for IPv6 on %s failed: %s\n", bi->name,
			  errtext(err).text);
	bridge_os_receive_buffer(fd, bridge_receive_buffer);
	if ((err = bridge_os_bind_device(fd, AF_INET6, bi, &option)) != 0)
		log_fatal("setsockopt (%s) for IPv6 on %s failed: %s\n", option, bi->name,
			  errtext(err).text);
	sockaddr_in6 sin6{};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(b->port);
	sin6.sin6_flowinfo = 0;
	sin6.sin6_addr = in6addr_any;
	sin6.sin6_scope_id = 0;
	if (bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) < 0)
		log_fatal("IPv6 bind on %s failed: %s\n", bi->name, errtext(errno).text);
	return fd;
}

// Which offloads the bridge sockets use, from the value of
// OSTREL_NO_OFFLOAD (null: unset).
struct bridge_offloads {
	bool receive;
	bool send;
};

static bridge_offloads bridge_offloads_wanted(const char *no_offload)
{
	// For a driver or kernel that mishandles one of them, and for tests:
	// "send" or "receive" turns off that one, any other value both.
	if (no_offload == nullptr)
		return {true, true};
	if (strcmp(no_offload, "send") == 0)
		return {true, false};
	if (strcmp(no_offload, "receive") == 0)
		return {false, true};
	return {false, false};
}

void bridge_open_socket(bridge *b, bridge_interface *bi)
{
	int fd = b->family == AF_INET ? open_ipv4(b, bi) : open_ipv6(b, bi);
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0) // never write back -1 as a flag set
		(void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	bridge_offloads use = bridge_offloads_wanted(getenv("OSTREL_NO_OFFLOAD"));
	if (use.receive)
		(void)bridge_os_receive_offload_on(fd);
	bi->offload_below = use.send && bridge_os_offload_on(fd) ? UINT32_MAX : 0;
}

void bridge_switch_on_static(bridge *b)
{
	for (uint32_t k = 0; k < b->interface_count; k++)
		if (b->interfaces[k].outbound_mode == mode_static)
			bridge_activate_outbound(&b->interfaces[k]);
	bridge_sync_memberships(b);
}

void bridge_open_sockets()
{
	for (uint32_t n = 0; n < bridge_count; n++) {
		bridge *b = bridges[n];
		for (uint32_t k = 0; k < b->interface_count; k++)
			bridge_open_socket(b, &b->interfaces[k]);
	}
	// Only now that every socket exists: activating an outbound interface
	// joins the group on the other interfaces' sockets.
	for (uint32_t n = 0; n < bridge_count; n++)
		bridge_switch_on_static(bridges[n]);
	// From here on the queriers and the interface watch may ask.
	for (uint32_t n = 0; n < bridge_count; n++)
		bridge_open_pipe(bridges[n]);
}

int bridge_send_by(int fd, int family, uint32_t index, const char **option)
{
	if (family == AF_INET) {
		// By index: with an address the system would also send from it,
		// and fail once the interface's address changed.
		*option = "IP_MULTICAST_IF";
		ip_mreqn mreq{};
		mreq.imr_ifindex = (int)index;
		return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) < 0 ? errno
											   : 0;
	}
	*option = "IPV6_MULTICAST_IF";
	return bridge_os_set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, (int)index);
}
