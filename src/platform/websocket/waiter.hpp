#pragma once
// A completion handler carried through an interface that cannot be a template.

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/net.hpp"
#include "platform/websocket/strand.hpp"

namespace velto::ws::detail {

// The waiting side of one operation, carried through Connection's virtual interface: the
// handler, type-erased, with what it takes to complete it as Asio completes any handler.
// (net::any_completion_handler cannot do that in Boost 1.81: its executor cannot be deferred to.)
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Deferred to the handler's executor, or to `fallback` (the connection's) when it has none:
  // never run inside this call, and from an I/O thread queued on that thread, waking no other.
  virtual void complete(const SerialStrand& fallback, Args... args) = 0;
};

template <class Handler, class... Args>
class WaiterFor final : public Waiter<Args...> {
 public:
  explicit WaiterFor(Handler handler) : handler_(std::move(handler)), work_(track(handler_)) {}

  void complete(const SerialStrand& fallback, Args... args) override {
    auto ex = net::get_associated_executor(handler_, fallback);
    net::defer(ex, [h = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
  }

 private:
  static constexpr bool kOwnExecutor =
      !std::is_same_v<net::associated_executor_t<Handler>, net::system_executor>;
  struct NoWork {};
  static auto track(const Handler& h) {
    if constexpr (kOwnExecutor)
      return net::prefer(net::get_associated_executor(h), net::execution::outstanding_work.tracked);
    else
      return NoWork{};
  }

  Handler handler_;
  // Keeps the handler's own executor from running out of work while the operation waits. A
  // handler without one completes on the connection's, which its own operations keep busy.
  [[no_unique_address]] decltype(track(std::declval<const Handler&>())) work_;
};

template <class... Args, class Handler>
std::unique_ptr<Waiter<Args...>> make_waiter(Handler handler) {
  return std::make_unique<WaiterFor<Handler, Args...>>(std::move(handler));
}

}  // namespace velto::ws::detail
