// File: schema.hpp
// The journal's tables and how a file of any older version is brought up to this one.
#pragma once

#include "core/error.hpp"
#include "journal/detail/sqlite.hpp"

namespace vestrel::journal::detail {

// The version this build writes, kept in the file's PRAGMA user_version (0: a new file).
inline constexpr int kSchemaVersion = 1;

// Reads the file's version and applies every step from it to kSchemaVersion, all in one
// transaction: a failed step leaves the file as it was. A file of a newer version is refused, as
// this build cannot know what that version's writers expect of its tables.
Status upgrade_schema(Connection& connection);

}  // namespace vestrel::journal::detail
