// The markers a GridFTP server sends on the control connection during a
// transfer: restart markers (111, the ranges it has stored) and performance
// markers (112, the bytes it has moved).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "control.h"

using MarkerRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// "111 Range Marker 0-1000,2000-3000": false when the reply is not one or a
// range is malformed (to before from).
bool markers_parse_ranges(const Reply &reply, MarkerRanges *ranges);
// The " Stripe Bytes Transferred: N" line of a 112 reply.
bool markers_parse_bytes(const Reply &reply, uint64_t *bytes);
