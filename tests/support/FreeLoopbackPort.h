#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstdint>

namespace tandel::test {

// A port that is free on 127.0.0.1 and, where the machine has it, on ::1: the
// server listens on both, so a port taken on either would fail its listen.
inline std::uint16_t freeLoopbackPort() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::acceptor v4(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::uint16_t port = v4.local_endpoint().port();
    boost::system::error_code ec;
    tcp::acceptor v6(io);
    v6.open(tcp::v6(), ec);
    if (ec) return port;  // no IPv6 at all
    v6.set_option(asio::ip::v6_only(true), ec);
    v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
    if (!ec || ec.value() == EADDRNOTAVAIL) return port;
  }
  return 0;
}

}  // namespace tandel::test
