// The IGMP querier on interfaces that change: the changes the interface
// watch hands over arrive through an inbox on the IGMP thread, and each pauses
// or starts the querier on its interface.
#include "igmp/igmp_internal.h"

#include "core/core.h"
#include "link/link.h"
#include "querier/querier_link.h"

static querier_inbox *igmp_inbox;

static void igmp_start_hook(void *ifc) { igmp_start_interface(static_cast<igmp_interface *>(ifc)); }

static void igmp_frames_hook(void *arg)
{
	auto *ifc = static_cast<igmp_interface *>(arg);
	igmp_build_mrd_frame(ifc);
	igmp_build_query_frames(ifc);
}

static const querier_follow_hooks igmp_hooks = {
	"IGMP",
	igmp_capture_filter,
	igmp_receive,
	igmp_send_general_query,
	igmp_querier_timeout,
	igmp_send_mrd_advert,
	igmp_group_timeout,
	igmp_send_group_query,
	igmp_v1_host_timeout,
	igmp_start_hook,
	igmp_frames_hook,
};

void igmp_apply_link(igmp_interface *ifc, const link_change *c)
{
	// Its frames come from its IPv4 address: without one it pauses.
	const link_state &s = c->state;
	bool usable = link_is_up(s) && (s.flags & link_has_ipv4) != 0;
	querier_follow(igmp_evm, ifc, c, usable, s.ipv4, igmp_hooks);
}

static void igmp_serve_inbox(void *)
{
	querier_serve_inbox(igmp_inbox, igmp_interfaces, igmp_interface_count, igmp_apply_link);
}

void igmp_open_inbox() { igmp_inbox = querier_inbox_create(igmp_evm, igmp_serve_inbox); }

bool igmp_follow_link(const link_change *c) { return querier_inbox_send(igmp_inbox, c); }
