// A querier on an interface that changes: it pauses while the interface is
// down, gone or without the address its frames come from, and starts again
// as at start-up once it is back. Templates over the IGMP and MLD interface
// records (querier_table.h), run on the querier's own thread.
#pragma once

#include <cstring>
#include <pcap/pcap.h>

#include "core/core.h"
#include "evm/evm.h"
#include "link/link.h"
#include "querier/querier_table.h"

// What differs between the protocols.
struct querier_follow_hooks {
	const char *protocol; // "IGMP" or "MLD", for messages
	const char *filter;   // of the capture
	evm_callback receive; // the capture's reader
	evm_callback general_query, querier_timeout, mrd_advert, group_timeout, group_query;
	evm_callback older_host_timeout; // null where there is none
	void (*start)(void *ifc);        // as at start-up: advertisements, frames, first timers
	void (*build_frames)(void *ifc); // every frame that carries its addresses
};

// Stops everything the querier does on ifc: the capture is closed, no query
// or advertisement is due, no other querier is followed. The groups and
// their timers stay, unless the interface is gone: then every active group
// ends as at its timeout, switching its bridge interfaces off.
template <class Iface>
void querier_pause(evm *e, Iface *ifc, const querier_follow_hooks &h, bool drop_groups)
{
	if (!ifc->paused) {
		if (ifc->pcap != nullptr) {
			evm_del_fd(e, pcap_get_selectable_fd(ifc->pcap));
			pcap_close(ifc->pcap);
			ifc->pcap = nullptr;
		}
		evm_del_timer(e, h.general_query, ifc);
		evm_del_timer(e, h.querier_timeout, ifc);
		evm_del_timer(e, h.mrd_advert, ifc);
		memset(ifc->querier_address, 0xff, sizeof ifc->querier_address);
		ifc->startup_query_count = 0;
		for (uint32_t k = 0; k < ifc->group_count; k++) {
			evm_del_timer(e, h.group_query, &ifc->groups[k]);
			ifc->groups[k].group_query_count = 0;
		}
		ifc->paused = 1;
		if (debug_level >= log_level_state)
			log_warn("%s(%s): Querier paused\n", h.protocol, ifc->name);
	}
	if (!drop_groups)
		return;
	for (uint32_t k = 0; k < ifc->group_count; k++) {
		auto *g = &ifc->groups[k];
		if (h.older_host_timeout != nullptr)
			evm_del_timer(e, h.older_host_timeout, g);
		if constexpr (requires { g->v1_host_present; })
			g->v1_host_present = 0;
		if (!g->active)
			continue;
		evm_del_timer(e, h.group_timeout, g);
		querier_group_expired(e, g, h.group_query);
	}
}

// A paused querier starts (again, or for the first time on an interface
// that a reload brought) as at start-up once its capture opens; until then
// it stays paused, to be tried again on the next change.
template <class Iface>
void querier_resume(evm *e, Iface *ifc, const querier_follow_hooks &h, bool again = true)
{
	char err[PCAP_ERRBUF_SIZE + 128];
	pcap_t *p = querier_try_capture(ifc->name, h.filter, err, sizeof err);
	if (p == nullptr) {
		// Tried again on the next change and at the regular check.
		log_warn_limited(&ifc->follow_limit, "%s(%s): capture not reopened: %s\n",
				 h.protocol, ifc->name, err);
		return;
	}
	int fd = pcap_get_selectable_fd(p);
	if (fd < 0) {
		log_warn_limited(&ifc->follow_limit, "%s(%s): capture not reopened: %s\n",
				 h.protocol, ifc->name, "no selectable descriptor");
		pcap_close(p);
		return;
	}
	ifc->pcap = p;
	evm_add_fd(e, fd, h.receive, ifc);
	ifc->paused = 0;
	if (debug_level >= log_level_state)
		log_warn("%s(%s): Querier started%s\n", h.protocol, ifc->name,
			 again ? " again" : "");
	h.start(ifc);
}

// The whole new state of ifc's interface: `usable` when it is up with the
// address the querier sends from, `address` (of the interface record's
// size). A new index is a new interface: the old one, and its listeners,
// are gone. A new address becomes the querier's own, in its frames and in
// the election.
template <class Iface>
void querier_follow(evm *e, Iface *ifc, const link_change *c, bool usable, const uint8_t *address,
		    const querier_follow_hooks &h)
{
	const link_state &s = c->state;
	bool gone = s.index != ifc->ifindex;
	if (!usable || gone || (c->happened & link_bounced) != 0)
		querier_pause(e, ifc, h, gone);
	ifc->ifindex = s.index;
	if (!usable)
		return;
	constexpr size_t len = sizeof ifc->address;
	bool changed = false;
	if (memcmp(ifc->address, address, len) != 0) {
		if (memcmp(ifc->querier_address, ifc->address, len) == 0)
			memcpy(ifc->querier_address, address, len);
		memcpy(ifc->address, address, len);
		changed = true;
	}
	if ((s.flags & link_has_hwaddr) != 0 && memcmp(ifc->hwaddr, s.hwaddr, 6) != 0) {
		memcpy(ifc->hwaddr, s.hwaddr, 6);
		changed = true;
	}
	if (!ifc->paused) {
		if (changed)
			h.build_frames(ifc);
		return;
	}
	querier_resume(e, ifc, h);
}

// The changes waiting in a querier's inbox, each applied to the interface
// record on that link.
template <class Iface>
void querier_serve_inbox(querier_inbox *in, Iface *list, uint32_t count,
			 void (*apply)(Iface *ifc, const link_change *c))
{
	link_change c[8];
	size_t n = querier_inbox_read(in, c, 8);
	for (size_t k = 0; k < n; k++)
		for (uint32_t i = 0; i < count; i++)
			if (list[i].link == c[k].link)
				apply(&list[i], &c[k]);
}
