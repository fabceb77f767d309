#pragma once
// Authenticity of a downloaded update: a detached Ed25519 signature over the
// whole file, checked against the publisher's public key from configuration.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wendrill {

using UpdateKey = std::array<std::uint8_t, 32>;

// The key in WENDRILL_UPDATE_KEY: the raw public key as 64 hex digits.
// None when the variable is absent or empty; an error when it is malformed.
wendrill_core::Result<std::optional<UpdateKey>, std::string> configured_update_key();
// 64 hex digits (either case) to a key; none for any other text.
std::optional<UpdateKey> parse_update_key(std::string_view hex);

// Checks that `signature` (64 raw bytes) signs exactly the bytes of `file`.
wendrill_core::Result<void, std::string> verify_update_file(const std::filesystem::path& file,
                                                            std::string_view signature, const UpdateKey& key);

}  // namespace wendrill
