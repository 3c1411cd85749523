// Pages against the whole agent: the agent as tandel-host assembles it
// (tandel_pulse_test_agent: the controller, the page server and the capture on a
// private PulseAudio daemon, with a consent dialog that always shares), one tone
// player, and WebSocket pages over loopback. Each mode prints its figures.
//
//   tandel_bench_pages latency [--cycles N] [--connected M]   fresh pages one after
//       another: the time from "hello" to "apps", from the page's "hello" to "apps",
//       and a whole connect-greet-leave cycle; then, with M pages connected to each,
//       the upgrade's time at the whole agent and at two page servers alone
//       (tandel_bench_server_agent), one that checks who owns each connection and
//       one that does not, taken in turn, and the owner lookup alone
//   tandel_bench_pages burst [--pages N]      N pages connected, all greeting at
//       once: the time from each page's "hello" to its "hello" and "apps"
//   tandel_bench_pages flood                  one page pipelines 2000 "list"
//       messages; another page's "hello" replies meanwhile
//   tandel_bench_pages stall [--seconds S]    the audio page stops reading for S
//       seconds, then reads: how much audio waited for it
//   tandel_bench_pages soak [--seconds S] [--rate R]   pages connect, greet, list
//       and leave, R a second, for S seconds, while the audio page reads a
//       capture: cycles, errors, the chunk rate and longest gap, the agent's RSS,
//       threads and open descriptors at start and end
//
// --agent PATH runs another build of the agent. The exit status is 1 when a mode
// saw errors.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PrivateSoundServer.h"
#include "server/PeerOwner.h"
#include "support/FreeLoopbackPort.h"
#include "support/PageClient.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

constexpr const char* kOrigin = "http://pages.test";
constexpr const char* kTone = "org.example.tone";
constexpr double kBytesPerSecond = 48000.0 * 2 * sizeof(float);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

void printSpread(const char* what, const std::vector<double>& values) {
  std::printf("  %-34s p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms   (n=%zu)\n", what, percentile(values, 0.5),
              percentile(values, 0.99), values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()),
              values.size());
}

void printSpreadMicros(const char* what, const std::vector<double>& milliseconds) {
  std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (n=%zu)\n", what,
              1000 * percentile(milliseconds, 0.5), 1000 * percentile(milliseconds, 0.99),
              milliseconds.empty() ? 0.0 : 1000 * *std::max_element(milliseconds.begin(), milliseconds.end()),
              milliseconds.size());
}

double rssMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The entries of one of the agent's /proc folders: "task" for its threads, "fd" for its
// open descriptors.
long procEntries(pid_t pid, const char* folder) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, error), end;
       !error && it != end; it.increment(error))
    ++count;
  return error ? -1 : count;
}

// The first few errors of a run, on standard error.
void note(const std::exception& e) {
  static int noted = 0;
  if (++noted <= 5) std::fprintf(stderr, "bench: error: %s\n", e.what());
}

// ---- one page ----

using Page = tandel::test::PageClient;

awaitable<std::unique_ptr<Page>> openPage(std::uint16_t port) {
  tandel::test::PageOptions options;
  options.origin = kOrigin;
  co_return co_await Page::open(port, std::move(options));
}

awaitable<void> sendText(Page& ws, std::string text) { co_await ws.asyncSend(std::move(text)); }

// The next text message's "type"; audio before it is skipped.
awaitable<std::string> nextType(Page& ws, std::string* body = nullptr) { co_return co_await ws.asyncNextType(body); }

awaitable<void> expectType(Page& ws, const char* type) {
  std::string got = co_await nextType(ws);
  if (got != type) throw std::runtime_error("expected \"" + std::string(type) + "\", got \"" + got + "\"");
}

awaitable<void> closePage(Page& ws) { co_await ws.asyncClose(); }

// The next message, text or audio; throws when the connection ends.
awaitable<Page::Message> readMessage(Page& ws) {
  Page::Message message = co_await ws.asyncRead();
  if (message.error) throw boost::system::system_error(message.error);
  co_return message;
}

awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(use_awaitable);
}

// ---- the agent ----

