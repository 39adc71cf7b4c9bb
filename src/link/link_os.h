// Platform seam of the interface watch: the kernel's notification socket
// (rtnetlink on Linux, the routing socket on FreeBSD), what one read of it
// says, and what the link-level entries of the interface address list tell.
// Each call returns 0 or an error number; the callers own the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/link.h"

struct ifaddrs;

// A socket that receives a message for every change of an interface or of
// its addresses: non-blocking, close-on-exec, with room for bursts.
int link_os_open(int *fd);

// The messages of one read, as events, in order, at most room of them.
// *malformed: a message was too short or inconsistent (it and the rest of
// the read are skipped). Messages of other kinds are passed over.
size_t link_os_parse(std::span<const uint8_t> data, link_event *out, size_t room, bool *malformed);

// A link-level entry of the interface address list (AF_PACKET, AF_LINK):
// its index, its hardware address when it has a 6-byte one, and whether
// the link beneath it is there. False for any other entry.
bool link_os_link_entry(const ifaddrs *ifa, uint32_t *index, uint8_t hw[6], bool *has_hw,
			bool *carrier);
