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
#include "ctl/ctl_internal.h"
#include "ctl/ctl_utf8.h"
#include "link/link.h"

// Appends within a fixed buffer; what does not fit is cut off.
struct ctl_out {
	// text holds room bytes; length counts the bytes written so far and stays below room, so a NUL
	// always follows them.
	char *text;
	size_t room;
	size_t length;
};

// vsnprintf returns the length the whole output would have had. When that is too long, length
// stops at room - 1. Example: with room 10 and length 5, output "abcdefg" (7) keeps "abcd" and
// sets length to 9.
[[gnu::format(printf, 2, 3)]] static void ctl_put(ctl_out *o, const char *fmt, ...)
{
	// With only the terminator's byte left, nothing more can be added, so the call is skipped.
	if (o->length + 1 >= o->room)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(o->text + o->length, o->room - o->length, fmt, ap);
	va_end(ap);
	// A negative result (an encoding error) or an empty output leaves length as it was.
	if (n > 0)
		o->length += (size_t)n < o->room - o->length ? (size_t)n : o->room - o->length - 1;
}

// A JSON string: interface names come from the configuration, and Linux
// allows any byte in them but NUL, slash, colon and white space. JSON text
// must be UTF-8, so a byte that is not becomes U+FFFD; control characters
// (C0, DEL and C1) are escaped, so that the document is safe to print.
static void ctl_put_json_string(ctl_out *o, const char *text)
{
	ctl_put(o, "\"");
	auto *s = reinterpret_cast<const unsigned char *>(text);
	for (const unsigned char *end = s + strlen(text); s < end;) {
		uint32_t c;
		// A length of 0 is taken as a byte that starts no valid sequence. It becomes one
		// replacement escape, and the scan moves on by a single byte, so the next byte gets its
		// own chance.
		size_t n = ctl_utf8_length(s, (size_t)(end - s), &c);
		if (n == 0) {
			ctl_put(o, "\\ufffd");
			s++;
			continue;
		}
		// Quote and backslash are the two printable characters that JSON requires to be escaped.
		if (c == '"' || c == '\\')
			ctl_put(o, "\\%c", (char)c);
		else if (ctl_is_control(c))
			ctl_put(o, "\\u%04x", (unsigned)c);
		else
			ctl_put(o, "%.*s", (int)n, reinterpret_cast<const char *>(s));
		s += n;
	}
	ctl_put(o, "\"");
}

struct ctl_addr_text {
	char text[INET6_ADDRSTRLEN];
};

// The text is returned by value, so each call's buffer lives in its own temporary until the end of
// the full expression. Two calls in one argument list do not share storage. A failing inet_ntop,
// as for an unknown family, gives "?".
static ctl_addr_text ctl_address(int family, const uint8_t *bytes)
{
	ctl_addr_text a{};
	if (inet_ntop(family, bytes, a.text, sizeof a.text) == nullptr)
		strcpy(a.text, "?");
	return a;
}

// Whole seconds left, to the nearest: timers carry a few milliseconds of
// margin that would otherwise show as a second more.
static long long ctl_seconds(int64_t ms) { return (long long)((ms + 500) / 1000); }

// The tables show this total; the JSON view gives it and each of its three parts.
static uint64_t ctl_dropped(const bridge_interface_state &st)
{
	return st.drop_inactive + st.drop_not_group + st.drop_unknown;
}

// "dynamic, on", "static, off", or "none" for a direction not configured.
static void ctl_direction(char *buf, size_t room, uint32_t mode, bool on)
{
	// Mode none gets no on/off suffix. snprintf cuts the text at room bytes, which the callers
	// give as 24.
	snprintf(buf, room, "%s%s", interface_mode_name(mode),
		 mode == mode_none ? ""
		 : on              ? ", on"
				   : ", off");
}

// --- human ------------------------------------------------------------------