struct Agent {
  tandel::test::PrivateSoundServer sound;
  std::unique_ptr<tandel::test::ChildProcess> player;
  std::unique_ptr<tandel::test::ChildProcess> agent;
  std::uint16_t port = tandel::test::freeLoopbackPort();

  explicit Agent(const std::string& path) {
    // Desktop entries of the run's own, and none of the machine's.
    setenv("XDG_DATA_HOME", (sound.folder() / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (sound.folder() / "nowhere").c_str(), 1);
    player = std::make_unique<tandel::test::ChildProcess>(
        std::vector<std::string>{TANDEL_TEST_PLAYER, "--name", "Tone", "--id", kTone, "--freq", "997"});
    if (!player->waitFor("streams", 5.0)) throw std::runtime_error("the player did not start");
    agent = std::make_unique<tandel::test::ChildProcess>(std::vector<std::string>{path, std::to_string(port)});
    if (!agent->waitFor("ready", 10.0)) throw std::runtime_error("the agent did not start");
  }
  ~Agent() {
    agent.reset();
    player.reset();
  }
  pid_t pid() const { return agent->pid(); }
};

// The page server alone, beside the whole agent; `checked` false: it takes every
// connection for one of this user's without asking the kernel.
struct ServerAgent {
  std::uint16_t port = tandel::test::freeLoopbackPort();
  std::unique_ptr<tandel::test::ChildProcess> process;

  explicit ServerAgent(bool checked) {
    std::vector<std::string> argv{TANDEL_BENCH_SERVER_AGENT, std::to_string(port)};
    if (!checked) argv.push_back("unchecked");
    process = std::make_unique<tandel::test::ChildProcess>(argv);
    if (!process->waitFor("ready", 10.0)) throw std::runtime_error("the page server did not start");
  }
};

// Runs `body` as a coroutine on `io` and returns once it and everything it spawned
// ended, or after `seconds`.
void run(asio::io_context& io, std::function<awaitable<void>()> body, double seconds) {
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "bench: %s\n", x.what());
    }
  });
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// The first page of a server that has just started: it listens shortly after "ready".
awaitable<std::unique_ptr<Page>> firstPage(std::uint16_t port) {
  for (int i = 0;; ++i) {
    try {
      co_return co_await openPage(port);
    } catch (const std::exception&) {
      if (i > 100) throw;
    }
    co_await sleepFor(std::chrono::milliseconds(50));
  }
}

// A page that has seen the tone player listed.
awaitable<std::unique_ptr<Page>> listingPage(std::uint16_t port) {
  // The agent listens shortly after "ready"; the player is listed shortly after.
  std::unique_ptr<Page> ws;
  for (int i = 0; !ws; ++i) {
    try {
      ws = co_await openPage(port);
    } catch (const std::exception&) {
      if (i > 100) throw;
    }
    if (!ws) co_await sleepFor(std::chrono::milliseconds(50));
  }
  for (int i = 0;; ++i) {
    co_await sendText(*ws, R"({"type":"list"})");
    std::string apps;
    while (co_await nextType(*ws, &apps) != "apps") {
    }
    if (apps.find(kTone) != std::string::npos) break;
    if (i > 100) throw std::runtime_error("the player is never listed");
    co_await sleepFor(std::chrono::milliseconds(50));
  }
  co_return ws;
}

// A page with the capture of the tone player running and its "started" read.
awaitable<std::unique_ptr<Page>> audioPage(std::uint16_t port) {
  auto ws = co_await listingPage(port);
  co_await sendText(*ws, std::string(R"({"type":"start","target":")") + kTone + "\"}");
  co_await expectType(*ws, "started");
  co_return ws;
}

// ---- modes ----

