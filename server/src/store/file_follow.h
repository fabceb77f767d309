#pragma once
// Inside the store only: following the database file. Before each write and each fold of the
// log, the store looks at the files at its path; where they are gone, replaced or bad, it
// writes the settings and every job into a new database (file_rebuild.h). A thread
// per open store folds the log into the file once writes settle.
#include <functional>
#include <optional>
#include <string>

#include "store/connection.h"

namespace wendrill::store_detail {

using WriteBody = std::function<std::optional<StoreError>(sqlite3* db)>;

// Takes the lock (poison text `lock_text`), follows the database file, runs `body` on the
// connection and follows the file again: a loss found before or after runs the body once
// more on the new database, and so does damage the header did not show. `then` runs once the
// write is in the file at the path, with the lock still held. Lock not held by the caller;
// logs and the new-file hook come after it is released.
std::optional<StoreError> locked_write(Store::Connection& c, const char* lock_text, const WriteBody& body,
                                       const std::function<void()>& then = {});

// The thread that folds the log; start throws std::system_error when no thread can be made.
// Stop waits for a fold in progress; lock not held. Both once per connection.
void start_checkpoints(Store::Connection& c);
void stop_checkpoints(Store::Connection& c);

}  // namespace wendrill::store_detail
