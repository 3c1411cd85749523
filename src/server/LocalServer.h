#pragma once

#include <sys/types.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/MainThread.h"
#include "server/AudioBatch.h"
#include "server/AudioInbox.h"
#include "server/ClientID.h"
#include "server/PeerOwner.h"

namespace tandel {

class LoopbackListener;
class WebSocketConnection;

// The program's only network endpoint: a WebSocket server on the loopback interface
// that accepts pages of this program's own user whose Origin passes the allow-list
// test, keeps the table of connected pages, reads their JSON messages and sends
// replies, broadcasts and audio.
//
// The port is open to every user of the machine, and any program can write an
// allowed Origin, so the user that owns the other end of each connection is looked
// up first (PeerOwner): another user, or one that cannot be found, gets an HTTP 403
// and one log line naming it, at most one such line a second. For a page that is
// let in, the process holding the other end is then looked up once, on the server's
// queue, before the page is announced (PeerOwner::processHolding, which holds up the
// other pages for as long as it reads /proc).
//
// A page's messages are read one at a time: the next once the main thread has taken
// up the previous one, so that no page can crowd out the others.
//
// Everything but the callbacks lives on the server's queue, the thread
// "tandel.server" running an io_context: the listener, the connections, the
// handshake check, the table and each page's counters. No locks. The callbacks are
// invoked on the main thread only, through MainThread::post, in the order the
// server queued them (also during a modal run).
//
// A busy or failing port is retried every 2 seconds without end; the status text
// says why. The server lives for the life of the process; destroying it (tests do)
// stops its thread and closes its sockets, and no callback runs afterwards.
class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  static constexpr std::uint16_t kDefaultPort = 47800;
  // Audio is skipped for a page that has more than this many chunks (binary messages
  // of one cycle each) waiting: its sends outstanding, plus the chunks' worth of
  // bytes that its socket's kernel buffer still holds.
  static constexpr int kAudioBacklogLimit = 200;
  static constexpr double kRetrySeconds = 2.0;
  // Refused users are logged at most this often.
  static constexpr std::chrono::seconds kRefusedUserLogInterval{1};

  // Who owns the other end of a connection, given this end's local and remote
  // addresses. Runs on the server's queue.
  using OwnerLookup = std::function<PeerOwner::Answer(const boost::asio::ip::tcp::endpoint& local,
                                                       const boost::asio::ip::tcp::endpoint& remote)>;

  // Whether a page of `origin`, the upgrade request's Origin as sent, may connect.
  // Runs on the server's queue for every upgrade request, so it must be safe to call
  // from there.
  using OriginPolicy = std::function<bool(std::string_view origin)>;

  // `main` must outlive the server. Pages are served when `ownerOf` answers this
  // process's effective uid.
  LocalServer(MainThread& main, OriginPolicy isAllowedOrigin, std::uint16_t port = kDefaultPort,
              OwnerLookup ownerOf = PeerOwner::lookup);
  ~LocalServer();

  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Assigned once on the main thread before start(); invoked on the main thread.
  // A JSON object that a page sent.
  std::function<void(ClientID, boost::json::object)> onMessage;
  // A page that has entered the table, with its Origin as its browser sent it and the
  // process at the other end of its connection (0: not found): before the count its
  // arrival changed and before any of its messages.
  std::function<void(ClientID, std::string, pid_t)> onClientJoined;
  // The number of connected pages, after each change, in the order of the changes.
  std::function<void(int)> onClientCountChanged;
  // A page that has left the table, after the count that its leaving changed.
  std::function<void(ClientID)> onClientLeft;
  // "Waiting for port …" while the port cannot be listened on; nullopt once listening.
  std::function<void(std::optional<std::string>)> onListenStatus;

  // Schedules the first listen attempt and returns at once. Call once.
  void start();

  // Main thread. Serialised here, sent on the server's queue, in the order of the
  // calls. A message that JSON cannot represent is not sent; a page that has gone
  // is skipped. Nothing is reported to the caller.
  void send(const boost::json::object& json, ClientID to);
  // Serialised once; the same bytes go to every page connected when it is sent.
  void broadcast(const boost::json::object& json);

  // The recording thread (one thread at a time); returns after queuing, without a
  // lock or an allocation (see AudioInbox). The batch, split into `cycles` binary
  // messages of equal size, goes without a copy to the audio recipient; each message
  // is skipped while that page has more than kAudioBacklogLimit chunks waiting. The
  // messages of one call leave in one write. Audio queued before a call of send,
  // broadcast or setAudioRecipient is handled before that call is, and audio queued
  // after it, after.
  void broadcastAudio(AudioBatch batch, std::size_t cycles = 1);
  // Main thread. The one page that receives audio from now on; nullopt, or a page
  // that is no longer connected, leaves none.
  void setAudioRecipient(std::optional<ClientID> recipient);

  // Whether the page is connected; asks the server's queue and waits for it.
  // Never call from the server's queue's own callbacks.
  bool isConnected(ClientID id);
  // The Origin that the page's upgrade request carried, as sent; empty if the page is
  // not connected. Asks and waits like isConnected.
  std::string origin(ClientID id);
  // Sends handed to the page's connection and not yet written whole; nullopt if the page
  // is not connected. Asks and waits like isConnected (diagnostics and tests).
  std::optional<int> pendingSends(ClientID id);

  std::uint16_t port() const { return port_; }

 private:
  // One accepted connection, from accept until its connection has ended.
  struct Client {
    ClientID id;
    std::shared_ptr<WebSocketConnection> connection;
    bool receivesAudio = false;
    ino_t peerSocket = 0;  // the other end's socket, once its owner has passed
  };

  // All on the server's queue.
  void attemptListen();
  void retryLater(const std::string& reason);
  void reportStatus(std::optional<std::string> status);
  void accept(boost::asio::ip::tcp::socket socket);
  bool isOwnUsers(const boost::asio::ip::tcp::socket& socket, ClientID id);
  void connectionReady(ClientID id);
  void connectionEnded(ClientID id);
  void notifyCount(int count);
  void receive(ClientID id);
  void deliverAudio(const AudioBatch& batch, std::size_t cycles);
  static int waitingChunks(Client& client, std::size_t chunkSize);
  void sendOnQueue(const std::shared_ptr<Client>& client, std::shared_ptr<const void> keepAlive,
                   boost::asio::const_buffer bytes, bool binary, bool more = false);

  template <typename Result, typename Query>
  Result askQueue(Query query);
  // Server's queue: `f` (which may use `this`) run only while the server is wanted.
  // The server is held weakly and never locked here, so the server's thread never
  // becomes its last owner; the destructor joins that thread before any member goes.
  template <typename F>
  auto whileServed(F f);

  MainThread& main_;
  const OriginPolicy isAllowedOrigin_;
  const std::uint16_t port_;
  const OwnerLookup ownerOf_;
  const uid_t user_;
  std::weak_ptr<LocalServer> weakSelf_;  // set by start(); held by every callback

  // Declared before everything that holds sockets or timers, so it is destroyed last.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  AudioInbox audio_;

  // Server's queue only.
  boost::asio::steady_timer retryTimer_;
  std::shared_ptr<LoopbackListener> listener_;
  std::unordered_map<ClientID, std::shared_ptr<Client>> upgrading_;  // accepted, not yet ready
  std::unordered_map<ClientID, std::shared_ptr<Client>> clients_;    // the connected pages
  std::optional<std::chrono::steady_clock::time_point> lastRefusedUserLog_;
};

}  // namespace tandel
