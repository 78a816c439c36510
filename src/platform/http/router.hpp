#pragma once
// Inside the HTTP framework only: the route table and the run of a request's middleware chain.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/server.hpp"

namespace velto::http::detail {

// The layers a request goes through, outermost first, and the handler inside them.
struct Chain {
  const std::vector<Middleware>* layers;
  const Handler* handler;
};

// Exact path and method; the same path with or without a trailing slash registered for the
// method is a redirect to it; anything else is 404. Filled before serving, read-only after.
class Router {
 public:
  void use(Middleware layer) { layers_.push_back(std::move(layer)); }
  // A route's chain is the engine's layers as they are now. Returns the number of handlers of
  // the chain (its layers and the handler), for the verbose route line. A second registration
  // of the same path and method replaces the first.
  std::size_t handle(std::string_view method, std::string path, Handler handler);

  // The chain that serves the request in `ctx`.
  Chain route(const Context& ctx) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Route {
    std::string method;
    std::vector<Middleware> layers;
    Handler handler;
  };
  const Route* find(std::string_view path, std::string_view method) const;

  std::vector<Middleware> layers_;
  std::unordered_map<std::string, std::vector<Route>, StringHash, std::equal_to<>> routes_;
};

// One run of a chain: layer i gets a Next that calls layer i + 1, the last one the handler.
// Each connection keeps one, so that the Next objects are made once per connection rather than
// once per request.
class ChainRun {
 public:
  ChainRun() = default;
  ChainRun(const ChainRun&) = delete;
  ChainRun& operator=(const ChainRun&) = delete;

  net::awaitable<void> run(Chain chain, Context& ctx);

 private:
  net::awaitable<void> call(std::size_t i) const;

  Chain chain_{};
  Context* ctx_ = nullptr;
  std::vector<Next> nexts_;
};

}  // namespace velto::http::detail
