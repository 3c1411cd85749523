#include "server/AudioInbox.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tandel {
namespace {
namespace asio = boost::asio;

// A batch that carries its producer and sequence number.
AudioBatch numbered(std::uint8_t producer, std::uint32_t n) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(8);
  (*bytes)[0] = producer;
  std::memcpy(bytes->data() + 4, &n, 4);
  return bytes;
}

struct Received {
  std::uint8_t producer;
  std::uint32_t n;
  std::size_t cycles;
};

class AudioInboxTest : public ::testing::Test {
 protected:
  AudioInboxTest()
      : work(asio::make_work_guard(io)), inbox(io, [this](AudioBatch batch, std::size_t cycles) {
          Received r{(*batch)[0], 0, cycles};
          std::memcpy(&r.n, batch->data() + 4, 4);
          received.push_back(r);  // the io thread only
        }) {
    asio::post(io, [this] { inbox.start(); });
    thread = std::thread([this] { io.run(); });
  }
  ~AudioInboxTest() override {
    work.reset();
    io.stop();
    thread.join();
  }
  // Blocks the io thread until the returned promise is set.
  std::promise<void> hold() {
    std::promise<void> release;
    asio::post(io, [f = release.get_future().share()] { f.wait(); });
    return release;
  }
  std::vector<Received> settle(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      std::promise<std::size_t> size;
      inbox.post([&] { size.set_value(received.size()); });
      if (size.get_future().get() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::promise<std::vector<Received>> copy;
    asio::post(io, [&] { copy.set_value(received); });
    return copy.get_future().get();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<Received> received;
  AudioInbox inbox;
  std::thread thread;
};

// Every batch arrives once and in order, also when the server's queue falls more
// than the ring's capacity behind (the pushes then wait in the io_context's queue).
TEST_F(AudioInboxTest, BatchesArriveInOrderAlsoPastTheRingsCapacity) {
  const std::uint32_t total = AudioInbox::kCapacity * 4;
  auto release = hold();
  std::thread producer([&] {
    for (std::uint32_t n = 0; n < total; ++n) inbox.push(numbered(1, n), n % 3 + 1);
  });
  producer.join();
  release.set_value();
  // And live again once it has caught up.
  for (std::uint32_t n = total; n < total + 50; ++n) {
    inbox.push(numbered(1, n), n % 3 + 1);
    if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto got = settle(total + 50);
  ASSERT_EQ(got.size(), total + 50);
  for (std::uint32_t n = 0; n < got.size(); ++n) {
    EXPECT_EQ(got[n].n, n);
    EXPECT_EQ(got[n].cycles, n % 3 + 1);
  }
}

// Two threads pushing at once (not how the program uses it) lose nothing, and each
// thread's batches keep their order.
TEST_F(AudioInboxTest, TwoPushersAtOnceLoseNothing) {
  const std::uint32_t each = 5000;
  auto run = [&](std::uint8_t producer) {
    for (std::uint32_t n = 0; n < each; ++n) inbox.push(numbered(producer, n), 1);
  };
  std::thread a(run, 1), b(run, 2);
  a.join();
  b.join();
  const auto got = settle(2 * each);
  ASSERT_EQ(got.size(), 2 * each);
  std::uint32_t next[3] = {0, 0, 0};
  for (const Received& r : got) {
    ASSERT_TRUE(r.producer == 1 || r.producer == 2);
    EXPECT_EQ(r.n, next[r.producer]++);
  }
}


// A task posted between two pushes sees the batches pushed before it and none
// pushed after it, whichever of the inbox's wake-up and the task the server's
// queue runs first: live, and with the queue held so that the ring overflows.
TEST_F(AudioInboxTest, ATaskSeesExactlyTheBatchesPushedBeforeIt) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "queue held" : "live");
    const std::uint32_t first = settle(0).size();
    const std::uint32_t rounds = held ? AudioInbox::kCapacity * 4 : 20000;
    std::vector<std::size_t> seen(rounds, 0);
    std::optional<std::promise<void>> release;
    if (held) release = hold();
    for (std::uint32_t n = 0; n < rounds; ++n) {
      inbox.push(numbered(1, first + n), 1);
      inbox.post([&, n] { seen[n] = received.size(); });
    }
    if (release) release->set_value();
    ASSERT_EQ(settle(first + rounds).size(), first + rounds);
    std::size_t wrong = 0;
    for (std::uint32_t n = 0; n < rounds; ++n) wrong += seen[n] != first + n + 1;
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace tandel