static void ctl_text_bridges(ctl_out *o)
{
	ctl_put(o, "Bridges:\n");
	for (uint32_t n = 0; n < bridge_count; n++) {
		const bridge *b = bridges[n];
		ctl_put(o, "  %s, port %u, address %s\n", bridge_family_name(b), (unsigned)b->port,
			ctl_address(b->family, bridge_group(b)).text);
		// The header's widths match the row format below column by column. A name longer than 16
		// bytes pushes the rest of its row to the right.
		ctl_put(o, "    %-16s %-12s %-12s %12s %12s %10s %11s %12s %12s\n", "Interface",
			"Inbound", "Outbound", "Received", "Sent", "Dropped", "Send errors",
			"Coalesced", "Segmented");
		for (uint32_t k = 0; k < b->interface_count; k++) {
			const bridge_interface *i = &b->interfaces[k];
			// One read gives all of a row's figures.
			bridge_interface_state st = bridge_interface_read(i);
			char in[24], out[24];
			ctl_direction(in, sizeof in, i->inbound_mode, st.inbound_on);
			ctl_direction(out, sizeof out, i->outbound_mode, st.outbound_on);
			ctl_put(o,
				"    %-16s %-12s %-12s %12llu %12llu %10llu %11llu %12llu %12llu\n",
				i->name, in, out, (unsigned long long)st.received,
				(unsigned long long)st.sent, (unsigned long long)ctl_dropped(st),
				(unsigned long long)st.send_errors,
				(unsigned long long)st.coalesced, (unsigned long long)st.segmented);
		}
		ctl_put(o, "\n");
	}
}

// An interface's addresses as the status view shows them: "none" when
// it has none of that kind.
struct ctl_link_addresses {
	char ipv4[INET_ADDRSTRLEN];
	char ipv6[INET6_ADDRSTRLEN];
	char link_local[INET6_ADDRSTRLEN];
};

static ctl_link_addresses ctl_link_addresses_of(const link_state &s)
{
	// Each field starts as "none" and is overwritten only when its flag is set. The JSON view
	// tests for that word to print null.
	ctl_link_addresses a{"none", "none", "none"};
	if (s.flags & link_has_ipv4)
		strcpy(a.ipv4, ctl_address(AF_INET, s.ipv4).text);
	if (s.flags & link_has_ipv6)
		strcpy(a.ipv6, ctl_address(AF_INET6, s.ipv6).text);
	if (s.flags & link_has_link_local)
		strcpy(a.link_local, ctl_address(AF_INET6, s.ipv6_link_local).text);
	return a;
}

static void ctl_text_interfaces(ctl_out *o)
{
	ctl_put(o, "Interfaces:\n");
	ctl_put(o, "  %-16s %-6s %6s %8s  %-15s %s\n", "Name", "State", "Index", "Changes", "IPv4",
		"IPv6");
	for (uint32_t n = 0; n < link_count(); n++) {
		link_view v = link_get(n);
		// Slots not in use are skipped in both views.
		if (!v.in_use)
			continue;
		ctl_link_addresses a = ctl_link_addresses_of(v.state);
		// An index of 0 shows as a dash here and as null in the JSON view.
		char index[16] = "-";
		if (v.state.index != 0)
			snprintf(index, sizeof index, "%u", v.state.index);
		ctl_put(o, "  %-16s %-6s %6s %8llu  %-15s %s\n", v.name, link_state_word(v.state),
			index, (unsigned long long)v.changes, a.ipv4, a.ipv6);
	}
	ctl_put(o, "\n");
}

