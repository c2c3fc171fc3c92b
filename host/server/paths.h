// Client paths as the plug-in sees them: absolute, normalised, never above "/".
#ifndef TARVEX_SERVER_PATHS_H
#define TARVEX_SERVER_PATHS_H

#include <string>
#include <string_view>

namespace tarvex::server {

// `argument` taken relative to `cwd` (itself absolute) unless it starts with
// "/": "." and empty components vanish, ".." climbs one level and stops at "/".
// The result starts with "/" and has no trailing "/" (except "/" itself).
std::string paths_normalise(std::string_view cwd, std::string_view argument);
// The last component ("" for "/").
std::string paths_basename(std::string_view path);

}  // namespace tarvex::server

#endif
