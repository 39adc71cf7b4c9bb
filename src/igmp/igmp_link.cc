// The IGMP querier on interfaces that change: the changes the interface
// watch hands over arrive through an inbox on the IGMP thread, and each pauses
// or starts the querier on its interface; a reload's tables arrive through
// a hand-over of their own.
#include "igmp/igmp_internal.h"

#include <cerrno>
#include <cstdlib>

#include "core/core.h"
#include "link/link.h"
#include "querier/querier_link.h"
#include "querier/querier_reload.h"

static querier_inbox *igmp_inbox;
static querier_handoff *igmp_handoff;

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

struct igmp_plan {
	querier_plan<igmp_interface> tables;
};

void igmp_adopt_plan(igmp_plan *p)
{
	querier_adopt(igmp_evm, igmp_interfaces, igmp_interface_count, igmp_interface_capacity,
		      &p->tables, igmp_hooks, igmp_status_channel(), igmp_fds_for, igmp_timers_for);
}

static void igmp_adopt(void *)
{
	auto *p = static_cast<igmp_plan *>(querier_handoff_take(igmp_handoff));
	if (p == nullptr)
		return;
	igmp_adopt_plan(p);
	querier_handoff_finish(igmp_handoff);
}

void igmp_open_inbox()
{
	igmp_inbox = querier_inbox_create(igmp_evm, igmp_serve_inbox);
	igmp_handoff = querier_handoff_create(igmp_evm, igmp_adopt);
}

igmp_plan *igmp_plan_create()
{
	auto *p = static_cast<igmp_plan *>(calloc(1, sizeof(igmp_plan)));
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return p;
}

void igmp_plan_register(igmp_plan *p, bridge *const *table, uint32_t count)
{
	querier_plan_register(&p->tables, table, count, AF_INET, igmp_register_into);
}

void igmp_plan_free(igmp_plan *p)
{
	if (p == nullptr)
		return;
	querier_plan_clear(&p->tables);
	free(p);
}

void igmp_reload(igmp_plan *p)
{
	if (igmp_evm == nullptr) {
		if (p->tables.count == 0) {
			igmp_plan_free(p);
			return;
		}
		igmp_setup_empty();
		igmp_start_thread();
	}
	querier_plan_links(&p->tables);
	querier_handoff_send(igmp_handoff, p);
	igmp_plan_free(p);
}

bool igmp_follow_link(const link_change *c) { return querier_inbox_send(igmp_inbox, c); }