static void ctl_text_querier(ctl_out *o, const char *title, const querier_status *s)
{
	ctl_put(o, "%s:\n", title);
	// A null snapshot is the querier that does not run.
	if (s == nullptr) {
		ctl_put(o, "  not running: no dynamic outbound interface of this family\n\n");
		return;
	}
	for (uint32_t n = 0; n < s->interface_count; n++) {
		const querier_status_interface *q = &s->interfaces[n];
		ctl_put(o, "  Interface %s, address %s\n", q->name,
			ctl_address(s->family, q->address).text);
		if (q->paused)
			ctl_put(o,
				"    Paused: the interface is down, absent or without its address\n");
		if (q->querier_known)
			ctl_put(o, "    Querier: %s%s\n", ctl_address(s->family, q->querier).text,
				q->is_querier ? " (this router)" : "");
		else
			ctl_put(o, "    Querier: none known\n");
		// The response interval is shown to tenths, cut rather than rounded. Example: 10000 ms
		// shows as 10.0 and 1250 ms as 1.2.
		ctl_put(o,
			"    Robustness %u, query interval %u s, query response interval %u.%u s\n",
			q->robustness, q->query_interval_s, q->response_interval_ms / 1000,
			q->response_interval_ms % 1000 / 100);
		// A negative time means no such timer is set (ctl_timer_left gives -1 then), and the line
		// is left out. Otherwise ctl_seconds rounds, so 1499 ms shows as 1 s and 1500 ms as 2 s.
		if (q->next_query_ms >= 0)
			ctl_put(o, "    Next general query in %lld s\n",
				ctl_seconds(q->next_query_ms));
		if (q->other_querier_ms >= 0)
			ctl_put(o, "    Other querier present, timeout in %lld s\n",
				ctl_seconds(q->other_querier_ms));
		ctl_put(o, "    Startup queries left: %u\n", q->startup_queries_left);
		ctl_put(o, "    Capture read errors: %llu\n", (unsigned long long)q->read_errors);
		ctl_put(o, "    %-39s %-7s %-8s %8s  %s\n", "Group", "Kind", "State", "Expires",
			"Older host");
		// An interface's groups are the slice of s->groups starting at first_group. Example:
		// first_group 3 with group_count 2 gives groups 3 and 4.
		for (uint32_t g = q->first_group; g < q->first_group + q->group_count; g++) {
			const querier_status_group *x = &s->groups[g];
			char expires[24] = "-";
			if (x->timeout_ms >= 0)
				snprintf(expires, sizeof expires, "%lld s",
					 ctl_seconds(x->timeout_ms));
			ctl_put(o, "    %-39s %-7s %-8s %8s  %s\n",
				ctl_address(s->family, x->address).text,
				x->bridge_group ? "bridge" : "learned",
				x->active ? "active" : "inactive", expires,
				x->older_host ? "yes" : "no");
		}
		ctl_put(o, "\n");
	}
}

// --- JSON -------------------------------------------------------------------

static void ctl_json_timer(ctl_out *o, const char *key, int64_t ms)
{
	// No timer is null, the same rule the table view uses to leave its line out.
	if (ms < 0)
		ctl_put(o, "\"%s\":null", key);
	else
		ctl_put(o, "\"%s\":%lld", key, ctl_seconds(ms));
}

static void ctl_json_bridges(ctl_out *o)
{
	ctl_put(o, "\"bridges\":[");
	for (uint32_t n = 0; n < bridge_count; n++) {
		const bridge *b = bridges[n];
		// Every element but the first is preceded by a comma.
		ctl_put(o, "%s{\"family\":\"%s\",\"port\":%u,\"group\":\"%s\",\"interfaces\":[",
			n ? "," : "", bridge_family_name(b), (unsigned)b->port,
			ctl_address(b->family, bridge_group(b)).text);
		for (uint32_t k = 0; k < b->interface_count; k++) {
			const bridge_interface *i = &b->interfaces[k];
			bridge_interface_state st = bridge_interface_read(i);
			ctl_put(o, "%s{\"name\":", k ? "," : "");
			// Names go through the JSON string escaper, since they may hold any byte; addresses
			// and mode words are printed as they are.
			ctl_put_json_string(o, i->name);
			ctl_put(o,
				",\"inbound\":\"%s\",\"inbound_active\":%s,\"outbound\":\"%s\","
				"\"outbound_active\":%s,\"received\":%llu,\"sent\":%llu,"
				"\"dropped\":%llu,\"dropped_inactive\":%llu,"
				"\"dropped_not_group\":%llu,\"dropped_unknown\":%llu,"
				"\"send_errors\":%llu,\"received_coalesced\":%llu,"
				"\"sent_segmented\":%llu}",
				interface_mode_name(i->inbound_mode),
				st.inbound_on ? "true" : "false",
				interface_mode_name(i->outbound_mode),
				st.outbound_on ? "true" : "false", (unsigned long long)st.received,
				(unsigned long long)st.sent, (unsigned long long)ctl_dropped(st),
				(unsigned long long)st.drop_inactive,
				(unsigned long long)st.drop_not_group,
				(unsigned long long)st.drop_unknown,
				(unsigned long long)st.send_errors,
				(unsigned long long)st.coalesced, (unsigned long long)st.segmented);
		}
		ctl_put(o, "]}");
	}
	ctl_put(o, "]");
}