int latency(Agent& agent, int cycles) {
  asio::io_context io;
  std::vector<double> gap, reply, cycle;
  int errors = 0;
  run(
      io,
      [&]() -> awaitable<void> {
        auto ready = co_await listingPage(agent.port);  // the agent is up and the player listed
        for (int i = 0; i < cycles; ++i) {
          try {
            auto t0 = Clock::now();
            auto ws = co_await openPage(agent.port);
            auto t1 = Clock::now();
            co_await sendText(*ws, R"({"type":"hello"})");
            co_await expectType(*ws, "hello");
            auto t2 = Clock::now();
            co_await expectType(*ws, "apps");
            auto t3 = Clock::now();
            co_await closePage(*ws);
            gap.push_back(ms(t3 - t2));
            reply.push_back(ms(t3 - t1));
            cycle.push_back(ms(Clock::now() - t0));
          } catch (const std::exception& e) {
            note(e);
            ++errors;
          }
        }
      },
      120);
  std::printf("latency: %d fresh pages, one after another\n", cycles);
  printSpread("\"hello\" to \"apps\"", gap);
  printSpread("page's \"hello\" to \"apps\"", reply);
  printSpread("connect, greet, leave", cycle);
  std::printf("  errors %d\n", errors);
  return errors ? 1 : 0;
}

// The upgrade, from the page's connect to the server's answer, with `connected`
// pages connected to each server, at the whole agent and at the page server alone
// with and without the owner check, taken in turn so that the machine's other load
// falls on all three alike.
int handshakes(Agent& agent, int cycles, int connected) {
  ServerAgent checked(true), unchecked(false);
  asio::io_context io;  // outlives the pages
  struct Server {
    const char* name;
    std::uint16_t port;
    std::vector<double> times;
    std::vector<std::unique_ptr<Page>> idle;
  } servers[] = {{"whole agent", agent.port, {}, {}},
                 {"page server, checked", checked.port, {}, {}},
                 {"page server, unchecked", unchecked.port, {}, {}}};
  std::vector<double> lookups;
  int errors = 0;
  run(
      io,
      [&]() -> awaitable<void> {
        for (auto& server : servers) {
          server.idle.push_back(co_await firstPage(server.port));
          while (int(server.idle.size()) < connected) server.idle.push_back(co_await openPage(server.port));
        }
        for (int i = 0; i < cycles; ++i) {
          for (auto& server : servers) {
            try {
              auto t0 = Clock::now();
              auto ws = co_await openPage(server.port);
              server.times.push_back(ms(Clock::now() - t0));
              co_await closePage(*ws);
            } catch (const std::exception& e) {
              note(e);
              ++errors;
            }
          }
        }
        // The lookup alone, here, in the same socket table: the other end of each
        // idle page is the checked page server's socket.
        for (auto& ws : servers[1].idle) {
          const auto& socket = ws->socket();
          auto t0 = Clock::now();
          auto owner = tandel::PeerOwner::lookup(socket.local_endpoint(), socket.remote_endpoint());
          lookups.push_back(ms(Clock::now() - t0));
          if (owner.uid != ::geteuid()) {
            note(std::runtime_error("owner lookup: " + owner.error));
            ++errors;
          }
        }
        for (auto& server : servers)
          for (auto& ws : server.idle) {
            boost::system::error_code ignored;
            ws->socket().close(ignored);
          }
      },
      300);
  std::printf("handshake: %d fresh pages to each server in turn, %d pages connected to each\n", cycles, connected);
  for (const auto& server : servers) printSpreadMicros(server.name, server.times);
  std::printf("  the owner check: %.1f us per upgrade (p50 checked - p50 unchecked)\n",
              1000 * (percentile(servers[1].times, 0.5) - percentile(servers[2].times, 0.5)));
  printSpreadMicros("owner lookup alone", lookups);
  std::printf("  errors %d\n", errors);
  return errors ? 1 : 0;
}

