// libFuzzer target of the MLD querier: the shared driver and input format
// of querier_fuzz.h on one interface, veth-f, with the bridge groups
// ff05::1 and ff0e::1:2.
#include "mld/mld_internal.h"
#include "querier_fuzz.h"

namespace
{

struct mld_hooks {
	using interface = mld_interface;
	using group = mld_group;
	static constexpr int family = AF_INET6;
	static constexpr const char *groups[] = {"ff05::1", "ff0e::1:2"};
	static constexpr fuzz_link links[] = {
		{"veth-f", 3, "fe80::2", false},
	};
	static constexpr interface **interfaces = &mld_interfaces;
	static constexpr uint32_t *interface_count = &mld_interface_count;
	static constexpr evm **events = &mld_evm;
	static constexpr uint32_t *querier_mode = &mld_querier_mode;
	static constexpr auto *inject_hook = &mld_inject_hook;
	static constexpr auto register_interface = mld_register_interface;
	static constexpr auto setup_tables = mld_setup_tables;
	static constexpr auto seed_random = mld_seed_random;
	static constexpr auto start_interface = mld_start_interface;
	static constexpr auto receive_frame = mld_receive_frame;
	static constexpr evm_callback send_mrd_advert = mld_send_mrd_advert;
	static constexpr evm_callback send_general_query = mld_send_general_query;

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
