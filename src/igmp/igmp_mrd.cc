// IGMP Multicast Router Discovery (RFC 4286): advertisements on every
// interface whatever the querier mode, solicitations answered at once.
#include "igmp/igmp_internal.h"

#include <cstdlib>

#include "core/core.h"
#include "querier/querier_table.h"

void igmp_build_mrd_frame(igmp_interface *ifc)
{
	uint8_t mac[6];
	igmp_group_mac(mac, all_snoopers_group);
	uint8_t *f = ifc->mrd_advert_frame;
	igmp_build_frame_header(f, ifc, mac, all_snoopers_group, 32);
	f[38] = 0x30;
	f[39] = 20; // advertisement interval, seconds
	f[40] = f[41] = 0;
	// RFC 4286 §4.1: the advertised query interval and robustness are our
	// defaults, whatever another querier has set on the link.
	f[42] = 0;
	f[43] = 125;
	f[44] = 0;
	f[45] = 2;
	pkt_put_checksum(f + 24, ip_checksum(f + 14, 24));
	pkt_put_checksum(f + 40, ip_checksum(f + 38, 8));
}

void igmp_send_mrd_advert(void *arg)
{
	igmp_interface *ifc = static_cast<igmp_interface *>(arg);
	// Over the rate, the advertisement goes out as soon as it may.
	int64_t wait = mrd_rate_take(&ifc->mrd_sent, evm_now_ms());
	if (wait > 0) {
		evm_add_timer(igmp_evm, (uint32_t)wait, igmp_send_mrd_advert, ifc);
		return;
	}
	if (debug_level >= log_level_packet) {
		char buf[igmp_addr_text_size];
		log_warn("IGMP(%s) [%s]: sending Multicast Router Discovery advertisement\n",
			 ifc->name, igmp_addr_text(ifc->address, buf));
	}
	igmp_inject(ifc, ifc->mrd_advert_frame, igmp_mrd_frame_size);
	evm_add_timer(igmp_evm, querier_mrd_delay(&ifc->mrd_initial_count, igmp_rand_state),
		      igmp_send_mrd_advert, ifc);
}

void igmp_handle_mrd_solicitation(igmp_interface *ifc, const uint8_t *src)
{
	if (debug_level >= log_level_packet) {
		char buf[igmp_addr_text_size];
		log_warn("IGMP(%s) [%s]: received Multicast Router Solicitation\n", ifc->name,
			 igmp_addr_text(src, buf));
	}
	// Answered at once, or as soon as the rate allows when a flood used it up.
	evm_del_timer(igmp_evm, igmp_send_mrd_advert, ifc);
	igmp_send_mrd_advert(ifc);
}
