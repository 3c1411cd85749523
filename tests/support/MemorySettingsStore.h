/*
 * Keeps single values and whole named domains in two separate tables, so set() does not change
 * what domain() returns. One mutex guards both, and reads hand out copies, which later writes from
 * another thread leave untouched.
 */
#pragma once

#include <map>
#include <mutex>

#include "base/SettingsStore.h"

namespace tandel::test {

// Settings in memory, with other named domains beside the current one.
class MemorySettingsStore : public SettingsStore {
 public:
  // An absent key gives nullopt, while a stored JSON null comes back as a value.
  std::optional<boost::json::value> value(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    if (auto* v = values_.if_contains(key)) return *v;
    return std::nullopt;
  }
  void set(std::string_view key, boost::json::value v) override {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(v);
  }
  std::optional<boost::json::object> domain(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(std::string(name));
    if (it == domains_.end()) return std::nullopt;
    return it->second;
  }
  // Replaces the whole domain; nothing is merged with its earlier content.
  void setDomain(const std::string& name, boost::json::object content) {
    std::lock_guard lock(mutex_);
    domains_[name] = std::move(content);
  }
  void remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
  }
  boost::json::object values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  boost::json::object values_;
  std::map<std::string, boost::json::object> domains_;
};

}  // namespace tandel::test
