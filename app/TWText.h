// The application's texts, looked up by key (Qt's id-based translation; the
// English texts are compiled from Tarnwick_en.ts). A key without a text
// shows the key itself. Placeholders in braces are filled by plain text
// substitution, in the order given.
#pragma once

#include <QString>
#include <initializer_list>
#include <utility>

namespace Tarnwick {

class TWText {
 public:
  // Loads the compiled texts into the application; once, before any window.
  static void installTranslations();

  static QString text(const char* key);
  // `text` as it reads: without its mnemonic marks ("&Host:" reads "Host:",
  // "&&" reads "&").
  static QString withoutMnemonic(const QString& text);
  static QString filled(QString text, std::initializer_list<std::pair<const char*, QString>> replacements);
  static QString filled(const char* key, std::initializer_list<std::pair<const char*, QString>> replacements) {
    return filled(text(key), replacements);
  }
};

}  // namespace Tarnwick