static void ctl_json_interfaces(ctl_out *o)
{
	ctl_put(o, "\"interfaces\":[");
	// A separate flag is kept here because skipped slots mean n == 0 need not be the first element
	// printed.
	bool first = true;
	for (uint32_t n = 0; n < link_count(); n++) {
		link_view v = link_get(n);
		if (!v.in_use)
			continue;
		ctl_link_addresses a = ctl_link_addresses_of(v.state);
		ctl_put(o, "%s{\"name\":", first ? "" : ",");
		first = false;
		ctl_put_json_string(o, v.name);
		ctl_put(o, ",\"state\":\"%s\",\"index\":", link_state_word(v.state));
		if (v.state.index != 0)
			ctl_put(o, "%u", v.state.index);
		else
			ctl_put(o, "null");
		const char *keys[3] = {"ipv4", "ipv6", "ipv6_link_local"};
		const char *values[3] = {a.ipv4, a.ipv6, a.link_local};
		for (int k = 0; k < 3; k++) {
			// An address text is never "none", so only an address that is absent becomes null.
			if (strcmp(values[k], "none") == 0)
				ctl_put(o, ",\"%s\":null", keys[k]);
			else
				ctl_put(o, ",\"%s\":\"%s\"", keys[k], values[k]);
		}
		ctl_put(o, ",\"changes\":%llu}", (unsigned long long)v.changes);
	}
	ctl_put(o, "]");
}

static void ctl_json_querier(ctl_out *o, const char *key, const querier_status *s)
{
	if (s == nullptr) {
		ctl_put(o, "\"%s\":null", key);
		return;
	}
	ctl_put(o, "\"%s\":[", key);
	for (uint32_t n = 0; n < s->interface_count; n++) {
		const querier_status_interface *q = &s->interfaces[n];
		ctl_put(o, "%s{\"interface\":", n ? "," : "");
		ctl_put_json_string(o, q->name);
		ctl_put(o, ",\"address\":\"%s\",", ctl_address(s->family, q->address).text);
		if (q->querier_known)
			ctl_put(o, "\"querier\":\"%s\",", ctl_address(s->family, q->querier).text);
		else
			ctl_put(o, "\"querier\":null,");
		// The interval is printed as digits, a dot and one digit, which is a JSON number such as
		// 1.2.
		ctl_put(o,
			"\"querier_is_us\":%s,"
			"\"robustness\":%u,\"query_interval\":%u,\"query_response_interval\":%u.%u,",
			q->is_querier ? "true" : "false", q->robustness, q->query_interval_s,
			q->response_interval_ms / 1000, q->response_interval_ms % 1000 / 100);
		ctl_json_timer(o, "next_query", q->next_query_ms);
		ctl_put(o, ",");
		ctl_json_timer(o, "other_querier_timeout", q->other_querier_ms);
		ctl_put(o,
			",\"startup_queries_left\":%u,\"capture_read_errors\":%llu,\"paused\":%s,"
			"\"groups\":[",
			q->startup_queries_left, (unsigned long long)q->read_errors,
			q->paused ? "true" : "false");
		for (uint32_t g = q->first_group; g < q->first_group + q->group_count; g++) {
			const querier_status_group *x = &s->groups[g];
			// The comma test compares against first_group, since g does not start at zero.
			ctl_put(o, "%s{\"group\":\"%s\",\"kind\":\"%s\",\"active\":%s,",
				g != q->first_group ? "," : "",
				ctl_address(s->family, x->address).text,
				x->bridge_group ? "bridge" : "learned",
				x->active ? "true" : "false");
			ctl_json_timer(o, "expires", x->timeout_ms);
			ctl_put(o, ",\"older_host\":%s}", x->older_host ? "true" : "false");
		}
		ctl_put(o, "]}");
	}
	ctl_put(o, "]");
}

