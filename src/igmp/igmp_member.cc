// IGMP membership tracking: reports and leaves turn into group state, and
// group state into forwarding on the bridge interfaces of the group.
#include "igmp/igmp_internal.h"

#include <cstring>

#include "core/core.h"
#include "querier/querier_table.h"

static void igmp_packet_line(const igmp_interface *ifc, const uint8_t *src, const char *what,
			     const uint8_t *group)
{
	if (debug_level < log_level_packet)
		return;
	char s[igmp_addr_text_size], g[igmp_addr_text_size];
	log_warn("IGMP(%s) [%s]: received %s [group %s]\n", ifc->name, igmp_addr_text(src, s), what,
		 igmp_addr_text(group, g));
}

static void igmp_group_state(const igmp_interface *ifc, const uint8_t *addr, const char *text)
{
	if (debug_level < log_level_state)
		return;
	char buf[igmp_addr_text_size];
	log_warn("IGMP(%s) [%s]: %s\n", ifc->name, igmp_addr_text(addr, buf), text);
}

igmp_group *igmp_find_group(igmp_interface *ifc, const uint8_t *addr)
{
	// RFC 3376 §6: the local network control block is never reported on.
	if (addr[0] == 224 && addr[1] == 0 && addr[2] == 0)
		return nullptr;
	bool taken;
	igmp_group *g = querier_find_slot(ifc, addr, &taken);
	if (g == nullptr) {
		igmp_group_state(ifc, addr, "Group list full -- group ignored");
		return nullptr;
	}
	// The slot's v1 host present timer may outlive its last group (a
	// timeout leaves it running); the new group starts without one, as
	// its cleared flag says.
	if (taken)
		evm_del_timer(igmp_evm, igmp_v1_host_timeout, g);
	return g;
}

static void igmp_listener_present(igmp_group *g)
{
	querier_listener_present(igmp_evm, g, igmp_group_timeout,
				 igmp_group_membership_ms(g->interface));
}

// The group of an IGMPv1/v2 report or leave: 8 bytes, the group at 4.
static igmp_group *igmp_message_group(igmp_interface *ifc, const uint8_t *src, pkt_view msg,
				      const char *too_short)
{
	uint8_t group[4];
	if (pkt_len(msg) < 8 || !pkt_copy(msg, 4, group)) {
		igmp_packet_error(ifc, src, too_short);
		return nullptr;
	}
	return igmp_find_group(ifc, group);
}

void igmp_handle_v1_report(igmp_interface *ifc, const uint8_t *src, pkt_view msg)
{
	igmp_group *g =
		igmp_message_group(ifc, src, msg, "Packet too short to contain an IGMP v1 report");
	if (g == nullptr)
		return;
	// RFC 3376 §7.3.2: while a v1 host is present, leaves are ignored.
	// The timer may still be pending from before a timeout or slot reuse,
	// so it is always cancelled before it is armed: one per group at most.
	evm_del_timer(igmp_evm, igmp_v1_host_timeout, g);
	g->v1_host_present = 1;
	evm_add_timer(igmp_evm, igmp_group_membership_ms(ifc), igmp_v1_host_timeout, g);
	igmp_packet_line(ifc, src, "v1 report", g->address);
	igmp_listener_present(g);
}

void igmp_handle_v2_report(igmp_interface *ifc, const uint8_t *src, pkt_view msg)
{
	igmp_group *g =
		igmp_message_group(ifc, src, msg, "Packet too short to contain an IGMP v2 report");
	if (g == nullptr)
		return;
	igmp_packet_line(ifc, src, "v2 report", g->address);
	igmp_listener_present(g);
}

void igmp_handle_leave(igmp_interface *ifc, const uint8_t *src, pkt_view msg)
{
	igmp_group *g =
		igmp_message_group(ifc, src, msg, "Packet too short to contain an IGMP leave");
	if (g == nullptr)
		return;
	igmp_packet_line(ifc, src, "v2 leave", g->address);
	igmp_group_leave(ifc, g);
}

