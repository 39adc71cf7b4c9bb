// The IGMP tables as the control socket shows them, read on the IGMP thread
// when the main thread asks through the channel.
#include <cstring>
#include <netinet/in.h>

#include "ctl/ctl.h"
#include "igmp/igmp_internal.h"

// Appends to whatever s already holds, so each interface's groups form one run starting at
// first_group and q->group_count entries long; either capacity stops the copying early, leaving
// later groups or interfaces out.
void igmp_status_fill(ctl_status *s)
{
	// All ones is how the querier code marks that no querier is known on the link.
	static constexpr uint8_t nobody[4] = {255, 255, 255, 255};
	for (uint32_t n = 0; n < igmp_interface_count && n < s->interface_capacity; n++) {
		const igmp_interface *ifc = &igmp_interfaces[n];
		ctl_querier_interface *q = &s->interfaces[s->interface_count++];
		*q = ctl_querier_interface{};
		q->name = ifc->name;
		memcpy(q->address, ifc->address, 4);
		memcpy(q->querier, ifc->querier_address, 4);
		q->querier_known = memcmp(ifc->querier_address, nobody, 4) != 0;
		q->is_querier = igmp_is_querier(ifc);
		q->robustness = ifc->robustness;
		q->query_interval_s = ifc->query_interval;
		// The interval is kept in tenths of a second: the default 100 becomes 10000 ms.
		q->response_interval_ms = ifc->query_response_interval * 100;
		q->next_query_ms = ctl_timer_left(igmp_evm, igmp_send_general_query, ifc);
		q->other_querier_ms = ctl_timer_left(igmp_evm, igmp_querier_timeout, ifc);
		q->startup_queries_left = ifc->startup_query_count;
		q->first_group = s->group_count;
		for (uint32_t k = 0; k < ifc->group_count && s->group_count < s->group_capacity; k++) {
			const igmp_group *g = &ifc->groups[k];
			// The first bridge_group_count slots are the bridge's own groups, shown even when
			// inactive.
			bool bridge_group = k < ifc->bridge_group_count;
			if (!bridge_group && !g->active) // a free learned slot
				continue;
			ctl_group *x = &s->groups[s->group_count++];
			*x = ctl_group{};
			memcpy(x->address, g->address, 4);
			x->bridge_group = bridge_group;
			x->active = g->active != 0;
			x->older_host = g->v1_host_present != 0;
			x->timeout_ms = ctl_timer_left(igmp_evm, igmp_group_timeout, g);
			q->group_count++;
		}
	}
}
