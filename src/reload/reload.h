// Reloading the configuration while the daemon runs: the file given at
// start is read again with every check of a start, and only what differs
// from the running bridges is applied. Everything here runs on the main
// thread, one reload at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge;

// One reload: the outcome into out (lines, each ending in a newline: a line
// per bridge added, removed or changed and a summary; or the one line of a
// failure), also logged. False when it failed, and then nothing changed.
bool reload_run(char *out, size_t room);

// Descriptors the daemon holds with the bridges of a table, and a few it
// opens for a moment; then the soft limit raised to them, up to the hard
// limit (fatal beyond it), before anything is opened.
uint64_t reload_descriptors_needed(bridge *const *table, uint32_t count);
void reload_raise_descriptor_limit(uint64_t needed);
