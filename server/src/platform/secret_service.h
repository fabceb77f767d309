#pragma once
// The desktop's keyring through the Secret Service (libsecret): where the passwords of
// links are kept between runs. Each is one item of the default collection, found by the
// job's id.
//
// Thread contract: the calls block on the session bus, so they run at start-up or on the
// blocking pool (engine/secret_vault.h); any thread may call them.
#include <memory>

#include "engine/secret_vault.h"

namespace wendrill {

// The vault when a Secret Service answers on the session bus; none otherwise (no session
// bus, or no service on it), and passwords then live in memory only. A service that stops
// answering later is logged once and no longer asked.
std::shared_ptr<wendrill_core::SecretVault> open_secret_service();

}  // namespace wendrill
