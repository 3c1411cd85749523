#include "audio/AudioApps.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>

#include "audio/AudioHardware.h"
#include "audio/AudioObjectAccess.h"
#include "base/RunningApplications.h"

namespace tandel {

namespace {

// System components that hold process objects but are no applications.
constexpr std::array<std::string_view, 3> kHiddenIdentifiers = {
    "com.apple.controlcenter", "com.apple.WindowServer", "com.apple.loginwindow"};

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

bool matches(const std::string& identifier, const std::string& bundleID) {
  if (bundleID.size() == identifier.size()) return bundleID == identifier;
  return bundleID.size() > identifier.size() && bundleID[identifier.size()] == '.' &&
         bundleID.compare(0, identifier.size(), identifier) == 0;
}

}  // namespace

std::vector<AudioApps::Process> AudioApps::processes(AudioHardware& hardware, pid_t ownPid) {
  std::vector<std::uint32_t> objects;
  try {
    objects = readArray(hardware, audio::kSystemObject, audio::kProcessObjectList,
                        audio::kScopeGlobal, 0);
  } catch (const CoreAudioError&) {
    return {};
  }

  std::vector<Process> out;
  for (AudioObjectID object : objects) {
    std::int32_t pid = -1;
    try {
      pid = readProperty<std::int32_t>(hardware, object, audio::kProcessPID, audio::kScopeGlobal, -1);
    } catch (const CoreAudioError&) {
      continue;
    }
    if (pid <= 0 || pid == ownPid) continue;

    Process process;
    process.object = object;
    process.pid = pid;
    try {
      process.bundleID = readString(hardware, object, audio::kProcessBundleID);
    } catch (const CoreAudioError&) {
      // No identifier: the process can still be listed by its application's pid.
    }
    try {
      process.isPlaying = readProperty<std::uint32_t>(hardware, object, audio::kProcessIsRunningOutput,
                                                      audio::kScopeGlobal, 0) != 0;
    } catch (const CoreAudioError&) {
      // Unreadable: taken as silent.
    }
    out.push_back(std::move(process));
  }
  return out;
}

std::vector<AudioApp> AudioApps::list(AudioHardware& hardware, RunningApplications& running,
                                      pid_t ownPid) {
  // Regular applications with an identifier, in the workspace's order. An empty
  // identifier counts as none: it would otherwise claim every process without one.
  std::vector<Candidate> candidates;
  for (const RunningApplication& app : running.all()) {
    if (app.activationPolicy != 0 || !app.bundleIdentifier || app.bundleIdentifier->empty()) continue;
    candidates.push_back({*app.bundleIdentifier, app.localizedName.value_or(*app.bundleIdentifier)});
  }

  std::vector<AudioApp> entries;  // in the order first met
  std::map<std::string, std::size_t> index;
  for (const Process& process : processes(hardware, ownPid)) {
    // The longest matching identifier; the earliest among equals. All matches are
    // prefixes of the same text, so comparing byte lengths orders them as their
    // character counts do.
    const Candidate* best = nullptr;
    for (const Candidate& candidate : candidates)
      if (matches(candidate.identifier, process.bundleID) &&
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
      const std::optional<RunningApplication> owner = running.withPid(process.pid);
      name = owner && owner->localizedName ? *owner->localizedName : process.bundleID;
    }

    auto found = index.find(key);
    if (found != index.end()) {
      AudioApp& entry = entries[found->second];
      entry.processObjects.push_back(process.object);
      entry.isPlaying = entry.isPlaying || process.isPlaying;
    } else {
      index.emplace(key, entries.size());
      entries.push_back({key, std::move(name), {process.object}, process.isPlaying});
    }
  }

  struct Sorted {
    AudioApp app;
    icu::UnicodeString key;
  };
  std::vector<Sorted> sorted;
  for (AudioApp& entry : entries) {
    if (std::find(kHiddenIdentifiers.begin(), kHiddenIdentifiers.end(), entry.bundleID) !=
        kHiddenIdentifiers.end())
      continue;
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
