// The shared defaults suite: conversions, registered values, the file on
// disk, a second process reading and writing the same suite, and a file
// that is not JSON.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {
namespace {

// Exercises a settings suite kept as one JSON object in a file, mostly through several suite
// objects or processes on the same path, so that what one writes has to reach the others through
// the file. Each fixture test works in a temporary folder of its own; the helpers put raw text
// into the file, read it back, or run a separate tool on it. Trouble is reported on stderr, so
// tests that check a report capture stderr around the calls that cause it.
class DefaultsSuiteTest : public testing::Test {
 protected:
  DefaultsSuiteTest() {
    _folder.createDirectories();
    // Only the outer folder exists so far. The first write of a suite has to create Library and
    // Preferences, and one test checks the mode Library gets.
    _path = _folder.path() + "/Library/Preferences/suite.json";
  }

  // A file that cannot be opened gives an empty text, not a test failure, so compare the result
  // with something that is not empty.
  std::string fileText(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void writeFile(const std::string& text) {
    DefaultsSuite(_path).setInteger("seed", 1);  // creates the folders
    // Truncating drops the seed key, which leaves exactly the given text. The stream is a
    // temporary, so it is flushed and closed before the next statement reads the file.
    std::ofstream(_path, std::ios::trunc) << text;
  }

  // Runs the tool on this suite and returns what it printed, without the line feed.
  std::string tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> args{_path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    Poco::Pipe out;
    Poco::ProcessHandle process = Poco::Process::launch(DEFAULTS_TOOL, args, nullptr, &out, nullptr);
    Poco::PipeInputStream stream(out);
    // Read to the end of the pipe before waiting: a tool that filled the pipe would block, and
    // waiting for it first would never end.
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(process.wait(), 0) << arguments[0];
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Deletes the folder and its contents when the fixture is destroyed.
  Poco::TemporaryFile _folder;
  std::string _path;
};

TEST(DefaultsConversions, FollowThePlatformRules) {
  struct Case {
    DefaultsValue value;
    bool asBool;
    int64_t asInteger;
  };
  // Doubles are cut towards zero, so -2.7 gives -2. Text gives its leading whole number after
  // spaces, so "  -12abc" gives -12, words give 0, and a number too large stops at INT64_MAX. As a
  // bool, text is true for a number other than zero or for words such as "yes" and "T", which is
  // why "YES" is true and yet 0 as an integer.
  const std::vector<Case> cases = {
      {true, true, 1},
      {false, false, 0},
      {int64_t{1}, true, 1},
      {int64_t{0}, false, 0},
      {int64_t{-3}, true, -3},
      {2.7, true, 2},
      {-2.7, true, -2},
      {0.0, false, 0},
      {std::string("9000"), true, 9000},
      {std::string("  -12abc"), true, -12},
      {std::string("YES"), true, 0},
      {std::string("yes"), true, 0},
      {std::string("true"), true, 0},
      {std::string("T"), true, 0},
      {std::string("NO"), false, 0},
      {std::string("false"), false, 0},
      {std::string("0"), false, 0},
      {std::string("007"), true, 7},
      {std::string(""), false, 0},
      {std::string("99999999999999999999"), true, INT64_MAX},
  };
  for (const Case& c : cases) {
    // Turns the value into text for the failure message, whichever type it holds. A bool prints as
    // 1 or 0, like the integer.
    std::string shown = std::visit(
        [](const auto& v) {
          std::ostringstream o;
          o << v;
          return o.str();
        },
        c.value);
    EXPECT_EQ(defaultsBoolValue(c.value), c.asBool) << shown;
    EXPECT_EQ(defaultsIntegerValue(c.value), c.asInteger) << shown;
  }
}

TEST_F(DefaultsSuiteTest, ValuesKeepTheirTypesThroughTheFile) {
  DefaultsSuite suite(_path);
  suite.setInteger("LocalPort", 9000);
  suite.setBool("UseProxyAutoConfiguration", true);
  suite.setString("RemoteHost", "proxy \"ä\"\n");
  suite.setObject("Ratio", DefaultsValue(0.5));
  suite.setString("PortText", "3128");
  ASSERT_TRUE(suite.synchronize());

  // A second suite object on the same path, so the values must come from the file. The comparisons
  // cover the type too: 9000 read back as a double would not equal the int64_t.
  DefaultsSuite fresh(_path);
  EXPECT_EQ(fresh.objectForKey("LocalPort"), DefaultsValue(int64_t{9000}));
  EXPECT_EQ(fresh.objectForKey("UseProxyAutoConfiguration"), DefaultsValue(true));
  EXPECT_EQ(fresh.stringForKey("RemoteHost"), "proxy \"ä\"\n");
  EXPECT_EQ(fresh.objectForKey("Ratio"), DefaultsValue(0.5));
  // Conversion goes one way: the text "3128" reads as an integer, but the number under LocalPort
  // does not read as a string.
  EXPECT_EQ(fresh.integerForKey("PortText"), 3128);
  EXPECT_FALSE(fresh.stringForKey("LocalPort"));  // no string for a number
  EXPECT_FALSE(fresh.objectForKey("Missing"));
  EXPECT_FALSE(fresh.boolForKey("Missing"));
  EXPECT_EQ(fresh.integerForKey("Missing"), 0);

  struct stat info;
  ASSERT_EQ(::stat(_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((_folder.path() + "/Library").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Removal, and no temporary files left behind.
  fresh.removeObject("Ratio");
  // The key was removed through the other object, so this one must not answer from what it wrote
  // itself.
  EXPECT_FALSE(suite.objectForKey("Ratio"));
  std::set<std::string> names;
  for (Poco::DirectoryIterator it(_folder.path() + "/Library/Preferences"), end; it != end; ++it)
    names.insert(it.name());
  // The lock file stays beside the suite. Comparing the whole set makes any other leftover name
  // fail.
  EXPECT_EQ(names, (std::set<std::string>{"suite.json", "suite.json.lock"}));
}

TEST_F(DefaultsSuiteTest, RegisteredValuesAnswerAbsentKeysOnly) {
  DefaultsSuite suite(_path);
  suite.registerDefaults({{"LocalPort", int64_t{8079}}, {"KeepErrorLog", true}});
  // The second registration replaces the value of its own key only; LocalPort keeps 8079 from the
  // first.
  suite.registerDefaults({{"KeepErrorLog", false}});
  EXPECT_EQ(suite.integerForKey("LocalPort"), 8079);
  EXPECT_FALSE(suite.storedObjectForKey("LocalPort"));
  EXPECT_FALSE(suite.boolForKey("KeepErrorLog"));
  // Storing a value equal to the registered one still writes it, so the key counts as stored from
  // here on.
  suite.setInteger("LocalPort", 8079);
  EXPECT_EQ(suite.storedObjectForKey("LocalPort"), DefaultsValue(int64_t{8079}));
  // Another suite of this process has registrations of its own.
  EXPECT_FALSE(DefaultsSuite(_path + ".other").objectForKey("KeepErrorLog"));
}

TEST_F(DefaultsSuiteTest, ForeignValuesSurviveAWrite) {
  writeFile(R"({"List":[1,2],"Nested":{"a":true},"Big":18446744073709551615,"Name":"x"})");
  DefaultsSuite suite(_path);
  EXPECT_FALSE(suite.objectForKey("List"));
  // 2^64 - 1 does not fit an int64_t, so it is read as a double. The list above has no value a
  // caller can get, yet both must survive the rewrite caused by setBool.
  EXPECT_EQ(suite.objectForKey("Big"), DefaultsValue(18446744073709551615.0));
  suite.setBool("KeepErrorLog", false);
  const std::string text = fileText(_path);
  EXPECT_NE(text.find("\"List\":[1,2]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Nested\":{\"a\":true}"), std::string::npos) << text;
  EXPECT_EQ(suite.stringForKey("Name"), "x");
}

TEST_F(DefaultsSuiteTest, SeveralKeysInOneWrite) {
  writeFile(R"({"Kept":"x","Gone":1,"List":[1]})");
  DefaultsSuite suite(_path);
  // An empty optional removes its key, so one call can set and remove together.
  suite.setObjects({{"LocalPort", DefaultsValue(int64_t{9000})},
                    {"RemoteHost", DefaultsValue(std::string("parent"))},
                    {"Gone", std::nullopt}});
  EXPECT_TRUE(suite.synchronize());
  EXPECT_EQ(fileText(_path), R"({"Kept":"x","List":[1],"LocalPort":9000,"RemoteHost":"parent"})");
  // A file that cannot be replaced keeps all of them out.
  DefaultsSuite broken("/proc/tarnwick-no-such-folder/suite.json");
  testing::internal::CaptureStderr();
  broken.setObjects({{"a", DefaultsValue(true)}, {"b", DefaultsValue(false)}});
  // The whole call fails with one message that counts the keys.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("defaults 2 keys not saved"), std::string::npos);
  EXPECT_FALSE(broken.synchronize());
}

// The parser would wrap them (2^64 + 1 read as 1): a port of 1 from a typo.
TEST_F(DefaultsSuiteTest, WholeNumbersBeyond64BitsReadAsDoubles) {
  // The number is 2^64 + 1. The same digits inside a string must stay text, and the escaped quote
  // in a key must not be taken for its end.
  writeFile(R"({"RemotePort": 18446744073709551617, "Text": "18446744073709551617", "List": [18446744073709551617],)"
            R"( "Esc\"aped": 18446744073709551617, "Small": 7})");
  DefaultsSuite suite(_path);
  EXPECT_EQ(suite.objectForKey("RemotePort"), DefaultsValue(18446744073709551617.0));
  EXPECT_EQ(suite.objectForKey("Esc\"aped"), DefaultsValue(18446744073709551617.0));
  EXPECT_EQ(suite.objectForKey("Text"), DefaultsValue(std::string("18446744073709551617")));
  EXPECT_EQ(suite.objectForKey("Small"), DefaultsValue(int64_t{7}));
}

TEST_F(DefaultsSuiteTest, CorruptFileIsReportedOnceReadAsEmptyAndKeptOnWrite) {
  writeFile("{\"LocalPort\": 9000,");
  DefaultsSuite suite(_path);
  suite.registerDefaults({{"LocalPort", int64_t{8079}}});

  testing::internal::CaptureStderr();
  EXPECT_EQ(suite.integerForKey("LocalPort"), 8079);
  // A different suite object reads the same broken file here, so reporting once has to hold across
  // the objects of the process.
  EXPECT_FALSE(DefaultsSuite(_path).storedObjectForKey("RemoteHost"));
  std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find(_path), std::string::npos) << reported;
  // First and last position are equal only if the path occurs once; the check before it rules out
  // that it is absent from both.
  EXPECT_EQ(reported.find(_path), reported.rfind(_path)) << "reported more than once: " << reported;

  testing::internal::CaptureStderr();
  suite.setString("RemoteHost", "parent");
  std::string kept = testing::internal::GetCapturedStderr();
  EXPECT_NE(kept.find(".corrupt"), std::string::npos) << kept;
  EXPECT_EQ(fileText(_path + ".corrupt"), "{\"LocalPort\": 9000,");
  // Only the new key is written: the registered LocalPort stays out of the file, and the broken
  // text lives on in the .corrupt copy.
  EXPECT_EQ(fileText(_path), R"({"RemoteHost":"parent"})");
  EXPECT_TRUE(suite.synchronize());

  // A file that is JSON but no object is no suite either.
  writeFile("[1,2,3]");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(suite.objectForKey("RemoteHost"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(_path), std::string::npos);
}

TEST_F(DefaultsSuiteTest, OnlyARegularFileOfBoundedSizeIsRead) {
  writeFile("{}");
  std::filesystem::remove(_path);
  // The positions can be counted. In the first case the second line has a space, 12 characters of
  // key and another space, so the unexpected text starts at column 15. The cut text is 19
  // characters long and ends at column 19. The last case puts 9 bytes of JSON around 1 MiB of x,
  // just over the limit.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string problem;
  } cases[] = {
      {"not valid JSON", [&] { writeFile("{\"LocalPort\": 9000,\n \"RemoteHost\" \"p\"}"); },
       "is not valid JSON (expected ':' after member name at line 2, column 15)"},
      {"cut short", [&] { writeFile("{\"LocalPort\": 9000,"); },
       "is not valid JSON (unexpected end of text at line 1, column 19)"},
      {"not an object", [&] { writeFile("[1,2,3]"); }, "is not a JSON object"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(_path.c_str(), 0600), 0); }, "is not a regular file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", _path); }, "is not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(_path); }, "is not a regular file"},
      {"over 1 MiB", [&] { writeFile("{\"a\": \"" + std::string(1 << 20, 'x') + "\"}"); }, "is larger than 1 MiB"},
  };
  DefaultsSuite suite(_path);
  suite.registerDefaults({{"LocalPort", int64_t{8079}}});
  for (const Case& c : cases) {
    // The case before may have left a FIFO, a link or a folder, which writeFile must not open. For
    // a link this removes the link and not its target.
    std::filesystem::remove_all(_path);
    writeFile("{}");  // reads well: the next trouble is reported afresh
    EXPECT_EQ(suite.fileProblem(), std::nullopt);
    std::filesystem::remove_all(_path);
    c.make();
    testing::internal::CaptureStderr();
    // A FIFO without a writer would block a plain open for good.
    EXPECT_EQ(suite.integerForKey("LocalPort"), 8079) << c.name;
    EXPECT_EQ(suite.fileProblem(), "the settings file " + _path + " " + c.problem) << c.name;
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find(c.problem), std::string::npos) << c.name << ": " << reported;
    // A write refuses to replace what is not a regular file.
    if (c.problem == "is not a regular file") {
      // Keeps the expected complaint about the failed write out of the test's output.
      testing::internal::CaptureStderr();
      suite.setInteger("LocalPort", 1);
      testing::internal::GetCapturedStderr();
      EXPECT_FALSE(suite.synchronize()) << c.name;
      EXPECT_FALSE(std::filesystem::is_regular_file(_path)) << c.name;
    }
  }
  std::filesystem::remove_all(_path);
  EXPECT_EQ(suite.fileProblem(), std::nullopt) << "a missing file is no fault";
  // The same suite object recovers as soon as the file is good again.
  writeFile("{\"LocalPort\": 9000}");
  EXPECT_EQ(suite.fileProblem(), std::nullopt);
  EXPECT_EQ(suite.integerForKey("LocalPort"), 9000);
}

