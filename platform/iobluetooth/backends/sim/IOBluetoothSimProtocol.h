// The simulated radio's wire protocol, shared by the Mac side (the sim backend) and the remote
// side (phonesim bluetooth). docs/hidlink.md carries the same description for users.
//
// Transport: a Unix stream socket. The remote side listens at the path in TOLMER_BLUETOOTH_SIM;
// the Mac side connects. Both directions carry one compact JSON object per line ("\n"), at most
// kSimMaxLine bytes; a longer or unparsable line ends the connection. Every object has an "op"
// text. Numbers are JSON integers; bytes travel as lower-case hex text ("a10100").
//
// Devices are named by "device", a number the remote side chooses; channels by "channel". The
// remote side numbers the channels it opens below 2^31; the Mac numbers its own from 2^31 up.
//
// Mac -> remote:
//   {"op":"hello"}                                   first line after connecting
//   {"op":"listen","psm":P}                          accept incoming channels on PSM P
//   {"op":"sdp","record":"hex"}                      publish a service record: the SDP attribute
//                                                    list as SDP encodes it (a sequence of uint16
//                                                    id and value pairs), in hex
//   {"op":"class","class":C,"seconds":S}             advertise class of device C for S seconds
//   {"op":"open","channel":N,"device":D,"psm":P}     open a channel towards device D
//   {"op":"data","channel":N,"data":"hex"}           bytes written on channel N
//   {"op":"closeConnection","device":D}              drop the baseband connection of device D
//
// remote -> Mac:
//   {"op":"device","device":D,"address":"..","name":"..","paired":B,"connected":B}
//                                                    a device appeared or changed; "address"
//                                                    and "name" may be absent
//   {"op":"ready"}                                   every known device has been sent (answer
//                                                    to hello)
//   {"op":"listening","psm":P,"status":S}            answer to listen; S is an I/O return code
//   {"op":"incoming","channel":N,"device":D,"psm":P} device D opened channel N towards the Mac
//   {"op":"opened","channel":N,"status":S}           answer to open; 0 or an I/O return code
//   {"op":"data","channel":N,"data":"hex"}           bytes received on channel N
//   {"op":"closed","channel":N}                      channel N is closed
//
// Unknown ops and messages for unknown channels are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Foundation/Foundation.h>

// Service records travel in SDP's own encoding (IOBluetoothSDPEncodeRecord/DecodeRecord).
#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"

inline constexpr size_t kSimMaxLine = 256 * 1024;

// Parses one line; nullopt unless it is a JSON object with a text "op".
std::optional<NSJSONObject> SimParseMessage(std::string_view line);
// Compact JSON, without the line end.
std::string SimSerialize(const NSJSONObject& message);

std::optional<std::string> SimGetString(const NSJSONObject& message, const char* key);
std::optional<uint32_t> SimGetU32(const NSJSONObject& message, const char* key);
std::optional<int32_t> SimGetI32(const NSJSONObject& message, const char* key);
std::optional<bool> SimGetBool(const NSJSONObject& message, const char* key);
std::optional<double> SimGetNumber(const NSJSONObject& message, const char* key);

std::string SimHexEncode(const uint8_t* data, size_t length);
// Nullopt on an odd length or a character that is no hex digit.
std::optional<std::vector<uint8_t>> SimHexDecode(std::string_view text);

// Splits a byte stream from a socket into lines. Holds at most kSimMaxLine bytes.
class SimLineReader {
 public:
  enum class Result { Line, End, Error };
  explicit SimLineReader(int fd) : fd_(fd) {}
  // Blocks until a whole line (without its "\n") is there, the peer closed, or a read failed or
  // the line grew beyond kSimMaxLine.
  Result next(std::string* line);

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
};

// Writes all bytes, retrying on EINTR and short writes, never raising SIGPIPE.
bool SimWriteAll(int fd, std::string_view bytes);
