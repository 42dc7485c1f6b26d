// The schema's binary form, presence, merge and clear rules, enum validity and
// the descriptor registered for the JSON conversion.
#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "settings.pb.h"

namespace Tarnwick {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Pins down how the generated message classes behave: the bytes they write and accept, presence,
// merging, copying and clearing, the valid enum numbers and the reflected schema. Two helpers
// convert between raw bytes and spaced hex text, so that the tables can state wire data readably.
// The encoding and decoding tables hold callables that create a message, and the loop after each
// table handles the result through the Message base class. For the schema, describe renders each
// message type as one line of text, which is compared with a list in the file's declaration order.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, 8F would be negative and the shift
  // would index before the digits. As it stands, 8F gives digits[8] and digits[15].
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

TEST(SettingsWire, DefaultsReadWithoutPresence) {
  LocalServerSettings server;
  // The getter returns the declared default although nothing was set, so only the has function
  // tells an absent port from one set to 8079.
  EXPECT_FALSE(server.has_port());
  EXPECT_EQ(server.port(), 8079u);
  EXPECT_FLOAT_EQ(server.http_session_timeout(), 60.0f);
  EXPECT_TRUE(server.connect_localhost_directly());
  EXPECT_FALSE(server.test_connectivity_on_start());
  EXPECT_EQ(server.max_connections(), 100u);
  // The schema has no required fields, so even an empty message counts as complete.
  EXPECT_TRUE(server.IsInitialized());

  Settings settings;
  EXPECT_FALSE(settings.has_server());
  // Reading through an absent submessage yields that type's defaults and does not create it.
  EXPECT_EQ(settings.server().port(), 8079u);

  ProxySpec spec;
  EXPECT_EQ(spec.type(), ProxyType::NONE);
  EXPECT_EQ(spec.host(), "");
  EXPECT_EQ(spec.port(), 8080u);

  ProxyAuthOptions auth;
  EXPECT_TRUE(auth.enable_basic() && auth.enable_digest() && auth.enable_ntlm() && auth.enable_kerberos());

  ForwardingRule rule;
  EXPECT_TRUE(rule.enabled());
  EXPECT_TRUE(rule.proxy_config().try_direct());

  FinishedRequestInfo record;
  // ALWAYS is the first value declared in this enum, and proto2 would fall back to it. BUG is read
  // only because the field declares it as its default.
  EXPECT_EQ(record.result_type(), RequestLogLevel::BUG);
  EXPECT_EQ(record.parent_proxy_type(), ProxyType::NONE);
  EXPECT_EQ(record.auth_type(), AuthType::NONE);
}

struct EncodeCase {
  // Printed when a row fails, as the rows share the same two expectations.
  const char* name;
  // Returns the base type so that one table can hold different messages; the lambdas' pointers to
  // concrete types convert to it.
  std::function<std::unique_ptr<Message>()> build;
  const char* bytes;
};

TEST(SettingsWire, EncodesPresentFieldsInNumberOrder) {
  const std::vector<EncodeCase> cases = {
      {"default server", [] { return std::make_unique<LocalServerSettings>(); }, ""},
      {"port at its default",
       [] {
         auto m = std::make_unique<LocalServerSettings>();
         // Setting a field to its default still makes it present, so it is written. 8079 is 63 *
         // 128 + 15: the first byte is 15 with the continuation bit, 8F, and the second is 63, 3F.
         m->set_port(8079);
         return m;
       },
       "08 8F 3F"},
      {"timeout at its default",
       [] {
         auto m = std::make_unique<LocalServerSettings>();
         // Tag 1D is field 3 with the four-byte wire type. 60.0f is 0x42700000, stored with its
         // lowest byte first.
         m->set_http_session_timeout(60);
         return m;
       },
       "1D 00 00 70 42"},
      {"settings without server", [] { return std::make_unique<Settings>(); }, ""},
      {"settings with touched server",
       [] {
         auto m = std::make_unique<Settings>();
         // Merely asking for the mutable submessage makes it present, which costs a tag and a zero
         // length.
         m->mutable_server();
         return m;
       },
       "0A 00"},
      {"default auth options", [] { return std::make_unique<ProxyAuthOptions>(); }, ""},
      {"four switches off, written 15 to 12, encoded 12 to 15",
       [] {
         auto m = std::make_unique<ProxyAuthOptions>();
         // The setters run from field 15 down to 12, yet the bytes ascend: tag 60 is 12 * 8 and
         // tag 78 is 15 * 8.
         m->set_enable_basic(false);
         m->set_enable_digest(false);
         m->set_enable_ntlm(false);
         m->set_enable_kerberos(false);
         return m;
       },
       "60 00 68 00 70 00 78 00"},
      {"workstation before the switches",
       [] {
         auto m = std::make_unique<ProxyAuthOptions>();
         // Field 15 is set before field 7, but the workstation's tag 3A (7 * 8 + 2) still comes
         // first.
         m->set_enable_basic(true);
         m->set_workstation("w");
         return m;
       },
       "3A 01 77 78 01"},
      {"proxy spec",
       [] {
         auto m = std::make_unique<ProxySpec>();
         // 3128 is 24 * 128 + 56, hence B8 18. The 18 before it is the tag of field 3, not part of
         // the number.
         m->set_port(3128);
         m->set_host("p");
         m->set_type(ProxyType::HTTP);
         return m;
       },
       "08 01 12 01 70 18 B8 18"},
      {"patterns never packed",
       [] {
         auto m = std::make_unique<ForwardingRule>();
         // Strings cannot be packed, so each element repeats the tag 1A with its own length.
         m->add_target_host_patterns("a");
         m->add_target_host_patterns("b");
         return m;
       },
       "1A 01 61 1A 01 62"},
      {"empty record", [] { return std::make_unique<FinishedRequestInfo>(); }, ""},
      {"ring with one empty slot after filling",
       [] {
         auto m = std::make_unique<LatestRequests>();
         // An empty element still takes up a slot as 0A 00, and the index 0 is written because it
         // was set explicitly.
         m->add_circular_buffer();
         m->set_starting_index(0);
         return m;
       },
       "0A 00 10 00"},
  };
  for (const EncodeCase& c : cases) {
    std::unique_ptr<Message> message = c.build();
    EXPECT_EQ(hex(message->SerializeAsString()), c.bytes) << c.name;
    // The computed size has to match the bytes really produced.
    EXPECT_EQ(message->ByteSizeLong(), message->SerializeAsString().size()) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  // Must create the same concrete type that the row's check casts to, since the static_cast there
  // is not verified at run time.
  std::function<std::unique_ptr<Message>()> make;
  const char* input;
  std::function<void(const Message&)> check;
  // Differs from the input where decoding normalises a value or unknown fields move behind the
  // known ones.
  const char* reencoded;
};

TEST(SettingsWire, DecodesAndKeepsUnknownFields) {
  const std::vector<DecodeCase> cases = {
      {"invalid proxy type travels as unknown", [] { return std::make_unique<ProxySpec>(); }, "08 02",
       [](const Message& m) {
         auto& spec = static_cast<const ProxySpec&>(m);
         EXPECT_FALSE(spec.has_type());
         EXPECT_EQ(spec.type(), ProxyType::NONE);
       },
       "08 02"},
      {"valid proxy type", [] { return std::make_unique<ProxySpec>(); }, "08 01",
       [](const Message& m) {
         auto& spec = static_cast<const ProxySpec&>(m);
         EXPECT_TRUE(spec.has_type());
         EXPECT_EQ(spec.type(), ProxyType::HTTP);
       },
       "08 01"},
      {"unused number 2 kept", [] { return std::make_unique<LocalServerSettings>(); }, "10 05",
       [](const Message& m) { EXPECT_FALSE(static_cast<const LocalServerSettings&>(m).has_port()); }, "10 05"},
      {"unknown field written after the known ones", [] { return std::make_unique<LocalServerSettings>(); },
       "10 05 08 8F 3F", [](const Message& m) { EXPECT_EQ(static_cast<const LocalServerSettings&>(m).port(), 8079u); },
       "08 8F 3F 10 05"},
      {"known number with another wire type kept", [] { return std::make_unique<LocalServerSettings>(); }, "0A 01 78",
       [](const Message& m) { EXPECT_FALSE(static_cast<const LocalServerSettings&>(m).has_port()); }, "0A 01 78"},
      {"bool from varint 2", [] { return std::make_unique<LocalServerSettings>(); }, "28 02",
       [](const Message& m) {
         auto& server = static_cast<const LocalServerSettings&>(m);
         EXPECT_TRUE(server.has_test_connectivity_on_start());
         EXPECT_TRUE(server.test_connectivity_on_start());
       },
       "28 01"},
      {"uint32 takes the low 32 bits", [] { return std::make_unique<ProxySpec>(); },
       "18 FF FF FF FF 1F",  // 2^36 - 1
       [](const Message& m) { EXPECT_EQ(static_cast<const ProxySpec&>(m).port(), 0xFFFFFFFFu); }, "18 FF FF FF FF 0F"},
      {"repeated singular field overwrites", [] { return std::make_unique<ProxySpec>(); }, "12 01 61 12 01 62",
       [](const Message& m) { EXPECT_EQ(static_cast<const ProxySpec&>(m).host(), "b"); }, "12 01 62"},
      {"strings are bytes", [] { return std::make_unique<ProxySpec>(); }, "12 02 FF FE",
       [](const Message& m) { EXPECT_EQ(static_cast<const ProxySpec&>(m).host(), "\xFF\xFE"); }, "12 02 FF FE"},
      {"auth type 5 is no value", [] { return std::make_unique<FinishedRequestInfo>(); }, "50 05",
       [](const Message& m) {
         auto& record = static_cast<const FinishedRequestInfo&>(m);
         EXPECT_FALSE(record.has_auth_type());
         EXPECT_EQ(record.auth_type(), AuthType::NONE);
       },
       "50 05"},
      {"result type 1 is no value", [] { return std::make_unique<FinishedRequestInfo>(); }, "08 01",
       [](const Message& m) {
         auto& record = static_cast<const FinishedRequestInfo&>(m);
         EXPECT_FALSE(record.has_result_type());
         EXPECT_EQ(record.result_type(), RequestLogLevel::BUG);
       },
       "08 01"},
      {"auth type UNKNOWN", [] { return std::make_unique<FinishedRequestInfo>(); }, "50 6F",
       [](const Message& m) { EXPECT_EQ(static_cast<const FinishedRequestInfo&>(m).auth_type(), AuthType::UNKNOWN); },
       "50 6F"},
  };
  for (const DecodeCase& c : cases) {
    std::unique_ptr<Message> message = c.make();
    ASSERT_TRUE(message->ParseFromString(unhex(c.input))) << c.name;
    c.check(*message);
    EXPECT_EQ(hex(message->SerializeAsString()), c.reencoded) << c.name;
  }
}

TEST(SettingsWire, MalformedBytesFailToParse) {
  // In turn: a tag without a value, a string and a submessage each announcing five bytes with one
  // left, an end-group tag with no group open, and a varint running past the ten bytes allowed.
  for (const char* input : {"08", "12 05 61", "0A 05 08", "0C", "08 FF FF FF FF FF FF FF FF FF FF 01"}) {
    Settings settings;
    EXPECT_FALSE(settings.ParseFromString(unhex(input))) << input;
  }
}

TEST(SettingsWire, DecodingMergesIntoExistingMessage) {
  ForwardingRule rule;
  rule.set_identifier("default");
  rule.mutable_proxy_config()->set_pac_url("http://pac.invalid/");
  // The bytes hold the pattern "a" and a two-byte proxy_config whose only field is try_pac_url,
  // set to false. Merging goes into the existing submessage, so pac_url survives, whereas
  // ParseFromString would clear the rule first.
  ASSERT_TRUE(rule.MergeFromString(unhex("1A 01 61 22 02 18 00")));
  EXPECT_EQ(rule.identifier(), "default");
  EXPECT_EQ(rule.target_host_patterns_size(), 1);
  EXPECT_EQ(rule.proxy_config().pac_url(), "http://pac.invalid/");
  // Presence is what counts here: the value that was merged in is false, the same as when the
  // field is absent.
  EXPECT_TRUE(rule.proxy_config().has_try_pac_url());
}

TEST(SettingsMessages, MergeAppendsListsAndCopiesPresentFields) {
  ForwardingRule target;
  target.set_identifier("default");
  target.add_target_host_patterns("*.local");
  ASSERT_TRUE(target.MergeFromString(unhex("58 01")));  // an unknown field of the target

  ForwardingRule source;
  source.add_target_host_patterns("10.0.0.0/8");
  // Tag 60 is field 12, unknown to this message like field 11 of the target, so the two can be
  // told apart in the bytes.
  ASSERT_TRUE(source.MergeFromString(unhex("60 02")));
  target.MergeFrom(source);
  ASSERT_EQ(target.target_host_patterns_size(), 2);
  EXPECT_EQ(target.target_host_patterns(0), "*.local");
  EXPECT_EQ(target.target_host_patterns(1), "10.0.0.0/8");
  // The source has no identifier yet, and absent fields leave the target's value alone.
  EXPECT_EQ(target.identifier(), "default");
  EXPECT_FALSE(target.has_enabled());
  EXPECT_FALSE(target.has_proxy_config());

  source.set_identifier("bypass");
  // An explicit false has to travel through the merge, because the target would otherwise read
  // try_direct as true.
  source.mutable_proxy_config()->set_try_direct(false);
  target.MergeFrom(source);
  EXPECT_EQ(target.identifier(), "bypass");
  EXPECT_FALSE(target.proxy_config().try_direct());
  // The source still holds its one pattern, so the second merge appends it again; lists are not
  // checked for duplicates.
  EXPECT_EQ(target.target_host_patterns_size(), 3);
  // Unknown fields: the target's first, then the source's, once per merge.
  std::string bytes = hex(target.SerializeAsString());
  EXPECT_TRUE(bytes.ends_with(" 58 01 60 02 60 02")) << bytes;
}

TEST(SettingsMessages, ClearMakesEverythingAbsent) {
  ProxyConfig config;
  config.set_try_pac_url(true);
  config.set_pac_url("http://pac.invalid/");
  config.add_specs()->set_host("parent");
  config.set_try_direct(false);
  config.mutable_auth()->set_username("alice");
  // ProxyConfig has no field 1, so this plants an unknown field that Clear must drop as well. The
  // empty serialisation at the end would reveal it.
  ASSERT_TRUE(config.MergeFromString(unhex("08 01")));
  config.Clear();
  EXPECT_EQ(config.specs_size(), 0);
  EXPECT_FALSE(config.has_try_pac_url() || config.has_pac_url() || config.has_try_direct() || config.has_auth());
  // Clearing restores the declared default, true, and does not zero the value to false.
  EXPECT_TRUE(config.try_direct());
  EXPECT_FALSE(config.try_pac_url());
  EXPECT_EQ(config.auth().username(), "");
  EXPECT_EQ(config.SerializeAsString(), "");
}

TEST(SettingsMessages, CopiesKeepUnknownFieldsAndSelfAssignmentChangesNothing) {
  LocalServerSettings original;
  // 90 3F is 63 * 128 + 16, port 8080, and 10 05 is an unknown field 2.
  ASSERT_TRUE(original.ParseFromString(unhex("08 90 3F 10 05")));
  LocalServerSettings copy(original);
  EXPECT_EQ(hex(copy.SerializeAsString()), "08 90 3F 10 05");

  LocalServerSettings assigned;
  // Assignment replaces where MergeFrom adds, so this value must be gone afterwards.
  assigned.set_max_connections(7);
  assigned = original;
  EXPECT_FALSE(assigned.has_max_connections());
  EXPECT_EQ(hex(assigned.SerializeAsString()), "08 90 3F 10 05");

  LocalServerSettings& alias = assigned;
  // An assignment that cleared its target before copying would lose the content here.
  assigned = alias;
  EXPECT_EQ(hex(assigned.SerializeAsString()), "08 90 3F 10 05");

  // The moved-from message is not read again, as its content is no longer specified.
  LocalServerSettings moved(std::move(copy));
  EXPECT_EQ(hex(moved.SerializeAsString()), "08 90 3F 10 05");
  LocalServerSettings other;
  other.set_port(1);
  moved = std::move(other);
  EXPECT_EQ(moved.port(), 1u);
}

TEST(SettingsEnums, ValidityTestsAcceptExactlyTheDeclaredNumbers) {
  struct Case {
    const char* name;
    // The generated check takes a plain int, so numbers outside the enum can be passed as they
    // are.
    bool (*isValid)(int);
    std::vector<int> valid;
  };
  const std::vector<Case> cases = {
      {"ProxyType", ProxyType_Enum_IsValid, {0, 1}},
      {"RequestLogLevel", RequestLogLevel_Enum_IsValid, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"AuthType", AuthType_Enum_IsValid, {0, 1, 2, 3, 4, 111}},
  };
  for (const Case& c : cases) {
    for (int n : {INT_MIN, -2, -1}) EXPECT_FALSE(c.isValid(n)) << c.name << " " << n;
    // The range runs beyond 111, the highest declared number, and so covers the gap below it and
    // some numbers above.
    for (int n = 0; n <= 200; ++n) {
      bool declared = std::find(c.valid.begin(), c.valid.end(), n) != c.valid.end();
      EXPECT_EQ(c.isValid(n), declared) << c.name << " " << n;
    }
    EXPECT_FALSE(c.isValid(INT_MAX)) << c.name;
  }
  EXPECT_EQ(ProxyType::HTTP, ProxyType_Enum_HTTP);
  // The smallest level is 2, so a zeroed number is not a valid level.
  EXPECT_EQ(RequestLogLevel::Enum_MIN, RequestLogLevel::HTTP_OK);
}

// One line per field: name, number, label, type and declared default.
std::string describe(const Descriptor& message) {
  std::string out = message.name() + ":";
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    out += " " + field.name() + "=" + std::to_string(field.number());
    out += field.is_repeated() ? " repeated" : "";
    out += field.is_required() ? " required" : "";
    out += std::string(" ") + (field.message_type() ? field.message_type()->full_name()
                               : field.enum_type()  ? field.enum_type()->full_name()
                                                    : field.type_name());
    if (field.has_default_value()) {
      out += " [";
      switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(field.default_value_uint32()); break;
        case FieldDescriptor::CPPTYPE_FLOAT: out += std::to_string(field.default_value_float()); break;
        case FieldDescriptor::CPPTYPE_BOOL: out += field.default_value_bool() ? "true" : "false"; break;
        case FieldDescriptor::CPPTYPE_ENUM: out += field.default_value_enum()->name(); break;
        default: out += "?";
      }
      out += "]";
    }
    out += field.options().ByteSizeLong() ? " options" : "";
    out += field.has_json_name() && field.json_name() != field.camelcase_name() ? " json_name" : "";
    out += ";";
  }
  for (int i = 0; i < message.enum_type_count(); ++i) {
    const auto& e = *message.enum_type(i);
    out += " enum " + e.name() + " {";
    for (int v = 0; v < e.value_count(); ++v)
      out += " " + e.value(v)->name() + "=" + std::to_string(e.value(v)->number());
    out += " }";
  }
  return out;
}

