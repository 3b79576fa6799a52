/*
 * Offers bluetoothd one D-Bus object per PSM, registers it as a profile and takes over the
 * connections that arrive on it. A registration runs from registerProfile through sendRegister to
 * finish, which is reached at once if the adapter already lists the UUID, and otherwise from
 * checkPublished or the timeout. finish alone runs the waiting callbacks. Calls from bluetoothd
 * first pass through caller, which checks the sender and finds the profile by object path. All of
 * them share profiles_, keyed by PSM.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/iobluetooth/backends/bluez/BlueZBackendImpl.h"

using namespace bluez;

const sd_bus_vtable* BlueZBackend::profileVtable() {
  // Static because sd-bus goes on using the table for as long as an object is registered with it.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Release", "", "", &BlueZBackend::onRelease, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("NewConnection", "oha{sv}", "", &BlueZBackend::onNewConnection,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RequestDisconnection", "o", "", &BlueZBackend::onRequestDisconnection,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  return vtable;
}

// A second request for the same PSM replaces the UUID and the record and sends the registration
// again, while its callback joins those already waiting. The UUID is lowered because published()
// compares the text exactly.
void BlueZBackend::registerProfile(uint16_t psm, const std::string& uuid,
                                   const std::optional<std::string>& xml,
                                   std::function<void(IOReturn)> done) {
  Profile& p = profiles_[psm];
  p.uuid = Lower(uuid);
  p.path = kProfilePathPrefix + std::to_string(psm);
  p.xml = xml;
  p.waiting.push_back(std::move(done));
  sendRegister(psm);
}

void BlueZBackend::sendRegister(uint16_t psm) {
  Profile& p = profiles_[psm];
  p.state = Profile::Pending;
  // The object has to be on the bus before RegisterProfile names its path. A slot left from an
  // earlier success is used again; after a failure finish() has dropped it, so a new one is made
  // here.
  if (p.slot == nullptr) {
    int r = sd_bus_add_object_vtable(bus_, &p.slot, p.path.c_str(), "org.bluez.Profile1",
                                     profileVtable(), this);
    if (r < 0) {
      Log("cannot offer the profile object " + p.path + ": " + std::strerror(-r));
      return finish(psm, kIOReturnNoResources);
    }
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // From here on the first failing step leaves its error in r and the later steps are skipped, so
  // one check after the call covers building and sending alike.
  int r = sd_bus_message_new_method_call(bus_, &call, kBlueZ, "/org/bluez",
                                         "org.bluez.ProfileManager1", "RegisterProfile");
  if (r >= 0) r = sd_bus_message_append(call, "os", p.path.c_str(), p.uuid.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "Name", "s", "Tolmer");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "Role", "s", "server");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "PSM", "q", psm);
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "RequireAuthentication", "b", 1);
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "RequireAuthorization", "b", 0);
  if (r >= 0 && p.xml) {
    r = sd_bus_message_append(call, "{sv}", "ServiceRecord", "s", p.xml->c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  // Blocks until bluetoothd answers or kCallTimeoutUsec runs out, so the event loop stands still
  // meanwhile.
  if (r >= 0) r = sd_bus_call(bus_, call, kCallTimeoutUsec, &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  if (r < 0) {
    // The text and the name must be taken from the error before sd_bus_error_free() clears it.
    std::string why = ErrorText(error, r);
    bool taken = error.name != nullptr &&
                 std::strcmp(error.name, "org.bluez.Error.NotPermitted") == 0 && p.uuid == kHIDUUID;
    sd_bus_error_free(&error);
    if (taken) {
      Log("bluetoothd refused the HID service (" + why +
          "): its input plug-in holds the HID profile. Run bluetoothd without it: "
          "bluetoothd -P input (see docs/hidlink.md)");
    } else {
      Log("bluetoothd refused the profile for PSM " + std::to_string(psm) + " (" + why + ")");
    }
    return finish(psm, kIOReturnNotPermitted);
  }
  // A successful reply is not enough: the profile counts as registered only once its UUID is in
  // uuids_. Until then it stays Pending with a timer running.
  if (published(p.uuid)) return finish(psm, kIOReturnSuccess);
  if (sd_event_add_time_relative(event_, &p.timer, CLOCK_MONOTONIC, kPublishWaitUsec, 0,
                                 &BlueZBackend::onPublishTimeout, this) < 0) {
    finish(psm, kIOReturnNoResources);
  }
}

bool BlueZBackend::published(const std::string& uuid) const {
  for (const std::string& u : uuids_) {
    if (u == uuid) return true;
  }
  return false;
}

// A timer marks a profile whose RegisterProfile call was accepted and that now waits for its UUID.
// A Pending profile without one has not got that far and is passed over.
void BlueZBackend::checkPublished() {
  for (auto& [psm, p] : profiles_) {
    if (p.state == Profile::Pending && p.timer != nullptr && published(p.uuid)) {
      finish(psm, kIOReturnSuccess);
    }
  }
}

int BlueZBackend::onPublishTimeout(sd_event_source* source, uint64_t, void* userdata) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  for (auto& [psm, p] : self->profiles_) {
    // The callback gets the backend as userdata, not the profile, so the profile is found by its
    // timer.
    if (p.timer != source) continue;
    Log("bluetoothd registered the profile for PSM " + std::to_string(psm) +
        " but does not publish it (" + p.uuid +
        " is missing from Adapter1.UUIDs): the PSM is held by someone else, usually "
        "bluetoothd's input plug-in. Run bluetoothd without it: bluetoothd -P input (see "
        "docs/hidlink.md)");
    // bluetoothd did accept this registration, so it is withdrawn before finish() removes the
    // object. The outcome of the call is ignored.
    sd_bus_call_method(self->bus_, kBlueZ, "/org/bluez", "org.bluez.ProfileManager1",
                       "UnregisterProfile", nullptr, nullptr, "o", p.path.c_str());
    self->finish(psm, kIOReturnNotPermitted);
    break;
  }
  return 0;
}

// Ends a registration attempt, good or bad: stops the timer, records the status, removes the
// object on failure and tells everyone who waited. `wanted` is set on success and not cleared on
// failure, so a profile that worked once is tried again later.
void BlueZBackend::finish(uint16_t psm, IOReturn status) {
  Profile& p = profiles_[psm];
  // sd_event_source_disable_unref() returns null, which also clears the field that
  // checkPublished() tests.
  if (p.timer != nullptr) p.timer = sd_event_source_disable_unref(p.timer);
  p.state = status == kIOReturnSuccess ? Profile::Registered : Profile::Failed;
  p.status = status;
  // Registered once, wanted again whenever bluetoothd or its adapter comes back.
  if (status == kIOReturnSuccess) p.wanted = true;
  if (status != kIOReturnSuccess && p.slot != nullptr) p.slot = sd_bus_slot_unref(p.slot);
  // The list is taken out first, so a callback that registers the same PSM again adds to a fresh
  // list and not to the one being walked.
  auto waiting = std::move(p.waiting);
  p.waiting.clear();
  for (auto& done : waiting) done(status);
}

// Returns null with `error` filled in if the sender is not owner_ or no profile has the path.
// `psm` is written only on success.
BlueZBackend::Profile* BlueZBackend::caller(sd_bus_message* m, uint16_t* psm, sd_bus_error* error) {
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || owner_ != sender) {
    sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                     "only bluetoothd may call a profile");
    return nullptr;
  }
  const char* path = sd_bus_message_get_path(m);
  for (auto& [n, p] : profiles_) {
    if (path != nullptr && p.path == path) {
      *psm = n;
      return &p;
    }
  }
  sd_bus_error_set(error, "org.bluez.Error.DoesNotExist", "no such profile");
  return nullptr;
}

int BlueZBackend::onRelease(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  uint16_t psm = 0;
  Profile* p = self->caller(m, &psm, error);
  if (p == nullptr) return -EACCES;
  Log("bluetoothd released the profile for PSM " + std::to_string(psm));
  // Set directly and not through finish(), so the slot and `wanted` stay and a later
  // sendRegister() can use the same object again.
  p->state = Profile::Failed;
  p->status = kIOReturnNotAttached;
  return sd_bus_reply_method_return(m, "");
}

int BlueZBackend::onNewConnection(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  uint16_t psm = 0;
  if (self->caller(m, &psm, error) == nullptr) return -EACCES;
  const char* path = nullptr;
  int fd = -1;
  // Only the device path and the descriptor are read; the property dictionary after them is left
  // alone.
  if (sd_bus_message_read(m, "oh", &path, &fd) < 0) {
    sd_bus_error_set(error, "org.bluez.Error.InvalidArguments", "device and fd expected");
    return -EINVAL;
  }
  uint32_t device = self->deviceFor(path);
  if (device == 0) {
    sd_bus_error_set(error, "org.bluez.Error.Rejected", "unknown device");
    return -EINVAL;
  }
  // The descriptor read from the message belongs to the message and is closed with it, so the
  // channel needs a duplicate. The 3 keeps the new number clear of standard input, output and
  // error.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0 || fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK) < 0) {
    if (own >= 0) ::close(own);
    sd_bus_error_set_errno(error, errno);
    return -errno;
  }
  uint32_t id = self->next_remote_;
  // Steps through 1 to kMaxRemoteChannel and then back to 1: at the maximum the remainder is 0,
  // and adding 1 gives 1. The step never yields 0.
  self->next_remote_ = self->next_remote_ % kMaxRemoteChannel + 1;
  Channel channel;
  channel.fd = own;
  channel.device = device;
  channel.psm = psm;
  channel.incoming = true;
  if (!self->addChannel(id, channel, EPOLLIN)) {
    sd_bus_error_set(error, "org.bluez.Error.Failed", "cannot watch the channel");
    return -ENOMEM;
  }
  // While the radio counts as lost the channel is kept but not announced; restored() reports it
  // after radioRestored().
  if (self->away_) {
    self->deferChannel(id);
  } else {
    self->events_->channelOpenedByRemote(id, device, psm);
  }
  return sd_bus_reply_method_return(m, "");
}

int BlueZBackend::onRequestDisconnection(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  uint16_t psm = 0;
  if (self->caller(m, &psm, error) == nullptr) return -EACCES;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "o", &path) < 0) return -EINVAL;
  auto known = self->handles_.find(path);
  if (known != self->handles_.end()) {
    // The ids are collected first so that channels_ is not being walked while closeChannel() runs.
    // Only incoming channels of this device on this PSM are chosen, and an unknown device still
    // gets a normal reply.
    std::vector<uint32_t> ids;
    for (auto& [id, c] : self->channels_) {
      if (c.incoming && c.device == known->second && c.psm == psm) ids.push_back(id);
    }
    for (uint32_t id : ids) self->closeChannel(id);
  }
  return sd_bus_reply_method_return(m, "");
}
