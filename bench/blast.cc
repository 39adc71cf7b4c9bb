// Traffic for the forwarding benchmark: a paced multicast sender and a
// counting receiver, IPv4 or IPv6 by the group's form. Each payload carries
// a run id, a sequence number and the send time on CLOCK_MONOTONIC, which
// all namespaces of one host share, so the receiver measures one-way latency
// directly. Both sides move datagrams in batches (sendmmsg, recvmmsg), so
// that neither is what limits a fast forwarder.
//
//   blast send DEV GROUP PORT SIZE RATE SECONDS RUN
//   blast recv GROUP PORT SECONDS RUN DEV [DEV...]
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Nanoseconds on CLOCK_MONOTONIC; the cast makes the seconds-to-nanoseconds product 64-bit even
// where time_t is narrower.
static int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Written to the front of each payload with memcpy and read back the same way, so buffer slots
// need no alignment. The fields stay in host byte order, which works because sender and receiver
// run on the same host.
struct stamp {
	uint32_t run;
	uint32_t seq;
	int64_t sent_ns;
};

// Messages per sendmmsg or recvmmsg call. It also sizes the mmsghdr and iovec arrays on both sides
// and the receiver's static buffers.
static constexpr unsigned batch = 64;

// argv starts at DEV, and main has checked that seven arguments are there. atoi and atof turn a
// malformed number into 0 rather than failing.
static int do_send(char **argv)
{
	const char *dev = argv[0], *group = argv[1];
	int port = atoi(argv[2]), size = atoi(argv[3]);
	double rate = atof(argv[4]), seconds = atof(argv[5]);
	uint32_t run = (uint32_t)atoi(argv[6]);
	// The family comes from whether the group text holds a colon, the same rule open_receiver
	// uses.
	bool v6 = strchr(group, ':') != nullptr;
	int index = (int)if_nametoindex(dev);
	// A timer slack of 1 ns makes nanosleep wake close to the scheduled slot instead of after the
	// default slack.
	prctl(PR_SET_TIMERSLACK, 1UL);
	int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
	// hops is also used as the IPv4 TTL. zero turns multicast loopback off, so the sending host
	// gets no copy through this socket. SO_SNDBUFFORCE sets the 4 MiB buffer past the system
	// maximum.
	int hops = 4, zero = 0, sndbuf = 4 << 20;
	sockaddr_storage to{};
	socklen_t to_len;
	if (v6) {
		setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
		setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
		setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero);
		auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&to);
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons((uint16_t)port);
		// The scope id ties a link-scoped group to DEV.
		sin6->sin6_scope_id = (uint32_t)index;
		inet_pton(AF_INET6, group, &sin6->sin6_addr);
		to_len = sizeof *sin6;
	} else {
		ip_mreqn m{};
		m.imr_ifindex = index;
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
		auto *sin = reinterpret_cast<sockaddr_in *>(&to);
		sin->sin_family = AF_INET;
		sin->sin_port = htons((uint16_t)port);
		inet_pton(AF_INET, group, &sin->sin_addr);
		to_len = sizeof *sin;
	}
	setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
	// A slot is at least one stamp wide, so copying the stamp stays inside the buffer. The
	// datagram length stays SIZE.
	size_t len = (size_t)std::max(size, (int)sizeof(stamp));
	std::vector<uint8_t> bufs(len * batch, 0x5a);
	// Every message points at the same destination and its own slot; between batches only the
	// stamp bytes change.
	mmsghdr msgs[batch]{};
	iovec iov[batch];
	for (unsigned k = 0; k < batch; k++) {
		iov[k].iov_base = &bufs[k * len];
		iov[k].iov_len = (size_t)size;
		msgs[k].msg_hdr.msg_name = &to;
		msgs[k].msg_hdr.msg_namelen = to_len;
		msgs[k].msg_hdr.msg_iov = &iov[k];
		msgs[k].msg_hdr.msg_iovlen = 1;
	}
	int64_t start = now_ns(), end = start + (int64_t)(seconds * 1e9);
	// Nanoseconds between datagrams: RATE 100000 gives a gap of 10000 ns.
	double gap = 1e9 / rate;
	uint64_t sent = 0, failed = 0;
	for (;;) {
		int64_t t = now_ns();
		if (t >= end)
			break;
		// Catch up to the schedule, a batch at a time.
		uint64_t due = (uint64_t)((double)(t - start) / gap) + 1;
		// due counts the slots that have begun, slot 0 included. With a 10000 ns gap and 25000 ns
		// elapsed, due = 2 + 1 = 3.
		if (sent >= due) {
			// Ahead of the schedule: sleep rather than spin, the
			// router needs the other core.
			int64_t next = start + (int64_t)((double)sent * gap);
			// The sleep runs until the slot of datagram number sent, at least 1 µs. With sent 3
			// and 25000 ns elapsed, that is 30000 - 25000 = 5000 ns.
			timespec ts{0, (long)std::max<int64_t>(next - t, 1000)};
			nanosleep(&ts, nullptr);
			continue;
		}
		// The send catches up at most one batch per pass: a backlog of 200 goes out as 64, 64, 64
		// and 8 in successive passes, without sleeping in between.
		unsigned n = (unsigned)std::min<uint64_t>(due - sent, batch);
		for (unsigned k = 0; k < n; k++) {
			// Sequence numbers continue from sent. Every datagram in a batch carries the same send
			// time t.
			stamp s{run, (uint32_t)(sent + k), t};
			memcpy(iov[k].iov_base, &s, sizeof s);
		}
		// sendmmsg returns how many messages went out, or -1 when the first one failed.
		int done = sendmmsg(fd, msgs, n, 0);
		if (done < 0) {
			failed++;
			done = 1; // count the one that failed and go on
		} else if ((unsigned)done < n) {
			failed += n - (unsigned)done;
			done = (int)n;
		}
		sent += (unsigned)done;
	}
	// Prints datagrams delivered to the socket (sent minus failed), then failed.
	printf("%llu %llu\n", (unsigned long long)(sent - failed), (unsigned long long)failed);
	return 0;
}

