// Interface watch seam for FreeBSD: a routing socket of all families, whose
// RTM_IFINFO, RTM_IFANNOUNCE, RTM_NEWADDR and RTM_DELADDR messages are read
// field by field within the length each header gives, and the AF_LINK
// entries of getifaddrs, whose data is the interface's struct if_data.

// Before the net headers, which use the socket types.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>

#include "link/link_os.h"
#include "packet/packet.h"

// The name of an announcement fits an event's, terminator included.
static_assert(IFNAMSIZ <= sizeof(link_event{}.name));

int link_os_open(int *fd)
{
	int s = socket(PF_ROUTE, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, AF_UNSPEC);
	if (s < 0)
		return errno;
	// Every route change arrives here too, and a flapping interface sends
	// bursts; what does not fit is lost and costs a full comparison. Capped
	// by kern.ipc.maxsockbuf; the default buffer still works.
	int size = 1 << 20;
	(void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	*fd = s;
	return 0;
}

// What one message comes to.
enum message_is : uint8_t {
	message_event,
	message_other,
	message_short, // shorter than the header of its type
};

static message_is read_ifinfo(std::span<const uint8_t> m, link_event *e)
{
	decltype(if_msghdr::ifm_index) index;
	decltype(if_msghdr::ifm_flags) flags;
	decltype(if_data::ifi_link_state) state;
	decltype(if_data::ifi_mtu) mtu;
	size_t data = offsetof(if_msghdr, ifm_data);
	if (m.size() < sizeof(if_msghdr) ||
	    !pkt_record(m, offsetof(if_msghdr, ifm_index), &index) ||
	    !pkt_record(m, offsetof(if_msghdr, ifm_flags), &flags) ||
	    !pkt_record(m, data + offsetof(if_data, ifi_link_state), &state) ||
	    !pkt_record(m, data + offsetof(if_data, ifi_mtu), &mtu))
		return message_short;
	e->kind = link_event_link;
	e->index = index;
	e->admin_up = (flags & IFF_UP) != 0;
	// Drivers that cannot tell the link state leave it unknown: such a
	// link is taken to be there, as nothing says otherwise.
	e->carrier = state != LINK_STATE_DOWN;
	e->mtu = (uint32_t)mtu;
	return message_event;
}

static message_is read_ifannounce(std::span<const uint8_t> m, link_event *e)
{
	decltype(if_announcemsghdr::ifan_index) index;
	decltype(if_announcemsghdr::ifan_what) what;
	char name[sizeof(if_announcemsghdr::ifan_name)];
	if (m.size() < sizeof(if_announcemsghdr) ||
	    !pkt_record(m, offsetof(if_announcemsghdr, ifan_index), &index) ||
	    !pkt_record(m, offsetof(if_announcemsghdr, ifan_what), &what) ||
	    !pkt_record(m, offsetof(if_announcemsghdr, ifan_name), &name))
		return message_short;
	if (what == IFAN_ARRIVAL)
		e->kind = link_event_link; // its flags are not told
	else if (what == IFAN_DEPARTURE)
		e->kind = link_event_link_gone;
	else
		return message_other;
	e->index = index;
	// Cut, not overrun, should the field be full.
	size_t n = strnlen(name, sizeof name);
	if (n >= sizeof e->name)
		n = sizeof e->name - 1;
	memcpy(e->name, name, n);
	return message_event;
}

// The family of the address added or removed: the sockaddrs after the header
// come in the order of their RTA_ bits, each taking its length rounded up to
// a long (a long when its length is 0), and the address is the RTA_IFA one.
// 0 when it is absent or overruns the message.
static int address_family(std::span<const uint8_t> m, int addrs)
{
	const size_t unit = sizeof(long);
	size_t at = sizeof(ifa_msghdr);
	decltype(sockaddr::sa_len) len;
	for (int bit = RTA_DST; bit < RTA_IFA; bit <<= 1) {
		if ((addrs & bit) == 0)
			continue;
		if (!pkt_record(m, at + offsetof(sockaddr, sa_len), &len))
			return 0;
		at += len == 0 ? unit : (len + unit - 1) / unit * unit;
	}
	decltype(sockaddr::sa_family) family;
	if ((addrs & RTA_IFA) == 0 || !pkt_record(m, at + offsetof(sockaddr, sa_len), &len) ||
	    len < offsetof(sockaddr, sa_family) + sizeof family || len > m.size() - at ||
	    !pkt_record(m, at + offsetof(sockaddr, sa_family), &family))
		return 0;
	return family == AF_INET || family == AF_INET6 ? family : 0;
}

static message_is read_address(std::span<const uint8_t> m, uint8_t type, link_event *e)
{
	decltype(ifa_msghdr::ifam_index) index;
	decltype(ifa_msghdr::ifam_addrs) addrs;
	if (m.size() < sizeof(ifa_msghdr) ||
	    !pkt_record(m, offsetof(ifa_msghdr, ifam_index), &index) ||
	    !pkt_record(m, offsetof(ifa_msghdr, ifam_addrs), &addrs))
		return message_short;
	e->kind = type == RTM_NEWADDR ? link_event_address : link_event_address_gone;
	e->index = index;
	e->family = address_family(m, addrs);
	return message_event;
}

size_t link_os_parse(std::span<const uint8_t> data, link_event *out, size_t room, bool *malformed)
{
	// Every message starts with these, whatever its type.
	const size_t common = offsetof(rt_msghdr, rtm_type) + sizeof(rt_msghdr::rtm_type);
	*malformed = false;
	size_t count = 0, at = 0;
	while (at < data.size()) {
		decltype(rt_msghdr::rtm_msglen) len;
		decltype(rt_msghdr::rtm_version) version;
		decltype(rt_msghdr::rtm_type) type;
		std::span<const uint8_t> rest = data.subspan(at);
		if (!pkt_record(rest, offsetof(rt_msghdr, rtm_msglen), &len) ||
		    !pkt_record(rest, offsetof(rt_msghdr, rtm_version), &version) ||
		    !pkt_record(rest, offsetof(rt_msghdr, rtm_type), &type) || len < common ||
		    len > rest.size()) {
			*malformed = true;
			break;
		}
		std::span<const uint8_t> m = rest.first(len);
		at += len;
		// Another version's layout is not ours to read, but its length is,
		// so it is passed over; what it said is learnt by a full comparison.
		if (version != RTM_VERSION) {
			*malformed = true;
			continue;
		}
		link_event e{};
		message_is r = message_other;
		switch (type) {
		case RTM_IFINFO:
			r = read_ifinfo(m, &e);
			break;
		case RTM_IFANNOUNCE:
			r = read_ifannounce(m, &e);
			break;
		case RTM_NEWADDR:
		case RTM_DELADDR:
			r = read_address(m, type, &e);
			break;
		default: // routes, group memberships and the rest
			break;
		}
		if (r == message_short) {
			*malformed = true;
			break;
		}
		if (r == message_other)
			continue;
		if (count == room) { // the rest unread: look at everything
			*malformed = true;
			break;
		}
		out[count++] = e;
	}
	return count;
}

bool link_os_link_entry(const ifaddrs *ifa, uint32_t *index, uint8_t hw[6], bool *has_hw,
			bool *carrier)
{
	if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_LINK)
		return false;
	const sockaddr_dl *dl = reinterpret_cast<const sockaddr_dl *>(ifa->ifa_addr);
	*index = dl->sdl_index;
	*has_hw = dl->sdl_alen == 6;
	if (*has_hw)
		memcpy(hw, LLADDR(dl), 6);
	// The link's struct if_data rides on its AF_LINK entry; without it
	// nothing says the link is missing.
	*carrier = true;
	if (ifa->ifa_data != nullptr) {
		const if_data *d = static_cast<const if_data *>(ifa->ifa_data);
		*carrier = d->ifi_link_state != LINK_STATE_DOWN;
	}
	return true;
}
