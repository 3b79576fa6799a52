/*
 * Feeds page scripts through three layers: single lines into ScriptStep values, JSON into PP_Var
 * values held by a VarTable, and whole files into step lists. The parsing calls return a bool and
 * fill an error string, so failure cases check the return value and, for files, the text of the
 * error. Variable conversions share one table per test, and its live count must come back to zero,
 * which exposes a reference left behind on either the success or the failure path.
 */
#include "hosts/browser/page_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "hosts/browser/var_table.h"

namespace browser {
namespace {

TEST(PageScript, LinesBecomeStepsOrErrors) {
  struct Case {
    const char* line;
    bool ok;
    ScriptStep::Kind kind;
  } cases[] = {
      {"\"software\"", true, ScriptStep::Kind::kMessage},
      {"{\"type\":\"connectH264\",\"hostCommand\":\"x\"}", true, ScriptStep::Kind::kMessage},
      {"{\"$view\":[640,480]}", true, ScriptStep::Kind::kView},
      {"{\"$view\":[640]}", false, ScriptStep::Kind::kView},
      {"{\"$view\":[-1,480]}", false, ScriptStep::Kind::kView},
      {"{\"$wait\":250}", true, ScriptStep::Kind::kWait},
      {"{\"$wait\":\"soon\"}", false, ScriptStep::Kind::kWait},
      {"{\"$frames\":{\"file\":\"a.h264\",\"fps\":25}}", true, ScriptStep::Kind::kFrames},
      {"{\"$frames\":{\"fps\":25}}", false, ScriptStep::Kind::kFrames},
      {"{\"$frames\":{\"file\":\"a.h264\",\"fps\":-3}}", false, ScriptStep::Kind::kFrames},
      {"{\"$nope\":1}", false, ScriptStep::Kind::kMessage},
      {"{\"$bytes\":\"00ff\"}", true, ScriptStep::Kind::kMessage},  // a message, not a step
      {"{not json", false, ScriptStep::Kind::kMessage},
  };
  for (const Case& c : cases) {
    ScriptStep step;
    std::string error;
    EXPECT_EQ(ParseScriptLine(c.line, &step, &error), c.ok) << c.line << ": " << error;
    // The kind is compared for accepted lines alone, so the kind written in a failing row has no
    // effect.
    if (c.ok) {
      EXPECT_EQ(step.kind, c.kind) << c.line;
    }
  }
}

TEST(PageScript, ViewAndFramesCarryTheirValues) {
  ScriptStep view, frames;
  std::string error;
  ASSERT_TRUE(ParseScriptLine("{\"$view\":[800,600]}", &view, &error));
  EXPECT_EQ(view.width, 800);
  EXPECT_EQ(view.height, 600);
  ASSERT_TRUE(ParseScriptLine("{\"$frames\":{\"file\":\"f.h264\",\"fps\":0,\"first_pts\":1000}}",
                              &frames, &error));
  EXPECT_EQ(frames.frames_file, "f.h264");
  EXPECT_EQ(frames.frames_fps, 0);
  EXPECT_EQ(frames.first_pts_ms, 1000);
}

TEST(PageScript, JsonBecomesHostVariables) {
  VarTable vars;
  PP_Var v;
  std::string error;
  ASSERT_TRUE(JsonToVar(nlohmann::json::parse(R"({"a":2147483647,"b":2147483648,"c":-2.5,
      "d":true,"e":null,"f":"text","g":[1,"x"],"h":{"$bytes":"00017fFF"}})"),
                        vars, 77, &v, &error))
      << error;
  // The key is released at once, but the value returned by DictionaryGet carries its own
  // reference, which the caller must release when the value is a counted type.
  auto get = [&](const char* key) {
    PP_Var k = vars.MakeString(key);
    PP_Var r = vars.DictionaryGet(v, k);
    vars.Release(k);
    return r;
  };
  PP_Var a = get("a"), b = get("b"), c = get("c"), d = get("d"), e = get("e");
  EXPECT_EQ(a.type, PP_VARTYPE_INT32);
  EXPECT_EQ(a.value.as_int, 2147483647);
  // 2147483647 is the largest int32, so "a" stays an integer, while "b" is one more and has to
  // become a double.
  EXPECT_EQ(b.type, PP_VARTYPE_DOUBLE);  // out of int32 range
  EXPECT_EQ(b.value.as_double, 2147483648.0);
  EXPECT_EQ(c.type, PP_VARTYPE_DOUBLE);
  EXPECT_EQ(d.type, PP_VARTYPE_BOOL);
  EXPECT_EQ(e.type, PP_VARTYPE_NULL);
  PP_Var f = get("f");
  ASSERT_NE(vars.GetString(f), nullptr);
  EXPECT_EQ(*vars.GetString(f), "text");
  PP_Var g = get("g");
  EXPECT_EQ(g.type, PP_VARTYPE_ARRAY);
  EXPECT_EQ(vars.Describe(g), "[1,x]");
  PP_Var h = get("h");
  uint32_t length = 0;
  ASSERT_TRUE(vars.ArrayBufferLength(h, &length));
  ASSERT_EQ(length, 4u);
  const uint8_t* bytes = vars.ArrayBufferData(h);
  // Two hex digits make one byte and either case is accepted: the eight digits 00017fFF give four
  // bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x00, 0x01, 0x7f, 0xff}));
  // The 77 handed to JsonToVar comes back as the creation time of the buffer it made.
  EXPECT_EQ(vars.ArrayBufferCreatedAt(bytes, 4), 77);
  // The numbers, the bool and the null take no table entries, so releasing these four brings the
  // count to zero.
  for (PP_Var x : {f, g, h, v}) vars.Release(x);
  EXPECT_EQ(vars.live_count(), 0u);
}

TEST(PageScript, BadBytesFailWithoutLeavingVariables) {
  VarTable vars;
  PP_Var v;
  std::string error;
  // The three inputs fail for different reasons: a character that is not hex, an odd number of
  // digits, and a value that is not a string. Each sits inside a container, so whatever was built
  // around it must be released too.
  for (const char* text :
       {R"({"x":{"$bytes":"0g"}})", R"({"x":{"$bytes":"abc"}})", R"([1,{"$bytes":7}])"}) {
    EXPECT_FALSE(JsonToVar(nlohmann::json::parse(text), vars, 0, &v, &error)) << text;
    EXPECT_EQ(vars.live_count(), 0u) << text;
  }
}

TEST(PageScript, ScriptFilesSkipBlanksAndCommentsAndNameTheBadLine) {
  std::string path = ::testing::TempDir() + "/page_script_test.txt";
  {
    // The inner scope closes the stream, which flushes the text to disk before LoadScript opens
    // the file.
    std::ofstream out(path);
    out << "# the page\n\n{\"$view\":[320,240]}\n\"software\"\n  \n{\"$wait\":5}\n";
  }
  std::vector<ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(LoadScript(path, &steps, &error)) << error;
  // Of the six lines, the comment, the empty one and the one holding two spaces yield nothing,
  // leaving view, message and wait.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].message, "software");
  {
    std::ofstream out(path);
    out << "\"software\"\n{\"$wait\":-1}\n";
  }
  steps.clear();
  EXPECT_FALSE(LoadScript(path, &steps, &error));
  // Line numbers in errors count from 1, and the negative wait is on the second line.
  EXPECT_NE(error.find(":2: "), std::string::npos) << error;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace browser
