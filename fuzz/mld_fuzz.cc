// libFuzzer target of the MLD querier: the shared driver and input format
// of querier_fuzz.h on one interface, veth-f, with the bridge groups
// ff05::1 and ff0e::1:2.
#include "mld/mld_internal.h"
#include "querier_fuzz.h"

namespace
{

struct mld_hooks {
	QUERIER_FUZZ_NAMES(mld);
	static constexpr int family = AF_INET6;
	static constexpr const char *groups[] = {"ff05::1", "ff0e::1:2"};
	static constexpr fuzz_link links[] = {
		{"veth-f", 3, "fe80::2", false},
	};

	// The ICMPv6 checksum, for a message behind an 8-byte Hop-by-Hop
	// header, over what the payload length leaves of the capture.
	static void fix_checksums(uint8_t *f, size_t len)
	{
		if (len < 66)
			return;
		size_t payload = (size_t)(f[18] << 8 | f[19]);
		if (payload < 12 || payload > len - 54)
			return;
		f[64] = f[65] = 0;
		pkt_put_checksum(
			&f[64], icmp6_checksum(&f[62], (int32_t)(payload - 8), &f[22], &f[38], 58));
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return querier_fuzz_one<mld_hooks>(data, size);
}
