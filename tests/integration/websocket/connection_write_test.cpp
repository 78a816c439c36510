// The Connection's writes over real loopback sockets: awaited and by callback, never
// interleaved between concurrent writers, bounded in time when the client stops reading, and
// refused once the connection is closed.

#include <map>
#include <mutex>
#include <thread>

#include "integration/websocket/connection_fixture.hpp"

namespace velto::ws::test {
namespace {

TEST_F(ConnectionTest, CallbackWritesGiveWhatAwaitedWritesGive) {
  Pair p = open();
  std::promise<ErrorPtr> written;
  p.server->async_write_text(std::make_shared<const std::string>("by callback"),
                             [&written](ErrorPtr err) { written.set_value(std::move(err)); });
  auto outcome = written.get_future();
  ASSERT_TRUE(ready(outcome));
  EXPECT_FALSE(outcome.get());
  auto f = p.client->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, op_text);
  EXPECT_EQ(f->payload, "by callback");

  p.server->close();
  std::promise<ErrorPtr> late;
  p.server->async_write_text(std::make_shared<const std::string>("after close"),
                             [&late](ErrorPtr err) { late.set_value(std::move(err)); });
  auto refused = late.get_future();
  ASSERT_TRUE(ready(refused));
  EXPECT_TRUE(refused.get());
}

TEST_F(ConnectionTest, ConcurrentWritersNeverInterleave) {
  Pair p = open();
  constexpr int writers = 8, per_writer = 60;
  // Sizes cross the 7-bit, 16-bit and 64-bit length forms.
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 1000, 65535, 65536, 200000};
  auto payload = [&](int w, int i) {
    std::string s = "w" + std::to_string(w) + "#" + std::to_string(i) + "|";
    s.append(sizes[static_cast<std::size_t>(w + i) % sizes.size()],
             static_cast<char>('a' + (w * 7 + i) % 26));
    return s;
  };
  std::vector<std::future<int>> done;
  std::vector<std::thread> starters;
  std::mutex mu;
  for (int w = 0; w < writers; ++w) {
    // Each writer is started from a thread of its own and runs on the loop's threads.
    starters.emplace_back([&, w] {
      auto f = loop_.start([](ConnectionPtr conn, int writer, auto text_of) -> net::awaitable<int> {
        int failures = 0;
        for (int i = 0; i < per_writer; ++i)
          if (co_await conn->async_write_text(
                  std::make_shared<const std::string>(text_of(writer, i))))
            ++failures;
        co_return failures;
      }(p.server, w, payload));
      std::lock_guard lock(mu);
      done.push_back(std::move(f));
    });
  }
  for (auto& t : starters) t.join();

  std::map<int, int> next_index;
  for (int n = 0; n < writers * per_writer; ++n) {
    auto f = p.client->read_frame(10s);
    ASSERT_TRUE(f) << "frame " << n;
    ASSERT_EQ(f->opcode, op_text);
    ASSERT_TRUE(f->fin);
    ASSERT_FALSE(f->masked);
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(f->payload.c_str(), "w%d#%d|", &w, &i), 2) << f->payload.substr(0, 40);
    ASSERT_EQ(f->payload, payload(w, i)) << "frame of writer " << w << " #" << i << " damaged";
    ASSERT_EQ(i, next_index[w]++) << "one writer's messages keep their order";
  }
  for (auto& f : done) {
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get(), 0);
  }
}

TEST_F(ConnectionTest, StalledClientFailsDataWritesWhileOthersGoOn) {
  Options options;
  options.data_write_timeout = 300ms;
  Pair stalled = open(options, 4096);
  Pair healthy = open(options);

  // The stalled client reads nothing, so this write cannot finish.
  auto stuck = write(stalled.server, std::string(8 << 20, 's'));
  auto other = write(healthy.server, "still served");
  ASSERT_TRUE(ready(other));
  EXPECT_FALSE(other.get());
  auto f = healthy.client->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still served");

  ASSERT_TRUE(ready(stuck));
  ErrorPtr err = stuck.get();
  ASSERT_TRUE(err);

  // The sending side was shut down: after the partial frame the client sees the end.
  EXPECT_TRUE(stalled.client->wait_eof(10s));

  // Half a frame went out, so nothing can follow it, even now that the client reads again.
  auto later = write(stalled.server, "after");
  ASSERT_TRUE(ready(later, 1s));
  EXPECT_TRUE(later.get());

  // The read side still works.
  stalled.client->send_text("reading goes on");
  ReadResult r = next(stalled.server);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.data, "reading goes on");
}

TEST_F(ConnectionTest, EveryStalledWriterLearnsItsOutcome) {
  Options options;
  options.data_write_timeout = 300ms;
  Pair p = open(options, 4096);
  // Whichever is queued first goes out and stalls; the other waits behind it. Both fail.
  auto a = write(p.server, std::string(8 << 20, 'a'));
  auto b = write(p.server, std::string(8 << 20, 'b'));
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(ConnectionTest, ControlReplyIsDroppedWhenTheWriteSideIsStuck) {
  Options options;
  options.data_write_timeout = 60s;  // the stuck data write outlives the test
  options.control_write_timeout = 200ms;
  Pair p = open(options, 4096);
  auto stuck = write(p.server, std::string(8 << 20, 'z'));

  auto pending = read(p.server);
  p.client->send({.opcode = op_ping, .payload = "ping"});
  p.client->send_text("next message");
  // The pong cannot get its turn; it is dropped and reading goes on long before the data
  // write's own limit.
  ASSERT_TRUE(ready(pending, 10s));
  ReadResult r = pending.get();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.data, "next message");

  p.server->close();
  ASSERT_TRUE(ready(stuck));
  EXPECT_TRUE(stuck.get()) << "closing fails the write in flight";
}

TEST_F(ConnectionTest, CloseEndsPendingReadsAndLaterWrites) {
  Pair p = open();
  auto pending = read(p.server);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  // close() from a thread that is not the reader's.
  std::thread([c = p.server] { c->close(); }).join();
  ASSERT_TRUE(ready(pending));
  ReadResult r = pending.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.close_code, 0);
  EXPECT_FALSE(r.timed_out);

  auto w = write(p.server, "after close");
  ASSERT_TRUE(ready(w, 1s));
  EXPECT_TRUE(w.get());
  // No closing handshake: the client just sees the end of the stream.
  EXPECT_TRUE(p.client->wait_eof());
  EXPECT_TRUE(p.client->pending().empty());
}

TEST_F(ConnectionTest, WrittenFramesAreSingleUnmaskedTextFrames) {
  Pair p = open();
  const std::vector<std::string> texts = {"", "short", std::string(126, 'm'),
                                          std::string(70000, 'l'), "\xff not utf-8"};
  for (const auto& t : texts) {
    auto w = write(p.server, t);
    ASSERT_TRUE(ready(w));
    EXPECT_FALSE(w.get());
    auto f = p.client->read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->opcode, op_text);
    EXPECT_EQ(f->payload, t);
  }
}

}  // namespace
}  // namespace velto::ws::test
