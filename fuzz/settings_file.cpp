// The settings file as the program reads it: the whole file, the typed values that
// the program asks for, and another domain's file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/JsonFileSettingsStore.h"

using tandel::JsonFileSettingsStore;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("tandel-fuzz-settings-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  {
    std::ofstream file(dir / "com.tandel.fuzz.json", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  JsonFileSettingsStore store(dir, "com.tandel.fuzz");
  (void)store.stringArray("AllowedOrigins");
  (void)store.string("HostPageURL");
  (void)store.string("UpdateCheckURL");
  (void)store.boolean("AdoptedLegacySettings");
  (void)store.number("ConfirmTimeoutSeconds");
  (void)store.domain("com.tandel.fuzz");
  return 0;
}