void igmp_handle_v3_report(igmp_interface *ifc, const uint8_t *src, pkt_view msg)
{
	if (pkt_len(msg) < 8) {
		igmp_packet_error(ifc, src, "Packet too short to contain an IGMP v3 report");
		return;
	}
	// RFC 3376 §4.2: records in order; earlier ones keep their effect
	// when a later one is faulty.
	uint32_t records = pkt_u16(msg, 6).value_or(0);
	size_t off = 8;
	size_t remaining = pkt_len(msg) - 8;
	for (uint32_t r = 0; r < records; r++) {
		// Record type, auxiliary data length, number of sources, group.
		uint8_t head[8];
		if (remaining < 8 || !pkt_copy(msg, off, head)) {
			igmp_packet_error(ifc, src,
					  "Group record header overrun in IGMP v3 report");
			return;
		}
		uint32_t type = head[0];
		uint32_t sources = (uint32_t)head[2] << 8 | head[3];
		size_t size = 8 + 4 * ((size_t)head[1] + sources);
		if (remaining < size) {
			igmp_packet_error(ifc, src, "Group record data overrun in IGMP v3 report");
			return;
		}
		remaining -= size;
		off += size;
		igmp_group *g = igmp_find_group(ifc, head + 4);
		if (g == nullptr)
			continue;
		if (debug_level >= log_level_packet) {
			char s[igmp_addr_text_size], a[igmp_addr_text_size];
			log_warn("IGMP(%s) [%s]: received v3 report type %d [group %s]\n",
				 ifc->name, igmp_addr_text(src, s), (int)type,
				 igmp_addr_text(g->address, a));
		}
		switch (querier_record_effect_of(type, sources)) {
		case record_present:
			igmp_listener_present(g);
			break;
		case record_leave:
			igmp_group_leave(ifc, g);
			break;
		case record_nothing:
			break;
		case record_unknown:
			igmp_packet_error(ifc, src, "Unknown group record type in IGMP v3 report");
			return;
		}
	}
}

void igmp_group_timeout(void *arg)
{
	igmp_group *g = static_cast<igmp_group *>(arg);
	igmp_group_state(g->interface, g->address, "Group membership timeout");
	querier_group_expired(igmp_evm, g, igmp_send_group_query);
}

void igmp_v1_host_timeout(void *arg)
{
	igmp_group *g = static_cast<igmp_group *>(arg);
	if (debug_level >= log_level_packet)
		log_warn("IGMP(%s) []: v1 host present timeout\n", g->interface->name);
	g->v1_host_present = 0;
}

void igmp_group_leave(igmp_interface *ifc, igmp_group *g)
{
	// RFC 3376 §6.4.2: only the querier runs the last-member procedure, and
	// not while an IGMPv1 host would not answer it (§7.3.2).
	if (!igmp_is_querier(ifc) || !g->active || g->v1_host_present || g->group_query_count != 0)
		return;
	querier_group_leave(igmp_evm, g, ifc->robustness, igmp_last_member_query_ms(ifc),
			    igmp_group_timeout, igmp_send_group_query);
}

void igmp_send_group_query(void *arg)
{
	igmp_group *g = static_cast<igmp_group *>(arg);
	igmp_interface *ifc = g->interface;
	if (debug_level >= log_level_packet) {
		char s[igmp_addr_text_size], a[igmp_addr_text_size];
		log_warn("IGMP(%s) [%s]: sending query [group %s]\n", ifc->name,
			 igmp_addr_text(ifc->address, s), igmp_addr_text(g->address, a));
	}
	uint8_t *f = ifc->group_query_frame;
	igmp_group_mac(f, g->address);
	memcpy(f + 30, g->address, 4);
	memcpy(f + 42, g->address, 4);
	// RFC 3376 §6.6.3.1: the repeats carry S so that routers keep their
	// timers; the first query of a sequence lowers them.
	if (g->group_query_count != ifc->robustness)
		f[46] |= 0x08;
	else
		f[46] &= (uint8_t)~0x08;
	f[24] = f[25] = 0;
	pkt_put_checksum(f + 24, ip_checksum(f + 14, 24));
	f[40] = f[41] = 0;
	pkt_put_checksum(f + 40, ip_checksum(f + 38, 12));
	igmp_inject(ifc, f, igmp_query_frame_size);
	querier_group_query_sent(igmp_evm, g, igmp_group_query_spacing_ms(ifc),
				 igmp_send_group_query);
}
