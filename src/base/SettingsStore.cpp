#include "base/SettingsStore.h"

#include <atomic>

#include "base/JsonReads.h"

namespace tandel {
namespace {
std::atomic<std::shared_ptr<SettingsStore>>& standardStore() {
  static std::atomic<std::shared_ptr<SettingsStore>> store;
  return store;
}
}  // namespace

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
  auto v = value(key);
  return JsonReads::boolean(v ? &*v : nullptr);
}

std::optional<double> SettingsStore::number(std::string_view key) const {
  auto v = value(key);
  return JsonReads::number(v ? &*v : nullptr);
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  auto v = value(key);
  return JsonReads::string(v ? &*v : nullptr);
}

std::optional<std::vector<std::string>> SettingsStore::stringArray(std::string_view key) const {
  auto v = value(key);
  return JsonReads::stringArray(v ? &*v : nullptr);
}

std::shared_ptr<SettingsStore> SettingsStore::standard() { return standardStore().load(); }

void SettingsStore::setStandard(std::shared_ptr<SettingsStore> store) { standardStore().store(std::move(store)); }

}  // namespace tandel
