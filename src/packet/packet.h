// Packet utilities: bounded byte views, Internet/ICMPv6 checksums, IGMPv3/MLDv2
// time codes. Leaves: nothing else of the daemon is included here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

// A received packet is only ever read through this view: every accessor
// checks the length, so no handler can read past what was captured.
struct pkt_view {
	std::span<const uint8_t> bytes;
};

inline bool pkt_has(pkt_view v, size_t off, size_t len)
{
	return off <= v.bytes.size() && len <= v.bytes.size() - off;
}

inline size_t pkt_len(pkt_view v) { return v.bytes.size(); }

// A field is absent when its bytes are not all there, and an absent field
// equals no value: a check such as "must be 0" fails on it instead of
// passing on a 0 that never arrived. Where a handler needs a number, it says
// with value_or what absence means.
inline std::optional<uint8_t> pkt_u8(pkt_view v, size_t off)
{
	if (!pkt_has(v, off, 1))
		return std::nullopt;
	return v.bytes[off];
}

inline std::optional<uint16_t> pkt_u16(pkt_view v, size_t off)
{
	if (!pkt_has(v, off, 2))
		return std::nullopt;
	return (uint16_t)(v.bytes[off] << 8 | v.bytes[off + 1]);
}

// The bytes [off, off + len), or an empty view when they are not all there.
inline pkt_view pkt_sub(pkt_view v, size_t off, size_t len)
{
	if (!pkt_has(v, off, len))
		return pkt_view{};
	return pkt_view{v.bytes.subspan(off, len)};
}

// A record of the local system's own layout (a kernel message header or
// attribute), in host order, at off: false, and out untouched, when its
// bytes are not all there.
template <class T>
[[nodiscard]] inline bool pkt_record(std::span<const uint8_t> bytes, size_t off, T *out)
{
	if (!pkt_has(pkt_view{bytes}, off, sizeof *out))
		return false;
	memcpy(out, bytes.data() + off, sizeof *out);
	return true;
}

// Addresses and other byte strings leave the view only as a checked copy:
// false, and out untouched, when they are not all there.
template <size_t N>
[[nodiscard]] inline bool pkt_copy(pkt_view v, size_t off, uint8_t (&out)[N])
{
	if (!pkt_has(v, off, N))
		return false;
	memcpy(out, v.bytes.data() + off, N);
	return true;
}

uint16_t ip_checksum(const void *data, int32_t len);
uint16_t icmp6_checksum(const void *msg, int32_t len, const uint8_t src[16], const uint8_t dst[16],
			int next_header);
// The checksums of a received unit, read through its view.
inline uint16_t ip_checksum(pkt_view v)
{
	return ip_checksum(v.bytes.data(), (int32_t)v.bytes.size());
}
inline uint16_t icmp6_checksum(pkt_view msg, const uint8_t src[16], const uint8_t dst[16])
{
	return icmp6_checksum(msg.bytes.data(), (int32_t)msg.bytes.size(), src, dst, 58);
}
uint32_t decode_code8(uint8_t code);
uint32_t decode_code16(uint16_t code);

// Store a 16-bit checksum (as computed above) in network order.
inline void pkt_put_checksum(uint8_t *field, uint16_t sum)
{
	field[0] = (uint8_t)(sum >> 8);
	field[1] = (uint8_t)sum;
}
