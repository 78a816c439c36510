// A dead run's cleanup with a real Redis, in both key layouts: a run that is dead, one that is
// alive, and one that comes back while its page is removed. CLIENT PAUSE WRITE holds every
// write (the run's SET first, then the cleanup's removals) while reads go on, so the run comes
// back after the cleanup's first look and before its removals.

#include <gtest/gtest.h>

#include "controller/key_commands.hpp"
#include "support/loop.hpp"
#include "support/support.hpp"

namespace velto::test {
namespace {

using controller::KeyCommands;
using controller::KeyLayout;

// Writes held by a pause: INFO's blocked clients.
int blocked(const RedisServer& redis) {
  const std::string info = redis.cli({"info", "clients"});
  const auto at = info.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 16);
}

TEST(KeyCommandsCleanUp, ADeadRunsPageGoesAndALiveRunsStays) {
  enum class Run { dead, alive, backDuringTheRemoval };
  struct Case {
    const char* name;
    KeyLayout layout;
    Run run;
    std::int64_t reply;
    const char* left;  // the client's field, the set's size, the run's entry, its liveness key
  };
  const Case cases[] = {
      {"scripts, dead", KeyLayout::scripts, Run::dead, 1, "\n0\n\n0\n"},
      {"one slot, dead", KeyLayout::oneSlotPerCommand, Run::dead, 1, "\n0\n\n0\n"},
      {"scripts, alive", KeyLayout::scripts, Run::alive, KeyCommands::kRunAlive, "u1\n1\nn1\n1\n"},
      {"one slot, alive", KeyLayout::oneSlotPerCommand, Run::alive, KeyCommands::kRunAlive,
       "u1\n1\nn1\n1\n"},
      // The script runs after the SET that the pause held before it: it sees the run alive.
      {"scripts, back", KeyLayout::scripts, Run::backDuringTheRemoval, KeyCommands::kRunAlive,
       "u1\n1\nn1\n1\n"},
      // The removals ran; the liveness key is taken again, so that the run writes it all back.
      {"one slot, back", KeyLayout::oneSlotPerCommand, Run::backDuringTheRemoval,
       KeyCommands::kRunCameBack, "\n0\n\n0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    TempDir dir;
    redis.cli({"hset", "websocket:runs:r1:clients", "c1", "u1"});
    redis.cli({"hset", "client_user_mapping", "c1", "u1"});
    redis.cli({"sadd", "user_client_mapping:u1", "c1"});
    redis.cli({"hset", "websocket:runs", "r1", "n1"});
    if (c.run == Run::alive) redis.cli({"set", "websocket:runs:r1", "x"});
    std::optional<Process> back;
    if (c.run == Run::backDuringTheRemoval) {
      redis.cli({"client", "pause", "30000", "write"});
      back.emplace(std::vector<std::string>{"redis-cli", "-p", std::to_string(redis.port()), "set",
                                            "websocket:runs:r1", "x"},
                   dir.path());
      ASSERT_TRUE(eventually([&] { return blocked(redis) == 1; }));
    }
    Loop loop;
    redis::Options o;
    o.addr = redis.addr();
    KeyCommands keys(std::make_shared<redis::Client>(loop.executor(), o), c.layout);
    controller::Bindings page;
    page.emplace_back("c1", "u1");
    std::future<redis::Result> res = loop.start(keys.cleanUpRun("r1", page, true));
    if (back) {
      // The cleanup's writes wait behind the SET.
      ASSERT_TRUE(eventually([&] { return blocked(redis) >= 2; }));
      redis.cli({"client", "unpause"});
      ASSERT_TRUE(back->wait(10s).has_value());
    }
    redis::Result r = Loop::wait(res);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.reply.integer, c.reply);
    EXPECT_EQ(redis.cli({"hget", "client_user_mapping", "c1"}) +
                  redis.cli({"scard", "user_client_mapping:u1"}) +
                  redis.cli({"hget", "websocket:runs", "r1"}) +
                  redis.cli({"exists", "websocket:runs:r1"}),
              c.left);
    loop.stop();
  }
}

}  // namespace
}  // namespace velto::test
