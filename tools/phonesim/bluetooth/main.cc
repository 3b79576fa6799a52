// phonesim bluetooth: plays paired phones on the simulated radio. Commands come one per line
// from --script files and then standard input; docs/hidlink.md lists them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"
#include "tools/phonesim/bluetooth/phone_radio.h"

namespace {

// Also used when a time is given but is not a number from 0 to 3599999.
constexpr int kDefaultWaitMs = 10000;

const char kUsage[] =
    "usage: phonesim bluetooth [--socket PATH] [--script FILE]...\n"
    "  --socket PATH   where to listen (default: $TOLMER_BLUETOOTH_SIM)\n"
    "  --script FILE   run the commands in FILE before reading standard input\n"
    "commands (one per line, # starts a comment):\n"
    "  device ADDR [NAME...]          add a paired phone (no NAME: a phone without a name)\n"
    "  connect ADDR | disconnect ADDR baseband connection to the Mac\n"
    "  open ADDR CHAN                 open a channel towards the Mac (CHAN: control,\n"
    "                                 interrupt or a PSM number)\n"
    "  close ADDR CHAN                close the newest channel of that kind\n"
    "  refuse ADDR CHAN CODE          refuse the Mac's next open with an I/O return code\n"
    "  refuse-listen PSM [CODE]       refuse the Mac's registration for incoming channels\n"
    "  send ADDR CHAN HEX             raw bytes on the newest channel of that kind\n"
    "  set-report ADDR [HEX]          SET_REPORT (0x52) on the control channel\n"
    "  set-protocol ADDR [boot|report] SET_PROTOCOL (0x70 / 0x71)\n"
    "  hid-control ADDR PARAM         HID_CONTROL (0x10 | PARAM)\n"
    "  get-report ADDR [ID]           GET_REPORT (0x41)\n"
    "  get-protocol ADDR              GET_PROTOCOL (0x60)\n"
    "  handshake ADDR CODE            HANDSHAKE (0x00 | CODE)\n"
    "  wait-host [MS]                 wait until a Mac has connected\n"
    "  wait-mac-channel ADDR CHAN [MS] wait until the Mac has opened that channel\n"
    "  wait-frames N [MS]             wait until N frames have arrived in all\n"
    "  sleep MS | echo TEXT | quit\n";

// Base 0 lets the prefix choose the radix: "0x11" is 17 and "010" is 8. Trailing characters and
// overflow give nullopt; empty text is refused first, because strtoll would read it as 0.
std::optional<long long> Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0) return std::nullopt;
  return v;
}

// Joins the words before decoding, so "a1 01" and "a101" mean the same bytes.
std::optional<std::vector<uint8_t>> Bytes(const std::vector<std::string>& words, size_t from) {
  std::string hex;
  for (size_t i = from; i < words.size(); ++i) hex += words[i];
  return SimHexDecode(hex);
}

