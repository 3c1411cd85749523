#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandel {

// Absolute URLs parsed with Boost.URL. A text that is not an absolute URI does not parse.
class Url {
 public:
  static std::optional<Url> parse(std::string_view text);

  const std::string& text() const { return text_; }
  std::string scheme() const;
  std::string host() const;
  // The same address with its last path component replaced by `name`.
  Url sibling(std::string_view name) const;

  bool operator==(const Url&) const = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tandel
