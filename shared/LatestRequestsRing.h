// The ring of the latest finished requests that the service keeps and posts
// as JSON text, and that the settings application lists oldest first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings.pb.h"

namespace Tarnwick {

inline constexpr uint32_t kLatestRequestsCapacity = 100;

// Appends `record` while the ring holds fewer than `capacity` slots; after
// that it replaces the oldest slot (starting_index) whole and moves
// starting_index on by one, marking it set.
// REQUIRES: capacity > 0; not concurrent with other access to `ring`.
void appendToRing(LatestRequests& ring, const FinishedRequestInfo& record, uint32_t capacity = kLatestRequestsCapacity);

// The slots in ring order, oldest first: slot (starting_index + i) mod n,
// with starting_index taken mod n first.
std::vector<const FinishedRequestInfo*> ringOrder(const LatestRequests& ring);

// The "latest-requests" payload: JSON with the library's default options.
std::string latestRequestsToJson(const LatestRequests& ring);
// Replaces `ring` by the message in `json`; false (and `ring` cleared) when the
// text is not a JSON object of that message's shape.
bool latestRequestsFromJson(std::string_view json, LatestRequests& ring);

}  // namespace Tarnwick