size_t ctl_format(char *text, size_t room, uint32_t what, bool json, int64_t uptime_s,
		  const querier_status *igmp, const querier_status *mld)
{
	ctl_out out{text, room, 0};
	ctl_out *o = &out;
	// This check comes before the write to text[0]. With no room nothing is written, and 0 is
	// returned.
	if (room == 0)
		return 0;
	text[0] = '\0';
	long long up = (long long)uptime_s;
	if (json) {
		// The header fields always come first, so each section after them opens with a comma.
		// Sections follow in this order whatever bits are set.
		ctl_put(o,
			"{\"version\":\"%s\",\"uptime\":%lld,\"igmp_querier_mode\":\"%s\","
			"\"mld_querier_mode\":\"%s\"",
			ostrel_version, up, querier_mode_word(igmp_querier_mode),
			querier_mode_word(mld_querier_mode));
		if (what & ctl_show_bridges) {
			ctl_put(o, ",");
			ctl_json_bridges(o);
		}
		if (what & ctl_show_igmp) {
			ctl_put(o, ",");
			ctl_json_querier(o, "igmp", igmp);
		}
		if (what & ctl_show_mld) {
			ctl_put(o, ",");
			ctl_json_querier(o, "mld", mld);
		}
		if (what & ctl_show_interfaces) {
			ctl_put(o, ",");
			ctl_json_interfaces(o);
		}
		ctl_put(o, "}\n");
		return out.length;
	}
	// Uptime in days and clock time. Example: 93784 s gives 1d 02:03:04.
	ctl_put(o, "ostrel %s, up %lldd %02lld:%02lld:%02lld\n", ostrel_version, up / 86400,
		up / 3600 % 24, up / 60 % 60, up % 60);
	ctl_put(o, "IGMP querier mode: %s\nMLD querier mode: %s\n\n",
		querier_mode_word(igmp_querier_mode), querier_mode_word(mld_querier_mode));
	if (what & ctl_show_bridges)
		ctl_text_bridges(o);
	if (what & ctl_show_igmp)
		ctl_text_querier(o, "IGMP", igmp);
	if (what & ctl_show_mld)
		ctl_text_querier(o, "MLD", mld);
	if (what & ctl_show_interfaces)
		ctl_text_interfaces(o);
	return out.length;
}

// The size is worked out from capacities, not counts, so that full tables fit. ctl_clients_init
// and ctl_adopt_queriers size every client's answer buffer with it. Example: 2 links, one bridge
// of 3 interfaces, and IGMP with room for 2 interfaces and 10 groups give 1536 + 1792 + 2048 +
// 2560 = 7936 bytes.
size_t ctl_answer_size(const querier_status *igmp, const querier_status *mld)
{
	// Generous per line: the longest table row, or its JSON object.
	size_t size = 1024 + 256 * (size_t)link_count();
	for (uint32_t n = 0; n < bridge_count; n++)
		size += 256 + 512 * (size_t)bridges[n]->interface_count;
	// A null snapshot, for a querier that does not run, adds nothing.
	for (const querier_status *s : {igmp, mld})
		if (s != nullptr)
			size += 1024 * (size_t)s->interface_capacity +
				256 * (size_t)s->group_capacity;
	return size;
}
