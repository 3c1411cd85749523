/*
 * A Url holds only its text, which parse() has accepted, so the accessors parse it again and use
 * the result unchecked.
 */
#include "base/Url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tandel {

std::optional<Url> Url::parse(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return std::nullopt;
  return Url(std::string(r->buffer()));
}

std::string Url::scheme() const {
  return std::string(boost::urls::parse_absolute_uri(text_)->scheme());
}

std::string Url::host() const {
  return std::string(boost::urls::parse_absolute_uri(text_)->encoded_host());
}

Url Url::sibling(std::string_view name) const {
  boost::urls::url u(*boost::urls::parse_absolute_uri(text_));
  auto segs = u.segments();
  // With the name c.zip, the path /a/b.json becomes /a/c.zip, and /a/ becomes /a/c.zip too.
  if (!segs.empty()) segs.pop_back();
  segs.push_back(name);
  return Url(std::string(u.buffer()));
}

}  // namespace tandel
