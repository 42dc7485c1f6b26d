// The settings application's own defaults: the argument domain of its
// command line ("-Key value" pairs, for instance -TWTarnwickScreenshotMode 1
// or -SetUsername alice). Other arguments are the files opened with the
// application. Values are texts, read with the conversions of the defaults
// suite (YES/NO/true/1, leading integers). Nothing is kept on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {

class TWAppDefaults {
 public:
  // The process's defaults, as set by `setArguments` (empty until then).
  static TWAppDefaults& standard();

  // Reads `arguments` without the program name: "-Key value" pairs and file paths.
  void setArguments(const std::vector<std::string>& arguments);

  std::optional<DefaultsValue> objectForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;

  const std::vector<std::string>& files() const { return _files; }

 private:
  DefaultsDictionary _values;
  std::vector<std::string> _files;
};

// The integer of "TWTarnwickScreenshotMode"; any value but 0 makes every pane
// show sample values and touch nothing.
int64_t screenshotMode();
bool isScreenshotMode();

}  // namespace Tarnwick