TEST_F(DefaultsSuiteTest, SuiteWithoutFileKeepsWritesInMemory) {
  DefaultsSuite suite("");
  suite.setString("RemoteHost", "parent");
  // A second suite object sees the value, so such writes are shared within the process and not
  // held by one object.
  EXPECT_EQ(DefaultsSuite("").stringForKey("RemoteHost"), "parent");
  suite.removeObject("RemoteHost");
  EXPECT_FALSE(suite.objectForKey("RemoteHost"));
  EXPECT_TRUE(suite.synchronize());
}

TEST_F(DefaultsSuiteTest, UnwritableFolderFailsSynchronize) {
  // A folder cannot be created under /proc even by root, so this fails whoever runs the tests.
  DefaultsSuite suite("/proc/tarnwick-no-such-folder/suite.json");
  testing::internal::CaptureStderr();
  suite.setInteger("LocalPort", 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("LocalPort"), std::string::npos);
  EXPECT_FALSE(suite.synchronize());
  // The failure is told once: the call above returned false and cleared it, so true here does not
  // mean that LocalPort was saved.
  EXPECT_TRUE(suite.synchronize());
}

TEST_F(DefaultsSuiteTest, SecondProcessSeesWritesAndRemovals) {
  DefaultsSuite suite(_path);
  suite.registerDefaults({{"LocalPort", int64_t{8079}}});
  // Nothing is stored yet, so 8079 comes from values the tool registers itself when given this
  // option.
  EXPECT_EQ(tool({"--app-defaults", "integer", "LocalPort"}), "8079");
  EXPECT_EQ(tool({"--app-defaults", "get", "RemoteHost"}), "absent");

  suite.setInteger("LocalPort", 9000);
  EXPECT_EQ(tool({"--app-defaults", "get", "LocalPort"}), "int:9000");

  tool({"set", "LocalPort", "int", "9001"});
  tool({"set", "RemoteHost", "string", "parent.invalid"});
  // This suite last wrote 9000, so it has to notice that another process changed the file.
  EXPECT_EQ(suite.integerForKey("LocalPort"), 9001);
  EXPECT_EQ(suite.stringForKey("RemoteHost"), "parent.invalid");

  tool({"remove", "LocalPort"});
  EXPECT_EQ(suite.integerForKey("LocalPort"), 8079);
  EXPECT_EQ(tool({"--app-defaults", "integer", "LocalPort"}), "8079");
  EXPECT_EQ(tool({"get", "LocalPort"}), "absent");  // registered values do not cross processes
  EXPECT_EQ(tool({"--app-defaults", "get", "AllowBasicMethod"}), "bool:true");
}

