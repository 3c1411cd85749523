/*
 * Runs a small HTTP server on a thread of its own, so that a test can point a real HTTP client at
 * it and then look at what was sent. The constructor queues the first accept and starts the
 * thread; after a successful accept the handler serves that connection to its end and only then
 * queues the next, so connections are answered one at a time. The reply to give and the requests
 * seen are shared between that thread and the test under one mutex.
 */
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandel::test {

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, answering every request
// with the reply currently set, and recording the requests it got.
class LoopbackHttpServer {
 public:
  struct Reply {
    Reply() = default;
    Reply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Request {
    std::string target;
    std::string cookie;        // the Cookie header, empty when none
    std::string cacheControl;  // the Cache-Control header
  };

  LoopbackHttpServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts: io_context::run() returns at once when it has no work, and
    // the pending accept is that work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackHttpServer() {
    // The thread uses the members below, so it has to be joined before they are destroyed.
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  unsigned short port() const { return port_; }

  void setReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(socket);
      accept();
    });
  }

  // One request per connection, answered with "Connection: close".
  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    Reply reply;
    {
      // The request is recorded before the reply is written, so a client that has its answer finds
      // its request in requests(). Copying the reply keeps the lock from being held during the
      // write.
      std::lock_guard lock(mutex_);
      requests_.push_back({std::string(request.target()), std::string(request[http::field::cookie]),
                           std::string(request[http::field::cache_control])});
      reply = reply_;
    }
    http::response<http::string_body> response{http::status(reply.status), 11};
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    // Set after the reply's own headers, so it replaces a Connection header given there.
    response.set(http::field::connection, "close");
    response.body() = reply.body;
    // Takes the Content-Length from the body, which must be in place by now.
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<Request> requests_;
};

}  // namespace tandel::test
