// Listing PipeWire's capture nodes as devices.
#include "platform/avfoundation/backends/pipewire/pipewire_backend.h"

#include <cstdio>

#include "platform/avfoundation/backends/pipewire/node_description.h"
#include "platform/avfoundation/backends/pipewire/pipewire_connection.h"
#include "platform/avfoundation/backends/pipewire/pipewire_device.h"

namespace avf::pipewire {

// Lists the daemon's capture nodes as device drivers, opening the connection on demand and reusing
// it between listings. devices() drops a lost connection, opens a new one if needed, refreshes it
// and matches its nodes against devices_ by serial, so a node seen before gets the same object
// back. Objects whose node or connection has gone are told through markGone(). The destructor and
// devices() take mutex_, which forgetDevices() expects to be held.
PipeWireBackend::PipeWireBackend(std::string withoutPipeWire)
    : withoutPipeWire_(std::move(withoutPipeWire)) {}

PipeWireBackend::~PipeWireBackend() {
  std::lock_guard<std::mutex> lock(mutex_);
  forgetDevices();
}

void PipeWireBackend::forgetDevices() {
  for (auto& [serial, device] : devices_) device->markGone();
  devices_.clear();
}

std::vector<std::shared_ptr<DeviceDriver>> PipeWireBackend::devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string reason;
  // A lost connection never recovers, so it is replaced, and the same call goes on to try a new
  // one.
  if (connection_ && !connection_->connected(&reason)) {
    std::fprintf(stderr, "AVCaptureDevice: %s; its devices are gone\n", reason.c_str());
    forgetDevices();
    connection_.reset();
  }
  if (!connection_) {
    connection_ = Connection::Open(&reason);
    if (!connection_) {
      // One line per outage, however often devices are listed; the flag falls once a daemon
      // answers.
      if (!saidMissing_) {
        std::fprintf(stderr, "AVCaptureDevice: %s: %s\n", reason.c_str(), withoutPipeWire_.c_str());
        saidMissing_ = true;
      }
      return {};
    }
    if (saidMissing_) std::fprintf(stderr, "AVCaptureDevice: the PipeWire daemon answers now\n");
    saidMissing_ = false;
  }
  if (!connection_->refresh(&reason)) {
    std::fprintf(stderr, "AVCaptureDevice: the PipeWire devices are not listed: %s\n",
                 reason.c_str());
    // The known devices and the connection are kept: a late answer does not mean they are gone.
    // The next listing checks the connection again.
    return {};
  }

  std::vector<Connection::Node> nodes = connection_->captureNodes();
  std::vector<DeviceDescription> descriptions;
  std::vector<uint64_t> serials;
  for (const Connection::Node& node : nodes) {
    auto known = devices_.find(node.serial);
    // A known device gives its stored description, with any suffix it was given before. If nodes
    // 40 and 52 are both named "cam", the later one becomes "cam#52" and keeps that ID even after
    // node 40 has gone.
    descriptions.push_back(
        known != devices_.end()
            ? known->second->description()
            : DescribeNode(node.props, node.hasDevice ? &node.deviceProps : nullptr));
    serials.push_back(node.serial);
  }
  // Known devices keep their IDs; only a newcomer can clash, and it is the one renamed.
  MakeUniqueIDsDistinct(&descriptions, serials);

  std::map<uint64_t, std::shared_ptr<PipeWireDevice>> current;
  std::vector<std::shared_ptr<DeviceDriver>> listed;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto known = devices_.find(nodes[i].serial);
    std::shared_ptr<PipeWireDevice> device =
        known != devices_.end() ? known->second
                                : std::make_shared<PipeWireDevice>(connection_, nodes[i].serial,
                                                                   nodes[i].media, descriptions[i]);
    current[nodes[i].serial] = device;
    listed.push_back(device);
  }
  // Devices from the last listing that are missing in this one have lost their node.
  for (auto& [serial, device] : devices_) {
    if (current.find(serial) == current.end()) device->markGone();
  }
  devices_.swap(current);
  return listed;
}

}  // namespace avf::pipewire
