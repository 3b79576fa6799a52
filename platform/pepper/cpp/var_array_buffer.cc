/*
 * Creates or wraps a host array buffer and reaches its bytes through the host's table. Without a
 * table, or when built from a Var of another type, the object holds no buffer: ByteLength gives 0,
 * Map gives null and Unmap does nothing.
 */
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/var_array_buffer.h>

namespace pp {

namespace {

const PPB_VarArrayBuffer_1_0* ArrayBufferInterface() {
  Module* module = Module::Get();
  return module ? module->host().var_array_buffer : nullptr;
}

}  // namespace

VarArrayBuffer::VarArrayBuffer(uint32_t size_in_bytes) {
  if (const PPB_VarArrayBuffer_1_0* buffers = ArrayBufferInterface()) {
    // Stored without AddRef because the new buffer already carries a reference for the caller,
    // which the Var base later releases.
    var_ = buffers->Create(size_in_bytes);
  }
}

VarArrayBuffer::VarArrayBuffer(const Var& var) {
  if (var.is_array_buffer()) Var::operator=(var);
}

uint32_t VarArrayBuffer::ByteLength() const {
  const PPB_VarArrayBuffer_1_0* buffers = ArrayBufferInterface();
  uint32_t length = 0;
  if (!buffers || !is_array_buffer() || buffers->ByteLength(var_, &length) != PP_TRUE) return 0;
  return length;
}

void* VarArrayBuffer::Map() {
  const PPB_VarArrayBuffer_1_0* buffers = ArrayBufferInterface();
  if (!buffers || !is_array_buffer()) return nullptr;
  return buffers->Map(var_);
}

void VarArrayBuffer::Unmap() {
  const PPB_VarArrayBuffer_1_0* buffers = ArrayBufferInterface();
  if (buffers && is_array_buffer()) buffers->Unmap(var_);
}

}  // namespace pp
