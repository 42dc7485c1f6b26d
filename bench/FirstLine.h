// Shared by the benchmark's programs, which take passwords from files so
// that they show in no process list.
#pragma once

#include <fstream>
#include <string>

namespace Tarnwick::Bench {

// The first line of the file at `path`, without its line end; false when the
// file cannot be read.
inline bool readFirstLine(const std::string& path, std::string* line) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, *line);
  return true;
}

}  // namespace Tarnwick::Bench
