// The live capture that the IGMP and MLD queriers share: promiscuous, in
// immediate mode, non-blocking, with their own filter; the same handle
// injects frames.
#include <cstdio>
#include <pcap/pcap.h>

#include "core/core.h"
#include "querier/querier.h"

pcap_t *querier_try_capture(const char *name, const char *filter, char *err, size_t room)
{
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_create(name, errbuf);
	if (p == nullptr) {
		snprintf(err, room, "pcap_create for interface %s failed: %s", name, errbuf);
		return nullptr;
	}
	int rc = pcap_set_snaplen(p, 65535);
	if (rc != 0) {
		snprintf(err, room, "pcap_set_snaplen failed: %d", rc);
		pcap_close(p);
		return nullptr;
	}
	// Promiscuous: reports go to the group's address, not to the router.
	rc = pcap_set_promisc(p, 1);
	if (rc != 0) {
		snprintf(err, room, "pcap_set_promisc failed: %d", rc);
		pcap_close(p);
		return nullptr;
	}
	// Without immediate mode the kernel buffers packets until a timeout
	// and reports arrive late enough to disturb the last-member timing.
	rc = pcap_set_immediate_mode(p, 1);
	if (rc != 0) {
		snprintf(err, room, "pcap_set_immediate_mode failed: %d", rc);
		pcap_close(p);
		return nullptr;
	}
	if (pcap_activate(p) < 0) { // positive values are warnings
		snprintf(err, room, "pcap_activate failed: %s", pcap_geterr(p));
		pcap_close(p);
		return nullptr;
	}
	bpf_program prog;
	if (pcap_compile(p, &prog, filter, 1, PCAP_NETMASK_UNKNOWN) == -1) {
		snprintf(err, room, "pcap_compile failed: %s", pcap_geterr(p));
		pcap_close(p);
		return nullptr;
	}
	if (pcap_setfilter(p, &prog) != 0) {
		snprintf(err, room, "pcap_setfilter failed: %s", pcap_geterr(p));
		pcap_freecode(&prog);
		pcap_close(p);
		return nullptr;
	}
	pcap_freecode(&prog);
	// Only what arrives: the router's own frames, its kernel's reports
	// among them, are never a listener, whatever address they came from.
	// Best effort: the handlers also pass over frames from our address.
	(void)pcap_setdirection(p, PCAP_D_IN);
	// The receive handlers take every frame one read brings (pcap_dispatch):
	// after the last one the read must find nothing rather than wait.
	if (pcap_setnonblock(p, 1, errbuf) != 0) {
		snprintf(err, room, "pcap_setnonblock failed: %s", errbuf);
		pcap_close(p);
		return nullptr;
	}
	return p;
}

pcap_t *querier_open_capture(const char *name, const char *filter)
{
	char err[PCAP_ERRBUF_SIZE + 128];
	pcap_t *p = querier_try_capture(name, filter, err, sizeof err);
	if (p == nullptr)
		log_fatal("%s\n", err);
	return p;
}

void querier_read_failed(pcap_t *p, const char *protocol, const char *name, log_limit *limit,
			 uint64_t *errors)
{
	(*errors)++;
	log_warn_limited(limit, "%s(%s): capture read failed: %s\n", protocol, name,
			 pcap_geterr(p));
}
