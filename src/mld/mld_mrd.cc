// MLD Multicast Router Discovery (RFC 4286): advertisements on every
// interface whatever the querier mode, solicitations answered at once.
#include "mld/mld_internal.h"

#include <cstring>

#include "core/core.h"
#include "querier/querier_table.h"

void mld_build_mrd_frame(mld_interface *ifc)
{
	static const uint8_t mac[6] = {0x33, 0x33, 0, 0, 0, 0x6a};
	static const uint8_t all_snoopers[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
						 0,    0,    0, 0, 0, 0, 0, 0x6a};
	uint8_t *f = ifc->mrd_advert_frame;
	memset(f, 0, mld_mrd_frame_size);
	mld_build_frame_header(f, ifc, mac, all_snoopers, 16);
	f[62] = 151; // Multicast Router Advertisement
	f[63] = 20;  // advertisement interval, seconds
	// RFC 4286 §4.1: the advertised query interval and robustness are our
	// defaults, whatever another querier has set on the link.
	f[67] = 125;
	f[69] = 2;
	pkt_put_checksum(f + 64, icmp6_checksum(f + 62, 8, f + 22, f + 38, 58));
}

void mld_send_mrd_advert(void *arg)
{
	mld_interface *ifc = static_cast<mld_interface *>(arg);
	// Over the rate, the advertisement goes out as soon as it may.
	int64_t wait = mrd_rate_take(&ifc->mrd_sent, evm_now_ms());
	if (wait > 0) {
		evm_add_timer(mld_evm, (uint32_t)wait, mld_send_mrd_advert, ifc);
		return;
	}
	if (debug_level >= log_level_packet) {
		char buf[mld_addr_text_size];
		log_warn("MLD(%s) [%s]: sending Multicast Router Discovery advertisement\n",
			 ifc->name, mld_addr_text(ifc->address, buf));
	}
	mld_inject(ifc, ifc->mrd_advert_frame, mld_mrd_frame_size);
	evm_add_timer(mld_evm, querier_mrd_delay(&ifc->mrd_initial_count, mld_rand_state),
		      mld_send_mrd_advert, ifc);
}

void mld_handle_mrd_solicitation(mld_interface *ifc, const uint8_t *src)
{
	if (debug_level >= log_level_packet) {
		char buf[mld_addr_text_size];
		log_warn("MLD(%s) [%s]: received Multicast Router Solicitation\n", ifc->name,
			 mld_addr_text(src, buf));
	}
	// Answered at once, or as soon as the rate allows when a flood used it up.
	evm_del_timer(mld_evm, mld_send_mrd_advert, ifc);
	mld_send_mrd_advert(ifc);
}
