// What the IGMP and MLD unit tests share: byte builders for hand-made
// frames, and exact checks of the timers an action armed.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "evm/evm.h"
#include "packet/packet.h"

using bytes = std::vector<uint8_t>;

inline bytes ip4(const char *text)
{
	bytes a(4);
	EXPECT_EQ(inet_pton(AF_INET, text, a.data()), 1) << text;
	return a;
}

inline bytes ip6(const char *text)
{
	bytes a(16);
	EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
	return a;
}

inline void put16(bytes &b, size_t off, uint32_t v)
{
	b[off] = (uint8_t)(v >> 8);
	b[off + 1] = (uint8_t)v;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

inline timespec mono_now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

// Every prefix of a frame, each in a buffer of its own exact size, through
// a receive function: under AddressSanitizer a read past the captured
// length is fatal.
template <class Receive>
void receive_every_prefix(const bytes &frame, Receive receive)
{
	for (size_t n = 0; n <= frame.size(); n++) {
		auto *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
		memcpy(copy, frame.data(), n);
		receive(pkt_view{{copy, n}});
		free(copy);
	}
}

// The timers of one event manager, checked exactly: mark() is taken just
// before each action, and armed() holds when the pending timer expires
// exactly ms after some instant between that mark and now, so a timer
// armed 10 ms off fails however slow the test runs.
struct timer_checks {
	evm *const *manager; // the querier's global, set up later
	timespec before{};

	void mark() { before = mono_now(); }

	::testing::AssertionResult armed(evm_callback cb, const void *arg, int64_t ms) const
	{
		const evm_timer *t = evm_find_timer(*manager, cb, arg);
		if (t == nullptr)
			return ::testing::AssertionFailure() << "not pending";
		timespec after = mono_now();
		int64_t lo = evm_ms_left(t, &before), hi = evm_ms_left(t, &after);
		if (lo >= ms && hi <= ms)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure()
		       << "armed for " << lo << " ms, expected " << ms;
	}

	bool pending(evm_callback cb, const void *arg) const
	{
		return evm_find_timer(*manager, cb, arg) != nullptr;
	}

	// Milliseconds until the pending timer (cb, arg) expires, -1 when none.
	int64_t left(evm_callback cb, const void *arg) const
	{
		const evm_timer *t = evm_find_timer(*manager, cb, arg);
		if (t == nullptr)
			return -1;
		timespec now = mono_now();
		return evm_ms_left(t, &now);
	}

	// When the pending timer (cb, arg) expires, in ns on the monotonic
	// clock, -1 when none: equal before and after an action, the action
	// left the timer alone.
	int64_t expiry(evm_callback cb, const void *arg) const
	{
		const evm_timer *t = evm_find_timer(*manager, cb, arg);
		return t == nullptr ? -1 : t->expiry_sec * 1000000000 + t->expiry_nsec;
	}

	int count_pending(evm_callback cb, const void *arg) const
	{
		int n = 0;
		for (int32_t i = 0; i < (*manager)->timer_count; i++)
			n += (*manager)->timers[i].callback == cb &&
			     (*manager)->timers[i].arg == arg;
		return n;
	}

	// Runs a pending timer's callback now, as the loop does at its expiry:
	// removed first, then called. (Running the loop on a clock reading far
	// ahead would also run every re-armed timer due before it.)
	void fire(evm_callback cb, void *arg)
	{
		ASSERT_NE(evm_find_timer(*manager, cb, arg), nullptr) << "timer not pending";
		evm_del_timer(*manager, cb, arg);
		mark();
		cb(arg);
	}
};