TEST(SettingsDescriptor, RegisteredAsSettingsProtoWithTheAgreedSchema) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("settings.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "Tarnwick");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Copying into the proto form exposes the file options as a message that can be printed.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.options().ShortDebugString(), "objc_class_prefix: \"TWTarnwick\"");
  // The class and the lookup by name must lead to the same descriptor object, not to two equal
  // ones.
  EXPECT_EQ(file, Settings::descriptor()->file());

  const std::vector<std::string> expected = {
      "Settings: server=1 Tarnwick.LocalServerSettings; forwarding_rules=2 repeated Tarnwick.ForwardingRule;",
      "LocalServerSettings: port=1 uint32 [8079]; http_session_timeout=3 float [60.000000];"
      " connect_localhost_directly=4 bool [true]; test_connectivity_on_start=5 bool [false];"
      " max_connections=6 uint32 [100];",
      "ForwardingRule: enabled=1 bool [true]; identifier=2 string; target_host_patterns=3 repeated string;"
      " proxy_config=4 Tarnwick.ProxyConfig;",
      "ProxyConfig: try_pac_url=3 bool; pac_url=4 string; specs=7 repeated Tarnwick.ProxySpec;"
      " try_direct=14 bool [true]; auth=15 Tarnwick.ProxyAuthOptions;",
      "ProxySpec: type=1 Tarnwick.ProxyType.Enum; host=2 string; port=3 uint32 [8080];",
      "ProxyType: enum Enum { NONE=0 HTTP=1 }",
      "RequestLogLevel: enum Enum { ALWAYS=9 BUG=8 MISUSE=7 COMMUNICATION_FAILURE=6 HTTP_5xx=5 HTTP_4xx=4"
      " HTTP_3xx=3 HTTP_OK=2 }",
      "ProxyAuthOptions: username=1 string; password=2 string; service_type=3 string; service_principal=4 string;"
      " user_principal=5 string; domain=6 string; workstation=7 string; enable_basic=15 bool [true];"
      " enable_digest=14 bool [true]; enable_ntlm=13 bool [true]; enable_kerberos=12 bool [true];",
      "AuthType: enum Enum { NONE=0 BASIC=1 DIGEST=2 NTLM=3 KERBEROS=4 UNKNOWN=111 }",
      "FinishedRequestInfo: result_type=1 Tarnwick.RequestLogLevel.Enum [BUG]; http_status=2 uint32 [0];"
      " method=3 string; uri=4 string; communication_dump=5 string; serial_number=6 uint32;"
      " parent_proxy_type=7 Tarnwick.ProxyType.Enum; parent_proxy_address=8 string;"
      " parent_proxy_port=9 uint32; auth_type=10 Tarnwick.AuthType.Enum; auth_principal=11 string;",
      "LatestRequests: circular_buffer=1 repeated Tarnwick.FinishedRequestInfo; starting_index=2 uint32;",
  };
  // Must stop the test on a mismatch, since the loop below indexes expected by the file's message
  // count.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(describe(*file->message_type(i)), expected[i]);
    // The description line does not show oneofs, nested messages, reserved numbers or extension
    // ranges, so they are ruled out separately.
    EXPECT_EQ(file->message_type(i)->oneof_decl_count(), 0);
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(i)->reserved_range_count(), 0);
    EXPECT_EQ(file->message_type(i)->extension_range_count(), 0);
  }
}

}  // namespace
}  // namespace Tarnwick
