// UTF-8 as the control socket's two ends read it: the daemon, to keep its
// JSON valid whatever an interface is called, and ostrelctl, to keep the
// daemon's text safe for a terminal. Header-only, so ostrelctl need not link
// the daemon.
#pragma once

#include <cstddef>
#include <cstdint>

// The length of the UTF-8 sequence at s (at most left bytes), 1 to 4, or 0
// where the bytes are none: a stray continuation byte, a sequence cut short,
// an overlong form, a surrogate or a code point past U+10FFFF. *code: its
// code point.
inline size_t ctl_utf8_length(const unsigned char *s, size_t left, uint32_t *code)
{
	uint32_t c = s[0], min;
	size_t n;
	if (c < 0x80) {
		*code = c;
		return 1;
	}
	if (c >= 0xc0 && c <= 0xdf) {
		n = 2;
		min = 0x80;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		min = 0x800;
	} else if (c >= 0xf0 && c <= 0xf7) {
		n = 4;
		min = 0x10000;
	} else {
		return 0;
	}
	if (n > left)
		return 0;
	c &= 0x7fu >> n; // the lead byte's share of the code point
	for (size_t k = 1; k < n; k++) {
		if ((s[k] & 0xc0) != 0x80)
			return 0;
		c = c << 6 | (s[k] & 0x3f);
	}
	if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
		return 0;
	*code = c;
	return n;
}

// C0, DEL and C1: never printed as they are.
inline bool ctl_is_control(uint32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