// Puts the words back together with single spaces, so longer runs of blanks in a name or echo text
// are lost.
std::string Rest(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

// Failed makes RunAll print an error and go on with the next line; only Quit stops it.
enum class Outcome { Ok, Failed, Quit };

// Runs one command line. A command with the wrong number of words matches no branch and ends at
// the final Failed, so a new command needs its own word count check here.
Outcome Run(PhoneRadio& radio, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) {
    // A comment starts only where a word begins with '#': "echo a #b" prints "a", but "a#b" stays
    // one word.
    if (word[0] == '#') break;
    w.push_back(word);
  }
  if (w.empty()) return Outcome::Ok;
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  // Does not fail on a missing or bad time but takes the default, so a plain "sleep" lasts 10
  // seconds.
  auto ms = [&](size_t i) {
    auto v = Number(arg(i));
    return v && *v >= 0 && *v < 3600000 ? static_cast<int>(*v) : kDefaultWaitMs;
  };
  auto ok = [](bool b) { return b ? Outcome::Ok : Outcome::Failed; };
  const std::string addr = arg(1);

  if (cmd == "quit") return Outcome::Quit;
  if (cmd == "echo") {
    NSWriteLine("echo " + Rest(w, 1));
    return Outcome::Ok;
  }
  if (cmd == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(1)));
    return Outcome::Ok;
  }
  if (cmd == "device" && w.size() >= 2) {
    // Stays empty when no name is given, which makes a phone without a name.
    std::optional<std::string> name;
    if (w.size() > 2) name = Rest(w, 2);
    return ok(radio.addDevice(addr, name));
  }
  if (cmd == "connect" && w.size() == 2) return ok(radio.connect(addr));
  if (cmd == "disconnect" && w.size() == 2) return ok(radio.disconnect(addr));
  if ((cmd == "open" || cmd == "close") && w.size() == 3) {
    auto psm = ParsePsm(w[2]);
    if (!psm) return Outcome::Failed;
    return ok(cmd == "open" ? radio.openChannel(addr, *psm) : radio.closeChannel(addr, *psm));
  }
  if (cmd == "refuse" && w.size() == 4) {
    auto psm = ParsePsm(w[2]);
    auto code = Number(w[3]);
    if (!psm || !code) return Outcome::Failed;
    // I/O return codes such as 0xe00002c7 are too large for a positive 32-bit int, so Number reads
    // them as long long and the cast brings them down to IOReturn.
    return ok(radio.refuseOpen(addr, *psm, static_cast<IOReturn>(*code)));
  }
  if (cmd == "refuse-listen" && (w.size() == 2 || w.size() == 3)) {
    auto psm = ParsePsm(w[1]);
    // Without a code the registration is refused with kIOReturnNotPermitted; a code that cannot be
    // parsed fails the command instead of falling back to it.
    auto code = w.size() == 3 ? Number(w[2]) : std::optional<long long>(kIOReturnNotPermitted);
    if (!psm || !code) return Outcome::Failed;
    radio.refuseListen(*psm, static_cast<IOReturn>(*code));
    return Outcome::Ok;
  }
  if (cmd == "send" && w.size() >= 4) {
    auto psm = ParsePsm(w[2]);
    auto bytes = Bytes(w, 3);
    if (!psm || !bytes) return Outcome::Failed;
    return ok(radio.send(addr, *psm, *bytes));
  }
  // Control-channel transactions: the header byte, then any payload.
  std::optional<std::vector<uint8_t>> control;
  // Each branch from here to "handshake" only builds the bytes, which are sent together below. If
  // the hex is bad, `control` stays empty and the line falls through to the final Failed.
  if (cmd == "set-report" && w.size() >= 2) {
    control = Bytes(w, 2);
    if (control) control->insert(control->begin(), 0x52);
  } else if (cmd == "set-protocol" && (w.size() == 2 || w.size() == 3)) {
    // The mode may be left out and then means report, 0x71; any word other than boot or report
    // fails.
    if (w.size() == 3 && w[2] != "boot" && w[2] != "report") return Outcome::Failed;
    control =
        std::vector<uint8_t>{static_cast<uint8_t>(w.size() == 3 && w[2] == "boot" ? 0x70 : 0x71)};
  } else if (cmd == "hid-control" && w.size() == 3) {
    auto p = Number(w[2]);
    // The parameter shares its byte with the transaction type in the high four bits, so a value
    // above 15 would change the type. 3 gives 0x13.
    if (!p || *p < 0 || *p > 15) return Outcome::Failed;
    control = std::vector<uint8_t>{static_cast<uint8_t>(0x10 | *p)};
  } else if (cmd == "get-report" && (w.size() == 2 || w.size() == 3)) {
    // With an id the request is two bytes, so "get-report ADDR 2" sends 41 02.
    control = std::vector<uint8_t>{0x41};
    if (w.size() == 3) {
      auto id = Number(w[2]);
      if (!id || *id < 0 || *id > 255) return Outcome::Failed;
      control->push_back(static_cast<uint8_t>(*id));
    }
  } else if (cmd == "get-protocol" && w.size() == 2) {
    control = std::vector<uint8_t>{0x60};
  } else if (cmd == "handshake" && w.size() == 3) {
    auto c = Number(w[2]);
    if (!c || *c < 0 || *c > 15) return Outcome::Failed;
    control = std::vector<uint8_t>{static_cast<uint8_t>(*c)};
  }
  // 17 (0x11) is the PSM of the HID control channel.
  if (control) return ok(radio.send(addr, 17, *control));

  // This and the two waits below block the script until the event or the timeout, which lets a
  // script keep in step with the Mac.
  if (cmd == "wait-host") return ok(radio.waitHost(ms(1)));
  if (cmd == "wait-mac-channel" && (w.size() == 3 || w.size() == 4)) {
    auto psm = ParsePsm(w[2]);
    if (!psm) return Outcome::Failed;
    return ok(radio.waitMacChannel(addr, *psm, ms(3)));
  }
  if (cmd == "wait-frames" && (w.size() == 2 || w.size() == 3)) {
    auto n = Number(w[1]);
    if (!n || *n < 0) return Outcome::Failed;
    return ok(radio.waitFrames(static_cast<uint64_t>(*n), ms(2)));
  }
  return Outcome::Failed;
}

// Runs every line; false after "quit".
bool RunAll(PhoneRadio& radio, std::istream& in) {
  for (std::string line; std::getline(in, line);) {
    // Scripts with CRLF line ends would still split into the same words, but the '\r' would end up
    // in the error line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Outcome outcome = Run(radio, line);
    if (outcome == Outcome::Quit) return false;
    if (outcome == Outcome::Failed) NSWriteLine("error command failed: " + line);
  }
  return true;
}

}  // namespace

// Exit status is 2 for bad arguments and 1 when listening or opening a script fails. Failed
// commands are only printed and do not change it.
int main(int argc, char** argv) {
  std::string path;
  // Only a default: a --socket option read later replaces it.
  if (const char* env = std::getenv("TOLMER_BLUETOOTH_SIM")) path = env;
  std::vector<std::string> scripts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option without its value fails this test and ends in the usage text.
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--script" && i + 1 < argc) {
      scripts.push_back(argv[++i]);
    } else {
      std::fputs(kUsage, a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  PhoneRadio radio;
  // Listening starts before the first command, so the scripts already act on a radio that a Mac
  // can reach.
  if (!radio.listen(path)) return 1;
  for (const auto& script : scripts) {
    // Each script is opened when its turn comes, so the ones before an unreadable file have
    // already run.
    std::ifstream file(script);
    if (!file) {
      NSWriteLine("error cannot read script " + script);
      return 1;
    }
    // "quit" in a script ends the program, skipping the remaining scripts and standard input.
    if (!RunAll(radio, file)) return 0;
  }
  RunAll(radio, std::cin);
  return 0;
}
