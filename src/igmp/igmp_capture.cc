// IGMP capture: one libpcap handle per interface for receiving and
// injecting, and the layer-by-layer checks of every captured frame.
#include "igmp/igmp_internal.h"

#include <cstring>

#include "core/core.h"

const char igmp_capture_filter[] = "igmp";

int (*igmp_inject_hook)(igmp_interface *ifc, const uint8_t *frame, size_t len);

void igmp_open_capture(igmp_interface *ifc)
{
	pcap_t *p = querier_open_capture(ifc->name, igmp_capture_filter);
	int fd = pcap_get_selectable_fd(p);
	if (fd < 0)
		log_fatal("pcap_get_selectable_fd for IGMP interface %s failed: %s\n", ifc->name,
			  pcap_geterr(p));
	evm_add_fd(igmp_evm, fd, igmp_receive, ifc);
	ifc->pcap = p;
}

void igmp_packet_error(const igmp_interface *ifc, const uint8_t *src, const char *text)
{
	if (debug_level < log_level_state)
		return;
	char buf[igmp_addr_text_size];
	log_warn("IGMP(%s) [%s]: %s\n", ifc->name, igmp_addr_text(src, buf), text);
}

void igmp_inject(igmp_interface *ifc, const uint8_t *frame, size_t len)
{
	int rc = igmp_inject_hook != nullptr ? igmp_inject_hook(ifc, frame, len)
					     : pcap_inject(ifc->pcap, frame, len);
	if (rc == -1)
		log_warn_limited(
			&ifc->inject_limit, "IGMP(%s): pcap_inject failed: %s\n", ifc->name,
			ifc->pcap != nullptr ? pcap_geterr(ifc->pcap) : "no capture handle");
}

static void igmp_receive_one(u_char *arg, const pcap_pkthdr *hdr, const u_char *data)
{
	// Examined in place in libpcap's buffer, bounded by what was captured.
	igmp_receive_frame(reinterpret_cast<igmp_interface *>(arg), pkt_view{{data, hdr->caplen}});
}

void igmp_receive(void *arg)
{
	// Every frame of one read: BPF hands the library its whole buffer at
	// once and the descriptor stops being readable, so a frame left behind
	// would wait for the next one to arrive. One read is bounded, so the
	// timers still get their turn.
	igmp_interface *ifc = static_cast<igmp_interface *>(arg);
	if (pcap_dispatch(ifc->pcap, -1, igmp_receive_one, reinterpret_cast<u_char *>(ifc)) ==
	    PCAP_ERROR)
		querier_read_failed(ifc->pcap, "IGMP", ifc->name, &ifc->read_limit,
				    &ifc->read_errors);
}

// One if and one early return per check, in this order: the first failing
// check decides the message.
void igmp_receive_frame(igmp_interface *ifc, pkt_view frame)
{
	size_t c = pkt_len(frame);
	if (c < 34) {
		igmp_packet_error(ifc, nullptr, "Packet too short to contain an IPv4 header");
		return;
	}
	if (pkt_u16(frame, 12) != 0x0800) {
		igmp_packet_error(ifc, nullptr, "Packet is not an IPv4 packet");
		return;
	}
	uint8_t src[4];
	if (!pkt_copy(frame, 26, src)) // within the 34 bytes checked above
		return;
	// Our own queries and advertisements, looped back by the capture.
	if (memcmp(src, ifc->address, 4) == 0)
		return;
	size_t h = (size_t)(pkt_u8(frame, 14).value_or(0) & 0x0f) * 4;
	if (c - 14 < h) {
		igmp_packet_error(ifc, nullptr, "IP header overrun");
		return;
	}
	if (ip_checksum(pkt_sub(frame, 14, h)) != 0) {
		igmp_packet_error(ifc, src, "IP checksum error");
		return;
	}
	size_t t = pkt_u16(frame, 16).value_or(0);
	if (t < h) {
		igmp_packet_error(ifc, src, "IP packet length error");
		return;
	}
	if (c - 14 < t) {
		igmp_packet_error(ifc, src, "IP packet overrun");
		return;
	}
	if (pkt_u8(frame, 23) != 2) {
		igmp_packet_error(ifc, src, "Packet is not an IGMP packet");
		return;
	}
	// RFC 3376 §4: every IGMPv2/v3 message carries the Router Alert option
	// (RFC 2113); only the first option is looked at.
	if (h <= 23) {
		igmp_packet_error(ifc, src, "IP header too short to contain a Router Alert option");
		return;
	}
	if (pkt_u8(frame, 34) != 0x94 || pkt_u8(frame, 35) != 4) {
		igmp_packet_error(ifc, src, "Packet does not contain a Router Alert option");
		return;
	}
	size_t l = t - h;
	if (l < 4) {
		igmp_packet_error(ifc, src, "Packet too short to contain an IGMP header");
		return;
	}
	// Link padding beyond the IP total length never reaches a handler.
	pkt_view msg = pkt_sub(frame, 14 + h, l);
	if (ip_checksum(msg) != 0) {
		igmp_packet_error(ifc, src, "IGMP checksum error");
		return;
	}
	switch (pkt_u8(msg, 0).value_or(0)) { // type 0 is unknown
	case 0x11:
		igmp_handle_query(ifc, src, msg);
		return;
	case 0x12:
		igmp_handle_v1_report(ifc, src, msg);
		return;
	case 0x16:
		igmp_handle_v2_report(ifc, src, msg);
		return;
	case 0x17:
		igmp_handle_leave(ifc, src, msg);
		return;
	case 0x22:
		igmp_handle_v3_report(ifc, src, msg);
		return;
	case 0x30: // other routers' advertisements and terminations (RFC 4286)
	case 0x32:
		return;
	case 0x31:
		igmp_handle_mrd_solicitation(ifc, src);
		return;
	default:
		igmp_packet_error(ifc, src, "Unknown IGMP type received");
		return;
	}
}

void igmp_build_frame_header(uint8_t *f, const igmp_interface *ifc, const uint8_t dst_mac[6],
			     const uint8_t dst[4], uint16_t total_length)
{
	memcpy(f, dst_mac, 6);
	memcpy(f + 6, ifc->hwaddr, 6);
	f[12] = 0x08;
	f[13] = 0x00;
	f[14] = 0x46;
	f[15] = 0xc0; // internetwork control
	f[16] = (uint8_t)(total_length >> 8);
	f[17] = (uint8_t)total_length;
	f[18] = f[19] = 0;
	f[20] = 0x40; // don't fragment
	f[21] = 0;
	f[22] = 1; // RFC 3376 §4: TTL 1
	f[23] = 2; // IGMP
	f[24] = f[25] = 0;
	memcpy(f + 26, ifc->address, 4);
	memcpy(f + 30, dst, 4);
	f[34] = 0x94; // Router Alert, RFC 2113
	f[35] = 0x04;
	f[36] = f[37] = 0;
}
