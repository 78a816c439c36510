// Asio's TLS stream, compiled once for the load generator's wss:// clients (the node has its own
// TLS part and does not use it).
#include <boost/asio/ssl/impl/src.hpp>
