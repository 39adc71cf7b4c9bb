// Interface watch seam for Linux: an rtnetlink socket in the groups of
// links and of IPv4 and IPv6 addresses, its messages read field by field
// within the length each header gives, and the AF_PACKET entries of
// getifaddrs for the index, the hardware address and the carrier.
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/link_os.h"
#include "packet/packet.h"

int link_os_open(int *fd)
{
	int s = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (s < 0)
		return errno;
	// A flapping interface sends bursts; what does not fit is lost and
	// costs a full comparison. Root at start-up: FORCE passes rmem_max.
	int size = 1 << 20;
	if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
		(void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
	if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
		int err = errno;
		(void)close(s);
		return err;
	}
	*fd = s;
	return 0;
}

// The attributes of a link message: its name and MTU. False when one
// overruns the message.
static bool link_attributes(std::span<const uint8_t> attrs, link_event *e)
{
	size_t at = 0;
	while (attrs.size() - at >= sizeof(rtattr)) {
		rtattr a;
		memcpy(&a, attrs.data() + at, sizeof a);
		if (a.rta_len < sizeof a || a.rta_len > attrs.size() - at)
			return false;
		std::span<const uint8_t> payload =
			attrs.subspan(at + sizeof a, a.rta_len - sizeof a);
		if (a.rta_type == IFLA_IFNAME) {
			size_t n = strnlen(reinterpret_cast<const char *>(payload.data()),
					   payload.size());
			if (n >= sizeof e->name)
				return false;
			memcpy(e->name, payload.data(), n);
			e->name[n] = '\0';
		} else if (a.rta_type == IFLA_MTU) {
			if (!pkt_record(payload, 0, &e->mtu))
				return false;
		}
		at += RTA_ALIGN(a.rta_len);
		if (at > attrs.size())
			break;
	}
	return true;
}

// One message's payload as an event; false when it is too short.
static bool link_message(uint16_t type, std::span<const uint8_t> body, link_event *e)
{
	*e = link_event{};
	if (type == RTM_NEWLINK || type == RTM_DELLINK) {
		ifinfomsg info;
		if (!pkt_record(body, 0, &info) || info.ifi_index <= 0)
			return false;
		e->kind = type == RTM_NEWLINK ? link_event_link : link_event_link_gone;
		e->index = (uint32_t)info.ifi_index;
		e->admin_up = (info.ifi_flags & IFF_UP) != 0;
		// IFF_RUNNING is the operational state: carrier, and not dormant.
		e->carrier = (info.ifi_flags & IFF_RUNNING) != 0;
		return link_attributes(body.subspan(sizeof info), e);
	}
	ifaddrmsg addr;
	if (!pkt_record(body, 0, &addr) || addr.ifa_index == 0)
		return false;
	e->kind = type == RTM_NEWADDR ? link_event_address : link_event_address_gone;
	e->index = addr.ifa_index;
	e->family = addr.ifa_family == AF_INET || addr.ifa_family == AF_INET6 ? addr.ifa_family : 0;
	return true;
}

size_t link_os_parse(std::span<const uint8_t> data, link_event *out, size_t room, bool *malformed)
{
	*malformed = false;
	size_t count = 0, at = 0;
	while (at < data.size()) {
		nlmsghdr h;
		if (!pkt_record(data, at, &h) || h.nlmsg_len < sizeof h ||
		    h.nlmsg_len > data.size() - at) {
			*malformed = true;
			break;
		}
		// The header is NLMSG_HDRLEN long, as is sizeof h: checked above.
		std::span<const uint8_t> body =
			data.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
		switch (h.nlmsg_type) {
		case RTM_NEWLINK:
		case RTM_DELLINK:
		case RTM_NEWADDR:
		case RTM_DELADDR:
			if (count == room) { // the rest unread: look at everything
				*malformed = true;
				return count;
			}
			if (!link_message(h.nlmsg_type, body, &out[count])) {
				*malformed = true;
				return count;
			}
			count++;
			break;
		case NLMSG_OVERRUN:
			*malformed = true;
			return count;
		default: // NLMSG_NOOP, NLMSG_DONE, NLMSG_ERROR, other routing messages
			break;
		}
		at += NLMSG_ALIGN(h.nlmsg_len);
	}
	return count;
}

bool link_os_link_entry(const ifaddrs *ifa, uint32_t *index, uint8_t hw[6], bool *has_hw,
			bool *carrier)
{
	if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET)
		return false;
	sockaddr_ll ll;
	memcpy(&ll, ifa->ifa_addr, sizeof ll);
	*index = ll.sll_ifindex > 0 ? (uint32_t)ll.sll_ifindex : 0;
	*has_hw = ll.sll_halen == 6;
	if (*has_hw)
		memcpy(hw, ll.sll_addr, 6);
	*carrier = (ifa->ifa_flags & IFF_RUNNING) != 0;
	return true;
}
