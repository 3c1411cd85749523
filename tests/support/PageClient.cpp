#include "support/PageClient.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <future>

namespace tandel::test {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

PageClient::PageClient(std::uint16_t port, const std::string& origin)
    : work_(io_.get_executor()), ws_(io_) {
  ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws_.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
  ws_.read_message_max(16 * 1024 * 1024);
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  readNext();
  thread_ = std::thread([this] { io_.run(); });
}

PageClient::~PageClient() {
  close(true);
  work_.reset();
  thread_.join();
}

void PageClient::readNext() {
  ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
    if (ec) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (ws_.got_text()) {
        auto value = boost::json::parse(boost::beast::buffers_to_string(buffer_.data()));
        texts_.push_back(value.as_object());
      } else {
        ++binaryCount_;
        binaryBytes_ += buffer_.size();
        auto data = static_cast<const std::uint8_t*>(buffer_.data().data());
        if (binaries_.size() < 64) binaries_.emplace_back(data, data + buffer_.size());
        if (latest_.size() == 64) latest_.pop_front();
        latest_.emplace_back(data, data + buffer_.size());
      }
    }
    buffer_.consume(buffer_.size());
    readNext();
  });
}

void PageClient::send(const boost::json::object& message) { sendText(boost::json::serialize(message)); }

void PageClient::sendText(const std::string& text) {
  std::promise<void> done;
  net::post(io_, [&] {
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    done.set_value();
  });
  done.get_future().wait();
}

void PageClient::close(bool abrupt) {
  std::promise<void> done;
  net::post(io_, [&] {
    boost::beast::error_code ec;
    if (ws_.is_open()) {
      if (abrupt)
        ws_.next_layer().close(ec);
      else
        ws_.async_close(websocket::close_code::normal, [](boost::beast::error_code) {});
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<boost::json::object> PageClient::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::size_t PageClient::textCount() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

std::vector<std::string> PageClient::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : texts_)
    if (auto* type = t.if_contains("type"); type && type->is_string()) out.emplace_back(type->as_string());
  return out;
}

std::size_t PageClient::binaryCount() const {
  std::lock_guard lock(mutex_);
  return binaryCount_;
}

std::size_t PageClient::binaryBytes() const {
  std::lock_guard lock(mutex_);
  return binaryBytes_;
}

std::vector<std::vector<std::uint8_t>> PageClient::binaries() const {
  std::lock_guard lock(mutex_);
  return binaries_;
}

std::vector<std::vector<std::uint8_t>> PageClient::latestBinaries() const {
  std::lock_guard lock(mutex_);
  return {latest_.begin(), latest_.end()};
}

bool PageClient::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PageClient::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
  binaries_.clear();
  latest_.clear();
  binaryCount_ = 0;
  binaryBytes_ = 0;
}

}  // namespace tandel::test
