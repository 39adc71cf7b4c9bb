// IGMP querier election (RFC 3376 §6.6, simplified, steered by the querier
// mode), general queries, and the start of the IGMP thread.
#include "igmp/igmp_internal.h"

#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "core/core.h"
#include "querier/querier_table.h"

unsigned short igmp_rand_state[3];

static const uint8_t no_querier[4] = {255, 255, 255, 255};

bool igmp_is_querier(const igmp_interface *ifc)
{
	return memcmp(ifc->querier_address, ifc->address, 4) == 0;
}

static void igmp_state(const igmp_interface *ifc, const uint8_t *addr, const char *text)
{
	if (debug_level < log_level_state)
		return;
	char buf[igmp_addr_text_size];
	log_warn("IGMP(%s) [%s]: %s\n", ifc->name, igmp_addr_text(addr, buf), text);
}

void igmp_seed_random(uint32_t seconds, uint32_t pid)
{
	querier_seed_random(igmp_rand_state, seconds, pid);
}

void igmp_build_query_frames(igmp_interface *ifc)
{
	uint8_t mac_all_hosts[6];
	igmp_group_mac(mac_all_hosts, all_hosts_group);
	const uint8_t zero[4] = {0, 0, 0, 0};

	uint8_t *f = ifc->general_query_frame;
	igmp_build_frame_header(f, ifc, mac_all_hosts, all_hosts_group, 36);
	f[38] = 0x11;
	f[39] = 100; // Max Resp Code: 10 s
	f[40] = f[41] = 0;
	memset(f + 42, 0, 4);
	f[46] = 0x02; // S clear, QRV 2
	f[47] = 125;  // QQIC
	f[48] = f[49] = 0;
	pkt_put_checksum(f + 24, ip_checksum(f + 14, 24));
	pkt_put_checksum(f + 40, ip_checksum(f + 38, 12));

	// The group, the S flag and both checksums are set before each send.
	memcpy(ifc->group_query_frame, f, igmp_query_frame_size);
	f = ifc->group_query_frame;
	igmp_group_mac(f, zero);
	memcpy(f + 30, zero, 4);
	f[39] = 10; // Max Resp Code: 1 s
	f[24] = f[25] = 0;
	f[40] = f[41] = 0;
}

// RFC 3376 §8: robustness, query interval, query response interval and last
// member query interval.
static void igmp_querier_defaults(igmp_interface *ifc)
{
	ifc->robustness = 2;
	ifc->query_interval = 125;
	ifc->query_response_interval = 100;
	ifc->last_member_query_interval = 10;
}

static void igmp_become_querier(igmp_interface *ifc)
{
	igmp_state(ifc, ifc->address, "Querier mode activated");
	igmp_querier_defaults(ifc);
	memcpy(ifc->querier_address, ifc->address, 4);
	ifc->startup_query_count = 1;
	evm_del_timer(igmp_evm, igmp_send_general_query, ifc);
	igmp_send_general_query(ifc);
}

void igmp_start_interface(igmp_interface *ifc)
{
	igmp_build_mrd_frame(ifc);
	ifc->mrd_initial_count = 2;
	igmp_send_mrd_advert(ifc);
	igmp_build_query_frames(ifc);
	if (igmp_querier_mode == querier_quick) {
		igmp_become_querier(ifc);
		return;
	}
	igmp_querier_defaults(ifc);
	memcpy(ifc->querier_address, no_querier, 4);
	if (igmp_querier_mode != querier_never)
		evm_add_timer(igmp_evm, 125500, igmp_querier_timeout, ifc);
}

void *igmp_thread_main(void *)
{
	evm_run(igmp_evm);
	return nullptr;
}

void igmp_start()
{
	if (igmp_interface_count == 0)
		return;
	igmp_start_thread();
}

void igmp_start_thread()
{
	igmp_seed_random((uint32_t)time(nullptr), (uint32_t)getpid());
	for (uint32_t i = 0; i < igmp_interface_count; i++)
		igmp_start_interface(&igmp_interfaces[i]);
	pthread_t thread;
	int err = pthread_create(&thread, nullptr, igmp_thread_main, nullptr);
	if (err != 0)
		log_fatal("cannot create IGMP thread: %s\n", errtext(err).text);
}