// Every write must keep the keys already in the file, so a writer working from an old reading
// would drop keys of the others. In the end there must be 4 * 25 keys from the processes, 25 from
// the thread and the one stored before.
TEST_F(DefaultsSuiteTest, ConcurrentWritersKeepEachOthersKeys) {
  constexpr int kProcesses = 4, kKeysEach = 25;
  DefaultsSuite(_path).setInteger("before", 1);
  std::vector<Poco::ProcessHandle> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(Poco::Process::launch(
        DEFAULTS_TOOL, {_path, "set-many", "p" + std::to_string(p) + "-", std::to_string(kKeysEach)}));
  }
  std::thread local([this] {
    DefaultsSuite suite(_path);
    for (int n = 0; n < kKeysEach; ++n) suite.setInteger("local-" + std::to_string(n), n);
  });
  // EXPECT lets the test go on to the join after a failure; destroying a thread that was not
  // joined would end the whole program.
  for (auto& writer : writers) EXPECT_EQ(writer.wait(), 0);
  local.join();

  DefaultsSuite suite(_path);
  for (int n = 0; n < kKeysEach; ++n) {
    for (int p = 0; p < kProcesses; ++p)
      EXPECT_EQ(suite.storedObjectForKey("p" + std::to_string(p) + "-" + std::to_string(n)), DefaultsValue(int64_t{n}));
    EXPECT_EQ(suite.integerForKey("local-" + std::to_string(n)), n);
  }
  EXPECT_EQ(suite.integerForKey("before"), 1);
}

}  // namespace
}  // namespace Tarnwick
