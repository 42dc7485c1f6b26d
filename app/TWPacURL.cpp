/*
 * Turns typed text into a PAC URL and judges whether that URL can be used. Both steps share one
 * strict parser, and file URLs are judged by comparing resolved paths as text.
 */
#include "app/TWPacURL.h"

#include <QUrl>
#include <filesystem>

namespace Tarnwick {

namespace {

std::optional<QUrl> parsedURL(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid()) return std::nullopt;
  return url;
}

std::filesystem::path canonical(const std::string& path) {
  std::error_code error;
  // Resolves the part of the path that exists and tidies the rest, so a file that is not there yet
  // can be judged too. On an error the path is only normalised as text, without following links.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal() : resolved;
}

bool isInside(const std::string& path, const std::string& folder) {
  const std::string file = canonical(path).string();
  std::string prefix = canonical(folder).string();
  // The closing slash keeps siblings out: /data/group accepts /data/group/a.pac but not
  // /data/group2/a.pac. The folder itself does not count as inside.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

QString normalisedPACURLString(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return trimmed;
  std::optional<QUrl> url = parsedURL(trimmed);
  if (!url || url->scheme().isEmpty()) {
    // For example, wpad/a.pac has no scheme and gets the prefix.
    const QString withScheme = QStringLiteral("http://") + trimmed;
    if (parsedURL(withScheme)) return withScheme;
  }
  return trimmed;
}

TWPacURLState pacURLState(bool useProxyAutoConfiguration, const QString& text,
                          const std::optional<std::string>& containerPath) {
  if (!useProxyAutoConfiguration || text.isEmpty()) return TWPacURLState::Normal;
  std::optional<QUrl> url = parsedURL(text);
  if (!url) return TWPacURLState::Invalid;
  if (url->scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0) return TWPacURLState::Normal;
  if (!url->host().isEmpty() || !containerPath) return TWPacURLState::FileProblem;
  return isInside(url->path().toStdString(), *containerPath) ? TWPacURLState::Normal : TWPacURLState::FileProblem;
}

}  // namespace Tarnwick