// One socket per DEV, joined to the group on that DEV. It prints an error and returns -1 if bind
// or the join fails.
static int open_receiver(const char *group, int port, const char *dev)
{
	bool v6 = strchr(group, ':') != nullptr;
	int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
	int one = 1, zero = 0, rcvbuf = 8 << 20;
	// Lets the socket of every DEV bind the same wildcard port.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
	// Each socket then gets only the datagrams that arrive on its own DEV.
	setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, (socklen_t)strlen(dev));
	int index = (int)if_nametoindex(dev);
	int rc;
	if (v6) {
		// With MULTICAST_ALL off, the socket receives only groups it joined itself, not groups
		// other sockets on the host joined on this port.
		setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
		sockaddr_in6 sin6{};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons((uint16_t)port);
		if (bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) < 0) {
			perror("bind");
			return -1;
		}
		ipv6_mreq m{};
		inet_pton(AF_INET6, group, &m.ipv6mr_multiaddr);
		m.ipv6mr_interface = (unsigned)index;
		rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
	} else {
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_port = htons((uint16_t)port);
		if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
			perror("bind");
			return -1;
		}
		ip_mreqn m{};
		inet_pton(AF_INET, group, &m.imr_multiaddr);
		m.imr_ifindex = index;
		rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
	}
	if (rc < 0) {
		perror("join");
		return -1;
	}
	return fd;
}

// argc counts from GROUP, so the DEVs are argv[4] up to argv[argc-1]. A DEV that fails ends the
// run with status 1 before READY is printed.
static int do_recv(int argc, char **argv)
{
	const char *group = argv[0];
	int port = atoi(argv[1]);
	double seconds = atof(argv[2]);
	uint32_t run = (uint32_t)atoi(argv[3]);
	std::vector<pollfd> fds;
	for (int k = 4; k < argc; k++) {
		int fd = open_receiver(group, port, argv[k]);
		if (fd < 0)
			return 1;
		fds.push_back({fd, POLLIN, 0});
	}
	// READY tells whoever drives the benchmark that every socket has joined. The flush pushes it
	// through a pipe at once.
	printf("READY\n");
	fflush(stdout);
	std::vector<int64_t> lat;
	// Room for 16 Mi samples is reserved. Datagrams past that are still counted but their latency
	// is dropped, so push_back never reallocates.
	lat.reserve(16 << 20);
	uint64_t count = 0;
	// static keeps the 64 × 2048 bytes off the stack. All sockets share the buffers, because each
	// socket is drained before the next is read.
	static uint8_t bufs[batch][2048];
	mmsghdr msgs[batch]{};
	iovec iov[batch];
	for (unsigned k = 0; k < batch; k++) {
		iov[k].iov_base = bufs[k];
		iov[k].iov_len = sizeof bufs[k]; // only the stamp matters
		msgs[k].msg_hdr.msg_iov = &iov[k];
		msgs[k].msg_hdr.msg_iovlen = 1;
	}
	int64_t end = now_ns() + (int64_t)(seconds * 1e9);
	for (;;) {
		// Milliseconds left, used as the poll timeout. Once less than 1 ms remains, the loop ends.
		int64_t left = (end - now_ns()) / 1000000;
		if (left <= 0)
			break;
		if (poll(fds.data(), fds.size(), (int)left) <= 0)
			continue;
		for (auto &p : fds) {
			if (!(p.revents & POLLIN))
				continue;
			for (;;) {
				// MSG_DONTWAIT drains the socket until it is empty, which returns -1, and then
				// moves on.
				int n = recvmmsg(p.fd, msgs, batch, MSG_DONTWAIT, nullptr);
				if (n <= 0)
					break;
				// One receive time serves the whole batch.
				int64_t t = now_ns();
				for (int k = 0; k < n; k++) {
					// Datagrams too short for a stamp, and stragglers from other runs, are
					// skipped.
					if (msgs[k].msg_len < sizeof(stamp))
						continue;
					stamp s;
					memcpy(&s, bufs[k], sizeof s);
					if (s.run != run)
						continue;
					count++;
					if (lat.size() < lat.capacity())
						lat.push_back(t - s.sent_ns);
				}
			}
		}
	}
	// The median is at index size/2 and p99 at size*99/100: with 1000 samples, indexes 500 and
	// 990. Both are printed in microseconds.
	std::sort(lat.begin(), lat.end());
	double med = lat.empty() ? 0 : (double)lat[lat.size() / 2] / 1000.0;
	double p99 = lat.empty() ? 0 : (double)lat[lat.size() * 99 / 100] / 1000.0;
	printf("%llu %.1f %.1f\n", (unsigned long long)count, med, p99);
	return 0;
}

// send needs argc 9: the program, "send" and seven arguments. recv needs argc 7: the program,
// "recv", four arguments and at least one DEV.
int main(int argc, char **argv)
{
	if (argc >= 9 && strcmp(argv[1], "send") == 0)
		return do_send(argv + 2);
	if (argc >= 7 && strcmp(argv[1], "recv") == 0)
		return do_recv(argc - 2, argv + 2);
	fprintf(stderr, "usage: blast send DEV GROUP PORT SIZE RATE SECONDS RUN\n"
			"       blast recv GROUP PORT SECONDS RUN DEV [DEV...]\n");
	return 2;
}
