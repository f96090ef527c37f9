/*
 * Checks how the product service is named from the environment and how ServiceQueue behaves when
 * it is full or closed. The naming cases change TOLVO_DEV for the whole process, and the queue
 * cases use a second thread to reach the blocking push.
 */
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "mdns/mdns.h"

namespace tolvo::mdns {
namespace {

struct NamingCase {
  const char* label;
  const char* devFlag;  // nullptr: unset
  const char* instance;
  const char* type;
};

class ProductServiceTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(ProductServiceTest, NamesFollowTolvoDevAndTheRestStays) {
  const NamingCase& c = GetParam();
  if (c.devFlag == nullptr) {
    unsetenv("TOLVO_DEV");
  } else {
    setenv("TOLVO_DEV", c.devFlag, 1);
  }
  ServiceInfo s = ProductServiceFromEnv();
  // Cleared before the checks so that no later test in this process inherits the value.
  unsetenv("TOLVO_DEV");

  EXPECT_EQ(s.instance, c.instance);
  EXPECT_EQ(s.type, c.type);
  EXPECT_EQ(s.domain, "local.");
  EXPECT_EQ(s.port, 8765);
  EXPECT_EQ(s.txt, (std::vector<std::string>{"version=1", "backup=ready"}));
}

// An empty value counts as unset, and "false" still selects the development names: the text is not
// read as a boolean. The labels become part of the test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Env, ProductServiceTest,
                         ::testing::Values(NamingCase{"Unset", nullptr, "Tolvo-Desktop-Server", "_tolvo._tcp"},
                                           NamingCase{"Empty", "", "Tolvo-Desktop-Server", "_tolvo._tcp"},
                                           NamingCase{"One", "1", "Tolvo-Desktop-Dev", "_tolvodev._tcp"},
                                           NamingCase{"False", "false", "Tolvo-Desktop-Dev", "_tolvodev._tcp"}),
                         [](const auto& info) { return std::string(info.param.label); });

ServiceEntry Named(const std::string& n) {
  ServiceEntry e;
  e.instance = n;
  return e;
}

TEST(ServiceQueue, KeepsOrderAndDrainsAfterClose) {
  ServiceQueue q(4);
  EXPECT_TRUE(q.Push(Named("a")));
  EXPECT_TRUE(q.Push(Named("b")));
  q.Close();
  EXPECT_FALSE(q.Push(Named("c")));
  EXPECT_EQ(q.Pop()->instance, "a");
  EXPECT_EQ(q.Pop()->instance, "b");
  // An empty result means closed and drained; entries pushed before Close are still handed out
  // first.
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(ServiceQueue, FullQueueHoldsThePusherUntilRoomOrClose) {
  ServiceQueue q(1);
  ASSERT_TRUE(q.Push(Named("first")));
  // Starts as the opposite of the expected result, and is read only after join, so the check
  // proves that the push returned true.
  bool second = false;
  std::thread pusher([&] { second = q.Push(Named("second")); });
  EXPECT_EQ(q.Pop()->instance, "first");  // makes room for the waiting push
  pusher.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(q.Pop()->instance, "second");

  ASSERT_TRUE(q.Push(Named("third")));
  // The queue stays full with "third" until Close, so the push fails whether it was already
  // waiting or starts afterwards.
  bool fourth = true;
  std::thread blocked([&] { fourth = q.Push(Named("fourth")); });
  q.Close();  // releases the waiting push without adding its entry
  blocked.join();
  EXPECT_FALSE(fourth);
  EXPECT_EQ(q.Pop()->instance, "third");
  EXPECT_FALSE(q.Pop().has_value());
}

}  // namespace
}  // namespace tolvo::mdns
