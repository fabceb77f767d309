/*
 * Pauses the store at a named moment for a test. The environment variable is split into a moment
 * and a folder, a hook goes onto the store's connection, and at that moment the hook writes to one
 * FIFO and blocks on another.
 */
#include "store/store_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/write_all.h"
#include "store/connection.h"

namespace wendrill {

namespace {

// Opening a FIFO blocks until its other end is opened, so a signal can interrupt the wait; EINTR
// then just starts it again.
int open_retrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Tells the test the moment was reached and waits for its word (blocking opens of FIFOs).
void pause_at(const std::string& folder, std::string_view name) {
  if (const int out = open_retrying(folder + "/reached", O_WRONLY); out >= 0) {
    (void)wendrill_core::write_all(out, std::string(name) + "\n");
    ::close(out);
  }
  if (const int in = open_retrying(folder + "/go", O_RDONLY); in >= 0) {
    char byte;
    while (::read(in, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(in);
  }
}

}  // namespace

std::optional<StoreMoment> store_moment_named(std::string_view name) {
  if (name == "built") return StoreMoment::NewFileBuilt;
  if (name == "in-place") return StoreMoment::NewFileInPlace;
  return std::nullopt;
}

void set_store_moment_hook(const Store& store, std::function<void(StoreMoment)> hook) {
  Store::Connection& c = store.connection();
  std::lock_guard lock(c.mutex);
  c.at_moment = std::move(hook);
}

void install_store_pause_from_env(const Store& store) {
  const char* spec = std::getenv("WENDRILL_STORE_PAUSE");
  if (spec == nullptr) return;
  const std::string text(spec);
  // Only the first colon splits, so "built:/tmp/a:b" gives the moment "built" and the folder
  // "/tmp/a:b".
  const auto colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::string name = text.substr(0, colon);
  const auto moment = store_moment_named(name);
  if (!moment) return;
  // std::function needs a copyable callable and once_flag is not copyable, so copies of the hook
  // share one flag.
  auto once = std::make_shared<std::once_flag>();
  set_store_moment_hook(store, [moment, name, folder = text.substr(colon + 1), once](StoreMoment at) {
    if (at == *moment) std::call_once(*once, [&] { pause_at(folder, name); });
  });
}

}  // namespace wendrill
