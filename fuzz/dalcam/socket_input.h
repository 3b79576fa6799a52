// The camera reader reads a socket. A fuzz input is written whole into one end of a socket pair,
// and that end closed, before reading starts: the reader then sees the bytes and the end of the
// stream with no writer thread, whose creation would cost more than the run itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Inputs above this are not served: they might not fit the socket's buffer at once.
inline constexpr size_t kMaxSocketInput = 128 * 1024;

// The reading end holding `data` followed by the end of the stream, or -1.
int SocketWithInput(const uint8_t* data, size_t size);
