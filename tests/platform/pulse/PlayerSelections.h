#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Signal.h"
#include "support/PageClient.h"

namespace tandel::test {

// A page of the agent shares several players, or all system audio but some, while
// players of distinct tones play: what "apps" and "started" say, and which tones
// the page's frames hold. The same steps for the agent on each sound server; the
// fixture says how a player plays there.
class PlayerSelections {
 public:
  struct Player {
    std::string name;
    double tone = 0;
  };
  // Browser is the application of the page's own process, as a browser's network
  // and audio are different processes of one application; Chat starts later.
  static inline const Player kBrowser{"Browser", 440}, kGame{"Game", 1000}, kMusic{"Music", 1700},
      kChat{"Chat", 2500};
  static constexpr const char* kBrowserID = "org.example.Browser";

  // The desktop entry of kBrowserID, naming this test's executable: written into
  // the agent's applications folder before a page connects, it makes the page's
  // process part of Browser.
  static void writeBrowserEntry(const std::filesystem::path& applications) {
    std::filesystem::create_directories(applications);
    std::ofstream(applications / (std::string(kBrowserID) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec="
        << std::filesystem::read_symlink("/proc/self/exe").string() << " %U\n";
  }

  // `play` starts a player on the default device and returns once it plays there;
  // Browser must play under kBrowserID.
  PlayerSelections(PageClient& page, std::function<bool(const Player&)> play) : page_(page), play_(std::move(play)) {}

  void run() {
    for (const Player* player : {&kBrowser, &kGame, &kMusic}) ASSERT_TRUE(play_(*player)) << player->name;
    // Every player listed, and only Browser as the page's own.
    std::map<std::string, std::string> ids;  // by name
    boost::json::array listed;
    const bool all = eventually([&] {
      listed = apps();
      ids.clear();
      for (const auto& app : listed) ids[std::string(app.at("name").as_string())] = app.at("id").as_string();
      return ids.count(kBrowser.name) && ids.count(kGame.name) && ids.count(kMusic.name);
    });
    ASSERT_TRUE(all) << boost::json::serialize(listed);
    EXPECT_EQ(ids[kBrowser.name], kBrowserID);
    for (const auto& app : listed) {
      const bool own = app.at("id").as_string() == kBrowserID;
      const auto* thisPage = app.as_object().if_contains("thisPage");
      if (own) EXPECT_TRUE(thisPage && thisPage->as_bool()) << boost::json::serialize(app);
      else EXPECT_FALSE(thisPage) << boost::json::serialize(app);
    }

    {
      SCOPED_TRACE("all system audio except Browser");
      const boost::json::array exclude{kBrowserID};
      const auto started = start("__system__", exclude);
      ASSERT_TRUE(started);
      EXPECT_EQ(started->at("name").as_string(), "All system audio except Browser");
      EXPECT_EQ(started->at("target"), boost::json::value("__system__"));
      EXPECT_EQ(started->if_contains("exclude") ? started->at("exclude") : boost::json::value(), boost::json::value(exclude));
      expectHears({kGame, kMusic});
      ASSERT_TRUE(play_(kChat));
      SCOPED_TRACE("and Chat, which started later");
      expectHears({kGame, kMusic, kChat});
    }
    {
      SCOPED_TRACE("Game and Music");
      std::size_t after = page_.textCount();
      page_.send({{"type", "stop"}});
      ASSERT_TRUE(awaitMessage("stopped", after));
      const boost::json::array target{ids[kGame.name], ids[kMusic.name]};
      const auto started = start(target);
      ASSERT_TRUE(started);
      EXPECT_EQ(started->at("name").as_string(), "Game and Music");
      EXPECT_EQ(started->at("target"), boost::json::value(target));
      EXPECT_FALSE(started->if_contains("exclude"));
      expectHears({kGame, kMusic});
    }
  }

 private:
  static bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The first message of `type` from the `after`th on; `after` moves past it.
  std::optional<boost::json::object> awaitMessage(const std::string& type, std::size_t& after) {
    std::optional<boost::json::object> found;
    eventually([&] {
      const auto texts = page_.texts();
      for (std::size_t i = after; i < texts.size(); ++i)
        if (texts[i].at("type").as_string() == type) {
          found = texts[i];
          after = i + 1;
          return true;
        }
      return false;
    });
    return found;
  }

  boost::json::array apps() {
    std::size_t after = page_.textCount();
    page_.send({{"type", "list"}});
    const auto reply = awaitMessage("apps", after);
    return reply ? reply->at("apps").as_array() : boost::json::array();
  }

  std::optional<boost::json::object> start(const boost::json::value& target,
                                           const boost::json::array& exclude = {}) {
    std::size_t after = page_.textCount();
    boost::json::object message{{"type", "start"}, {"target", target}};
    if (!exclude.empty()) message["exclude"] = exclude;
    page_.send(message);
    return awaitMessage("started", after);
  }

  // The left channel of the page's latest frames, at least `samples` of it (fewer
  // when fewer have come).
  std::vector<float> latestLeft(std::size_t samples) const {
    const auto binaries = page_.latestBinaries();
    std::vector<std::vector<float>> frames;
    std::size_t have = 0;
    for (auto it = binaries.rbegin(); it != binaries.rend() && have < samples; ++it) {
      const auto* values = reinterpret_cast<const float*>(it->data());
      std::vector<float> left;
      for (std::size_t n = 0; n + 1 < it->size() / sizeof(float); n += 2) left.push_back(values[n]);
      have += left.size();
      frames.push_back(std::move(left));
    }
    std::vector<float> out;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
    return out;
  }

  // Once the latest tenth of a second holds the tones of `heard` and none of the
  // other players' (a capture follows the server's changes a moment later), every
  // tone is measured over the next quarter of a second.
  void expectHears(const std::vector<Player>& heard) {
    auto isHeard = [&](const Player& player) {
      return std::any_of(heard.begin(), heard.end(), [&](const Player& p) { return p.tone == player.tone; });
    };
    const std::vector<Player> all{kBrowser, kGame, kMusic, kChat};
    EXPECT_TRUE(eventually([&] {
      const auto left = latestLeft(4800);
      return left.size() >= 4800 && std::all_of(all.begin(), all.end(), [&](const Player& player) {
               const double at = Signal::amplitudeAt(left, player.tone, 48000);
               return isHeard(player) ? at > 0.2 : at < 0.01;
             });
    })) << "the chosen tones, and only they, did not sound";
    const std::size_t frames = page_.binaryCount();
    ASSERT_TRUE(eventually([&] { return page_.binaryCount() >= frames + 40; }));
    const auto left = latestLeft(12000);
    for (const Player& player : all) {
      const double at = Signal::amplitudeAt(left, player.tone, 48000);
      if (isHeard(player)) EXPECT_NEAR(at, 0.25, 0.03) << player.name;
      else EXPECT_LT(at, 0.01) << player.name << " captured too";
    }
  }

  PageClient& page_;
  std::function<bool(const Player&)> play_;
};

}  // namespace tandel::test
