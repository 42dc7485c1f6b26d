#include "app/TWText.h"

#include <QCoreApplication>
#include <QTranslator>

namespace Tarnwick {

void TWText::installTranslations() {
  static QTranslator* translator = nullptr;
  if (translator) return;
  // The application object becomes the parent, so it must exist before this call.
  translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(QStringLiteral(":/i18n/Tarnwick_en.qm")))
    QCoreApplication::installTranslator(translator);
  else
    qWarning("Tarnwick: the texts are missing from the program; keys are shown instead");
}

QString TWText::text(const char* key) { return qtTrId(key); }

QString TWText::withoutMnemonic(const QString& text) {
  QString plain;
  plain.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;  // the marked character, or the second of "&&"
    plain += text[i];
  }
  return plain;
}

QString TWText::filled(QString text, std::initializer_list<std::pair<const char*, QString>> replacements) {
  // Each pass searches the previous result, so a value that contains a later placeholder is filled
  // too.
  for (const auto& [placeholder, value] : replacements) text.replace(QLatin1String(placeholder), value);
  return text;
}

}  // namespace Tarnwick
