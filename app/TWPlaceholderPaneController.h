// A pane that is not built yet: a short note instead of its controls.
#pragma once

#include "app/TWPaneViewController.h"

namespace Tarnwick {

class TWPlaceholderPaneController : public TWPaneViewController {
  Q_OBJECT

 public:
  using TWPaneViewController::TWPaneViewController;

 protected:
  QWidget* loadView() override;
};

}  // namespace Tarnwick
