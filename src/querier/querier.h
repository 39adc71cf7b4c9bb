// What the IGMP and MLD queriers share: the protocol rules that do not
// depend on the address family, the router advertisement rate and the
// capture opener. The table machinery is in querier_table.h, the status
// view and its channel in querier_status.h; only what differs between the
// protocols stays in their own folders: frame layouts, units and messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core.h"

// As srand48 would seed from (seconds XOR pid): the advertisement jitter.
void querier_seed_random(unsigned short state[3], uint32_t seconds, uint32_t pid);

// RFC 3376 §6.4 and RFC 3810 §7.4, without source lists: what a group
// record of a version 3 report or version 2 listener report does.
enum querier_record_effect : uint32_t {
	record_present, // listeners are there
	record_leave,   // the last-member procedure
	record_nothing,
	record_unknown, // not a record type: the rest of the report is dropped
};
querier_record_effect querier_record_effect_of(uint32_t type, uint32_t sources);

// RFC 3376 §6.6.2 and RFC 3810 §7.6.2, as the querier modes steer it: what a
// query from src does, given the querier followed and our own address, all
// compared as unsigned numbers in network order.
enum querier_election : uint32_t {
	election_keep,   // from the querier followed, or a higher router: values taken
	election_adopt,  // src becomes the querier
	election_ignore, // a higher router while we query: no change at all
};
querier_election querier_elect(const uint8_t *src, const uint8_t *querier, const uint8_t *own,
			       size_t len, uint32_t mode);

// RFC 4286 §4.1: the delay before the next advertisement, in ms: a few
// initial ones at random short intervals, then the interval with jitter.
uint32_t querier_mrd_delay(uint32_t *initial_count, unsigned short rand_state[3]);

// RFC 3376 §8.6 / RFC 3810 §9.6: the delay before the next general query,
// a quarter of the query interval while start-up queries remain.
uint32_t querier_general_query_delay(uint32_t query_interval_s, uint32_t *startup_query_count);

// Growable start-up arrays: 0 entries grow to `first`, then double. The
// message names the list ("igmp group list") on failure.
void *querier_grow(void *array, uint32_t *capacity, size_t size, uint32_t first, const char *list);

// RFC 4286 MaxMessageRate: at most this many Multicast Router Discovery
// advertisements a second per interface, periodic ones and answers to
// solicitations together. The last sends are kept, so that no second
// anywhere holds more, while a lone solicitation is still answered at once.
inline constexpr uint32_t mrd_max_message_rate = 10;

struct mrd_rate {
	int64_t sent_ms[mrd_max_message_rate]; // monotonic; a ring of the last sends
	uint32_t next;                         // the oldest, replaced by the next send
	uint32_t count;                        // sends kept, up to the rate
};

// Milliseconds from now_ms until another advertisement may go out; 0: now.
inline int64_t mrd_rate_wait(const mrd_rate *r, int64_t now_ms)
{
	if (r->count < mrd_max_message_rate)
		return 0;
	int64_t wait = r->sent_ms[r->next] + 1000 - now_ms;
	return wait > 0 ? wait : 0;
}

inline void mrd_rate_note(mrd_rate *r, int64_t now_ms)
{
	r->sent_ms[r->next] = now_ms;
	r->next = (r->next + 1) % mrd_max_message_rate;
	if (r->count < mrd_max_message_rate)
		r->count++;
}

// The rate check of one advertisement at now_ms: 0 when it may go out,
// and it is then counted as sent; else the milliseconds to wait.
inline int64_t mrd_rate_take(mrd_rate *r, int64_t now_ms)
{
	int64_t wait = mrd_rate_wait(r, now_ms);
	if (wait == 0)
		mrd_rate_note(r, now_ms);
	return wait;
}

// Opens and filters a live capture on an interface, taking only frames
// that arrive; ends the process on any failure. The caller registers
// pcap_get_selectable_fd with its own message.
struct pcap;
pcap *querier_open_capture(const char *name, const char *filter);
// The same while the daemon runs: null on failure, the message (without
// newline) then in err.
pcap *querier_try_capture(const char *name, const char *filter, char *err, size_t room);

// The pipe through which the interface watch hands a querier's thread the
// changed interfaces, one link_change per atomic write.
struct link_change;
struct evm;
struct querier_inbox {
	int read_fd;
	int write_fd;
};
// At set-up: the inbox, its reader registered with the querier's event
// manager as `serve`.
querier_inbox *querier_inbox_create(evm *e, void (*serve)(void *inbox));
// False when it is full; null inbox (the querier does not run): true.
bool querier_inbox_send(querier_inbox *in, const link_change *c);
// The changes waiting, at most room; 0 when none.
size_t querier_inbox_read(querier_inbox *in, link_change *out, size_t room);
// A capture read that failed: a dead capture must show, so it is counted
// and logged with the library's text, limited per interface.
void querier_read_failed(pcap *p, const char *protocol, const char *name, log_limit *limit,
			 uint64_t *errors);
