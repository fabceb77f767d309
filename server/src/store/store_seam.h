#pragma once
// The test seam of the store: moments of following a lost database at which a test may act,
// in a test's own process through a hook, or in the program itself through
// WENDRILL_STORE_PAUSE (see install_store_pause_from_env).
#include <functional>
#include <optional>
#include <string_view>

namespace wendrill {

class Store;

enum class StoreMoment {
  NewFileBuilt,    // the new database is whole beside the path ("<name>.new-<pid>"), nothing renamed yet
  NewFileInPlace,  // the new database was renamed to the path, and is not opened yet
};
std::optional<StoreMoment> store_moment_named(std::string_view name);  // "built", "in-place"

// Called under the store's lock, on the thread that writes, at each moment. For tests.
void set_store_moment_hook(const Store& store, std::function<void(StoreMoment)> hook);

// With WENDRILL_STORE_PAUSE set to "<moment>:<folder>", the first time the store reaches that
// moment it writes the moment's name into the FIFO "<folder>/reached" and waits until a byte
// can be read from the FIFO "<folder>/go". Unset (always, outside tests): nothing is installed.
void install_store_pause_from_env(const Store& store);

}  // namespace wendrill
