#include "server/WholeWriteStream.h"

#include <boost/asio/write.hpp>

namespace tandel {
namespace asio = boost::asio;
using boost::system::error_code;

void WholeWriteStream::write(std::vector<asio::const_buffer> buffers, WriteHandler handler) {
  Write next{std::move(buffers), std::move(handler)};
  if (auto waiting = waiting_.lock()) {
    waiting->writes.push_back(std::move(next));
    return;
  }
  start(std::move(next), std::make_shared<Waiting>());
}

void WholeWriteStream::start(Write write, std::shared_ptr<Waiting> waiting) {
  waiting_ = waiting;
  // The operation owns the write and those waiting behind it; `this` lives while
  // it runs, since every write's handler holds the connection that holds the stream.
  std::vector<asio::const_buffer> buffers = std::move(write.buffers);
  asio::async_write(next_, buffers,
                    [this, handler = std::move(write.handler), waiting = std::move(waiting)](
                        const error_code& ec, std::size_t written) mutable {
                      if (waiting->writes.empty()) {
                        waiting_.reset();
                      } else {
                        Write following = std::move(waiting->writes.front());
                        waiting->writes.pop_front();
                        start(std::move(following), std::move(waiting));
                      }
                      std::move(handler)(ec, written);
                    });
}

void teardown(boost::beast::role_type role, WholeWriteStream& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tandel
