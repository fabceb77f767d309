#pragma once
// The secret by which the program's own windows make themselves known to its local API.
// The main process makes one at each start and hands it to the window processes it starts
// in their environment, never in their argv; a window takes it out of its environment
// at start, so that nothing it starts inherits it, and shows it on its progress stream's
// handshake. Any local process can send any Origin; only the program's own processes know
// the token. It is never logged.
#include <optional>
#include <string>
#include <string_view>

namespace wendrill {

// The handshake header that carries the token.
inline constexpr std::string_view kWindowTokenHeader = "x-wendrill-window";

// 32 random bytes in hexadecimal; empty when the system gives no random bytes.
std::string make_window_token();
// This process's own token, made at its first use and the same until the process ends:
// the one the windows it starts are handed (platform/self_process.h) and its API knows.
const std::string& own_window_token();
// The "NAME=value" entry that hands `token` to a child.
std::string window_token_entry(const std::string& token);
// In a window process: the token its parent handed it, taken out of the environment (its
// bytes there overwritten); none when it was given none.
std::optional<std::string> take_window_token();
// Whether `offered` is `token`, in a time that does not depend on where they differ. An
// empty token matches nothing.
bool is_window_token(std::string_view token, std::string_view offered);

}  // namespace wendrill
