#include "server/WholeWriteStream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <span>

namespace tandel {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The header of a final, unmasked frame of `size` bytes, as a server sends it
// (RFC 6455, section 5.2), written into `header`.
asio::const_buffer frameHeader(std::array<std::uint8_t, 10>& header, std::size_t size, bool binary) {
  header[0] = 0x80 | (binary ? 0x2 : 0x1);
  if (size < 126) {
    header[1] = static_cast<std::uint8_t>(size);
    return asio::buffer(header.data(), 2);
  }
  if (size <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size);
    return asio::buffer(header.data(), 4);
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(std::uint64_t(size) >> (56 - 8 * i));
  return asio::buffer(header.data(), 10);
}

// Whether the WebSocket stream's write is its closing frame: a final close frame
// (opcode 8); an HTTP answer starts with a letter.
bool isClosingFrame(const std::vector<asio::const_buffer>& buffers) {
  for (const auto& buffer : buffers)
    if (buffer.size() > 0) return *static_cast<const std::uint8_t*>(buffer.data()) == 0x88;
  return false;
}

}  // namespace

void WholeWriteStream::start(std::weak_ptr<void> owner, std::function<void()> onFailed) {
  owner_ = std::move(owner);
  onFailed_ = std::move(onFailed);
}

void WholeWriteStream::writeOwn(std::vector<asio::const_buffer> buffers, WriteHandler handler) {
  if (closed_) {
    asio::post(next_.get_executor(), [handler = std::move(handler)]() mutable {
      std::move(handler)(asio::error::operation_aborted, 0);
    });
    return;
  }
  Pending& p = pending();
  if (isClosingFrame(buffers)) {
    closing_ = true;
    failMessages(p);
  }
  p.own.push_back(Own{std::move(buffers), std::move(handler)});
  if (!writing()) writeNext();
}

void WholeWriteStream::send(std::shared_ptr<const void> keepAlive, asio::const_buffer bytes, bool binary,
                            SendCompletion completion, bool more) {
  if (closed_ || closing_) {
    failLater(std::move(completion));
    return;
  }
  pending().messages.push_back(Message{std::move(keepAlive), bytes, binary, std::move(completion)});
  if (!writing() && messagesAllowed_ && !more) writeNext();
}

void WholeWriteStream::allowMessages() {
  messagesAllowed_ = true;
  // From here on a write is first offered to the socket itself, which must then
  // never block.
  error_code ignored;
  next_.socket().non_blocking(true, ignored);
  if (!writing() && !closed_ && ready(*idle_)) writeNext();
}

std::size_t WholeWriteStream::queuedMessages() const {
  const std::shared_ptr<Pending> p = idle_ ? idle_ : underWay_.lock();
  return p ? p->messages.size() : 0;
}

