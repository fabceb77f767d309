#pragma once
// Where the password of a job's link outlives the program: the desktop's keyring, when
// one answers. Without a vault a password lives in the job's entry alone, so after a
// restart the server's 401 asks for a fresh link.
//
// Thread contract: any thread, but every call may wait on another process (D-Bus): call
// them on the blocking pool or at start-up, never on a runtime worker.
#include <optional>
#include <string>

#include "records/uuid.h"

namespace wendrill_core {

class SecretVault {
 public:
  virtual ~SecretVault() = default;
  // Keeps `password` for the job, replacing what was kept; false when it could not.
  virtual bool keep(const Uuid& job, const std::string& password) = 0;
  virtual std::optional<std::string> find(const Uuid& job) = 0;
  virtual void forget(const Uuid& job) = 0;
};

}  // namespace wendrill_core
