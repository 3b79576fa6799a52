// The page the host plays to the plug-in: view changes, messages (JSON turned into host
// variables), pauses, and frame dictionaries read from an H.264 file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <ppapi/c/pp_var.h>

namespace browser {

class VarTable;

struct ScriptStep {
  enum class Kind { kView, kMessage, kWait, kFrames };
  Kind kind = Kind::kMessage;
  int width = 0, height = 0;  // kView
  nlohmann::json message;     // kMessage
  int wait_ms = 0;            // kWait
  std::string frames_file;    // kFrames
  int frames_fps = 30;        // 0: all at once
  int64_t first_pts_ms = 1;   // presentation time of the first frame
};

// One line of a script file: a JSON message, or a directive object with one key:
//   {"$view": [width, height]}, {"$wait": ms},
//   {"$frames": {"file": path, "fps": n, "first_pts": ms}}.
// False with `error` filled when the line is not valid JSON or a directive is malformed.
bool ParseScriptLine(const std::string& line, ScriptStep* step, std::string* error);
// Reads a whole script file; blank lines and lines starting with '#' are skipped.
bool LoadScript(const std::string& path, std::vector<ScriptStep>* steps, std::string* error);

// Turns JSON into a host variable (one reference for the caller): strings, numbers (int32 when
// integral and in range, else double), booleans, null, arrays, and objects as dictionaries; an
// object {"$bytes": "<hex>"} becomes an array buffer. False on bad hex.
bool JsonToVar(const nlohmann::json& json, VarTable& vars, int64_t now_us, PP_Var* out,
               std::string* error);

struct AccessUnitRecord {
  std::vector<uint8_t> data;
  bool key = false;
};
// Reads every access unit of a raw H.264 file (start-code form) with libavformat's parser.
bool ReadH264File(const std::string& path, std::vector<AccessUnitRecord>* units,
                  std::string* error);

}  // namespace browser
