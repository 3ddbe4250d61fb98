#pragma once
// Ties the live connection to the data folder it was opened in. Another process on the same
// application folder may move the data while this one runs: location.txt then names another
// folder, and a write here would land in a database that no start opens again. Every commit
// on a watched connection is refused from then on, with a text that names the new folder.
#include <filesystem>
#include <string>

#include "store/sqlite.h"

namespace tekamo {

// Watches `connection` from now on (a closed connection, one to no file on disk, and any in
// portable mode, is left alone). The cost of a commit is one lstat of location.txt; the data folder
// is resolved again only when that file has changed.
void watch_data_home(Connection& connection);

std::string data_moved_message(const std::filesystem::path& folder);

}  // namespace tekamo
