#pragma once
// Whether the store can be written: a probe for start-up, and the failure of the last write
// while no write has worked since (the main window shows it as a lasting banner).
#include <optional>
#include <string>

#include "store/store.h"

namespace wendrill {

// Runs a write that changes nothing; its error when the database cannot be written.
StoreResult<void> check_store_writable(const Store& store);
// The error of the last failed write while no write has worked since; none while writes
// work. Never waits for a statement: any thread, every frame.
std::optional<std::string> store_write_problem(const Store& store);

}  // namespace wendrill
