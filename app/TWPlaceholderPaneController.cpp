/*
 * Builds a fixed note with a stretch below it, which keeps the text at the top when the page is
 * taller than the note needs.
 */
#include "app/TWPlaceholderPaneController.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/TWText.h"

namespace Tarnwick {

QWidget* TWPlaceholderPaneController::loadView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  auto* note = new QLabel(TWText::text("SettingsPage_Placeholder_Pane"));
  note->setObjectName("placeholderNote");
  note->setAccessibleName(note->text());
  layout->addWidget(note);
  layout->addStretch();
  view->setMinimumSize(420, 160);
  return view;
}

}  // namespace Tarnwick
