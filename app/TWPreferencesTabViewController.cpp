#include "app/TWPreferencesTabViewController.h"

#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "app/TWAdvancedAuthViewController.h"
#include "app/TWExceptionsViewController.h"
#include "app/TWGeneralSettingsViewController.h"
#include "app/TWLoggingViewController.h"
#include "app/TWText.h"

namespace Tarnwick {

namespace {

template <class Pane>
std::unique_ptr<TWPaneViewController> makePane(const TWPaneContext& context) {
  return std::make_unique<Pane>(context);
}

struct TabSpec {
  const char* identifier;  // the object name of the tab's page
  const char* titleKey;
  std::unique_ptr<TWPaneViewController> (*make)(const TWPaneContext& context);
};

// The window's tabs in their order; one line per pane.
const TabSpec kTabs[] = {
    {"generalTab", "SettingsTab_General", makePane<TWGeneralSettingsViewController>},
    {"advancedAuthTab", "SettingsTab_AdvancedAuth", makePane<TWAdvancedAuthViewController>},
    {"exceptionsTab", "SettingsTab_Exceptions", makePane<TWExceptionsViewController>},
    {"loggingTab", "SettingsTab_Logging", makePane<TWLoggingViewController>},
};

// The platform's default duration of a window layout animation.
constexpr int kResizeAnimationMs = 250;

// A tab's page: asks the window for the size of its pane while it is the
// selected one (also while the pane is hidden during the resize), and for
// nothing otherwise. The pane sits in a scroll area: a window on a small
// screen, or at a large scale, shrinks below the pane's layout and scrolls
// it, instead of running off the screen; the pane itself never gets less
// room than its layout needs.
class TabPage : public QWidget {
 public:
  TabPage() : _scroller(new QScrollArea) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scroller->setFrameShape(QFrame::NoFrame);
    _scroller->setWidgetResizable(true);
    layout->addWidget(_scroller);
  }
  void setPane(QWidget* view) {
    if (_scroller->widget() != view) _scroller->setWidget(view);
  }
  void setPreferredSize(QSize size) {
    _preferred = size;
    updateGeometry();
  }
  QSize sizeHint() const override { return _preferred; }
  QSize minimumSizeHint() const override { return QSize(kSmallest, kSmallest); }

 private:
  // Room for a few lines of the pane and its scroll bars.
  static constexpr int kSmallest = 120;
  QScrollArea* _scroller;
  QSize _preferred{0, 0};
};

}  // namespace

struct TWPreferencesTabViewController::Tab {
  const TabSpec* spec;
  TabPage* page;  // owned by the tab view
  std::unique_ptr<TWPaneViewController> pane;
};

TWPreferencesTabViewController::TWPreferencesTabViewController(const TWPaneContext& context, QObject* parent)
    : QObject(parent), _context(context), _tabView(new QTabWidget) {
  _tabView->setObjectName("preferencesTabs");
  _tabView->setAccessibleName(TWText::text("SettingsWindow_Title"));
  _tabView->setDocumentMode(true);
  for (const TabSpec& spec : kTabs) {
    auto* page = new TabPage;
    page->setObjectName(spec.identifier);
    page->setAccessibleName(TWText::withoutMnemonic(TWText::text(spec.titleKey)));
    _tabView->addTab(page, TWText::text(spec.titleKey));
    _tabs.push_back(std::make_unique<Tab>(Tab{&spec, page, nullptr}));
  }
  connect(_tabView, &QTabWidget::currentChanged, this, [this](int index) {
    if (index < 0 || index == _selected) return;
    if (TWPaneViewController* previous = selectedPane(); previous && !previous->commitEditing(false)) {
      // The switch undone: the pane stays, its refused entry focused again.
      _tabView->setCurrentIndex(_selected);
      if (QWidget* field = previous->fieldThatCannotCommit()) field->setFocus(Qt::OtherFocusReason);
      return;
    }
    tabViewWillSelect(index);
    tabViewDidSelect(index);
  });
}

TWPreferencesTabViewController::~TWPreferencesTabViewController() = default;

