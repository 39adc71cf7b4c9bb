// The MLD querier on interfaces that change: the changes the interface
// watch hands over arrive through an inbox on the MLD thread, and each pauses
// or starts the querier on its interface; a reload's tables arrive through
// a hand-over of their own.
#include "mld/mld_internal.h"

#include <cerrno>
#include <cstdlib>

#include "core/core.h"
#include "link/link.h"
#include "querier/querier_link.h"
#include "querier/querier_reload.h"

static querier_inbox *mld_inbox;
static querier_handoff *mld_handoff;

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

struct mld_plan {
	querier_plan<mld_interface> tables;
};

void mld_adopt_plan(mld_plan *p)
{
	querier_adopt(mld_evm, mld_interfaces, mld_interface_count, mld_interface_capacity,
		      &p->tables, mld_hooks, mld_status_channel(), mld_fds_for, mld_timers_for);
}

static void mld_adopt(void *)
{
	auto *p = static_cast<mld_plan *>(querier_handoff_take(mld_handoff));
	if (p == nullptr)
		return;
	mld_adopt_plan(p);
	querier_handoff_finish(mld_handoff);
}

void mld_open_inbox()
{
	mld_inbox = querier_inbox_create(mld_evm, mld_serve_inbox);
	mld_handoff = querier_handoff_create(mld_evm, mld_adopt);
}

mld_plan *mld_plan_create()
{
	auto *p = static_cast<mld_plan *>(calloc(1, sizeof(mld_plan)));
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return p;
}

void mld_plan_register(mld_plan *p, bridge *const *table, uint32_t count)
{
	querier_plan_register(&p->tables, table, count, AF_INET6, mld_register_into);
}

void mld_plan_free(mld_plan *p)
{
	if (p == nullptr)
		return;
	querier_plan_clear(&p->tables);
	free(p);
}

void mld_reload(mld_plan *p)
{
	if (mld_evm == nullptr) {
		if (p->tables.count == 0) {
			mld_plan_free(p);
			return;
		}
		mld_setup_empty();
		mld_start_thread();
	}
	querier_plan_links(&p->tables);
	querier_handoff_send(mld_handoff, p);
	mld_plan_free(p);
}

bool mld_follow_link(const link_change *c) { return querier_inbox_send(mld_inbox, c); }
