// Describes the bytes the phone receives on a HID channel: the decoded fields of a keyboard or
// mouse frame, or the transaction on the control channel, followed by the bytes in hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// For example "keyboard key=4 modifiers=shift hex=a10102000400000000000000".
std::string DescribeInterruptFrame(const std::vector<uint8_t>& bytes);
// For example "handshake result=SUCCESSFUL hex=00".
std::string DescribeControlFrame(const std::vector<uint8_t>& bytes);
