#include "app/TWSettingsImport.h"

#include <Poco/JSON/Parser.h>
#include <plist/plist.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "app/TWAppDefaults.h"
#include "app/TWKeychainSecrets.h"
#include "app/TWLoginItem.h"
#include "app/TWServiceControl.h"
#include "platform/BoundedFile.h"
#include "platform/DefaultsJson.h"
#include "platform/DistributedNotificationCenter.h"
#include "shared/Constants.h"
#include "shared/SettingsValues.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

// The limit is 1 MiB (1048576 bytes), which also keeps the size within the uint32_t that
// plistEntries passes to the parser.
constexpr size_t kMaxFileSize = 1 << 20;

// Thrown by the reading helpers and by the checks in plan, whose catch turns it into the status
// and reason for the caller. It does not derive from std::exception, so a handler for that type
// would miss it.
struct Failure {
  int status;
  std::string reason;
};

// One value of the file, as the defaults can keep it; nothing for a null,
// an array, a dictionary, a date or data.
using Entry = std::pair<std::string, std::optional<DefaultsValue>>;

std::string readFile(const std::string& path) {
  BoundedFile file = readBoundedFile(path, kMaxFileSize);
  if (file.status == BoundedRead::Missing)
    throw Failure{kImportNoInput, "cannot read " + path + ": " + std::strerror(file.error)};
  if (file.status != BoundedRead::Read) throw Failure{kImportNoInput, "the file " + path + " " + file.problem()};
  return std::move(file.contents);
}

// Nothing when the bytes are no JSON object; throws when they are JSON of another kind.
std::optional<std::vector<Entry>> jsonEntries(const std::string& bytes, const std::string& path) {
  Poco::Dynamic::Var parsed;
  try {
    // Without the parser's insertion order, which costs a scan of every key per key.
    Poco::JSON::Parser parser;
    parsed = parser.parse(bytes);
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr))
    throw Failure{kImportBadData, "the top level of " + path + " is not a dictionary"};
  std::vector<Entry> entries;
  auto object = parsed.extract<Poco::JSON::Object::Ptr>();
  const std::map<std::string, double> wide = wideIntegers(bytes);
  for (const std::string& key : object->getNames()) {
    auto it = wide.find(key);
    entries.emplace_back(key, it != wide.end() ? DefaultsValue(it->second) : defaultsValueOfJson(object->get(key)));
  }
  return entries;
}

std::optional<DefaultsValue> plistValue(plist_t node) {
  std::optional<DefaultsValue> result;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      result.emplace(std::in_place_type<bool>, value != 0);
      break;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Negative integers come as two's complement.
      result.emplace(std::in_place_type<int64_t>, static_cast<int64_t>(value));
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      result.emplace(std::in_place_type<double>, value);
      break;
    }
    case PLIST_STRING: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      result.emplace(std::in_place_type<std::string>, value ? value : "");
      free(value);
      break;
    }
    default: break;
  }
  return result;
}

std::vector<Entry> plistEntries(const std::string& bytes, const std::string& path) {
  plist_t root = nullptr;
  // Input under 8 bytes is not given to the parser; root then stays null and the next line reports
  // it.
  if (bytes.size() >= 8) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) throw Failure{kImportBadData, path + " is neither JSON nor a property list"};
  std::vector<Entry> entries;
  if (plist_get_node_type(root) != PLIST_DICT) {
    // Freed before the throw, which would skip the plist_free at the end.
    plist_free(root);
    throw Failure{kImportBadData, "the top level of " + path + " is not a dictionary"};
  }
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root, &iterator);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iterator, &key, &value);
    // A null key marks the end of the dictionary, so an empty one gives no entries and no failure.
    if (!key) break;
    entries.emplace_back(key, plistValue(value));
    free(key);
  }
  free(iterator);
  plist_free(root);
  return entries;
}

// Code that calls apply without run must flush the notification center itself before the process
// ends, as run does.
void postReload() { DistributedNotificationCenter::defaultCenter().post(kReloadSettingsNotification); }

}  // namespace

// Presence is what counts, not the value: an autostart key set to false is still a request, namely
// to turn the login item off.
bool TWSettingsImport::isRequested(const TWAppDefaults& defaults) {
  return !defaults.files().empty() || defaults.objectForKey(kSetUsernameKey) ||
         defaults.objectForKey(kSetPasswordKey) || defaults.objectForKey(kSetAutostartKey);
}

