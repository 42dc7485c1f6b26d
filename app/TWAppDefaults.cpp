/*
 * Splits the command line into key/value pairs and files, and answers typed look-ups on the pairs.
 * Until setArguments has run, look-ups find nothing, so numbers read 0, booleans false and
 * screenshot mode is off.
 */
#include "app/TWAppDefaults.h"

#include <cctype>

#include "shared/Constants.h"

namespace Tarnwick {

TWAppDefaults& TWAppDefaults::standard() {
  static TWAppDefaults defaults;
  return defaults;
}

void TWAppDefaults::setArguments(const std::vector<std::string>& arguments) {
  // A second call replaces the earlier arguments instead of adding to them.
  _values.clear();
  _files.clear();
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // "-Key value": a key starts with a letter; "-" alone or "-5" is no key.
    if (word.size() > 1 && word[0] == '-' && std::isalpha(static_cast<unsigned char>(word[1])) &&
        i + 1 < arguments.size()) {
      // The next word is taken whatever it looks like: "-A -B x" stores "-B" under "A" and leaves
      // "x" as a file. A key as last word has no value and becomes a file.
      _values[word.substr(1)] = arguments[++i];  // a later pair of the same key wins
    } else {
      _files.push_back(word);
    }
  }
}

std::optional<DefaultsValue> TWAppDefaults::objectForKey(const std::string& key) const {
  auto found = _values.find(key);
  if (found == _values.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> TWAppDefaults::stringForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

int64_t TWAppDefaults::integerForKey(const std::string& key) const {
  auto value = objectForKey(key);
  return value ? defaultsIntegerValue(*value) : 0;
}

bool TWAppDefaults::boolForKey(const std::string& key) const {
  auto value = objectForKey(key);
  return value && defaultsBoolValue(*value);
}

int64_t screenshotMode() { return TWAppDefaults::standard().integerForKey(kScreenshotModeKey); }
bool isScreenshotMode() { return screenshotMode() != 0; }

}  // namespace Tarnwick
