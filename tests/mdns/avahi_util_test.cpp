/*
 * Checks TXT record encoding and decoding and service validation in memory, with no daemon or
 * network involved.
 */
#include "mdns/avahi_util.h"

#include <gtest/gtest.h>

namespace tolvo::mdns::detail {
namespace {

TEST(Txt, RecordsGoOnTheWireInTheOrderGiven) {
  StrList list = MakeTxtList({"version=1", "backup=ready"});
  // Each record is preceded by one length byte: 9 for "version=1", 12 (0x0c) for "backup=ready".
  // The literal is split after \x0c because the b and a of "backup" are hex digits and would join
  // the escape.
  EXPECT_EQ(SerializeTxt(list.get()), std::string("\x09version=1\x0c" "backup=ready"));
  EXPECT_EQ(TxtRecords(list.get()), (std::vector<std::string>{"version=1", "backup=ready"}));

  StrList reversed = MakeTxtList({"backup=ready", "version=1"});
  EXPECT_EQ(SerializeTxt(reversed.get()), std::string("\x0c" "backup=ready\x09version=1"));
}

TEST(Txt, WireParsingStopsAtATruncatedString) {
  // The explicit length keeps the embedded zero byte. It also takes in the literal's closing NUL
  // as the tenth byte, so both zero-length strings must be dropped.
  EXPECT_EQ(ParseTxtWire(std::string("\x03" "a=1\x00\x03" "b=2", 10)), (std::vector<std::string>{"a=1", "b=2"}));
  // The second length byte promises 9 bytes but only 5 follow; the complete record before it is
  // kept.
  EXPECT_EQ(ParseTxtWire(std::string("\x03" "a=1\x09" "short")), (std::vector<std::string>{"a=1"}));
}

TEST(ValidateService, RefusesWhatAvahiWouldRefuse) {
  auto with = [](auto change) {
    ServiceInfo s = ProductService("");
    change(s);
    return s;
  };
  // One more than the 255 bytes a single length byte can express.
  const std::string longTxt(256, 'x');
  const std::pair<ServiceInfo, std::string> cases[] = {
      {ProductService(""), ""},
      {ProductService("1"), ""},
      {with([](ServiceInfo& s) { s.domain = ""; }), ""},
      {with([](ServiceInfo& s) { s.instance = ""; }), "invalid service name \"\""},
      {with([](ServiceInfo& s) { s.type = "_tolvo"; }), "invalid service type \"_tolvo\""},
      {with([](ServiceInfo& s) { s.type = "_tolvo._sctp"; }), "invalid service type \"_tolvo._sctp\""},
      {with([&](ServiceInfo& s) { s.txt.push_back(longTxt); }), "invalid TXT record \"" + longTxt + "\""},
  };
  for (const auto& [service, error] : cases) {
    auto st = ValidateService(service);
    EXPECT_EQ(st.has_value() ? std::string() : st.error().message(), error) << service.instance << " " << service.type;
  }
}

}  // namespace
}  // namespace tolvo::mdns::detail
