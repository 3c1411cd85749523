/*
 * Builds the wording for a capture in two styles from one shared routine: dialog quotes the names,
 * name leaves them bare. Both pass through label, which chooses between a plain list and "all
 * except" a list.
 */
#include "app/ShareLabel.h"

#include "server/HostProtocol.h"

namespace tandel {

namespace {

// "A", "A and B", "A, B and C", each name between `open` and `close`.
std::string joined(const std::vector<std::string>& names, const char* open, const char* close) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the last name gets " and ": for three names, i = 1 adds a comma and i = 2 adds " and ".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += open + names[i] + close;
  }
  return out;
}

std::string label(bool system, const std::vector<std::string>& names, std::string all, const char* open,
                  const char* close) {
  // Without system audio, an empty list gives an empty text.
  if (!system) return joined(names, open, close);
  if (names.empty()) return all;
  return all + " except " + joined(names, open, close);
}

}  // namespace

std::string ShareLabel::dialog(bool system, const std::vector<std::string>& names) {
  return label(system, names, "all system audio", "\u201C", "\u201D");
}

std::string ShareLabel::name(bool system, const std::vector<std::string>& names) {
  return label(system, names, std::string(HostProtocol::kSystemName), "", "");
}

}  // namespace tandel
