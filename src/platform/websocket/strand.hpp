#pragma once
// The executor and socket types a connection keeps, chosen lean: 10 000 idle connections keep
// them all, and each pending operation keeps a copy of the executor too.

#include "platform/net.hpp"

namespace velto::ws::detail {

// The executor that serialises everything a connection does: a strand of the socket's
// io_context, kept as its own type. Each pending operation holds a copy of it and a second one
// that tracks work, for as long as the connection waits; this one is three words, where a strand
// over the type-erased executor is nine and does not fit that executor's small buffer either. A
// socket that already lives on such a strand keeps it, so the reader and the writers share one.
using SerialStrand = net::strand<net::io_context::executor_type>;

// The connection's socket, on the io_context's own executor for the same reason: the
// type-erased executor is seven words, in the socket and again in every pending operation.
using LeanSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// `ex` itself when it is a SerialStrand, else a new strand of its io_context. Throws
// std::invalid_argument for an executor that is neither an io_context's nor a strand of one.
SerialStrand serial_executor(const net::any_io_executor& ex);

// The descriptor of `socket` on a socket of that type. It has no operation in progress (it has
// just been taken over), so it can change hands; a failure to do so throws.
LeanSocket rehome(tcp::socket& socket, const SerialStrand& strand);

}  // namespace velto::ws::detail
