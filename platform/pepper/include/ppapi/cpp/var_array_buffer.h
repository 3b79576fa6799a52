// An array buffer host variable: bytes shared by reference between the page, the host and us.
#pragma once

#include <cstdint>

#include <ppapi/cpp/var.h>

namespace pp {

class VarArrayBuffer : public Var {
 public:
  VarArrayBuffer() = default;  // undefined, holds no bytes
  // A new zero-filled buffer (undefined when the host cannot make one).
  explicit VarArrayBuffer(uint32_t size_in_bytes);
  // Shares `var` when it is an array buffer; otherwise undefined.
  explicit VarArrayBuffer(const Var& var);

  // 0 for anything but an array buffer.
  uint32_t ByteLength() const;
  // The bytes, valid while this buffer is referenced; null when there are none.
  void* Map();
  void Unmap();
};

}  // namespace pp
