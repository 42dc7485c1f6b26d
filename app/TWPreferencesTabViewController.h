// The tabs of the settings window, one pane each: general (first, selected
// at start), advanced authentication, bypass patterns, logging. A pane is
// built when its tab is first shown; the window then takes the pane's size,
// animated on every switch but the first. A pane whose edit cannot end (a
// port field holding no port) keeps its tab: the switch is undone and the
// field has the focus.
#pragma once

#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTabWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/TWPaneViewController.h"

namespace Tarnwick {

class TWPreferencesTabViewController : public QObject {
  Q_OBJECT

 public:
  // `context`: handed to every pane (see TWPaneViewController).
  explicit TWPreferencesTabViewController(const TWPaneContext& context, QObject* parent = nullptr);
  ~TWPreferencesTabViewController() override;

  QTabWidget* tabView() const { return _tabView; }
  // Selects the first tab (the start: no animation); once, before the window shows.
  void selectInitialTab();
  void selectTab(int index) { _tabView->setCurrentIndex(index); }

  int count() const { return static_cast<int>(_tabs.size()); }
  // The tab's pane, or nullptr while its tab has never been shown.
  TWPaneViewController* pane(int index) const;
  TWPaneViewController* selectedPane() const;
  std::vector<TWPaneViewController*> loadedPanes() const;
  // True while the window animates to the size of the selected pane.
  bool isAnimating() const { return _animation != nullptr; }

 signals:
  void paneShown(int index);

 private:
  struct Tab;
  void tabViewWillSelect(int index);
  void tabViewDidSelect(int index);
  void paneDidAppear(int index);
  QSize windowSizeForSelectedPane() const;

  const TWPaneContext _context;
  std::vector<std::unique_ptr<Tab>> _tabs;
  QTabWidget* _tabView;
  QPointer<QWidget> _previousView;  // the pane shown before the switch in progress
  int _selected = -1;
  QPointer<QPropertyAnimation> _animation;
};

}  // namespace Tarnwick
