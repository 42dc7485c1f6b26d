#include "shared/LatestRequestsRing.h"

#include <google/protobuf/util/json_util.h>

namespace Tarnwick {

void appendToRing(LatestRequests& ring, const FinishedRequestInfo& record, uint32_t capacity) {
  const uint32_t size = static_cast<uint32_t>(ring.circular_buffer_size());
  if (size < capacity) {
    *ring.add_circular_buffer() = record;
    return;
  }
  // A starting index beyond the ring can only come from foreign input; take
  // it modulo the ring rather than writing past the end.
  const uint32_t oldest = ring.starting_index() % size;
  ring.mutable_circular_buffer(static_cast<int>(oldest))->CopyFrom(record);
  ring.set_starting_index((oldest + 1) % size);
}

std::vector<const FinishedRequestInfo*> ringOrder(const LatestRequests& ring) {
  const uint32_t size = static_cast<uint32_t>(ring.circular_buffer_size());
  std::vector<const FinishedRequestInfo*> records;
  records.reserve(size);
  if (size == 0) return records;
  // Reduced first, so that a foreign index near the top of the range cannot
  // wrap the sum and list a slot twice.
  const uint32_t oldest = ring.starting_index() % size;
  for (uint32_t i = 0; i < size; ++i) records.push_back(&ring.circular_buffer(static_cast<int>((oldest + i) % size)));
  return records;
}

std::string latestRequestsToJson(const LatestRequests& ring) {
  std::string json;
  google::protobuf::util::MessageToJsonString(ring, &json);
  return json;
}

bool latestRequestsFromJson(std::string_view json, LatestRequests& ring) {
  ring.Clear();
  if (google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(json.data(), json.size()), &ring).ok())
    return true;
  ring.Clear();
  return false;
}

}  // namespace Tarnwick
