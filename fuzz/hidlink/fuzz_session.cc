/*
 * Builds the session on the first call and hands out the same one afterwards, so what one input
 * changes is still there for the next.
 */
#include "fuzz/hidlink/fuzz_session.h"

#include <cstdio>
#include <cstdlib>

FuzzSession& fuzzSession() {
  static FuzzSession* session = [] {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    auto* s = new FuzzSession();
    auto radio = std::make_unique<ScriptedRadio>();
    // Taken before the move below gives the radio away.
    s->radio = radio.get();
    if (!IOBluetoothInstallBackend(std::move(radio))) std::abort();
    s->main = new Main();
    if (!s->main->registerNotifications()) std::abort();
    s->address = "00-11-22-33-44-55";
    s->main->setAccepting(true);
    s->radio->setDevice({1, s->address, "Phone", true, true});
    s->radio->setDevice({2, "00-11-22-33-44-66", std::nullopt, true, false});
    // PSM 17 is HID control and 19 HID interrupt; each opening is drained before the next step.
    s->radio->remoteOpens(1, 1, 17);
    s->radio->drain();
    s->radio->remoteOpens(2, 1, 19);
    s->radio->drain();
    s->device = s->main->findDevice(s->address);
    if (s->device == nullptr || s->device->controlChannel() == nullptr ||
        s->device->outInterruptChannel() == nullptr) {
      std::abort();
    }
    return s;
  }();
  return *session;
}
