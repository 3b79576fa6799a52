// One memory block of a PipeWire buffer as the capture code sees it, apart from PipeWire's own
// types so that what reads it can be tested and fuzzed alone.
#pragma once

#include <cstdint>

namespace avf::pipewire {

// One memory block of a buffer, with the part of it that holds data (the buffer's "chunk").
struct BufferBlock {
  const uint8_t* data = nullptr;  // mapped memory; null when the block could not be mapped
  uint64_t maxsize = 0;           // bytes mapped at `data`
  uint64_t offset = 0;            // where the valid bytes begin
  uint64_t size = 0;              // how many bytes are valid
  int64_t stride = 0;             // bytes from one row to the next; 0: not given
};

}  // namespace avf::pipewire