std::optional<TWImportPlan> TWSettingsImport::plan(const TWAppDefaults& defaults, int* status, std::string* reason) {
  TWImportPlan plan;
  try {
    // The last file given is the one imported, as a later open replaces an earlier one.
    if (!defaults.files().empty()) {
      const std::string& path = defaults.files().back();
      const std::string bytes = readFile(path);
      std::optional<std::vector<Entry>> entries = jsonEntries(bytes, path);
      if (!entries) entries = plistEntries(bytes, path);
      for (const auto& [key, value] : *entries) {
        if (!value)
          throw Failure{kImportBadData, key + " in " + path +
                                            " has a value that the settings cannot keep (null, "
                                            "array, dictionary, date or data)"};
        if (key == kSetUsernameKey || key == kSetPasswordKey) {
          if (!std::holds_alternative<std::string>(*value))
            throw Failure{kImportBadData, key + " in " + path + " is not a text"};
          (key == kSetUsernameKey ? plan.username : plan.password) = std::get<std::string>(*value);
        } else if (key == kSetAutostartKey) {
          plan.autostart = defaultsBoolValue(*value);
        } else if (std::optional<std::string> problem = settingValueProblem(key, *value)) {
          // What the service would refuse is never written.
          throw Failure{kImportBadData, key + " in " + path + " is " + *problem};
        } else {
          plan.defaults.insert_or_assign(key, *value);
        }
      }
    }
  } catch (const Failure& failure) {
    *status = failure.status;
    *reason = failure.reason;
    return std::nullopt;
  }
  // The command line wins; its values are always texts.
  if (auto username = defaults.stringForKey(kSetUsernameKey)) plan.username = username;
  if (auto password = defaults.stringForKey(kSetPasswordKey)) plan.password = password;
  if (defaults.objectForKey(kSetAutostartKey)) plan.autostart = defaults.boolForKey(kSetAutostartKey);
  return plan;
}

int TWSettingsImport::apply(const TWImportPlan& plan, std::string* reason) {
  if (plan.username || plan.password) {
    // What is not given stays as the keyring has it.
    TWCredentials credentials = TWKeychainSecrets::load().value_or(TWCredentials());
    if (plan.username) credentials.username = QString::fromStdString(*plan.username);
    if (plan.password) credentials.password = QString::fromStdString(*plan.password);
    const std::string problem = TWKeychainSecrets::save(credentials);
    if (!problem.empty()) {
      *reason = "the credentials could not be saved in the keyring: " + problem;
      return kImportCannotWrite;
    }
    postReload();
  }
  if (plan.autostart) {
    std::string problem = TWLoginItem::setEnabled(*plan.autostart, TWServiceControl::embeddedServicePath());
    if (problem.empty() && *plan.autostart && !TWServiceControl::serviceRunsNow())
      problem = TWServiceControl::launchService();
    if (!problem.empty()) {
      *reason = "the login item could not be set: " + problem;
      return kImportCannotWrite;
    }
  }
  if (!plan.defaults.empty()) {
    DefaultsSuite suite = DefaultsSuite::applicationGroupSuite();
    suite.setObjects(plan.defaults);
    if (!suite.synchronize()) {
      *reason = "the settings could not be written to " + suite.filePath();
      return kImportCannotWrite;
    }
    postReload();
  }
  return kImportDone;
}

int TWSettingsImport::run(const TWAppDefaults& defaults, std::ostream& errors) {
  TWTarnwickModel::registerAppGroupDefaults();
  int status = kImportDone;
  std::string reason;
  if (!defaults.files().empty()) errors << "Granted access to file: " << defaults.files().back() << std::endl;
  std::optional<TWImportPlan> checked = plan(defaults, &status, &reason);
  if (checked) {
    errors << "Importing (handlePostinstallCommandsIfNeeded)" << std::endl;
    status = apply(*checked, &reason);
  }
  // What was posted must leave before the process does.
  DistributedNotificationCenter::defaultCenter().flush();
  if (status != kImportDone) errors << "Tarnwick: import failed: " << reason << "\n";
  return status;
}

}  // namespace Tarnwick