void WholeWriteStream::writeNext() {
  auto owner = owner_.lock();
  if (!owner) return;  // the connection is going
  // A write that the socket takes whole at once ends here, and the next one
  // follows; the first that it does not take whole goes on through the reactor.
  for (;;) {
    std::shared_ptr<Pending> p = std::move(idle_);
    underWay_ = p;
    buffers_.clear();
    for (const Own& own : p->own) buffers_.insert(buffers_.end(), own.buffers.begin(), own.buffers.end());
    p->writingOwn = p->own.size();
    p->writingMessages = messagesAllowed_ ? std::min(p->messages.size(), kMaxMessagesPerWrite) : 0;
    for (std::size_t i = 0; i < p->writingMessages; ++i) {
      const Message& message = p->messages[i];
      buffers_.push_back(frameHeader(headers_[i], message.bytes.size(), message.binary));
      buffers_.push_back(message.bytes);
    }
    // Only messages are offered at once: the WebSocket stream's own writes expect
    // their handlers later, and before the upgrade the TCP stream's deadline holds.
    std::size_t taken = 0;
    if (messagesAllowed_ && p->writingOwn == 0 && p->writingMessages > 0) {
      taken = writeAtOnce();
      if (taken == asio::buffer_size(buffers_)) {
        idle_ = std::move(p);
        underWay_.reset();
        // The completions run later, never inside send(); the bytes are written,
        // so the messages let go of them now.
        std::vector<SendCompletion> completions;
        for (; idle_->writingMessages > 0; --idle_->writingMessages) {
          if (SendCompletion& completion = idle_->messages.front().completion)
            completions.push_back(std::move(completion));
          idle_->messages.pop_front();
        }
        if (!completions.empty())
          asio::post(next_.get_executor(), [completions = std::move(completions)] {
            for (const SendCompletion& completion : completions) completion(error_code{});
          });
        if (closed_ || !ready(*idle_)) return;
        continue;
      }
      // The rest of a partial write.
      auto first = buffers_.begin();
      while (taken > 0 && taken >= first->size()) taken -= (first++)->size();
      first = buffers_.erase(buffers_.begin(), first);
      if (taken > 0) *first += taken;
    }
    // The buffers stay put until the write completes: nothing else is written meanwhile.
    auto written = [this, owner = std::move(owner), p = std::move(p)](const error_code& ec, std::size_t) mutable {
      onWritten(ec, std::move(p));
    };
    const std::span<const asio::const_buffer> buffers(buffers_);
    // Once the connection is open no deadline applies to its writes any more: they go
    // to the socket itself, without the TCP stream's timer and executor wrapping each.
    if (messagesAllowed_)
      asio::async_write(next_.socket(), buffers, std::move(written));
    else
      asio::async_write(next_, buffers, std::move(written));
    return;
  }
}

std::size_t WholeWriteStream::writeAtOnce() {
  // One sendmsg on the non-blocking socket. An error, would-block included, takes
  // nothing: the reactor's write then meets it again and reports it as ever.
  error_code ec;
  const std::size_t taken = next_.socket().write_some(std::span<const asio::const_buffer>(buffers_), ec);
  return ec ? 0 : taken;
}

void WholeWriteStream::onWritten(const error_code& ec, std::shared_ptr<Pending> written) {
  idle_ = std::move(written);
  underWay_.reset();
  Pending& p = *idle_;
  std::vector<Own> own;
  own.reserve(p.writingOwn);
  for (; p.writingOwn > 0; --p.writingOwn) {
    own.push_back(std::move(p.own.front()));
    p.own.pop_front();
  }
  std::vector<Message> messages;
  messages.reserve(p.writingMessages);
  for (; p.writingMessages > 0; --p.writingMessages) {
    messages.push_back(std::move(p.messages.front()));
    p.messages.pop_front();
  }
  if (ec) {
    // A failed write leaves the socket unusable.
    close();
    if (onFailed_) onFailed_();
  }
  for (Own& write : own) std::move(write.handler)(ec, ec ? 0 : asio::buffer_size(write.buffers));
  for (Message& message : messages)
    if (message.completion) message.completion(ec);
  if (!writing() && !closed_ && ready(*idle_)) writeNext();
}

void WholeWriteStream::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  next_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  next_.close();
  // What is being written completes through its write; the rest fails now.
  std::shared_ptr<Pending> p = idle_ ? idle_ : underWay_.lock();
  if (!p) return;
  for (std::size_t i = p->writingOwn; i < p->own.size(); ++i)
    asio::post(next_.get_executor(), [handler = std::move(p->own[i].handler)]() mutable {
      std::move(handler)(asio::error::operation_aborted, 0);
    });
  p->own.resize(p->writingOwn);
  failMessages(*p);
}

void WholeWriteStream::failMessages(Pending& p) {
  std::deque<Message> unsent;
  while (p.messages.size() > p.writingMessages) {
    unsent.push_front(std::move(p.messages.back()));
    p.messages.pop_back();
  }
  for (Message& message : unsent) failLater(std::move(message.completion));
}

void WholeWriteStream::failLater(SendCompletion completion) {
  if (!completion) return;
  asio::post(next_.get_executor(), [completion = std::move(completion)] { completion(asio::error::operation_aborted); });
}

void teardown(boost::beast::role_type role, WholeWriteStream& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tandel
