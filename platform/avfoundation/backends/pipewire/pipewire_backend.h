// The capture devices PipeWire offers: its Video/Source and Audio/Source nodes (and their virtual
// forms), as they are at each listing. The daemon is looked for at every listing until one
// answers; a line on standard error says when there is none, and again when it comes or goes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/avfoundation/AVCaptureBackend.h"

namespace avf::pipewire {

class Connection;
class PipeWireDevice;

class PipeWireBackend : public Backend {
 public:
  // `withoutPipeWire` ends the log line written when no daemon answers, saying what is listed
  // instead (for example "only the simulated devices are listed").
  explicit PipeWireBackend(std::string withoutPipeWire);
  ~PipeWireBackend() override;

  // The nodes, oldest first. A node keeps its device object for as long as it exists.
  std::vector<std::shared_ptr<DeviceDriver>> devices() override;

 private:
  void forgetDevices();

  const std::string withoutPipeWire_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::map<uint64_t, std::shared_ptr<PipeWireDevice>> devices_;  // by node serial
  bool saidMissing_ = false;
};

}  // namespace avf::pipewire
