// The answers of the control socket: aligned tables like the start-up
// listings, or one JSON document with the same content.
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/core.h"
#include "ctl/ctl.h"

namespace
{

// Appends within a fixed buffer; what does not fit is cut off.
struct ctl_out {
	char *text;
	size_t room;
	size_t length;
};

[[gnu::format(printf, 2, 3)]] void put(ctl_out *o, const char *fmt, ...)
{
	if (o->length + 1 >= o->room)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(o->text + o->length, o->room - o->length, fmt, ap);
	va_end(ap);
	if (n > 0)
		o->length += (size_t)n < o->room - o->length ? (size_t)n : o->room - o->length - 1;
}

// A JSON string: interface names come from the configuration, so quote
// whatever they hold.
void put_string(ctl_out *o, const char *s)
{
	put(o, "\"");
	for (; *s != '\0'; s++) {
		unsigned char c = (unsigned char)*s;
		if (c == '"' || c == '\\')
			put(o, "\\%c", c);
		else if (c < 0x20)
			put(o, "\\u%04x", c);
		else
			put(o, "%c", c);
	}
	put(o, "\"");
}

struct addr_text {
	char text[INET6_ADDRSTRLEN];
};

addr_text address(int family, const uint8_t *bytes)
{
	addr_text a{};
	if (inet_ntop(family, bytes, a.text, sizeof a.text) == nullptr)
		strcpy(a.text, "?");
	return a;
}

// Whole seconds left, to the nearest: timers carry a few milliseconds of
// margin that would otherwise show as a second more.
long long seconds(int64_t ms) { return (long long)((ms + 500) / 1000); }

uint64_t get(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

bool on(const std::atomic<uint32_t> &flag) { return flag.load(std::memory_order_relaxed) != 0; }

uint64_t dropped(const bridge_counters &c)
{
	return get(c.drop_inactive) + get(c.drop_not_group) + get(c.drop_unknown);
}

// --- human ------------------------------------------------------------------

void text_bridges(ctl_out *o)
{
	put(o, "Bridges:\n");
	for (uint32_t n = 0; n < bridge_count; n++) {
		const bridge *b = &bridges[n];
		put(o, "  %s, port %u, address %s\n", bridge_family_name(b), (unsigned)b->port,
		    address(b->family, bridge_group(b)).text);
		put(o, "    %-16s %-12s %-12s %12s %12s %10s %11s\n", "Interface", "Inbound",
		    "Outbound", "Received", "Sent", "Dropped", "Send errors");
		for (uint32_t k = 0; k < b->interface_count; k++) {
			const bridge_interface *i = &b->interfaces[k];
			char in[24], out[24];
			snprintf(in, sizeof in, "%s%s", interface_mode_name(i->inbound_mode),
				 i->inbound_mode == mode_none ? ""
				 : on(i->inbound_active)      ? ", on"
							      : ", off");
			snprintf(out, sizeof out, "%s%s", interface_mode_name(i->outbound_mode),
				 i->outbound_mode == mode_none ? ""
				 : on(i->outbound_active)      ? ", on"
							       : ", off");
			const bridge_counters &c = i->counters;
			put(o, "    %-16s %-12s %-12s %12llu %12llu %10llu %11llu\n", i->name, in,
			    out, (unsigned long long)get(c.received),
			    (unsigned long long)get(c.sent), (unsigned long long)dropped(c),
			    (unsigned long long)get(c.send_errors));
		}
		put(o, "\n");
	}
}

void text_querier(ctl_out *o, const char *title, const ctl_status *s)
{
	put(o, "%s:\n", title);
	if (s == nullptr) {
		put(o, "  not running: no dynamic outbound interface of this family\n\n");
		return;
	}
	for (uint32_t n = 0; n < s->interface_count; n++) {
		const ctl_querier_interface *q = &s->interfaces[n];
		put(o, "  Interface %s, address %s\n", q->name,
		    address(s->family, q->address).text);
		if (q->querier_known)
			put(o, "    Querier: %s%s\n", address(s->family, q->querier).text,
			    q->is_querier ? " (this router)" : "");
		else
			put(o, "    Querier: none known\n");
		put(o, "    Robustness %u, query interval %u s, query response interval %u.%u s\n",
		    q->robustness, q->query_interval_s, q->response_interval_ms / 1000,
		    q->response_interval_ms % 1000 / 100);
		if (q->next_query_ms >= 0)
			put(o, "    Next general query in %lld s\n", seconds(q->next_query_ms));
		if (q->other_querier_ms >= 0)
			put(o, "    Other querier present, timeout in %lld s\n",
			    seconds(q->other_querier_ms));
		put(o, "    Startup queries left: %u\n", q->startup_queries_left);
		put(o, "    %-39s %-7s %-8s %8s  %s\n", "Group", "Kind", "State", "Expires",
		    "Older host");
		for (uint32_t g = q->first_group; g < q->first_group + q->group_count; g++) {
			const ctl_group *x = &s->groups[g];
			char expires[24] = "-";
			if (x->timeout_ms >= 0)
				snprintf(expires, sizeof expires, "%lld s", seconds(x->timeout_ms));
			put(o, "    %-39s %-7s %-8s %8s  %s\n", address(s->family, x->address).text,
			    x->bridge_group ? "bridge" : "learned",
			    x->active ? "active" : "inactive", expires,
			    x->older_host ? "yes" : "no");
		}
		put(o, "\n");
	}
}

// --- JSON -------------------------------------------------------------------

void json_timer(ctl_out *o, const char *key, int64_t ms)
{
	if (ms < 0)
		put(o, "\"%s\":null", key);
	else
		put(o, "\"%s\":%lld", key, seconds(ms));
}

void json_bridges(ctl_out *o)
{
	put(o, "\"bridges\":[");
	for (uint32_t n = 0; n < bridge_count; n++) {
		const bridge *b = &bridges[n];
		put(o, "%s{\"family\":\"%s\",\"port\":%u,\"group\":\"%s\",\"interfaces\":[",
		    n ? "," : "", bridge_family_name(b), (unsigned)b->port,
		    address(b->family, bridge_group(b)).text);
		for (uint32_t k = 0; k < b->interface_count; k++) {
			const bridge_interface *i = &b->interfaces[k];
			const bridge_counters &c = i->counters;
			put(o, "%s{\"name\":", k ? "," : "");
			put_string(o, i->name);
			put(o,
			    ",\"inbound\":\"%s\",\"inbound_active\":%s,\"outbound\":\"%s\","
			    "\"outbound_active\":%s,\"received\":%llu,\"sent\":%llu,"
			    "\"dropped\":%llu,\"dropped_inactive\":%llu,"
			    "\"dropped_not_group\":%llu,\"dropped_unknown\":%llu,"
			    "\"send_errors\":%llu}",
			    interface_mode_name(i->inbound_mode),
			    on(i->inbound_active) ? "true" : "false",
			    interface_mode_name(i->outbound_mode),
			    on(i->outbound_active) ? "true" : "false",
			    (unsigned long long)get(c.received), (unsigned long long)get(c.sent),
			    (unsigned long long)dropped(c),
			    (unsigned long long)get(c.drop_inactive),
			    (unsigned long long)get(c.drop_not_group),
			    (unsigned long long)get(c.drop_unknown),
			    (unsigned long long)get(c.send_errors));
		}
		put(o, "]}");
	}
	put(o, "]");
}

void json_querier(ctl_out *o, const char *key, const ctl_status *s)
{
	if (s == nullptr) {
		put(o, "\"%s\":null", key);
		return;
	}
	put(o, "\"%s\":[", key);
	for (uint32_t n = 0; n < s->interface_count; n++) {
		const ctl_querier_interface *q = &s->interfaces[n];
		put(o, "%s{\"interface\":", n ? "," : "");
		put_string(o, q->name);
		put(o, ",\"address\":\"%s\",", address(s->family, q->address).text);
		if (q->querier_known)
			put(o, "\"querier\":\"%s\",", address(s->family, q->querier).text);
		else
			put(o, "\"querier\":null,");
		put(o,
		    "\"querier_is_us\":%s,"
		    "\"robustness\":%u,\"query_interval\":%u,\"query_response_interval\":%u.%u,",
		    q->is_querier ? "true" : "false", q->robustness, q->query_interval_s,
		    q->response_interval_ms / 1000, q->response_interval_ms % 1000 / 100);
		json_timer(o, "next_query", q->next_query_ms);
		put(o, ",");
		json_timer(o, "other_querier_timeout", q->other_querier_ms);
		put(o, ",\"startup_queries_left\":%u,\"groups\":[", q->startup_queries_left);
		for (uint32_t g = q->first_group; g < q->first_group + q->group_count; g++) {
			const ctl_group *x = &s->groups[g];
			put(o, "%s{\"group\":\"%s\",\"kind\":\"%s\",\"active\":%s,",
			    g != q->first_group ? "," : "", address(s->family, x->address).text,
			    x->bridge_group ? "bridge" : "learned", x->active ? "true" : "false");
			json_timer(o, "expires", x->timeout_ms);
			put(o, ",\"older_host\":%s}", x->older_host ? "true" : "false");
		}
		put(o, "]}");
	}
	put(o, "]");
}

} // namespace

size_t ctl_format(char *text, size_t room, uint32_t what, bool json, int64_t uptime_s,
		  const ctl_status *igmp, const ctl_status *mld)
{
	ctl_out out{text, room, 0};
	ctl_out *o = &out;
	if (room == 0)
		return 0;
	text[0] = '\0';
	long long up = (long long)uptime_s;
	if (json) {
		put(o,
		    "{\"version\":\"%s\",\"uptime\":%lld,\"igmp_querier_mode\":\"%s\","
		    "\"mld_querier_mode\":\"%s\"",
		    ostrel_version, up, querier_mode_word(igmp_querier_mode),
		    querier_mode_word(mld_querier_mode));
		if (what & ctl_show_bridges) {
			put(o, ",");
			json_bridges(o);
		}
		if (what & ctl_show_igmp) {
			put(o, ",");
			json_querier(o, "igmp", igmp);
		}
		if (what & ctl_show_mld) {
			put(o, ",");
			json_querier(o, "mld", mld);
		}
		put(o, "}\n");
		return out.length;
	}
	put(o, "ostrel %s, up %lldd %02lld:%02lld:%02lld\n", ostrel_version, up / 86400,
	    up / 3600 % 24, up / 60 % 60, up % 60);
	put(o, "IGMP querier mode: %s\nMLD querier mode: %s\n\n",
	    querier_mode_word(igmp_querier_mode), querier_mode_word(mld_querier_mode));
	if (what & ctl_show_bridges)
		text_bridges(o);
	if (what & ctl_show_igmp)
		text_querier(o, "IGMP", igmp);
	if (what & ctl_show_mld)
		text_querier(o, "MLD", mld);
	return out.length;
}

size_t ctl_answer_size(const ctl_status *igmp, const ctl_status *mld)
{
	// Generous per line: the longest table row, or its JSON object.
	size_t size = 1024;
	for (uint32_t n = 0; n < bridge_count; n++)
		size += 256 + 512 * (size_t)bridges[n].interface_count;
	for (const ctl_status *s : {igmp, mld})
		if (s != nullptr)
			size += 1024 * (size_t)s->interface_capacity +
				256 * (size_t)s->group_capacity;
	return size;
}
