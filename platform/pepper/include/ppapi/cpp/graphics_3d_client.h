// Receives the context-loss notice for an instance's drawing context.
#pragma once

namespace pp {

class Instance;

class Graphics3DClient {
 public:
  // Registers for the notices of `instance`.
  explicit Graphics3DClient(Instance* instance);
  virtual ~Graphics3DClient();
  Graphics3DClient(const Graphics3DClient&) = delete;
  Graphics3DClient& operator=(const Graphics3DClient&) = delete;

  virtual void Graphics3DContextLost() = 0;

 private:
  Instance* associated_instance_;
};

}  // namespace pp
