// Replaces a small file that other processes change too, so that two writers
// never lose each other's changes and a reader never sees half a file: under
// an exclusive advisory lock on "<file>.lock" (the file itself is replaced,
// so it cannot hold the lock), the file is read afresh, changed, written to
// a temporary file beside it and renamed over it. An interrupted write leaves
// the old file whole.
#pragma once

#include <functional>
#include <string>

#include "platform/BoundedFile.h"

namespace Tarnwick {

using BoundedFileChange = std::function<std::string(const BoundedFile& current, std::string& contents)>;

// `change` gets the file as it is now (read with `maxBytes`; Missing when
// there is none) and puts what replaces it in `contents`, or answers a
// problem, which leaves the file as it is. Creates the file's folder (0700)
// when needed; the file is written 0600. Returns the problem, empty on
// success.
std::string rewriteLockedFile(const std::string& path, size_t maxBytes, const BoundedFileChange& change);

}  // namespace Tarnwick
