// MLD querier election (RFC 3810 §7.6.2, simplified, steered by the querier
// mode), general queries, and the start of the MLD thread.
#include "mld/mld_internal.h"

#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "core/core.h"
#include "querier/querier_table.h"

unsigned short mld_rand_state[3];

static const uint8_t no_querier[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
				       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool mld_is_querier(const mld_interface *ifc)
{
	return memcmp(ifc->querier_address, ifc->address, 16) == 0;
}

static void mld_state(const mld_interface *ifc, const uint8_t *addr, const char *text)
{
	if (debug_level < log_level_state)
		return;
	char buf[mld_addr_text_size];
	log_warn("MLD(%s) [%s]: %s\n", ifc->name, mld_addr_text(addr, buf), text);
}

void mld_seed_random(uint32_t seconds, uint32_t pid)
{
	querier_seed_random(mld_rand_state, seconds, pid);
}

void mld_build_query_frames(mld_interface *ifc)
{
	// RFC 2464 §7: 33:33 and the low 32 bits of the group.
	static const uint8_t mac_all_nodes[6] = {0x33, 0x33, 0, 0, 0, 0x01};
	static const uint8_t mac_template[6] = {0x33, 0x33, 0, 0, 0, 0};
	static const uint8_t all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
					      0,    0,    0, 0, 0, 0, 0, 0x01};
	static const uint8_t unspecified[16] = {};

	// MLDv2 query, RFC 3810 §5.1: the codes we send are below the
	// exponential range and written literally.
	uint8_t *f = ifc->general_query_frame;
	memset(f, 0, mld_query_frame_size);
	mld_build_frame_header(f, ifc, mac_all_nodes, all_nodes, 36);
	f[62] = 130;
	f[66] = 10000 >> 8; // Maximum Response Code: 10 s, in ms
	f[67] = 10000 & 0xff;
	f[86] = 0x02; // S clear, QRV 2
	f[87] = 125;  // QQIC
	pkt_put_checksum(&f[64], icmp6_checksum(&f[62], 28, &f[22], &f[38], 58));

	// The group, the S flag and the checksum are set before each send.
	f = ifc->group_query_frame;
	memset(f, 0, mld_query_frame_size);
	mld_build_frame_header(f, ifc, mac_template, unspecified, 36);
	f[62] = 130;
	f[66] = 1000 >> 8; // Maximum Response Code: 1 s
	f[67] = 1000 & 0xff;
	f[86] = 0x02;
	f[87] = 125;
}

// RFC 3810 §9: robustness, query interval, query response interval and last
// listener query interval.
static void mld_querier_defaults(mld_interface *ifc)
{
	ifc->robustness = 2;
	ifc->query_interval = 125;
	ifc->query_response_interval = 10000;
	ifc->last_member_query_interval = 1000;
}

static void mld_become_querier(mld_interface *ifc)
{
	mld_state(ifc, ifc->address, "Querier mode activated");
	mld_querier_defaults(ifc);
	memcpy(ifc->querier_address, ifc->address, 16);
	ifc->startup_query_count = 1;
	evm_del_timer(mld_evm, mld_send_general_query, ifc);
	mld_send_general_query(ifc);
}

void mld_start_interface(mld_interface *ifc)
{
	mld_build_mrd_frame(ifc);
	ifc->mrd_initial_count = 2;
	mld_send_mrd_advert(ifc);
	mld_build_query_frames(ifc);
	if (mld_querier_mode == querier_quick) {
		mld_become_querier(ifc);
		return;
	}
	mld_querier_defaults(ifc);
	memcpy(ifc->querier_address, no_querier, 16);
	if (mld_querier_mode != querier_never)
		evm_add_timer(mld_evm, 125500, mld_querier_timeout, ifc);
}

void *mld_thread_main(void *)
{
	evm_run(mld_evm);
	return nullptr;
}

void mld_start()
{
	if (mld_interface_count == 0)
		return;
	mld_start_thread();
}

