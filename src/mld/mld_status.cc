// The MLD tables as the control socket shows them, read on the MLD thread
// when the main thread asks through the channel.
#include <cstring>
#include <netinet/in.h>

#include "ctl/ctl.h"
#include "mld/mld_internal.h"

// Copies each MLD interface and its groups into the status record, stopping at the record's
// interface and group capacities. Each interface's groups sit together from first_group on and are
// counted in its group_count. Timer values are the time left on the MLD event manager. The
// record's counts are added to, never reset.
void mld_status_fill(ctl_status *s)
{
	// An all-ones querier address, as a pause stores it, means no querier is known.
	static constexpr uint8_t nobody[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
					       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	for (uint32_t n = 0; n < mld_interface_count && n < s->interface_capacity; n++) {
		const mld_interface *i = &mld_interfaces[n];
		ctl_querier_interface *q = &s->interfaces[s->interface_count++];
		*q = ctl_querier_interface{};
		q->name = i->name;
		memcpy(q->address, i->address, 16);
		memcpy(q->querier, i->querier_address, 16);
		q->querier_known = memcmp(i->querier_address, nobody, 16) != 0;
		q->is_querier = memcmp(i->querier_address, i->address, 16) == 0;
		q->robustness = i->robustness;
		q->query_interval_s = i->query_interval;
		q->response_interval_ms = i->query_response_interval;
		q->next_query_ms = ctl_timer_left(mld_evm, mld_send_general_query, i);
		q->other_querier_ms = ctl_timer_left(mld_evm, mld_querier_timeout, i);
		q->startup_queries_left = i->startup_query_count;
		q->first_group = s->group_count;
		// Once group room runs out, later interfaces are still listed, with no groups.
		for (uint32_t k = 0; k < i->group_count && s->group_count < s->group_capacity; k++) {
			const mld_group *g = &i->groups[k];
			// Bridge groups fill the first bridge_group_count slots and are listed even when
			// inactive.
			bool bridge_group = k < i->bridge_group_count;
			if (!bridge_group && !g->active) // a free learned slot
				continue;
			ctl_group *x = &s->groups[s->group_count++];
			*x = ctl_group{};
			memcpy(x->address, g->address, 16);
			x->bridge_group = bridge_group;
			x->active = g->active != 0;
			x->timeout_ms = ctl_timer_left(mld_evm, mld_group_timeout, g);
			q->group_count++;
		}
	}
}
