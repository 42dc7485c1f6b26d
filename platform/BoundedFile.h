// Reads a small file that someone else may have put at a path: only a
// regular file of bounded size, never blocking on the open, so that a FIFO,
// a device or a huge file at the path cannot hang or fill the process.
#pragma once

#include <cstddef>
#include <string>

namespace Tarnwick {

enum class BoundedRead { Read, Missing, Failed, NotRegular, TooLarge };

// The whole file into `contents` (empty unless Read). `error` gets errno of a
// Failed read.
BoundedRead readBoundedFile(const std::string& path, size_t maxBytes, std::string& contents, int& error);

// Why a read failed, to follow the file's name in a report ("is not a
// regular file"); empty for Read and Missing.
std::string boundedReadProblem(BoundedRead read, int error, size_t maxBytes);

}  // namespace Tarnwick
