// MLD listener tracking: reports and done messages turn into group state,
// and group state into forwarding on the bridge interfaces of the group.
#include "mld/mld_internal.h"

#include <cstring>

#include "core/core.h"
#include "querier/querier_table.h"

static void mld_packet_line(const mld_interface *ifc, const uint8_t *src, const char *what,
			    const uint8_t *group)
{
	if (debug_level < log_level_packet)
		return;
	char s[mld_addr_text_size], g[mld_addr_text_size];
	log_warn("MLD(%s) [%s]: received %s [group %s]\n", ifc->name, mld_addr_text(src, s), what,
		 mld_addr_text(group, g));
}

static void mld_group_state(const mld_interface *ifc, const uint8_t *addr, const char *text)
{
	if (debug_level < log_level_state)
		return;
	char buf[mld_addr_text_size];
	log_warn("MLD(%s) [%s]: %s\n", ifc->name, mld_addr_text(addr, buf), text);
}

mld_group *mld_find_group(mld_interface *ifc, const uint8_t *addr)
{
	// Link-scope groups (ff02::/16: all-nodes, solicited-node, ...) are
	// never forwarded, so they are not tracked either.
	if (addr[0] == 0xff && addr[1] == 0x02)
		return nullptr;
	bool taken;
	mld_group *g = querier_find_slot(ifc, addr, &taken);
	if (g == nullptr)
		mld_group_state(ifc, addr, "Group list full -- group ignored");
	return g;
}

static void mld_listener_present(mld_group *g)
{
	querier_listener_present(mld_evm, g, mld_group_timeout,
				 mld_group_membership_ms(g->interface));
}

// The group of an MLDv1 report or done: 24 bytes, the group at 8.
static mld_group *mld_message_group(mld_interface *ifc, const uint8_t *src, pkt_view msg,
				    const char *too_short)
{
	uint8_t group[16];
	if (pkt_len(msg) < 24 || !pkt_copy(msg, 8, group)) {
		mld_packet_error(ifc, src, too_short);
		return nullptr;
	}
	return mld_find_group(ifc, group);
}

void mld_handle_v1_report(mld_interface *ifc, const uint8_t *src, pkt_view msg)
{
	mld_group *g =
		mld_message_group(ifc, src, msg, "Packet too short to contain an MLD v1 report");
	if (g == nullptr)
		return;
	mld_packet_line(ifc, src, "v1 report", g->address);
	mld_listener_present(g);
}

void mld_handle_done(mld_interface *ifc, const uint8_t *src, pkt_view msg)
{
	mld_group *g = mld_message_group(ifc, src, msg, "Packet too short to contain an MLD done");
	if (g == nullptr)
		return;
	mld_packet_line(ifc, src, "v1 done", g->address);
	mld_group_leave(ifc, g);
}

void mld_handle_v2_report(mld_interface *ifc, const uint8_t *src, pkt_view msg)
{
	if (pkt_len(msg) < 8) {
		mld_packet_error(ifc, src, "Packet too short to contain an MLD v2 report");
		return;
	}
	// RFC 3810 §5.2: records in order; earlier ones keep their effect
	// when a later one is faulty.
	uint32_t records = pkt_u16(msg, 6).value_or(0);
	size_t off = 8;
	size_t remaining = pkt_len(msg) - 8;
	for (uint32_t r = 0; r < records; r++) {
		// Record type, auxiliary data length, number of sources, group.
		uint8_t head[20];
		if (remaining < 20 || !pkt_copy(msg, off, head)) {
			mld_packet_error(ifc, src, "Group record header overrun in MLD v2 report");
			return;
		}
		uint32_t type = head[0];
		uint32_t sources = (uint32_t)head[2] << 8 | head[3];
		size_t size = 20 + 16 * (size_t)sources + 4 * (size_t)head[1];
		if (remaining < size) {
			mld_packet_error(ifc, src, "Group record data overrun in MLD v2 report");
			return;
		}
		remaining -= size;
		off += size;
		mld_group *g = mld_find_group(ifc, head + 4);
		if (g == nullptr)
			continue;
		if (debug_level >= log_level_packet) {
			char s[mld_addr_text_size], a[mld_addr_text_size];
			log_warn("MLD(%s) [%s]: received v2 report type %d [group %s]\n", ifc->name,
				 mld_addr_text(src, s), (int)type, mld_addr_text(g->address, a));
		}
		switch (querier_record_effect_of(type, sources)) {
		case record_present:
			mld_listener_present(g);
			break;
		case record_leave:
			mld_group_leave(ifc, g);
			break;
		case record_nothing:
			break;
		case record_unknown:
			mld_packet_error(ifc, src, "Unknown group record type in MLD v2 report");
			return;
		}
	}
}

void mld_group_timeout(void *arg)
{
	mld_group *g = static_cast<mld_group *>(arg);
	mld_group_state(g->interface, g->address, "Group membership timeout");
	querier_group_expired(mld_evm, g, mld_send_group_query);
}

void mld_group_leave(mld_interface *ifc, mld_group *g)
{
	// RFC 3810 §7.6.2: only the querier runs the last-listener procedure.
	if (!mld_is_querier(ifc) || !g->active || g->group_query_count != 0)
		return;
	querier_group_leave(mld_evm, g, ifc->robustness, mld_last_member_query_ms(ifc),
			    mld_group_timeout, mld_send_group_query);
}

void mld_send_group_query(void *arg)
{
	mld_group *g = static_cast<mld_group *>(arg);
	mld_interface *ifc = g->interface;
	if (debug_level >= log_level_packet) {
		char s[mld_addr_text_size], a[mld_addr_text_size];
		log_warn("MLD(%s) [%s]: sending query [group %s]\n", ifc->name,
			 mld_addr_text(ifc->address, s), mld_addr_text(g->address, a));
	}
	uint8_t *f = ifc->group_query_frame;
	memcpy(f + 2, g->address + 12, 4); // 33:33 + low 32 bits, RFC 2464 §7
	memcpy(f + 38, g->address, 16);
	memcpy(f + 70, g->address, 16);
	// RFC 3810 §7.6.3.1: the repeats carry S so that routers keep their
	// timers; the first query of a sequence lowers them.
	if (g->group_query_count != ifc->robustness)
		f[86] |= 0x08;
	else
		f[86] &= (uint8_t)~0x08;
	f[64] = f[65] = 0;
	pkt_put_checksum(f + 64, icmp6_checksum(f + 62, 28, f + 22, f + 38, 58));
	mld_inject(ifc, f, mld_query_frame_size);
	querier_group_query_sent(mld_evm, g, mld_group_query_spacing_ms(ifc), mld_send_group_query);
}
