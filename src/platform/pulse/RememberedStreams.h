#pragma once

#include <map>
#include <optional>
#include <string>

namespace tandel {

// What the server's memory of streams (module-stream-restore) held for some streams
// before a muted capture moved them, written into a property of the capture's mute
// sink, so that whoever removes the sink (this copy, or the next one after a kill)
// can put the memory back. By stream key: the remembered device ("" for an entry
// without one), or none for a stream the server remembered nothing of.
struct RememberedStreams {
  std::map<std::string, std::optional<std::string>> devices;

  // Hex digits, "=" and "," only: safe inside a module argument.
  std::string write() const {
    std::string text;
    for (const auto& [key, device] : devices) {
      if (!text.empty()) text += ',';
      text += hex(key);
      if (device) text += '=' + hex(*device);
    }
    return text;
  }

  static RememberedStreams read(const std::string& text) {
    RememberedStreams result;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      const std::string entry = text.substr(at, end - at);
      const auto equals = entry.find('=');
      std::optional<std::string> key = unhex(entry.substr(0, equals));
      std::optional<std::string> device;
      if (equals != std::string::npos) {
        device = unhex(entry.substr(equals + 1));
        if (!device) key.reset();
      }
      if (key && !key->empty()) result.devices[*key] = device;
      at = end + 1;
    }
    return result;
  }

 private:
  static std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static std::optional<std::string> unhex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      const int high = value(text[i]), low = value(text[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      out += char(high * 16 + low);
    }
    return out;
  }
};

}  // namespace tandel
