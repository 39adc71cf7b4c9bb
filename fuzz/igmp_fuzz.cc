// libFuzzer target of the IGMP querier: the shared driver and input format
// of querier_fuzz.h on two interfaces, b-net and c-net, each with the
// bridge groups 239.1.1.1 and 239.2.2.2; a-net carries the bridges' traffic.
#include "igmp/igmp_internal.h"
#include "querier_fuzz.h"

namespace
{

struct igmp_hooks {
	using interface = igmp_interface;
	using group = igmp_group;
	static constexpr int family = AF_INET;
	static constexpr const char *groups[] = {"239.1.1.1", "239.2.2.2"};
	static constexpr fuzz_link links[] = {
		{"a-net", 6, "10.0.0.1", true},
		{"b-net", 7, "10.0.0.5", false},
		{"c-net", 8, "10.0.0.9", false},
	};
	static constexpr interface **interfaces = &igmp_interfaces;
	static constexpr uint32_t *interface_count = &igmp_interface_count;
	static constexpr evm **events = &igmp_evm;
	static constexpr uint32_t *querier_mode = &igmp_querier_mode;
	static constexpr auto *inject_hook = &igmp_inject_hook;
	static constexpr auto register_interface = igmp_register_interface;
	static constexpr auto setup_tables = igmp_setup_tables;
	static constexpr auto seed_random = igmp_seed_random;
	static constexpr auto start_interface = igmp_start_interface;
	static constexpr auto receive_frame = igmp_receive_frame;
	static constexpr evm_callback send_mrd_advert = igmp_send_mrd_advert;
	static constexpr evm_callback send_general_query = igmp_send_general_query;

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
