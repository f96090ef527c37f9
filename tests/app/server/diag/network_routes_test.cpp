/*
 * Checks the network page, which puts the request log, the sniffer's datagrams, the action log and
 * the local addresses into one JSON answer. Tests fill the logs directly or by sending requests,
 * then read the page back through Parse. A request enters the log once it has ended, so no answer
 * lists its own request, and a clearing request turns up in the next one. The sniffer itself is
 * never started here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/debuglog.h"
#include "diag_fixture.h"

namespace tolvo::app::server::testing {
namespace {

using NetworkRoutesTest = DiagServerTest;

// Keeps the keys in the order they were written, so a comparison checks their order as well as
// their names.
std::vector<std::string> Keys(const base::OrderedJson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(NetworkRoutesTest, ShowsBothLogsTheActionLogAndTheAddresses) {
  // The action log is reached through free functions and not through a fixture member, so it is
  // emptied first to make the count of one below hold.
  tolvo::diag::clearActionLogs();
  tolvo::diag::addActionLog("phone asked for {}", "sync");
  // The length is given because the data begins with a zero byte; taken as a C string it would be
  // empty.
  sniffer_->addUdpLog(diag::udpOutgoing, "10.1.2.3:5353", std::string("\x00\x01\xab", 3));
  Do("GET", "/api/models");
  Do("POST", "/no/such/path", "Accept: application/json\r\n");

  auto r = Do("GET", "/network");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  auto j = Parse(r.body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"actionItems", "items", "localIPs", "snifferRunning", "udpItems"}));

  ASSERT_EQ(j["actionItems"].size(), 1u);
  // The entry has a prefix ending in "] " before the message, so only its end is compared.
  EXPECT_TRUE(j["actionItems"][0].get<std::string>().ends_with("] phone asked for sync"));

  ASSERT_EQ(j["items"].size(), 2u) << "this request is logged once it has ended";
  const auto& models = j["items"][0];
  EXPECT_EQ(Keys(models), (std::vector<std::string>{"code", "datetime", "direction", "method", "result", "url"}));
  EXPECT_EQ(models["code"], 200);
  EXPECT_EQ(models["direction"], "incoming");
  EXPECT_EQ(models["method"], "GET");
  EXPECT_EQ(models["url"], "http://127.0.0.1/api/models");
  EXPECT_TRUE(models["result"].get<std::string>().starts_with("{\"faceIndexing\":"));
  EXPECT_EQ(j["items"][1]["method"], "POST");
  EXPECT_EQ(j["items"][1]["url"], "http://127.0.0.1/no/such/path");

  std::vector<std::string> ips = diag::getLocalIPsForDisplay();
  // With no address to show, the page answers null and not an empty array.
  EXPECT_EQ(j["localIPs"], ips.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(ips));
  EXPECT_EQ(j["snifferRunning"], false);

  ASSERT_EQ(j["udpItems"].size(), 1u);
  const auto& udp = j["udpItems"][0];
  EXPECT_EQ(Keys(udp),
            (std::vector<std::string>{"contentHex", "datetime", "direction", "from", "fullContentHex", "size"}));
  EXPECT_EQ(udp["contentHex"], "0001ab");
  EXPECT_EQ(udp["direction"], "outgoing");
  EXPECT_EQ(udp["from"], "10.1.2.3:5353");
  EXPECT_EQ(udp["fullContentHex"], "0001ab");
  EXPECT_EQ(udp["size"], 3);
}

TEST_F(NetworkRoutesTest, ClearsOnPostWithExactlyOne) {
  tolvo::diag::addActionLog("something happened");
  sniffer_->addUdpLog(diag::udpIncoming, "10.1.2.4:5353", "x");
  Do("GET", "/api/models");

  // These requests are logged too, but each list already holds an entry from the lines above, so a
  // clear by mistake would show at once in the other two.
  for (const char* method : {"GET", "PUT"}) {
    auto j = Parse(Do(method, "/network?clear=1").body);
    EXPECT_FALSE(j["items"].empty()) << method << " clears nothing";
    EXPECT_FALSE(j["udpItems"].empty()) << method;
    EXPECT_FALSE(j["actionItems"].empty()) << method;
  }
  // Only "1" clears; "true", which the face-index route accepts for its own clear, does nothing
  // here.
  EXPECT_FALSE(Parse(Do("POST", "/network?clear=true").body)["items"].empty());

  // The lists are emptied before the answer is built, so the clearing answer already shows them
  // empty, as arrays and not null.
  auto j = Parse(Do("POST", "/network?clear=1").body);
  EXPECT_EQ(j["items"], base::OrderedJson::array());
  EXPECT_EQ(j["udpItems"], base::OrderedJson::array());
  EXPECT_EQ(j["actionItems"], base::OrderedJson::array());
  // The clearing request itself is the first entry afterwards.
  auto after = Parse(Do("GET", "/network").body);
  ASSERT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["items"][0]["url"], "http://127.0.0.1/network?clear=1");
}

TEST_F(NetworkRoutesTest, AForeignPageCannotSwitchOrClear) {
  sniffer_->addUdpLog(diag::udpIncoming, "10.1.2.4:5353", "x");
  auto r = Do("POST", "/network?clear=1&startSniffer=1", "Origin: https://evil.example\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(sniffer_->isUdpSnifferRunning());
  // The datagram added above is still there, so the refused request neither cleared the log nor
  // started the sniffer.
  EXPECT_EQ(sniffer_->getUdpLogs().size(), 1u);
}

}  // namespace
}  // namespace tolvo::app::server::testing
