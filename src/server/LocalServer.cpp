#include "server/LocalServer.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <exception>
#include <future>

#include "base/SystemLog.h"
#include "server/HostProtocol.h"
#include "server/LoopbackListener.h"
#include "server/WebSocketConnection.h"

namespace tandel {
namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;

namespace {
// Identities count up across every server of the process and are never reused.
std::atomic<ClientID> nextClientID{1};
}  // namespace

LocalServer::LocalServer(MainThread& main, OriginPolicy isAllowedOrigin, std::uint16_t port, OwnerLookup ownerOf)
    : main_(main),
      isAllowedOrigin_(std::move(isAllowedOrigin)),
      port_(port),
      ownerOf_(std::move(ownerOf)),
      user_(::geteuid()),
      work_(asio::make_work_guard(io_)),
      audio_(io_, [this](AudioBatch batch, std::size_t cycles) { deliverAudio(batch, cycles); }),
      retryTimer_(io_) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tandel.server");
    // A handler that throws must not end the thread: the server would go deaf.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        SystemLog::write(std::string("Tandel Host: task on tandel.server failed: ") + e.what());
      }
    }
  });
}

LocalServer::~LocalServer() {
  // Runs on whichever thread drops the last owner; never on the server's queue, since
  // nothing there holds the server strongly.
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // Sockets and timers go before the io_context; pending handlers go with it.
  retryTimer_.cancel();
  if (listener_) listener_->cancel();
  listener_.reset();
  upgrading_.clear();
  clients_.clear();
}

template <typename F>
auto LocalServer::whileServed(F f) {
  return [alive = weakSelf_, f = std::move(f)](auto&&... args) mutable {
    if (!alive.expired()) f(std::forward<decltype(args)>(args)...);
  };
}

void LocalServer::start() {
  weakSelf_ = weak_from_this();
  asio::post(io_, whileServed([this] {
    audio_.start();
    attemptListen();
  }));
}

// ---- Listener ----

void LocalServer::attemptListen() {
  if (listener_) listener_->cancel();
  listener_.reset();

  error_code ec;
  auto listener = LoopbackListener::create(io_, port_, ec);
  if (!listener) {
    retryLater(ec.message());
    return;
  }
  listener_ = listener;
  std::weak_ptr<LoopbackListener> weakListener = listener;
  listener->start(whileServed([this](asio::ip::tcp::socket socket) { accept(std::move(socket)); }),
                  whileServed([this, weakListener](const std::string& reason) {
                    SystemLog::write("Tandel Host: listener failed: " + reason);
                    if (auto failed = weakListener.lock()) {
                      failed->cancel();
                      if (listener_ == failed) listener_.reset();
                    }
                    retryLater(reason);
                  }));
  // Bound and listening: the port is ours.
  reportStatus(std::nullopt);
}

void LocalServer::retryLater(const std::string& reason) {
  reportStatus("Waiting for port " + std::to_string(port_) + " (" + reason + ")\u2026");
  retryTimer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(kRetrySeconds)));
  retryTimer_.async_wait(whileServed([this](const error_code& ec) {
    if (!ec) attemptListen();
  }));
}

void LocalServer::reportStatus(std::optional<std::string> status) {
  main_.post([weak = weakSelf_, status = std::move(status)] {
    if (auto self = weak.lock())
      if (self->onListenStatus) self->onListenStatus(status);
  });
}

// ---- Connections and the table ----

void LocalServer::accept(asio::ip::tcp::socket socket) {
  auto client = std::make_shared<Client>();
  client->id = nextClientID.fetch_add(1, std::memory_order_relaxed);
  // The connection's handlers run on the server's queue; a server that is going
  // refuses the page.
  client->connection = std::make_shared<WebSocketConnection>(
      std::move(socket), [test = isAllowedOrigin_](const std::string& origin) { return test(origin); },
      WebSocketConnection::kHandshakeTimeout,
      [this, alive = weakSelf_, id = client->id](const asio::ip::tcp::socket& page) {
        return !alive.expired() && isOwnUsers(page, id);
      });
  upgrading_.emplace(client->id, client);
  ClientID id = client->id;
  client->connection->start(whileServed([this, id] { connectionReady(id); }),
                            whileServed([this, id] { connectionEnded(id); }));
}

