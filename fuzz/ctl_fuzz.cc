// Fuzz the control socket's request reader: any bytes a client may send as
// its request line, then the answer it would get, into the buffer the
// daemon sizes at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ctl/ctl_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The daemon hands over what came before the first newline, cut at the
	// request size.
	size_t length = size < ctl_request_size ? size : ctl_request_size;
	const void *eol = memchr(data, '\n', length);
	if (eol != nullptr)
		length = (size_t)(static_cast<const uint8_t *>(eol) - data);
	uint32_t what = 0;
	bool json = false;
	if (!ctl_parse_request(reinterpret_cast<const char *>(data), length, &what, &json))
		return 0;
	if (what == 0 || (what & ~ctl_show_all) != 0)
		abort();
	size_t room = ctl_answer_size(nullptr, nullptr);
	char *answer = static_cast<char *>(malloc(room));
	size_t n = ctl_format(answer, room, what, json, 12345, nullptr, nullptr);
	if (n >= room || answer[n] != '\0')
		abort();
	free(answer);
	return 0;
}
