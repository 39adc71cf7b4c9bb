// The MLD querier on interfaces that change: the changes the interface
// watch hands over arrive through an inbox on the MLD thread, and each pauses
// or starts the querier on its interface.
#include "mld/mld_internal.h"

#include "core/core.h"
#include "link/link.h"
#include "querier/querier_link.h"

static querier_inbox *mld_inbox;

static void mld_start_hook(void *ifc) { mld_start_interface(static_cast<mld_interface *>(ifc)); }

static void mld_frames_hook(void *arg)
{
	auto *ifc = static_cast<mld_interface *>(arg);
	mld_build_mrd_frame(ifc);
	mld_build_query_frames(ifc);
}

static const querier_follow_hooks mld_hooks = {
	"MLD",
	mld_capture_filter,
	mld_receive,
	mld_send_general_query,
	mld_querier_timeout,
	mld_send_mrd_advert,
	mld_group_timeout,
	mld_send_group_query,
	nullptr,
	mld_start_hook,
	mld_frames_hook,
};

void mld_apply_link(mld_interface *ifc, const link_change *c)
{
	// Its frames come from its link-local address: without one it pauses.
	const link_state &s = c->state;
	bool usable = link_is_up(s) && (s.flags & link_has_link_local) != 0;
	querier_follow(mld_evm, ifc, c, usable, s.ipv6_link_local, mld_hooks);
}

static void mld_serve_inbox(void *)
{
	querier_serve_inbox(mld_inbox, mld_interfaces, mld_interface_count, mld_apply_link);
}

void mld_open_inbox() { mld_inbox = querier_inbox_create(mld_evm, mld_serve_inbox); }

bool mld_follow_link(const link_change *c) { return querier_inbox_send(mld_inbox, c); }
