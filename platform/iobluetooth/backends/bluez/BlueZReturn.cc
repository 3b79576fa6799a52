// bluetoothd restarts on every BlueZ update and `systemctl restart bluetooth`, and an adapter can
// be unplugged and plugged back. Either way the radio is lost for the while; once bluetoothd and
// an adapter are there again, every profile is registered again exactly as at start (including
// the wait for Adapter1.UUIDs, which is where the input plug-in's conflict shows) and only then is
// the radio reported back.
#include <algorithm>

#include "platform/iobluetooth/backends/bluez/BlueZBackendImpl.h"

using namespace bluez;

void BlueZBackend::goAway() {
  if (away_) return;
  away_ = true;
  restoring_ = false;
  ++epoch_;
  for (auto& [id, c] : channels_) closeFd(c);
  channels_.clear();
  deferred_.clear();
  for (auto& [psm, p] : profiles_) {
    if (p.state == Profile::Pending) finish(psm, kIOReturnNotAttached);
  }
  adapter_.clear();
  uuids_.clear();
  for (auto& [handle, d] : devices_) d.info.connected = false;
  events_->radioLost();
}

void BlueZBackend::lose() {
  if (gone_) return;
  goAway();
  gone_ = true;
}

void BlueZBackend::comeBack() {
  // Without an adapter yet, its InterfacesAdded brings it.
  if (loadObjects()) reregister();
}

void BlueZBackend::reregister() {
  if (restoring_ || gone_) return;
  restoring_ = true;
  const uint64_t epoch = epoch_;
  std::vector<uint16_t> psms;
  for (auto& [psm, p] : profiles_) {
    if (p.wanted) psms.push_back(psm);
  }
  if (psms.empty()) return restored(true);
  Log("registering the profiles again");
  auto left = std::make_shared<size_t>(psms.size());
  auto ok = std::make_shared<bool>(true);
  for (uint16_t psm : psms) {
    Profile& p = profiles_[psm];
    // bluetoothd keeps a profile across its adapters: after an adapter came back ours may still
    // be registered, and registering it again would be refused. A bluetoothd that never knew it
    // answers DoesNotExist, which changes nothing.
    sd_bus_call_method(bus_, kBlueZ, "/org/bluez", "org.bluez.ProfileManager1", "UnregisterProfile",
                       nullptr, nullptr, "o", p.path.c_str());
    std::erase(uuids_, p.uuid);
    p.waiting.push_back([this, epoch, left, ok](IOReturn status) {
      if (epoch != epoch_) return;
      if (status != kIOReturnSuccess) *ok = false;
      if (--*left == 0) restored(*ok);
    });
    sendRegister(psm);
  }
}

void BlueZBackend::restored(bool ok) {
  restoring_ = false;
  if (!ok) {
    Log("the profiles could not be registered again; waiting for bluetoothd to restart");
    return;
  }
  away_ = false;
  Log("the profiles are registered again");
  events_->radioRestored();
  std::vector<uint32_t> deferred;
  deferred.swap(deferred_);
  for (uint32_t id : deferred) {
    auto it = channels_.find(id);
    if (it == channels_.end()) continue;
    sd_event_source_set_enabled(it->second.source, SD_EVENT_ON);
    events_->channelOpenedByRemote(id, it->second.device, it->second.psm);
  }
}

void BlueZBackend::deferChannel(uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  sd_event_source_set_enabled(it->second.source, SD_EVENT_OFF);
  deferred_.push_back(id);
}
