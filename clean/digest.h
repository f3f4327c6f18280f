// The identity of the game database a report was made with: a digest of
// its files, so that a report can be told to belong to this database.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 of `size` bytes, as 64 lowercase hex digits.
std::string sha256_hex(const void *data, std::size_t size);

// "sha256:" and the digest of the database's files (the header, the main
// index, the verify file and each files overlay, in that order): for each
// its bare name, its length and the digest of its bytes; a missing file counts as its
// name alone. Needs the data paths (set_data_paths).
std::string database_digest();