void TWPreferencesTabViewController::selectInitialTab() {
  if (_selected >= 0) return;
  _tabView->setCurrentIndex(0);
  tabViewWillSelect(0);  // setting the current index 0 again sends no signal
  tabViewDidSelect(0);
}

TWPaneViewController* TWPreferencesTabViewController::pane(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return _tabs[index]->pane.get();
}

TWPaneViewController* TWPreferencesTabViewController::selectedPane() const { return pane(_selected); }

std::vector<TWPaneViewController*> TWPreferencesTabViewController::loadedPanes() const {
  std::vector<TWPaneViewController*> panes;
  for (const auto& tab : _tabs)
    if (tab->pane) panes.push_back(tab->pane.get());
  return panes;
}

void TWPreferencesTabViewController::tabViewWillSelect(int index) {
  TWPaneViewController* previous = selectedPane();
  _previousView = previous ? previous->view() : nullptr;
  if (previous) previous->viewWillDisappear();

  Tab& tab = *_tabs[index];
  if (!tab.pane) tab.pane = tab.spec->make(_context);
  QWidget* view = tab.pane->view();
  tab.page->setPane(view);
  if (tab.pane->preferredContentSize().isEmpty()) {
    // Measured once, on the first selection; kept even if the pane grows later.
    view->ensurePolished();  // the style's metrics, as when shown
    view->adjustSize();
    tab.pane->setPreferredContentSize(view->size().expandedTo(view->minimumSizeHint()));
  }
}

void TWPreferencesTabViewController::tabViewDidSelect(int index) {
  _selected = index;
  // Only the shown pane counts for the window's size: the tab view measures
  // every page, and a page whose pane is hidden sets no minimum size.
  for (int i = 0; i < count(); ++i) {
    Tab& tab = *_tabs[i];
    tab.page->setPreferredSize(i == index ? tab.pane->preferredContentSize() : QSize(0, 0));
    if (i != index && tab.pane && tab.pane->isViewLoaded()) tab.pane->view()->hide();
  }
  QWidget* window = _tabView->window();
  QWidget* view = _tabs[index]->pane->view();
  if (_animation) _animation->stop();  // deletes itself; its view shows again below
  if (!_previousView || !window->isVisible()) {
    window->resize(windowSizeForSelectedPane());
    view->show();
    paneDidAppear(index);
    return;
  }
  view->hide();
  auto* animation = new QPropertyAnimation(window, "size", this);
  animation->setDuration(kResizeAnimationMs);
  animation->setEndValue(windowSizeForSelectedPane());
  connect(animation, &QPropertyAnimation::finished, this, [this, view = QPointer<QWidget>(view), index] {
    if (view) view->show();
    if (pane(index) && _selected == index) paneDidAppear(index);
  });
  _animation = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TWPreferencesTabViewController::paneDidAppear(int index) {
  TWPaneViewController* shown = pane(index);
  shown->viewDidAppear();
  // A pane selected to show an entry that it could not take (a refused close).
  if (QWidget* field = shown->fieldThatCannotCommit()) field->setFocus(Qt::OtherFocusReason);
  emit paneShown(index);
}

QSize TWPreferencesTabViewController::windowSizeForSelectedPane() const {
  QWidget* window = _tabView->window();
  window->ensurePolished();
  // The window keeps what it has around the tabs (menus, margins); the tab
  // view measures its pages afresh.
  QSize size = !window->isVisible()
                   ? window->sizeHint()
                   : window->size() - _tabView->size() + _tabView->sizeHint().expandedTo(_tabView->minimumSizeHint());
  // No larger than the screen the window is on, its frame included: the
  // pane scrolls instead.
  if (QScreen* screen = window->screen()) {
    const QSize room = screen->availableGeometry().size() -
                       (window->frameGeometry().size() - window->geometry().size());
    // A scroll bar in one direction takes room from the other, which the
    // window then asks for, so as not to scroll both ways.
    const int bar = window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window);
    if (size.height() > room.height()) size.rwidth() += bar;
    if (size.width() > room.width()) size.rheight() += bar;
    size = size.boundedTo(room);
  }
  return size;
}

}  // namespace Tarnwick
