#pragma once
// The node's one controller: the connection registry, the Redis client, the node identity, and
// every operation of the gateway (startup, WebSocket endpoint, dispatch, routing, cluster, HTTP).

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/messages.hpp"
#include "platform/error.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "platform/net.hpp"
#include "platform/redis/client.hpp"
#include "platform/websocket/websocket.hpp"
#include "utils/logger.hpp"

namespace velto::controller {

// The call context handed to every Redis command: a background context that is never cancelled,
// has no deadline and carries no values.
struct CallContext {};

// The WebSocket upgrade settings of the process: no subprotocol, no compression, 1024-byte
// buffers, the origin allow-list and the message size limit. Set once at startup.
extern ws::Options upgrader;

class WebSocketController {
 public:
  explicit WebSocketController(net::any_io_executor executor);

  // The connection registry and its reader/writer lock.
  std::unordered_map<std::string, ws::ConnectionPtr> Clients;
  std::shared_mutex ClientsMux;
  std::shared_ptr<redis::Client> RedisCli;
  std::string NodeID;
  std::string Port;
  CallContext RedisCtx;
  // Diagnostics of the node's log file writer go here (standard output).
  std::unique_ptr<log::Logger> Logger;

  // Startup.
  void ConfigureSystem();
  void PrintStartupInfo();
  void configureLogger();
  utils::DailyFileWriter* getLogWriter(const std::string& logDir, const std::string& freq);
  void InitRedisClient();
  ErrorPtr checkRedisConnection();
  // Reads the origin allow-list and the message size limit into `upgrader`.
  void configureUpgrader();
  // The heartbeat loop; never returns.
  net::awaitable<void> registerNode();

  // Registry.
  void addClient(const std::string& clientID, ws::ConnectionPtr conn);
  net::awaitable<void> removeClient(std::string clientID);
  ws::ConnectionPtr getClient(const std::string& clientID);

  // WebSocket endpoint and dispatch.
  net::awaitable<void> HandleWebSocket(http::Context& ctx);
  // One result of a client's read: a text message goes to dispatch; false once reading has
  // ended.
  bool received(ws::ReadResult r, std::string clientID);
  net::awaitable<void> handleClientMessage(std::string senderID, std::string message);

  // Routing.
  net::awaitable<ErrorPtr> sendMessageToClient(std::string clientID,
                                               models::ClientReceivedMessage msg);
  net::awaitable<ErrorPtr> bindClientToUser(std::string clientID, std::string userID);
  net::awaitable<ErrorPtr> sendMessageToUser(std::string userID, models::ClientReceivedMessage msg);

  // Cluster subscriber; returns only when the subscription's queue has been closed.
  net::awaitable<void> SubscribeToRedis();
  // The lines for an envelope of this node's own or for a client that is not here.
  void noteEnvelope(const models::RedisMessage& redisMsg, std::size_t size);
  // One envelope that the subscriber read, for the connection its lookup found.
  net::awaitable<void> deliverEnvelope(models::RedisMessage redisMsg, std::size_t size,
                                       std::chrono::steady_clock::time_point start,
                                       ws::ConnectionPtr conn);

  // HTTP handlers.
  net::awaitable<void> HealthHandler(http::Context& ctx);
  net::awaitable<void> SendMessageHandler(http::Context& ctx);
  net::awaitable<void> SendToUserHandler(http::Context& ctx);
  net::awaitable<void> BindHandler(http::Context& ctx);

  net::any_io_executor executor() const { return executor_; }
  // The read deadline that a pong grants.
  std::chrono::milliseconds pongWait() const { return pongWait_; }

 private:
  // Runs `task` on the I/O threads and waits for it from the calling (non-I/O) thread.
  template <class T>
  T runBlocking(net::awaitable<T> task);

  net::any_io_executor executor_;
  // Test hooks (environment, read once): the read deadline a pong grants and the heartbeat period.
  std::chrono::milliseconds pongWait_;
  std::chrono::milliseconds heartbeatPeriod_;
};

// The words of one Redis command. Built outside the coroutines that send it: braced lists of
// string literals inside a coroutine body trip a g++ 12 code generation bug.
template <class... Words>
std::vector<std::string> redisCommand(Words&&... words) {
  return {std::string(std::forward<Words>(words))...};
}

std::shared_ptr<WebSocketController> NewWebSocketController(net::any_io_executor executor);

// Milliseconds from the environment variable `name`, or `fallback` when unset or not a number.
std::chrono::milliseconds durationFromEnv(const char* name, std::chrono::milliseconds fallback);

}  // namespace velto::controller
