/*
 * Turns script text into ScriptSteps, JSON into host variables and an H.264 file into access
 * units. LoadScript feeds each useful line to ParseScriptLine, which hands one-key "$" objects to
 * ParseDirective and keeps other JSON as a message inside the step. JsonToVar is a separate, later
 * stage: it recurses through such JSON and builds variables in a VarTable, with references the
 * caller must release. ReadH264File stands apart and shares no state with the rest. Failures are
 * reported as false plus an error text.
 */
#include "hosts/browser/page_script.h"

#include <cstdint>
#include <fstream>

#include "hosts/browser/var_table.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace browser {

namespace {

// Accepts both letter cases, so 'b' and 'B' give 11. The -1 for other characters lets the caller
// reject them with a sign test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the step for one directive. A failed call can leave it half filled, since $frames stores
// its file before checking fps, so the step must be dropped on false.
bool ParseDirective(const std::string& name, const nlohmann::json& value, ScriptStep* step,
                    std::string* error) {
  if (name == "$view") {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_number_integer()) {
      *error = "$view needs [width, height]";
      return false;
    }
    // Read as 64 bits so that the range check sees the real number; cut to int first, 4294967297
    // would pass as 1.
    int64_t w = value[0].get<int64_t>(), h = value[1].get<int64_t>();
    if (w < 0 || h < 0 || w > 8192 || h > 8192) {
      *error = "$view size out of range (0..8192)";
      return false;
    }
    step->kind = ScriptStep::Kind::kView;
    step->width = static_cast<int>(w);
    step->height = static_cast<int>(h);
    return true;
  }
  if (name == "$wait") {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 3600000) {
      *error = "$wait needs milliseconds (0..3600000)";
      return false;
    }
    step->kind = ScriptStep::Kind::kWait;
    step->wait_ms = static_cast<int>(value.get<int64_t>());
    return true;
  }
  if (name == "$frames") {
    if (!value.is_object() || !value.contains("file") || !value["file"].is_string()) {
      *error = "$frames needs {\"file\": path}";
      return false;
    }
    step->kind = ScriptStep::Kind::kFrames;
    step->frames_file = value["file"].get<std::string>();
    // The optional keys are checked only when present; otherwise the step keeps its defaults, 30
    // fps and a first time of 1 ms.
    if (value.contains("fps")) {
      if (!value["fps"].is_number_integer() || value["fps"].get<int64_t>() < 0 ||
          value["fps"].get<int64_t>() > 1000) {
        *error = "$frames fps must be 0..1000";
        return false;
      }
      step->frames_fps = static_cast<int>(value["fps"].get<int64_t>());
    }
    if (value.contains("first_pts")) {
      if (!value["first_pts"].is_number_integer()) {
        *error = "$frames first_pts must be an integer";
        return false;
      }
      step->first_pts_ms = value["first_pts"].get<int64_t>();
    }
    return true;
  }
  *error = "unknown directive " + name;
  return false;
}

}  // namespace

bool ParseScriptLine(const std::string& line, ScriptStep* step, std::string* error) {
  nlohmann::json json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value, which must be caught
  // before the JSON is used.
  if (json.is_discarded()) {
    *error = "not valid JSON";
    return false;
  }
  // An object with several keys, or whose single key is a bare "$", is an ordinary message.
  // "$bytes" is excluded because it is a value for JsonToVar, not a directive.
  if (json.is_object() && json.size() == 1 && json.begin().key().size() > 1 &&
      json.begin().key()[0] == '$' && json.begin().key() != "$bytes") {
    return ParseDirective(json.begin().key(), json.begin().value(), step, error);
  }
  step->kind = ScriptStep::Kind::kMessage;
  step->message = std::move(json);
  return true;
}