int burst(Agent& agent, int pages) {
  asio::io_context io;
  std::vector<double> hello, apps;
  int errors = 0;
  run(
      io,
      [&]() -> awaitable<void> {
        auto ready = co_await listingPage(agent.port);
        std::vector<std::unique_ptr<Page>> all;
        for (int i = 0; i < pages; ++i) {
          try {
            all.push_back(co_await openPage(agent.port));
          } catch (const std::exception& e) {
            note(e);
            ++errors;
          }
        }
        co_await sleepFor(std::chrono::milliseconds(500));
        int finished = 0;
        auto executor = co_await asio::this_coro::executor;
        for (auto& ws : all) {
          asio::co_spawn(
              executor,
              [&, socket = ws.get()]() -> awaitable<void> {
                auto sent = Clock::now();
                try {
                  co_await sendText(*socket, R"({"type":"hello"})");
                  co_await expectType(*socket, "hello");
                  hello.push_back(ms(Clock::now() - sent));
                  co_await expectType(*socket, "apps");
                  apps.push_back(ms(Clock::now() - sent));
                } catch (const std::exception& e) {
                  note(e);
                  ++errors;
                }
                ++finished;
              },
              asio::detached);
        }
        while (finished < int(all.size())) co_await sleepFor(std::chrono::milliseconds(5));
        for (auto& ws : all) {
          boost::system::error_code ignored;
          ws->socket().close(ignored);
        }
      },
      120);
  std::printf("burst: %d pages greeting at once\n", pages);
  printSpread("page's \"hello\" to \"hello\"", hello);
  printSpread("page's \"hello\" to \"apps\"", apps);
  std::printf("  errors %d\n", errors);
  return errors ? 1 : 0;
}

int flood(Agent& agent) {
  asio::io_context io;
  std::vector<double> hello, apps;
  int errors = 0;
  run(
      io,
      [&]() -> awaitable<void> {
        auto ready = co_await listingPage(agent.port);
        auto flooding = co_await openPage(agent.port);
        auto other = co_await openPage(agent.port);
        // 2000 "list" messages in one go; the flooding page reads none of the replies.
        for (int i = 0; i < 2000; ++i) co_await flooding->asyncSend(R"({"type":"list"})");
        auto end = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < end) {
          try {
            auto sent = Clock::now();
            co_await sendText(*other, R"({"type":"hello"})");
            co_await expectType(*other, "hello");
            hello.push_back(ms(Clock::now() - sent));
            co_await expectType(*other, "apps");
            apps.push_back(ms(Clock::now() - sent));
          } catch (const std::exception& e) {
            note(e);
            ++errors;
            break;
          }
          co_await sleepFor(std::chrono::milliseconds(20));
        }
      },
      60);
  std::printf("flood: another page's \"hello\" while one page pipelines 2000 \"list\"\n");
  printSpread("page's \"hello\" to \"hello\"", hello);
  printSpread("page's \"hello\" to \"apps\"", apps);
  std::printf("  errors %d\n", errors);
  return errors ? 1 : 0;
}

int stall(Agent& agent, double seconds) {
  asio::io_context io;
  std::size_t waitingChunks = 0, waitingBytes = 0;
  double rssBefore = 0, rssStalled = 0;
  int errors = 0;
  run(
      io,
      [&]() -> awaitable<void> {
        auto ws = co_await audioPage(agent.port);
        // Settle, reading.
        auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) co_await readMessage(*ws);
        rssBefore = rssMegabytes(agent.pid());
        co_await sleepFor(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        rssStalled = rssMegabytes(agent.pid());
        // What waited arrives back to back; live audio then comes a chunk at a time.
        auto last = Clock::now();
        for (;;) {
          const Page::Message message = co_await readMessage(*ws);
          auto now = message.at;
          if (now - last > std::chrono::milliseconds(4) && waitingChunks > 0) break;
          last = now;
          if (!message.text) {
            ++waitingChunks;
            waitingBytes += message.bytes.size();
          }
        }
      },
      seconds + 60);
  if (waitingChunks == 0) ++errors;
  std::printf("stall: the audio page reads nothing for %.0f s, then reads again\n", seconds);
  std::printf("  audio that waited: %zu chunks, %.0f kB, %.2f s old when heard\n", waitingChunks,
              double(waitingBytes) / 1024, double(waitingBytes) / kBytesPerSecond);
  std::printf("  agent RSS %.1f MB before, %.1f MB stalled\n", rssBefore, rssStalled);
  return errors ? 1 : 0;
}

