/*
 * Moves a connection from type-erased executors to concrete ones. serial_executor recovers the
 * io_context behind an executor and yields a strand on it; rehome rebuilds the socket on that
 * strand's inner executor, so the socket itself does not serialise its handlers.
 */
#include "platform/websocket/strand.hpp"

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace velto::ws::detail {
namespace {

// The io_context of `ex` when it is one of its executors, with whatever properties (work
// tracking, blocking, relationship) it carries; null for any other executor.
template <std::uintptr_t Bits>
net::io_context* context_if(const net::any_io_executor& ex) {
  const auto* io = ex.target<net::io_context::basic_executor_type<std::allocator<void>, Bits>>();
  return io ? &io->context() : nullptr;
}

// target() matches only the exact type, so each property combination is tried; with bits 4,
// instantiations 0 to 3 give null, 4 sets found, and 5 to 7 are skipped.
template <std::uintptr_t... Bits>
net::io_context* io_context_of(const net::any_io_executor& ex,
                               std::integer_sequence<std::uintptr_t, Bits...>) {
  net::io_context* found = nullptr;
  ((found = found ? found : context_if<Bits>(ex)), ...);
  return found;
}

}  // namespace

SerialStrand serial_executor(const net::any_io_executor& ex) {
  if (const auto* strand = ex.target<SerialStrand>()) return *strand;
  // Three property bits: blocking.never, relationship.continuation, outstanding_work.tracked.
  if (net::io_context* io = io_context_of(ex, std::make_integer_sequence<std::uintptr_t, 8>()))
    return SerialStrand(io->get_executor());
  throw std::invalid_argument("websocket: the socket's executor is not an io_context's");
}

LeanSocket rehome(tcp::socket& socket, const SerialStrand& strand) {
  LeanSocket out(strand.get_inner_executor());
  if (!socket.is_open()) return out;
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  // A failed endpoint query falls back to IPv4 without throwing, since release() overwrites ec.
  const tcp protocol = ec ? tcp::v4() : local.protocol();
  const auto fd = socket.release(ec);
  if (ec) throw boost::system::system_error(ec, "websocket: taking the socket over");
  out.assign(protocol, fd, ec);
  // After release() neither socket owns the descriptor until assign() succeeds, so a failure must
  // close it here or leak it.
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "websocket: taking the socket over");
  }
  return out;
}

}  // namespace velto::ws::detail
