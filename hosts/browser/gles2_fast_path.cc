#include "hosts/browser/gles2_fast_path.h"

#include <algorithm>
#include <vector>

namespace browser {

namespace {

constexpr std::string_view kHighpSamplers = "precision highp sampler2D; ";

// A line of the source, with the lines a backslash at its end joins to it.
struct Line {
  size_t start;
  bool directive;         // a preprocessor line
  std::string_view name;  // its directive's name ("version")
};

std::vector<Line> SplitLines(std::string_view source) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < source.size()) {
    size_t next = start;
    size_t end;
    do {
      end = source.find('\n', next);
      next = end == std::string_view::npos ? source.size() : end + 1;
    } while (end != std::string_view::npos && end > start && source[end - 1] == '\\');
    std::string_view text = source.substr(start, next - start);
    size_t hash = text.find_first_not_of(" \t\r\f\v");
    Line line{start, hash != std::string_view::npos && text[hash] == '#', {}};
    if (line.directive) {
      size_t b = std::min(text.find_first_not_of(" \t", hash + 1), text.size());
      size_t e = std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz", b), text.size());
      line.name = text.substr(b, e - b);
    }
    lines.push_back(line);
    start = next;
  }
  return lines;
}

}  // namespace

std::string WithHighpSamplers(std::string_view source) {
  // #version and #extension must come before anything that is not a preprocessor line, so the
  // statement goes at the start of the first line of code after the last of them.
  const std::vector<Line> lines = SplitLines(source);
  size_t first = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].name == "version" || lines[i].name == "extension") first = i + 1;
  }
  while (first < lines.size() && lines[first].directive) ++first;
  std::string out(source);
  if (first < lines.size()) {
    out.insert(lines[first].start, kHighpSamplers);
  } else {
    // Nothing but preprocessor lines.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(kHighpSamplers);
  }
  return out;
}

std::string JoinShaderSource(GLsizei count, const GLchar* const* pieces, const GLint* lengths) {
  std::string out;
  for (GLsizei i = 0; i < count; ++i) {
    if (!pieces[i]) continue;
    if (lengths && lengths[i] >= 0) {
      out.append(pieces[i], static_cast<size_t>(lengths[i]));
    } else {
      out.append(pieces[i]);
    }
  }
  return out;
}

void DrawArrays(GLenum mode, GLint first, GLsizei count) {
  // Client-side indices need the element array binding to be empty; the offsets must fit.
  GLint element_buffer = 0;
  if (mode == GL_TRIANGLE_STRIP && count == 4 && first >= 0 && first <= 0xffff - 3) {
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &element_buffer);
    if (element_buffer == 0) {
      const auto f = static_cast<GLushort>(first);
      const GLushort indices[6] = {f,
                                   static_cast<GLushort>(f + 1),
                                   static_cast<GLushort>(f + 2),
                                   static_cast<GLushort>(f + 2),
                                   static_cast<GLushort>(f + 1),
                                   static_cast<GLushort>(f + 3)};
      glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices);
      return;
    }
  }
  glDrawArrays(mode, first, count);
}

}  // namespace browser
