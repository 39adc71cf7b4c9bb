// MLD querier inside: the tables, the handlers and the seams that the
// MLD files and their tests and fuzzers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <net/if.h>
#include <pcap/pcap.h>

#include "bridge/bridge.h"
#include "config/config.h"
#include "evm/evm.h"
#include "mld/mld.h"
#include "packet/packet.h"
#include "querier/querier.h"

struct mld_interface;

struct mld_group {
	mld_interface *interface;
	bridge_interface **bridge_interfaces; // empty for a learned group
	uint32_t bridge_interface_capacity;
	uint32_t bridge_interface_count;
	uint32_t active; // listeners present: mld_group_timeout is armed
	uint8_t address[16];
	uint32_t group_query_count; // address-specific queries still to send
};

inline constexpr size_t mld_mrd_frame_size = 70;
inline constexpr size_t mld_query_frame_size = 90;

struct mld_interface {
	mld_group *groups; // bridge groups first, then learned groups
	uint32_t group_capacity;
	uint32_t group_count;
	uint32_t bridge_group_count;
	char name[IF_NAMESIZE];
	uint32_t ifindex;
	uint8_t address[16]; // link-local: source of all we send, and how our frames are known
	uint8_t hwaddr[6];
	pcap_t *pcap;
	uint8_t querier_address[16]; // all ones: none known; == address: us
	uint32_t robustness;
	uint32_t query_interval;             // seconds
	uint32_t query_response_interval;    // milliseconds
	uint32_t last_member_query_interval; // milliseconds
	uint32_t mrd_initial_count;
	uint32_t startup_query_count;
	uint8_t mrd_advert_frame[mld_mrd_frame_size];
	uint8_t general_query_frame[mld_query_frame_size];
	uint8_t group_query_frame[mld_query_frame_size];
	mrd_rate mrd_sent;      // advertisements, for MaxMessageRate
	log_limit inject_limit; // failed injections
	log_limit read_limit;   // failed capture reads
	uint64_t read_errors;   // capture reads that failed
	uint32_t link;          // its interface in the watch's table
	uint32_t paused;        // down, gone or without its address: no capture, no frames
	log_limit follow_limit; // captures that could not be opened again
};

// Owned by the main thread until mld_start, by the MLD thread afterwards.
extern mld_interface *mld_interfaces;
extern uint32_t mld_interface_count;
extern uint32_t mld_interface_capacity;
extern evm *mld_evm;
extern unsigned short mld_rand_state[3];

// RFC 3810 §9: the intervals, from the values in force on the interface
// (taken over from another querier, §9.1 to §9.3), in milliseconds.
inline uint32_t mld_group_membership_ms(const mld_interface *ifc) // §9.4, plus 10 ms
{
	return ifc->robustness * ifc->query_interval * 1000 + ifc->query_response_interval + 10;
}
inline uint32_t mld_other_querier_ms(const mld_interface *ifc) // §9.5
{
	return ifc->robustness * ifc->query_interval * 1000 + ifc->query_response_interval / 2;
}
inline uint32_t mld_last_member_query_ms(const mld_interface *ifc) // §9.14, plus 10 ms
{
	return ifc->last_member_query_interval * ifc->robustness + 10;
}
inline uint32_t mld_group_query_spacing_ms(const mld_interface *ifc) // §9.8
{
	return ifc->last_member_query_interval;
}
// The group timer after another querier's address-specific query (§7.6.1),
// plus 10 ms.
inline uint32_t mld_queried_group_ms(const mld_interface *ifc)
{
	return ifc->query_response_interval * ifc->robustness + 10;
}

// Tables (mld_table.cc).
void mld_register_into(mld_interface *&list, uint32_t &count, uint32_t &capacity,
		       bridge_interface *bi);
// What the event manager needs for the tables.
int mld_fds_for(uint32_t interfaces);
int mld_timers_for(uint32_t interfaces, uint64_t slots);
// The set-up of a querier that starts on a reload: no interface yet, no
// listing, no capture; the reload's tables follow.
void mld_setup_empty();
void mld_print_listing(); // the "MLD:" listing of the foreground
void mld_setup_tables();  // freezes the lists and creates mld_evm
// Releases the tables and mld_evm, for tests and fuzzing, as config_reset
// does for the configuration; the daemon keeps them until it exits.
void mld_reset();
inline constexpr size_t mld_addr_text_size = 46;
// "unknown" for null (no source), "[unknown]" when it cannot be converted.
const char *mld_addr_text(const uint8_t *addr, char buf[mld_addr_text_size]);
// The control socket's view of the tables, on the MLD thread.
struct querier_status;
void mld_status_fill(querier_status *s);

// Capture and validation (mld_capture.cc).
extern const char mld_capture_filter[];
void mld_open_capture(mld_interface *ifc);
void mld_receive(void *ifc); // descriptor callback: every frame of one read
// The checks on one captured frame, in their order, and the dispatch to the
// handlers; pure apart from what the handlers do. Fed byte arrays by the
// unit tests and the fuzzer.
void mld_receive_frame(mld_interface *ifc, pkt_view frame);
void mld_packet_error(const mld_interface *ifc, const uint8_t *src, const char *text);
// Every frame the querier sends goes through here; a failure is logged.
void mld_inject(mld_interface *ifc, const uint8_t *frame, size_t len);
// Test seam: when set, mld_inject calls it instead of pcap_inject; a
// result of -1 is reported as an injection failure.
extern int (*mld_inject_hook)(mld_interface *ifc, const uint8_t *frame, size_t len);
// Ethernet, IPv6 and Hop-by-Hop (Router Alert, PadN) headers, 62 bytes,
// that the queries and the advertisement share, from ifc to dst.
void mld_build_frame_header(uint8_t *frame, const mld_interface *ifc, const uint8_t dst_mac[6],
			    const uint8_t dst[16], uint16_t payload_length);

// Querier election and general queries (mld_querier.cc).
void mld_seed_random(uint32_t seconds, uint32_t pid);
void mld_start_interface(mld_interface *ifc); // adverts, frames, first timers
void mld_build_query_frames(mld_interface *ifc);
void *mld_thread_main(void *unused);
void mld_start_thread();
void mld_send_general_query(void *ifc);
void mld_querier_timeout(void *ifc);
void mld_handle_query(mld_interface *ifc, const uint8_t *src, pkt_view msg);
bool mld_is_querier(const mld_interface *ifc);

// Listener tracking (mld_member.cc).
mld_group *mld_find_group(mld_interface *ifc, const uint8_t *addr);
void mld_handle_v1_report(mld_interface *ifc, const uint8_t *src, pkt_view msg);
void mld_handle_done(mld_interface *ifc, const uint8_t *src, pkt_view msg);
void mld_handle_v2_report(mld_interface *ifc, const uint8_t *src, pkt_view msg);
void mld_group_leave(mld_interface *ifc, mld_group *g);
void mld_group_timeout(void *group);
void mld_send_group_query(void *group);

// Changing interfaces (mld_link.cc): the inbox, opened at set-up, and one
// change applied to the interface record it concerns.
void mld_open_inbox();
// A reload's tables adopted on the calling thread, the querier's.
void mld_adopt_plan(mld_plan *p);
void mld_apply_link(mld_interface *ifc, const link_change *c);

// Multicast router discovery (mld_mrd.cc).
void mld_build_mrd_frame(mld_interface *ifc);
void mld_send_mrd_advert(void *ifc);
void mld_handle_mrd_solicitation(mld_interface *ifc, const uint8_t *src);
