// The shared settings as the window's panes see them: one object, owned by
// the window and handed to every pane. It reads the settings file, writes a
// pane's keys merged with what others wrote meanwhile, follows the file's
// changes and says when someone changed it. With a screenshot sample it is
// inert: it watches, writes and posts nothing.
#pragma once

#include <QObject>
#include <memory>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {

class TWSettingsFileWatcher;

class TWSettingsModel : public QObject {
  Q_OBJECT

 public:
  explicit TWSettingsModel(bool inert, QObject* parent = nullptr);
  ~TWSettingsModel() override;

  // The file as it is now (its registered defaults included).
  DefaultsSuite suite() const;
  bool isInert() const { return _inert; }

  // Writes a pane's keys in one go, without a stale value going over
  // another writer's change: a key whose value in `mine` differs from
  // `loaded` (what the pane last read or wrote) gets the pane's value, every
  // other key of `mine` what the file holds now, each read by its kind. A
  // file that cannot be read has nothing to take: `mine` is written whole
  // (the write keeps the bad file aside). Then posts "reload-settings".
  // Returns what was written; nothing is written when inert.
  DefaultsChanges save(const DefaultsChanges& loaded, const DefaultsChanges& mine);

  // Posts "reload-settings", after flushing the file when `synchronize`;
  // nothing when inert.
  void postReloadSettings(bool synchronize) const;

 signals:
  // Someone (an import, the service's tools, a person's editor, another
  // window) wrote the settings file; a burst of writes is told once.
  void fileChanged();

 private:
  const bool _inert;
  std::unique_ptr<TWSettingsFileWatcher> _watcher;
};

}  // namespace Tarnwick
