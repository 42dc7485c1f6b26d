// The ring of latest requests: append and overwrite, ring order, and its
// JSON form with the library's default options.
#include <string>

#include <gtest/gtest.h>

#include "shared/LatestRequestsRing.h"
#include "tests/fixtures/RequestRecords.h"

namespace Tarnwick {
namespace {

// Checks the bounded ring of finished requests: how appends fill and then overwrite it, how the
// starting index turns slots into age order, and how the ring passes through JSON. Numbered
// records serve as markers, so the serial numbers taken in ring order show which entries survived
// and where the oldest one sits. The starting index stays absent until the first overwrite, and
// the JSON form keeps that difference.
std::vector<uint32_t> serialsInRingOrder(const LatestRequests& ring) {
  std::vector<uint32_t> serials;
  for (const FinishedRequestInfo* record : ringOrder(ring)) serials.push_back(record->serial_number());
  return serials;
}

TEST(LatestRequestsRing, GrowsToCapacityThenOverwritesTheOldest) {
  LatestRequests ring;
  for (uint32_t n = 1; n <= 100; ++n) appendToRing(ring, Testing::numberedRequest(n));
  EXPECT_EQ(ring.circular_buffer_size(), 100);
  // While the ring is still growing, slot order is age order, so no index is stored.
  EXPECT_FALSE(ring.has_starting_index());
  EXPECT_EQ(serialsInRingOrder(ring).front(), 1u);

  FinishedRequestInfo newest = Testing::numberedRequest(101);
  appendToRing(ring, newest);
  EXPECT_EQ(ring.circular_buffer_size(), 100);
  EXPECT_TRUE(ring.has_starting_index());
  // Request 101 replaces request 1 in slot 0, and the oldest entry is now request 2 in slot 1.
  EXPECT_EQ(ring.starting_index(), 1u);
  EXPECT_EQ(ring.circular_buffer(0).serial_number(), 101u);
  std::vector<uint32_t> order = serialsInRingOrder(ring);
  EXPECT_EQ(order.front(), 2u);
  EXPECT_EQ(order.back(), 101u);

  for (uint32_t n = 102; n <= 200; ++n) appendToRing(ring, Testing::numberedRequest(n));
  EXPECT_TRUE(ring.has_starting_index());
  // The 99 further appends fill slots 1 to 99, and the index wraps from 99 to 0. It stays present,
  // so the JSON prints it even as zero.
  EXPECT_EQ(ring.starting_index(), 0u);
  EXPECT_EQ(serialsInRingOrder(ring).front(), 101u);
  std::string json = latestRequestsToJson(ring);
  EXPECT_TRUE(json.ends_with(",\"startingIndex\":0}")) << json.substr(json.size() - 40);
}

TEST(LatestRequestsRing, OverwriteReplacesTheSlotWhole) {
  LatestRequests ring;
  FinishedRequestInfo rich = Testing::numberedRequest(1);
  rich.set_auth_principal("alice");
  rich.set_parent_proxy_type(ProxyType::HTTP);
  // With capacity 1 the next append already has to overwrite slot 0.
  appendToRing(ring, rich, 1);
  FinishedRequestInfo plain;
  plain.set_serial_number(2);
  appendToRing(ring, plain, 1);
  ASSERT_EQ(ring.circular_buffer_size(), 1);
  // The bytes are equal only if the principal and proxy type of the old record are gone; merging
  // into the slot would keep them.
  EXPECT_EQ(ring.circular_buffer(0).SerializeAsString(), plain.SerializeAsString());
  EXPECT_TRUE(ring.has_starting_index());
  EXPECT_EQ(ring.starting_index(), 0u);
}

TEST(LatestRequestsRing, RingOrderOfForeignStartingIndex) {
  LatestRequests ring;
  EXPECT_TRUE(ringOrder(ring).empty());
  // An index without any slots must not lead to a remainder by zero.
  ring.set_starting_index(7);
  EXPECT_TRUE(ringOrder(ring).empty());
  for (uint32_t n = 0; n < 3; ++n) ring.add_circular_buffer()->set_serial_number(n);
  ring.set_starting_index(4);
  // 4 modulo 3 is 1, so the listing starts at slot 1 and wraps around to 0.
  EXPECT_EQ(serialsInRingOrder(ring), (std::vector<uint32_t>{1, 2, 0}));
  // Near the top of the unsigned range every slot is still listed once.
  ring.set_starting_index(0xFFFFFFFFu);
  // 0xFFFFFFFF is divisible by 3, so the listing starts at slot 0. Adding the offset in 32 bits
  // before taking the remainder would wrap around and list slot 0 twice.
  EXPECT_EQ(serialsInRingOrder(ring), (std::vector<uint32_t>{0, 1, 2}));
  // An append to a full ring with such an index stays inside the ring.
  ring.set_starting_index(4);
  appendToRing(ring, Testing::numberedRequest(9), 3);
  // The write goes to slot 4 modulo 3, which is 1, and the stored index becomes 2.
  EXPECT_EQ(ring.circular_buffer(1).serial_number(), 9u);
  EXPECT_EQ(ring.starting_index(), 2u);
}

TEST(LatestRequestsJson, PrintsSetFieldsOnly) {
  EXPECT_EQ(latestRequestsToJson(LatestRequests()), "{}");

  LatestRequests ring;
  appendToRing(ring, FinishedRequestInfo());
  FinishedRequestInfo direct;
  direct.set_parent_proxy_type(ProxyType::NONE);
  appendToRing(ring, direct);
  // The explicitly set NONE is printed although it equals the default, while the untouched record
  // prints as an empty object.
  EXPECT_EQ(latestRequestsToJson(ring), R"({"circularBuffer":[{},{"parentProxyType":"NONE"}]})");
  EXPECT_EQ(ring.circular_buffer(0).parent_proxy_type(), ProxyType::NONE);
  EXPECT_EQ(ring.circular_buffer(0).result_type(), RequestLogLevel::BUG);

  FinishedRequestInfo full;
  full.set_result_type(RequestLogLevel::HTTP_OK);
  full.set_http_status(200);
  full.set_method("CONNECT");
  full.set_uri("origin.invalid:443");
  full.set_communication_dump("(request dump text)");
  full.set_serial_number(7);
  full.set_parent_proxy_type(ProxyType::HTTP);
  full.set_parent_proxy_address("parent.invalid");
  full.set_parent_proxy_port(3128);
  full.set_auth_type(AuthType::NTLM);
  full.set_auth_principal("user1");
  LatestRequests one;
  appendToRing(one, full);
  EXPECT_EQ(latestRequestsToJson(one),
            R"j({"circularBuffer":[{"resultType":"HTTP_OK","httpStatus":200,"method":"CONNECT",)j"
            R"j("uri":"origin.invalid:443","communicationDump":"(request dump text)","serialNumber":7,)j"
            R"j("parentProxyType":"HTTP","parentProxyAddress":"parent.invalid","parentProxyPort":3128,)j"
            R"j("authType":"NTLM","authPrincipal":"user1"}]})j");
}

TEST(LatestRequestsJson, FullRingRoundTrips) {
  LatestRequests ring;
  for (uint32_t n = 1; n <= 150; ++n) {
    FinishedRequestInfo record = Testing::numberedRequest(n);
    if (n % 3 == 0) record.set_auth_type(AuthType::UNKNOWN);
    // Quotes, line breaks and a two-byte UTF-8 character must survive the JSON escaping.
    if (n % 5 == 0) record.set_communication_dump("line\n    \"quoted\" \xC3\xA9\n");
    appendToRing(ring, record);
  }
  LatestRequests read;
  ASSERT_TRUE(latestRequestsFromJson(latestRequestsToJson(ring), read));
  EXPECT_EQ(read.SerializeAsString(), ring.SerializeAsString());
  EXPECT_TRUE(read.has_starting_index());
  // 150 appends into 100 slots overwrite the first 50, so the oldest entry, request 51, sits in
  // slot 50.
  EXPECT_EQ(read.starting_index(), 50u);
}

TEST(LatestRequestsJson, WrongShapeFailsAsAWhole) {
  for (const char* text : {
           R"({"circularBuffer":[{"serialNumber":1},{"serialNumber":2,"extra":1}]})",
           R"({"circularBuffer":[{"resultType":"NOT_A_LEVEL"}]})",
           R"({"circularBuffer":[{"httpStatus":"many"}]})",
           R"({"startingIndex":-1})",
           R"([])",
           R"(not json)",
       }) {
    LatestRequests ring;
    // The target starts out filled, so the size of 0 below shows that a failure leaves neither old
    // content nor records read before the error.
    ring.add_circular_buffer()->set_serial_number(99);
    EXPECT_FALSE(latestRequestsFromJson(text, ring)) << text;
    EXPECT_EQ(ring.ByteSizeLong(), 0u) << text;
  }
}

}  // namespace
}  // namespace Tarnwick
