// The bridge table and the settings that the configuration owns, and the
// names of its modes.
#include "config/config.h"

#include <cstring>
#include <iterator>

bridge **bridges;
uint32_t bridge_count;
uint32_t bridge_capacity;
uint32_t config_line;
ifaddrs *interface_address_list;

// Both querier modes start as quick.
uint32_t igmp_querier_mode = querier_quick;
uint32_t mld_querier_mode = querier_quick;

// The group is read in place inside destination, so the pointer is good only as long as b.
const uint8_t *bridge_group(const bridge *b)
{
	if (b->family == AF_INET)
		return reinterpret_cast<const uint8_t *>(
			&reinterpret_cast<const sockaddr_in *>(&b->destination)->sin_addr);
	return reinterpret_cast<const sockaddr_in6 *>(&b->destination)->sin6_addr.s6_addr;
}

const char *bridge_family_name(const bridge *b) { return b->family == AF_INET ? "IPv4" : "IPv6"; }

const char *interface_mode_name(uint32_t mode)
{
	static const char *const names[] = {"none", "dynamic", "static", "forced"};
	// The mode value indexes the names directly: 3 gives "forced", 4 and above "unknown".
	return mode < 4 ? names[mode] : "unknown";
}

// One table for the options, the status view and the listings.
static const struct {
	// Rows are indexed by querier_mode value, so their order must follow the enum.
	const char *word;
	const char *title;
} querier_modes[] = {
	{"never", "Never"},
	{"quick", "Quick"},
	{"delay", "Delay"},
	{"defer", "Defer"},
};

const char *querier_mode_word(uint32_t mode)
{
	return mode < std::size(querier_modes) ? querier_modes[mode].word : "unknown";
}

const char *querier_mode_title(uint32_t mode)
{
	return mode < std::size(querier_modes) ? querier_modes[mode].title : "Unknown";
}

bool parse_querier_mode(const char *word, uint32_t *mode)
{
	for (uint32_t i = 0; i < std::size(querier_modes); i++) {
		if (strcmp(word, querier_modes[i].word) == 0) {
			*mode = i;
			return true;
		}
	}
	return false;
}
