// Reads a small file that someone else may have put at a path: only a
// regular file of bounded size, never blocking on the open, so that a FIFO,
// a device or a huge file at the path cannot hang or fill the process.
#pragma once

#include <cstddef>
#include <string>

namespace Tarnwick {

enum class BoundedRead { Read, Missing, Failed, NotRegular, TooLarge };

struct BoundedFile {
  BoundedRead status = BoundedRead::Missing;
  std::string contents;  // empty unless Read
  int error = 0;         // errno of a Failed read
  size_t maxBytes = 0;   // the limit it was read with

  bool readable() const { return status == BoundedRead::Read || status == BoundedRead::Missing; }
  // Why the read failed, to follow the file's name in a report ("is not a
  // regular file"); empty for Read and Missing.
  std::string problem() const;
};

BoundedFile readBoundedFile(const std::string& path, size_t maxBytes);

}  // namespace Tarnwick
