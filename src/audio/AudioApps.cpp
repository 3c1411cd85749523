#include "audio/AudioApps.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <string>

namespace tandel {

namespace {

struct Candidate {
  std::string identifier;
  std::string name;
};

// The name in lower case (full Unicode mapping, no locale) and composed (NFC).
icu::UnicodeString sortKey(const std::string& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  text.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString composed = nfc->normalize(text, status);
  return U_SUCCESS(status) ? composed : text;
}

bool listed(const SoundServer::Process& process, pid_t ownPid) {
  return process.pid > 0 && process.pid != ownPid;
}

}  // namespace

bool AudioApps::belongsTo(const std::string& bundleID, const std::string& identifier) {
  if (bundleID.size() == identifier.size()) return bundleID == identifier;
  return bundleID.size() > identifier.size() && bundleID[identifier.size()] == '.' &&
         bundleID.compare(0, identifier.size(), identifier) == 0;
}

const AudioApp* AudioApps::find(const std::vector<AudioApp>& apps, const std::string& bundleID) {
  for (const AudioApp& app : apps)
    if (app.bundleID == bundleID) return &app;
  return nullptr;
}

std::vector<AudioApp> AudioApps::list(const SoundServer::State& state, pid_t ownPid) {
  if (!state.connected) return {};

  // The desktop applications that the user sees, in the order their processes
  // appeared. An empty identifier counts as none: it would otherwise claim every
  // process without one.
  std::vector<Candidate> candidates;
  for (const SoundServer::Process& process : state.processes) {
    if (!listed(process, ownPid) || !process.isApplication || process.bundleID.empty()) continue;
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return c.identifier == process.bundleID; });
    if (!known)
      candidates.push_back({process.bundleID, process.name.empty() ? process.bundleID : process.name});
  }

  std::vector<AudioApp> entries;  // in the order first met
  std::map<std::string, std::size_t> index;
  for (const SoundServer::Process& process : state.processes) {
    if (!listed(process, ownPid)) continue;
    // The longest matching identifier; the earliest among equals. All matches are
    // prefixes of the same text, so comparing byte lengths orders them as their
    // character counts do.
    const Candidate* best = nullptr;
    for (const Candidate& candidate : candidates)
      if (belongsTo(process.bundleID, candidate.identifier) &&
          (!best || candidate.identifier.size() > best->identifier.size()))
        best = &candidate;

    std::string key;
    std::string name;
    if (best) {
      key = best->identifier;
      name = best->name;
    } else {
      if (process.bundleID.empty() || !process.isPlaying) continue;
      key = process.bundleID;
      name = process.name.empty() ? process.bundleID : process.name;
    }

    auto found = index.find(key);
    if (found != index.end()) {
      AudioApp& entry = entries[found->second];
      entry.processObjects.push_back(process.pid);
      entry.isPlaying = entry.isPlaying || process.isPlaying;
    } else {
      index.emplace(key, entries.size());
      entries.push_back({key, std::move(name), {process.pid}, process.isPlaying});
    }
  }

  struct Sorted {
    AudioApp app;
    icu::UnicodeString key;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(entries.size());
  for (AudioApp& entry : entries) {
    icu::UnicodeString key = sortKey(entry.name);
    sorted.push_back({std::move(entry), std::move(key)});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (a.app.isPlaying != b.app.isPlaying) return a.app.isPlaying;
    return a.key.compareCodePointOrder(b.key) < 0;
  });

  std::vector<AudioApp> out;
  out.reserve(sorted.size());
  for (Sorted& s : sorted) out.push_back(std::move(s.app));
  return out;
}

}  // namespace tandel
