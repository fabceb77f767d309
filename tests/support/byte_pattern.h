#pragma once
// A position-dependent byte pattern: the byte at offset p depends on p alone, so any
// range of a file can be checked without keeping the whole file, and a range written
// at the wrong offset never matches by accident.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wendrill_test {

std::uint8_t pattern_byte(std::uint64_t pos);
// Fills out[0..len) with the pattern bytes of offsets start..start+len.
void fill_pattern(std::uint64_t start, char* out, std::size_t len);
std::string pattern_bytes(std::uint64_t start, std::size_t len);
// The same with every byte inverted: another file that never matches the pattern.
std::string inverted_pattern_bytes(std::uint64_t start, std::size_t len);
// Writes a file holding the pattern bytes of offsets 0..size; false on an I/O error.
bool write_pattern_file(const std::filesystem::path& path, std::uint64_t size);
// The first offset at which the file differs from the pattern of offsets 0..size (a short
// file differs at its end, a longer one at `size`); none when it matches exactly.
std::optional<std::uint64_t> first_pattern_mismatch(const std::filesystem::path& path, std::uint64_t size);

}  // namespace wendrill_test
