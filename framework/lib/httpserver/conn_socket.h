// File: conn_socket.h
// The socket type of the server's connections: an Asio TCP socket that can
// be told its receive queue is empty, so that its next read waits for the
// reactor instead of trying the system call first.
//
// Asio (1.74) starts every read with an attempt at once and stops attempting
// only after a read that returned end of stream. A connection that read a
// whole request in one short read knows better: the kernel's queue was empty
// when that read returned, and the read that watches for the next request
// would only come back with EAGAIN, one wasted system call per request. The
// reactor is edge-triggered, so bytes that arrive after the short read still
// raise an event, which turns the attempts back on before the queued read
// runs.
//
// Include only from the server's I/O engine (it brings in Asio).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

namespace framework::lib::httpserver::internal {

#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL)
namespace conn_socket_detail {

using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;
using SpeculationFlags = bool (DescriptorState::*)[boost::asio::detail::epoll_reactor::max_ops];

// The reactor keeps its per-descriptor flags private; an explicit
// instantiation may name a private member, and hands it out here.
SpeculationFlags SpeculationMember();
template <SpeculationFlags kMember>
struct SpeculationAccess {
  friend SpeculationFlags SpeculationMember() { return kMember; }
};
template struct SpeculationAccess<&DescriptorState::try_speculative_>;

}  // namespace conn_socket_detail
#endif

class ConnSocket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::socket;
  explicit ConnSocket(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {}

  // Called on the socket's I/O thread right after a read that returned
  // fewer bytes than it asked for: the next read waits for readiness.
  void MarkDrained() {
#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL)
    if (auto* state = impl_.get_implementation().reactor_data_) {
      (state->*conn_socket_detail::SpeculationMember())[boost::asio::detail::epoll_reactor::read_op] = false;
    }
#endif
  }
};

}  // namespace framework::lib::httpserver::internal
