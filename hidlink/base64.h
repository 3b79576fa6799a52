// Standard Base64 (RFC 4648 alphabet, "=" padding), for bytes reported in event lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string base64Encode(const uint8_t* data, size_t length);
