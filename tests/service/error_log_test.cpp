// The error log's file on its own: a new file each day with the old one kept
// under a time stamp, at most seven of those, and nothing but a regular file
// of the user's ever opened.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "service/ErrorLogFile.h"

namespace Tarnwick {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own; nothing exists at `path` until the test or an
// ErrorLogFile puts it there.
class ErrorLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pathTemplate[] = "/tmp/tarnwick-errorlog.XXXXXX";
    ASSERT_TRUE(mkdtemp(pathTemplate));
    dir = pathTemplate;
    path = dir + "/error.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The directory is listed in no particular order, hence the sort. The stamps in the names put
  // the oldest archive at the front and the newest at the back. The dot ending the prefix keeps
  // error.log itself out.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().rfind("error.log.", 0) == 0) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Calls the channel directly, with no logger between, so an exception from log() reaches the
  // test.
  static void write(ErrorLogFile& file, const std::string& text) {
    file.log(Poco::Message("full_requests", text, Poco::Message::PRIO_CRITICAL));
  }

  std::string dir;
  std::string path;
};

TEST_F(ErrorLog, AppendsLinesAndStartsANewFileOnANewDay) {
  Poco::AutoPtr<ErrorLogFile> file(new ErrorLogFile(path));
  write(*file, "one");
  write(*file, "two");
  EXPECT_EQ(read(path), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  file->close();

  // Yesterday's file, and eight older archives: the first line of today
  // moves yesterday's aside and leaves the seven newest archives.
  const struct utimbuf yesterday { time(nullptr) - 86400, time(nullptr) - 86400 };
  // The second ErrorLogFile is given nothing but the path, so the age of the file has to come from
  // the file itself.
  ASSERT_EQ(::utime(path.c_str(), &yesterday), 0);
  // The names end in 0000, 1000 and so on up to 7000. With yesterday's file moved aside there are
  // nine archives; keeping seven drops 0000 and 1000, which leaves 2000 as the oldest.
  for (int i = 0; i < 8; ++i) std::ofstream(dir + "/error.log.2000010100000" + std::to_string(i) + "000") << i;
  Poco::AutoPtr<ErrorLogFile> today(new ErrorLogFile(path));
  write(*today, "three");
  EXPECT_EQ(read(path), "three\n");
  const std::vector<fs::path> kept = archives();
  ASSERT_EQ(kept.size(), kKeptErrorLogArchives);
  EXPECT_EQ(read(kept.back()), "one\ntwo\n") << "yesterday's file, the newest archive";
  EXPECT_EQ(kept.front().filename(), "error.log.20000101000002000") << "the oldest two are gone";
}

TEST_F(ErrorLog, RefusesWhatIsNoRegularFileOfTheUser) {
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "untouched\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"link", [&] { fs::create_symlink(victim, path); }, "is a symbolic link"},
      {"link to a folder", [&] { fs::create_directory_symlink(dir, path); }, "is a symbolic link"},
      {"folder", [&] { fs::create_directory(path); }, "Is a directory"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted, or creating the next object would fail. A symbolic
    // link is removed itself, not followed, so the victim and the directory survive.
    fs::remove_all(path);
    c.plant();
    Poco::AutoPtr<ErrorLogFile> file(new ErrorLogFile(path));
    try {
      file->open();
      ADD_FAILURE() << "opened";
    } catch (const Poco::FileException& e) {
      EXPECT_NE(e.displayText().find(c.reason), std::string::npos) << e.displayText();
    }
    // A refused open must not be forgotten: logging afterwards has to throw as well, not write to
    // the planted object.
    EXPECT_THROW(write(*file, "dump"), Poco::FileException);
  }
  EXPECT_EQ(read(victim), "untouched\n");
}

}  // namespace
}  // namespace Tarnwick