bool LocalServer::isOwnUsers(const asio::ip::tcp::socket& socket, ClientID id) {
  error_code localError, remoteError;
  auto local = socket.local_endpoint(localError);
  auto remote = socket.remote_endpoint(remoteError);
  PeerOwner::Answer owner;
  if (localError || remoteError) owner.error = (localError ? localError : remoteError).message();
  else owner = ownerOf_(local, remote);
  if (owner.uid == user_) {
    if (auto upgrading = upgrading_.find(id); upgrading != upgrading_.end())
      upgrading->second->peerSocket = owner.socket;
    return true;
  }

  const auto now = std::chrono::steady_clock::now();
  if (!lastRefusedUserLog_ || now - *lastRefusedUserLog_ >= kRefusedUserLogInterval) {
    lastRefusedUserLog_ = now;
    SystemLog::write(owner.uid ? "Tandel Host: rejected connection from another user (uid " +
                                     std::to_string(*owner.uid) + ")"
                               : "Tandel Host: rejected connection from an unknown user (" + owner.error + ")");
  }
  return false;
}

void LocalServer::connectionReady(ClientID id) {
  auto found = upgrading_.find(id);
  if (found == upgrading_.end()) return;
  clients_.emplace(id, found->second);
  // The page's process, looked up only now that its origin has passed too, so that
  // pages of other sites knocking at the port cost no search. A page that has
  // already closed its end is found in no process.
  const pid_t peer = PeerOwner::processHolding(found->second->peerSocket, user_).value_or(0);
  main_.post([weak = weakSelf_, id, origin = found->second->connection->origin(), peer]() mutable {
    if (auto self = weak.lock())
      if (self->onClientJoined) self->onClientJoined(id, std::move(origin), peer);
  });
  upgrading_.erase(found);
  notifyCount(static_cast<int>(clients_.size()));
  receive(id);
}

void LocalServer::connectionEnded(ClientID id) {
  upgrading_.erase(id);
  if (clients_.erase(id) == 0) return;
  notifyCount(static_cast<int>(clients_.size()));
  main_.post([weak = weakSelf_, id] {
    if (auto self = weak.lock())
      if (self->onClientLeft) self->onClientLeft(id);
  });
}

void LocalServer::notifyCount(int count) {
  main_.post([weak = weakSelf_, count] {
    if (auto self = weak.lock())
      if (self->onClientCountChanged) self->onClientCountChanged(count);
  });
}

// ---- Reception ----

void LocalServer::receive(ClientID id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  std::weak_ptr<WebSocketConnection> weakConnection = found->second->connection;
  found->second->connection->receive(
      whileServed([this, id, weakConnection](const error_code& ec, bool isText, std::string bytes) {
        auto connection = weakConnection.lock();
        if (!connection) return;
        // A read error, an oversized message or the page's close frame: the page
        // is gone; the end of the connection takes it out of the table.
        if (ec) {
          connection->cancel();
          return;
        }
        if (isText) {
          if (auto message = HostProtocol::parse(bytes)) {
            // The page's next message is read once the main thread takes this one
            // up, so a page that floods messages has at most one waiting there and
            // cannot queue itself ahead of the other pages. Taken up, not finished:
            // a "stop" must still arrive while this page's "start" holds the
            // consent dialog open.
            main_.post([weak = weakSelf_, id, message = std::move(*message)]() mutable {
              auto self = weak.lock();
              if (!self) return;
              asio::post(self->io_, self->whileServed([server = self.get(), id] { server->receive(id); }));
              if (self->onMessage) self->onMessage(id, std::move(message));
            });
            return;
          }
        }
        // Binary frames and text that is not one JSON object are ignored.
        receive(id);
      }));
}

