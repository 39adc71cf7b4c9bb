// libFuzzer target of the IGMP querier: the shared driver and input format
// of querier_fuzz.h on two interfaces, b-net and c-net, each with the
// bridge groups 239.1.1.1 and 239.2.2.2; a-net carries the bridges' traffic.
#include "igmp/igmp_internal.h"
#include "querier_fuzz.h"

namespace
{

struct igmp_hooks {
	QUERIER_FUZZ_NAMES(igmp);
	static constexpr int family = AF_INET;
	static constexpr const char *groups[] = {"239.1.1.1", "239.2.2.2"};
	static constexpr fuzz_link links[] = {
		{"a-net", 6, "10.0.0.1", true},
		{"b-net", 7, "10.0.0.5", false},
		{"c-net", 8, "10.0.0.9", false},
	};

	// The IPv4 header checksum, and the IGMP one over what the total
	// length leaves of the capture.
	static void fix_checksums(uint8_t *f, size_t len)
	{
		if (len < 34)
			return;
		size_t h = (size_t)(f[14] & 0x0f) * 4;
		if (h < 20 || len - 14 < h)
			return;
		f[24] = f[25] = 0;
		pkt_put_checksum(f + 24, ip_checksum(f + 14, (int32_t)h));
		size_t t = (size_t)f[16] << 8 | f[17];
		if (t < h + 4 || len - 14 < t)
			return;
		uint8_t *m = f + 14 + h;
		m[2] = m[3] = 0;
		pkt_put_checksum(m + 2, ip_checksum(m, (int32_t)(t - h)));
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return querier_fuzz_one<igmp_hooks>(data, size);
}