int soak(Agent& agent, double seconds, double rate) {
  asio::io_context io;
  long cycles = 0, errors = 0, chunks = 0;
  double longestGap = 0, rssStart = 0, rssEnd = 0, audioSeconds = 0;
  long threadsStart = 0, threadsEnd = 0, descriptorsStart = 0, descriptorsEnd = 0;
  std::vector<double> cycleTimes;
  bool done = false;
  run(
      io,
      [&]() -> awaitable<void> {
        auto ws = co_await audioPage(agent.port);
        auto executor = co_await asio::this_coro::executor;
        // The audio page reads on, noting gaps between chunks.
        asio::co_spawn(
            executor,
            [&, socket = ws.get()]() -> awaitable<void> {
              auto first = Clock::now(), last = first;
              try {
                while (!done) {
                  const Page::Message message = co_await readMessage(*socket);
                  if (message.text) continue;
                  auto now = message.at;
                  if (chunks > 0) longestGap = std::max(longestGap, ms(now - last));
                  else first = now;
                  last = now;
                  ++chunks;
                }
              } catch (const std::exception& e) {
                // Closing the page at the end cancels its read.
                if (!done) {
                  note(e);
                  ++errors;
                }
              }
              audioSeconds = std::chrono::duration<double>(last - first).count();
            },
            asio::detached);
        co_await sleepFor(std::chrono::milliseconds(500));
        rssStart = rssMegabytes(agent.pid());
        threadsStart = procEntries(agent.pid(), "task");
        descriptorsStart = procEntries(agent.pid(), "fd");
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto next = Clock::now();
        while (Clock::now() < end) {
          try {
            auto t0 = Clock::now();
            auto page = co_await openPage(agent.port);
            co_await sendText(*page, R"({"type":"hello"})");
            co_await expectType(*page, "hello");
            co_await expectType(*page, "apps");
            co_await sendText(*page, R"({"type":"list"})");
            co_await expectType(*page, "hello");
            co_await expectType(*page, "apps");
            co_await closePage(*page);
            cycleTimes.push_back(ms(Clock::now() - t0));
            ++cycles;
          } catch (const std::exception& e) {
            note(e);
            ++errors;
          }
          next += period;
          if (next > Clock::now()) co_await sleepFor(next - Clock::now());
        }
        rssEnd = rssMegabytes(agent.pid());
        threadsEnd = procEntries(agent.pid(), "task");
        descriptorsEnd = procEntries(agent.pid(), "fd");
        done = true;
        co_await closePage(*ws);
      },
      seconds + 60);
  std::printf("soak: pages connect, greet, list and leave, %.0f a second, for %.0f s, beside a capture\n", rate,
              seconds);
  std::printf("  cycles %ld   errors %ld\n", cycles, errors);
  printSpread("cycle", cycleTimes);
  std::printf("  capture: %ld chunks, %.1f chunks/s, longest gap %.1f ms\n", chunks,
              audioSeconds > 0 ? double(chunks - 1) / audioSeconds : 0.0, longestGap);
  std::printf("  agent RSS %.1f MB at start, %.1f MB at end\n", rssStart, rssEnd);
  std::printf("  agent threads %ld at start, %ld at end\n", threadsStart, threadsEnd);
  std::printf("  agent open descriptors %ld at start, %ld at end\n", descriptorsStart, descriptorsEnd);
  return errors || chunks == 0 || cycles == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  auto number = [&](const char* name, double fallback) {
    auto it = options.find(name);
    return it == options.end() ? fallback : std::atof(it->second.c_str());
  };
  const std::string agentPath = options.count("--agent") ? options["--agent"] : TANDEL_TEST_AGENT;

  // A thousand pages need more descriptors than the usual soft limit, here and in the
  // agent, which inherits the limit.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  try {
    Agent agent(agentPath);
    if (mode == "latency") {
      const int cycles = int(number("--cycles", 200));
      const int failed = latency(agent, cycles);
      return handshakes(agent, cycles, int(number("--connected", 1000))) | failed;
    }
    if (mode == "burst") return burst(agent, int(number("--pages", 1000)));
    if (mode == "flood") return flood(agent);
    if (mode == "stall") return stall(agent, number("--seconds", 10));
    if (mode == "soak") return soak(agent, number("--seconds", 60), number("--rate", 20));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s latency|burst|flood|stall|soak [options]\n", argv[0]);
  return 2;
}
