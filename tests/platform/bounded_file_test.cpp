// The bounded reader's result, and the limit as its report states it.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/BoundedFile.h"

namespace Tarnwick {
namespace {

// Writes files of known size, reads them back under different limits, and checks status, message
// and contents together. A file exactly at the limit is read, one a byte over it is refused, and a
// refused read hands back no contents.
TEST(BoundedFile, ResultAndLimitText) {
  char folder[] = "/tmp/tarnwick-bounded.XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/file";
  std::ofstream(path) << std::string(2000, 'x');
  struct Case {
    size_t limit;
    BoundedRead status;
    std::string problem;
  } cases[] = {
      {1 << 20, BoundedRead::Read, ""},
      {2000, BoundedRead::Read, ""},
      {1999, BoundedRead::TooLarge, "is larger than 1999 bytes"},
      {1024, BoundedRead::TooLarge, "is larger than 1 KiB"},
      {1, BoundedRead::TooLarge, "is larger than 1 byte"},
  };
  for (const Case& c : cases) {
    const BoundedFile file = readBoundedFile(path, c.limit);
    EXPECT_EQ(file.status, c.status) << c.limit;
    EXPECT_EQ(file.problem(), c.problem) << c.limit;
    EXPECT_EQ(file.contents.size(), c.status == BoundedRead::Read ? 2000u : 0u) << c.limit;
  }
  // 512 << 10 is 524288 bytes, so the 2000 bytes still fit; the rewrite below makes 524289, the
  // smallest size that is refused.
  EXPECT_EQ(readBoundedFile(path, 512 << 10).status, BoundedRead::Read);
  std::ofstream(path) << std::string((512 << 10) + 1, 'x');
  EXPECT_EQ(readBoundedFile(path, 512 << 10).problem(), "is larger than 512 KiB");

  const BoundedFile missing = readBoundedFile(std::string(folder) + "/none", 10);
  EXPECT_EQ(missing.status, BoundedRead::Missing);
  // Missing still counts as readable and has no problem text, while the folder below has a problem
  // and is not readable.
  EXPECT_TRUE(missing.readable());
  EXPECT_EQ(missing.problem(), "");
  const BoundedFile folderRead = readBoundedFile(folder, 10);
  EXPECT_EQ(folderRead.problem(), "is not a regular file");
  EXPECT_FALSE(folderRead.readable());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Tarnwick
