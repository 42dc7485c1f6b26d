// A second process for the tests of the shared defaults suite:
//   platform_defaults_tool FILE [--app-defaults] get KEY | integer KEY
//                          | set KEY int|bool|string VALUE | remove KEY | set-many PREFIX COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/DefaultsSuite.h"
#include "shared/TarnwickModel.h"

using namespace Tarnwick;

namespace {

std::string describe(const std::optional<DefaultsValue>& value) {
  if (!value) return "absent";
  if (auto* b = std::get_if<bool>(&*value)) return *b ? "bool:true" : "bool:false";
  if (auto* i = std::get_if<int64_t>(&*value)) return "int:" + std::to_string(*i);
  if (auto* d = std::get_if<double>(&*value)) return "double:" + std::to_string(*d);
  return "string:" + std::get<std::string>(*value);
}

// Returns 2 so that main can hand it on as the exit status, apart from the 1 of a failed
// synchronize.
int usage() {
  std::fprintf(stderr, "usage: platform_defaults_tool FILE [--app-defaults] COMMAND ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  DefaultsSuite suite(argv[1]);
  int i = 2;
  if (std::string(argv[i]) == "--app-defaults") {
    // Comes before the command is read, so the command already works on a suite with these
    // defaults registered.
    TWTarnwickModel::registerAppGroupDefaults(suite);
    ++i;
  }
  if (i >= argc) return usage();
  const std::string command = argv[i++];
  // What follows the command must match its count exactly. For "set KEY int 5" rest is 3 and
  // argv[i] is the key; a bare "get" has rest 0 and ends in usage.
  const int rest = argc - i;
  if (command == "get" && rest == 1) {
    std::printf("%s\n", describe(suite.objectForKey(argv[i])).c_str());
  } else if (command == "integer" && rest == 1) {
    std::printf("%lld\n", static_cast<long long>(suite.integerForKey(argv[i])));
  } else if (command == "set" && rest == 3) {
    const std::string type = argv[i + 1], text = argv[i + 2];
    if (type == "int")
      suite.setInteger(argv[i], std::atoll(text.c_str()));
    else if (type == "bool")
      suite.setBool(argv[i], text == "true");
    else
      suite.setString(argv[i], text);
  } else if (command == "remove" && rest == 1) {
    suite.removeObject(argv[i]);
  } else if (command == "set-many" && rest == 2) {
    // With prefix p and count 3 this writes p0=0, p1=1 and p2=2; a count of zero or less writes
    // nothing.
    const int count = std::atoi(argv[i + 1]);
    for (int n = 0; n < count; ++n) suite.setInteger(std::string(argv[i]) + std::to_string(n), n);
  } else {
    return usage();
  }
  // Reading commands pass here too, so a get can print its value and still exit with 1.
  return suite.synchronize() ? 0 : 1;
}
