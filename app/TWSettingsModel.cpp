#include "app/TWSettingsModel.h"

#include "app/TWPaneDefaults.h"
#include "app/TWSettingsFileWatcher.h"
#include "platform/DistributedNotificationCenter.h"
#include "shared/Constants.h"
#include "shared/SettingsValues.h"

namespace Tarnwick {

namespace {

// The value of `key` as a pane reads it: a port as an integer (the
// registered default when absent), a text key as a text or nothing, a
// boolean as a truth value.
std::optional<DefaultsValue> readByKind(const DefaultsSuite& suite, const std::string& key) {
  switch (settingKind(key).value_or(TWSettingKind::Text)) {
    case TWSettingKind::Port: return numberValue(suite.integerForKey(key));
    case TWSettingKind::Boolean: return boolValue(suite.boolForKey(key));
    case TWSettingKind::Text: return textValue(readText(suite, key.c_str()));
  }
  return std::nullopt;
}

}  // namespace

TWSettingsModel::TWSettingsModel(bool inert, QObject* parent) : QObject(parent), _inert(inert) {
  if (_inert) return;
  _watcher = std::make_unique<TWSettingsFileWatcher>(suite().filePath());
  connect(_watcher.get(), &TWSettingsFileWatcher::fileChanged, this, &TWSettingsModel::fileChanged);
}

TWSettingsModel::~TWSettingsModel() = default;

DefaultsSuite TWSettingsModel::suite() const { return DefaultsSuite::applicationGroupSuite(); }

DefaultsChanges TWSettingsModel::save(const DefaultsChanges& loaded, const DefaultsChanges& mine) {
  if (_inert) return mine;
  DefaultsSuite file = suite();
  DefaultsChanges values = mine;
  if (!file.fileProblem()) {
    for (auto& [key, value] : values) {
      auto before = loaded.find(key);
      if (before != loaded.end() && before->second == value) value = readByKind(file, key);
    }
  }
  file.setObjects(values);
  postReloadSettings(true);
  return values;
}

void TWSettingsModel::postReloadSettings(bool synchronize) const {
  if (_inert) return;
  if (synchronize) suite().synchronize();
  DistributedNotificationCenter::defaultCenter().post(kReloadSettingsNotification);
}

}  // namespace Tarnwick
