#include "app/TWScreenshotSample.h"

#include "app/TWText.h"

namespace Tarnwick {

std::optional<TWScreenshotSample> TWScreenshotSample::forMode(int64_t mode) {
  if (mode == 0) return std::nullopt;
  TWScreenshotSample sample;
  sample.useProxyAutoConfiguration = mode == 2;
  sample.proxyAutoConfigurationURLString = "http://wpad.brackwillow.example/wpad.dat";
  sample.remoteHost = "proxy.brackwillow.example";
  if (mode == 1) {
    sample.remoteUsername = QString("ada.lindqvist");
    sample.remotePassword = QString("brackwillow");
  }
  TWServiceStatus& status = sample.serviceStatus;
  status.running = true;
  status.image = TWStatusImage::Available;
  status.statusText = TWText::text("SettingsPage_ServiceStatusText_Running");
  status.startStopTitle = TWText::text("SettingsPage_ServiceStartStopButton_Stop");
  status.connectivity = TWText::filled("ServerStatus_WorkingWell",
                                       {{"{actual_local_port}", QString::number(sample.localPort)},
                                        {"{last_used_auth}", mode == 1 ? "NTLM" : "Kerberos"}});
  // A domain, its subdomains and a network.
  sample.bypassPatterns = "brackwillow.example, *.brackwillow.example, 10.233.0.0/16";
  return sample;
}

}  // namespace Tarnwick