void mld_start_thread()
{
	mld_seed_random((uint32_t)time(nullptr), (uint32_t)getpid());
	for (uint32_t i = 0; i < mld_interface_count; i++)
		mld_start_interface(&mld_interfaces[i]);
	pthread_t thread;
	int err = pthread_create(&thread, nullptr, mld_thread_main, nullptr);
	if (err != 0)
		log_fatal("cannot create MLD thread: %s\n", errtext(err).text);
}

void mld_send_general_query(void *arg)
{
	mld_interface *ifc = static_cast<mld_interface *>(arg);
	if (debug_level >= log_level_packet) {
		char buf[mld_addr_text_size];
		log_warn("MLD(%s) [%s]: sending general query\n", ifc->name,
			 mld_addr_text(ifc->address, buf));
	}
	mld_inject(ifc, ifc->general_query_frame, mld_query_frame_size);
	evm_add_timer(mld_evm,
		      querier_general_query_delay(ifc->query_interval, &ifc->startup_query_count),
		      mld_send_general_query, ifc);
}

void mld_querier_timeout(void *arg)
{
	mld_interface *ifc = static_cast<mld_interface *>(arg);
	mld_state(ifc, ifc->querier_address, "Querier timeout");
	if (mld_querier_mode != querier_never) {
		mld_become_querier(ifc);
		return;
	}
	mld_state(ifc, ifc->address, "Querier mode disabled");
	memcpy(ifc->querier_address, no_querier, 16);
}

void mld_handle_query(mld_interface *ifc, const uint8_t *src, pkt_view msg)
{
	size_t l = pkt_len(msg);
	if (l < 24) {
		mld_packet_error(ifc, src, "Packet too short to contain an MLD query");
		return;
	}
	// RFC 3810 §8.1: a query of 28 bytes or more is MLDv2.
	bool v2 = l >= 28;
	uint8_t group[16];
	if (!pkt_copy(msg, 8, group))
		return;
	if (debug_level >= log_level_packet) {
		char s[mld_addr_text_size], g[mld_addr_text_size];
		log_warn("MLD(%s) [%s]: received %s query [group %s]\n", ifc->name,
			 mld_addr_text(src, s), v2 ? "v2" : "v1", mld_addr_text(group, g));
	}

	switch (querier_elect(src, ifc->querier_address, ifc->address, 16, mld_querier_mode)) {
	case election_ignore:
		return;
	case election_keep:
		break;
	case election_adopt:
		evm_del_timer(mld_evm, mld_send_general_query, ifc);
		memcpy(ifc->querier_address, src, 16);
		if (!v2) {
			// An MLDv1 query carries no timer values: the defaults.
			ifc->robustness = 2;
			ifc->query_interval = 125;
			ifc->query_response_interval = 10000;
		}
		mld_state(ifc, ifc->querier_address, "New querier elected");
		break;
	}
	if (v2) {
		// RFC 3810 §9.1, §9.2, §9.3: adopt the querier's values; a QRV or
		// QQIC of 0 means the default (§5.1.8, §5.1.9).
		uint8_t qrv = pkt_u8(msg, 24).value_or(0) & 0x07;
		uint8_t qqic = pkt_u8(msg, 25).value_or(0);
		ifc->robustness = qrv != 0 ? qrv : 2;
		ifc->query_interval = qqic != 0 ? decode_code8(qqic) : 125;
		ifc->query_response_interval = decode_code16(pkt_u16(msg, 4).value_or(0));
	}
	evm_del_timer(mld_evm, mld_querier_timeout, ifc);
	evm_add_timer(mld_evm, mld_other_querier_ms(ifc), mld_querier_timeout, ifc);

	// Another querier's address-specific query lowers the group timer
	// (RFC 3810 §7.6.1); with S set, routers do not touch their timers.
	if (v2 && (pkt_u8(msg, 24).value_or(0) & 0x08) != 0)
		return;
	static const uint8_t unspecified[16] = {};
	if (memcmp(group, unspecified, 16) == 0)
		return;
	querier_group_queried(mld_evm, mld_find_group(ifc, group), mld_group_timeout,
			      mld_queried_group_ms(ifc));
}