void igmp_send_general_query(void *arg)
{
	igmp_interface *ifc = static_cast<igmp_interface *>(arg);
	if (debug_level >= log_level_packet) {
		char buf[igmp_addr_text_size];
		log_warn("IGMP(%s) [%s]: sending general query\n", ifc->name,
			 igmp_addr_text(ifc->address, buf));
	}
	igmp_inject(ifc, ifc->general_query_frame, igmp_query_frame_size);
	evm_add_timer(igmp_evm,
		      querier_general_query_delay(ifc->query_interval, &ifc->startup_query_count),
		      igmp_send_general_query, ifc);
}

void igmp_querier_timeout(void *arg)
{
	igmp_interface *ifc = static_cast<igmp_interface *>(arg);
	igmp_state(ifc, ifc->querier_address, "Querier timeout");
	if (igmp_querier_mode != querier_never) {
		igmp_become_querier(ifc);
		return;
	}
	igmp_state(ifc, ifc->address, "Querier mode disabled");
	memcpy(ifc->querier_address, no_querier, 4);
}

void igmp_handle_query(igmp_interface *ifc, const uint8_t *src, pkt_view msg)
{
	size_t l = pkt_len(msg);
	if (l < 8) {
		igmp_packet_error(ifc, src, "Packet too short to contain an IGMP query");
		return;
	}
	// RFC 3376 §7.1: a query of 12 bytes or more is IGMPv3; v1 and v2 are
	// not told apart.
	bool v3 = l >= 12;
	uint8_t group[4];
	if (!pkt_copy(msg, 4, group))
		return;
	if (debug_level >= log_level_packet) {
		char s[igmp_addr_text_size], g[igmp_addr_text_size];
		log_warn("IGMP(%s) [%s]: received %s query [group %s]\n", ifc->name,
			 igmp_addr_text(src, s), v3 ? "v3" : "v2", igmp_addr_text(group, g));
	}

	// Snooping switches query from 0.0.0.0 to learn their ports' listeners.
	// A switch is no router: its query must not win the election, which
	// would leave the link without a querier that acts on leaves.
	static const uint8_t zero[4] = {0, 0, 0, 0};
	if (memcmp(src, zero, 4) == 0)
		return;

	switch (querier_elect(src, ifc->querier_address, ifc->address, 4, igmp_querier_mode)) {
	case election_ignore:
		return;
	case election_keep:
		break;
	case election_adopt:
		evm_del_timer(igmp_evm, igmp_send_general_query, ifc);
		memcpy(ifc->querier_address, src, 4);
		if (!v3) {
			// An IGMPv1/v2 query carries only its Max Resp Time.
			uint8_t max_resp = pkt_u8(msg, 1).value_or(0);
			ifc->robustness = 2;
			ifc->query_interval = 125;
			ifc->query_response_interval = max_resp != 0 ? max_resp : 100;
		}
		igmp_state(ifc, ifc->querier_address, "New querier elected");
		break;
	}
	if (v3) {
		// RFC 3376 §4.1.6, §4.1.7: a QRV or QQIC of 0 means the default.
		uint8_t qrv = pkt_u8(msg, 8).value_or(0) & 0x07;
		uint8_t qqic = pkt_u8(msg, 9).value_or(0);
		ifc->robustness = qrv != 0 ? qrv : 2;
		ifc->query_interval = qqic != 0 ? decode_code8(qqic) : 125;
		ifc->query_response_interval = decode_code8(pkt_u8(msg, 1).value_or(0));
	}
	evm_del_timer(igmp_evm, igmp_querier_timeout, ifc);
	evm_add_timer(igmp_evm, igmp_other_querier_ms(ifc), igmp_querier_timeout, ifc);

	// Another querier's group-specific query lowers the group timer
	// (RFC 3376 §6.4.1); with S set, routers do not touch their timers.
	if (v3 && (pkt_u8(msg, 8).value_or(0) & 0x08) != 0)
		return;
	if (memcmp(group, zero, 4) == 0)
		return;
	querier_group_queried(igmp_evm, igmp_find_group(ifc, group), igmp_group_timeout,
			      igmp_queried_group_ms(ifc));
}
