/*
 * Looks at the service from outside: the bus names the owning process, /proc confirms that it
 * exists and leads to its executable, and status reports are read from JSON text. No function
 * keeps state between calls, so an answer holds only for the moment it was asked. JSON errors are
 * turned into empty results here and do not reach the callers.
 */
#include "app/TWServiceControl.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <Poco/JSON/Parser.h>
#include <limits>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

// A missing key, a JSON null and a value that Poco cannot convert all give the empty text, so a
// caller cannot tell them apart. A number is converted: 8 becomes "8".
std::string TWStatusReport::text(const char* key) const {
  if (!object || !object->has(key)) return "";
  const Poco::Dynamic::Var value = object->get(key);
  if (value.isEmpty()) return "";
  try {
    return value.convert<std::string>();
  } catch (const Poco::Exception&) {
    return "";
  }
}

TWRunningService TWServiceControl::runningService() {
  TWRunningService running;
  running.busAvailable = DistributedNotificationCenter::defaultCenter().isConnected();
  // An empty pid here means "unknown", not "stopped"; callers tell the two apart by busAvailable.
  if (!running.busAvailable) return running;
  std::optional<uint32_t> pid = busNameOwnerProcessId(kServiceBundleIdentifier);
  struct stat info {};
  // The name can outlive its process for a moment: the process must exist.
  if (pid && ::stat(("/proc/" + std::to_string(*pid)).c_str(), &info) == 0) running.pid = pid;
  return running;
}

std::string TWServiceControl::embeddedServicePath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath("TarnwickService").toStdString();
}

std::optional<std::string> TWServiceControl::runningServiceVersion(uint32_t pid) {
  // The exe link leads to the file that the process is running, so the result can differ from the
  // embedded copy's version.
  return TWTarnwickModel::bundleVersionOfExecutable("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> TWServiceControl::embeddedServiceVersion() {
  return TWTarnwickModel::bundleVersionOfExecutable(embeddedServicePath());
}

std::string TWServiceControl::launchService(const std::string& program) {
  QProcess process;
  process.setProgram(QString::fromStdString(program));
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // Success means only that the process was started, not that it stays up or has taken its bus
  // name.
  if (process.startDetached()) return "";
  return process.errorString().toStdString();
}

std::optional<TWStatusReport> TWServiceControl::parseStatusReport(const std::string& text) {
  Poco::Dynamic::Var parsed;
  try {
    parsed = Poco::JSON::Parser().parse(text);
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
  // Valid JSON of another kind, such as [1], ends here; extract would throw on it.
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return std::nullopt;
  TWStatusReport report;
  report.object = parsed.extract<Poco::JSON::Object::Ptr>();
  if (report.object->has("ServerStatus")) {
    const Poco::Dynamic::Var status = report.object->get("ServerStatus");
    try {
      // Only integer types are taken, so 2.5 or the text "8" leaves serverStatus empty while the
      // rest of the report stays usable.
      if (status.isInteger() && status.isSigned()) {
        report.serverStatus = status.convert<Poco::Int64>();
      } else if (status.isInteger()) {
        // An unsigned value is compared before the cast: 9223372036854775808 is one above the
        // int64_t maximum and is dropped instead of turning negative.
        const Poco::UInt64 value = status.convert<Poco::UInt64>();
        if (value <= static_cast<Poco::UInt64>(std::numeric_limits<int64_t>::max()))
          report.serverStatus = static_cast<int64_t>(value);
      }
    } catch (const Poco::Exception&) {
    }
  }
  return report;
}

TWServiceControl::Display TWServiceControl::displayFor(std::optional<int64_t> code) {
  using I = TWStatusImage;
  // The position is the status code, so the order must not change: code 0 is the first entry, 8 is
  // "ServerStatus_WorkingWell" and 10 the last. A new entry also needs the range check below
  // raised.
  static const Display table[] = {
      {I::Available, "ServerStatus_Unknown"},         {I::PartiallyAvailable, "ServerStatus_Stopped"},
      {I::Unavailable, "ServerStatus_BindFailed"},    {I::PartiallyAvailable, "ServerStatus_NoRequests"},
      {I::PartiallyAvailable, "ServerStatus_PACDownloadProblem"},
      {I::PartiallyAvailable, "ServerStatus_PACExecuteProblem"},
      {I::Unavailable, "ServerStatus_ConnectionFailing"}, {I::PartiallyAvailable, "ServerStatus_AuthFailing"},
      {I::Available, "ServerStatus_WorkingWell"},     {I::PartiallyAvailable, "ServerStatus_Restarting"},
      {I::Available, "ServerStatus_ConnectingDirectly"},
  };
  if (code && *code >= 0 && *code <= 10) return table[*code];
  return {I::PartiallyAvailable, nullptr};
}

}  // namespace Tarnwick
