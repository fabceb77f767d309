#pragma once
// Whether the store can be written: a probe for start-up, and the failure of the last write
// while no write has worked since (the main window shows it as a lasting banner).
#include <filesystem>
#include <optional>
#include <string>

#include "store/store.h"

namespace wendrill {

// Runs a write that changes nothing; its error when the database cannot be written.
StoreResult<void> check_store_writable(const Store& store);
// The error of the last failed write while no write has worked since; none while writes
// work. Never waits for a statement: any thread, every frame.
std::optional<std::string> store_write_problem(const Store& store);

// The database that start-up found unreadable and set aside (set_aside_database) before it
// opened this store; none when it opened the file it found.
void note_set_aside(const Store& store, std::filesystem::path set_aside);
std::optional<std::filesystem::path> set_aside_at_start(const Store& store);

}  // namespace wendrill