bool LoadScript(const std::string& path, std::vector<ScriptStep>* steps, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so the number in an error matches the
    // line in the file.
    ++number;
    // Counting '\r' as blank lets empty lines of CRLF files be skipped; '#' may also follow
    // indentation.
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    ScriptStep step;
    // Steps from earlier lines stay in the vector when a later line fails.
    if (!ParseScriptLine(line, &step, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

// Writes `out` only on success. Containers are built from the inside out: each child arrives with
// a reference owned by this call, which is given up once the child is in its parent or the
// conversion fails.
bool JsonToVar(const nlohmann::json& json, VarTable& vars, int64_t now_us, PP_Var* out,
               std::string* error) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      *out = MakeNull();
      return true;
    case nlohmann::json::value_t::boolean:
      *out = MakeBool(json.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      // Handled before the signed read below, which would turn values above INT64_MAX negative.
      // For example, 3000000000 exceeds INT32_MAX and becomes a double.
      if (json.is_number_unsigned() && json.get<uint64_t>() > INT32_MAX) {
        *out = MakeDouble(static_cast<double>(json.get<uint64_t>()));
        return true;
      }
      int64_t v = json.get<int64_t>();
      *out = (v >= INT32_MIN && v <= INT32_MAX) ? MakeInt(static_cast<int32_t>(v))
                                                : MakeDouble(static_cast<double>(v));
      return true;
    }
    case nlohmann::json::value_t::number_float:
      *out = MakeDouble(json.get<double>());
      return true;
    case nlohmann::json::value_t::string:
      *out = vars.MakeString(json.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array: {
      std::vector<PP_Var> items;
      for (const auto& item : json) {
        PP_Var v;
        if (!JsonToVar(item, vars, now_us, &v, error)) {
          // The items converted so far have no array to own them yet, so their references are
          // dropped here.
          for (PP_Var done : items) vars.Release(done);
          return false;
        }
        items.push_back(v);
      }
      *out = vars.MakeArray(items);
      for (PP_Var v : items) vars.Release(v);
      return true;
    }
    case nlohmann::json::value_t::object: {
      // Only an object with this single key means raw bytes; with a second key beside it, it
      // becomes a dictionary.
      if (json.size() == 1 && json.contains("$bytes")) {
        if (!json["$bytes"].is_string()) {
          *error = "$bytes needs a hex string";
          return false;
        }
        const std::string& hex = json["$bytes"].get_ref<const std::string&>();
        // Two digits make one byte, and the byte count must fit the uint32_t passed to
        // MakeArrayBuffer. The even length also keeps hex[i + 1] within the string.
        if (hex.size() % 2 || hex.size() / 2 > UINT32_MAX) {
          *error = "$bytes needs an even number of hex digits";
          return false;
        }
        PP_Var buffer = vars.MakeArrayBuffer(static_cast<uint32_t>(hex.size() / 2), now_us);
        uint8_t* data = vars.ArrayBufferData(buffer);
        for (size_t i = 0; i < hex.size(); i += 2) {
          int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
          if (hi < 0 || lo < 0) {
            vars.Release(buffer);
            *error = "$bytes holds a character that is not a hex digit";
            return false;
          }
          // "1f" gives 1 * 16 + 15 = 31.
          data[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
        }
        *out = buffer;
        return true;
      }
      PP_Var dict = vars.MakeDictionary();
      for (const auto& [key, value] : json.items()) {
        PP_Var v;
        if (!JsonToVar(value, vars, now_us, &v, error)) {
          vars.Release(dict);
          return false;
        }
        vars.DictionarySet(dict, key, v);
        vars.Release(v);
      }
      *out = dict;
      return true;
    }
    default:
      *error = "unsupported JSON value";
      return false;
  }
}

bool ReadH264File(const std::string& path, std::vector<AccessUnitRecord>* units,
                  std::string* error) {
  // Naming the input format makes libavformat treat the file as raw H.264 instead of guessing from
  // its content.
  const AVInputFormat* raw = av_find_input_format("h264");
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), raw, nullptr) < 0) {
    *error = path + ": cannot open as raw H.264";
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  bool ok = packet != nullptr;
  while (ok) {
    int rc = av_read_frame(format, packet);
    // End of file leaves `ok` true, while another read error makes the call fail though `units`
    // keeps what was read.
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      *error = path + ": read error";
      ok = false;
      break;
    }
    AccessUnitRecord unit;
    // The bytes are copied because av_packet_unref below gives up the packet's buffer before the
    // next read.
    unit.data.assign(packet->data, packet->data + packet->size);
    unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    units->push_back(std::move(unit));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  if (ok && units->empty()) {
    *error = path + ": no access units";
    ok = false;
  }
  return ok;
}

}  // namespace browser