// ---- Sending ----

void LocalServer::send(const json::object& message, ClientID to) {
  auto text = HostProtocol::serialize(message);
  if (!text) return;
  auto bytes = std::make_shared<const std::string>(std::move(*text));
  audio_.post(whileServed([this, bytes, to] {
    auto found = clients_.find(to);
    if (found == clients_.end()) return;  // the page has gone
    sendOnQueue(found->second, bytes, asio::buffer(*bytes), false);
  }));
}

void LocalServer::broadcast(const json::object& message) {
  auto text = HostProtocol::serialize(message);
  if (!text) return;
  auto bytes = std::make_shared<const std::string>(std::move(*text));
  audio_.post(whileServed([this, bytes] {
    for (const auto& [id, client] : clients_) sendOnQueue(client, bytes, asio::buffer(*bytes), false);
  }));
}

void LocalServer::broadcastAudio(AudioBatch batch, std::size_t cycles) {
  if (!batch) return;
  if (cycles == 0 || batch->size() % cycles != 0) cycles = 1;
  audio_.push(std::move(batch), cycles);
}

void LocalServer::deliverAudio(const AudioBatch& batch, std::size_t cycles) {
  const std::size_t size = batch->size() / cycles;
  for (const auto& [id, client] : clients_) {
    if (!client->receivesAudio) continue;
    // The cycles that fit under the limit leave together.
    const int waiting = waitingChunks(*client, size);
    const std::size_t room = std::size_t(std::max(kAudioBacklogLimit + 1 - waiting, 0));
    const std::size_t sent = std::min(cycles, room);
    for (std::size_t i = 0; i < sent; ++i)
      sendOnQueue(client, batch, asio::buffer(batch->data() + i * size, size), true, i + 1 < sent);
  }
}

void LocalServer::setAudioRecipient(std::optional<ClientID> recipient) {
  // Audio handed over before this call goes to the previous recipient, or nowhere.
  audio_.post(whileServed([this, recipient] {
    for (const auto& [id, client] : clients_) client->receivesAudio = recipient && *recipient == id;
  }));
}

void LocalServer::sendOnQueue(const std::shared_ptr<Client>& client, std::shared_ptr<const void> keepAlive,
                              asio::const_buffer bytes, bool binary, bool more) {
  // No completion: what waits is counted by the connection itself (waitingChunks),
  // so a write the socket takes at once leaves nothing to run afterwards.
  client->connection->send(std::move(keepAlive), bytes, binary, nullptr, more);
}

int LocalServer::waitingChunks(Client& client, std::size_t chunkSize) {
  // The kernel's send buffer grows to megabytes for a page that stops reading; what
  // it holds waits for the page as much as the sends queued here do.
  std::size_t inKernel = client.connection->kernelQueuedBytes() / std::max<std::size_t>(chunkSize, 1);
  return static_cast<int>(client.connection->queuedMessages()) +
         static_cast<int>(std::min<std::size_t>(inKernel, kAudioBacklogLimit + 1));
}

// ---- Questions to the server's queue ----

template <typename Result, typename Query>
Result LocalServer::askQueue(Query query) {
  if (io_.get_executor().running_in_this_thread()) return query();
  std::promise<Result> answer;
  audio_.post([&] { answer.set_value(query()); });
  return answer.get_future().get();
}

bool LocalServer::isConnected(ClientID id) {
  return askQueue<bool>([this, id] { return clients_.count(id) > 0; });
}

std::string LocalServer::origin(ClientID id) {
  return askQueue<std::string>([this, id]() -> std::string {
    auto found = clients_.find(id);
    return found == clients_.end() ? std::string() : found->second->connection->origin();
  });
}

std::optional<int> LocalServer::pendingSends(ClientID id) {
  return askQueue<std::optional<int>>([this, id]() -> std::optional<int> {
    auto found = clients_.find(id);
    if (found == clients_.end()) return std::nullopt;
    return static_cast<int>(found->second->connection->queuedMessages());
  });
}

}  // namespace tandel
