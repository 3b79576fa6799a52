/*
 * Exercises the Foundation layer through its public calls: serial and delayed dispatch, JSON and
 * property-list parsing, whole-file reads, and line-based standard input and output. Inputs are
 * built in the test, in memory or as files under the test temp directory, and the parsers are
 * checked both for the value they return and for the error text they leave when they refuse. The
 * blocks put on the queues write to locals of the test, so a test has to wait for its queue before
 * it reads them or returns. The standard stream tests rebind the process-wide stdin and stdout;
 * stdout is put back afterwards, stdin is not.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <Foundation/Foundation.h>

namespace {

TEST(DispatchQueue, RunsBlocksInOrderOnItsOwnThread) {
  dispatch_queue_t queue = dispatch_queue_create("worker", nullptr);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "worker");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    // The index is copied because the loop changes it while blocks are still waiting; the rest is
    // captured by reference and must outlive the last block.
    dispatch_async(queue, [&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      EXPECT_TRUE(dispatch_is_current_queue(queue));
    });
  }
  // An empty synchronous block works as a barrier: on a serial queue it returns only once the 100
  // blocks before it have run. Without it the test thread would read the vector and the set while
  // the worker still writes them.
  dispatch_sync(queue, [] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(dispatch_is_current_queue(queue));
}

TEST(DispatchQueue, AfterRunsLaterBlocksInDueOrder) {
  dispatch_queue_t queue = dispatch_queue_create("timers", nullptr);
  std::promise<std::vector<int>> result;
  // Shared ownership, copied into each block, keeps the vector alive for as long as a block still
  // refers to it.
  auto order = std::make_shared<std::vector<int>>();
  auto start = std::chrono::steady_clock::now();
  // The block due last is queued first, so running in order of submission would give 2, 1, 0
  // instead of the wanted 0, 1, 2.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_MSEC), queue, [&, order] {
    order->push_back(2);
    result.set_value(*order);
  });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC), queue,
                 [order] { order->push_back(1); });
  dispatch_async(queue, [order] { order->push_back(0); });
  // Blocks until the 60 ms block has set the promise, which also keeps the promise alive while
  // that block still refers to it.
  auto got = result.get_future().get();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // The clock was read before the due time was computed, so the elapsed time can only come out
  // longer than the delay, not shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(Json, ParsesObjectsAndReportsGarbage) {
  std::string error;
  auto ok = NSJSONSerialization::JSONObjectWithData(R"({"type":"list","n":1})", &error);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["type"], "list");
  // Covers empty text, an unclosed object, a missing value, a cut-off literal and bytes that are
  // not UTF-8. The error is cleared in each round, or a message left by the previous one would
  // satisfy the check.
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "\xff\xfe"}) {
    error.clear();
    EXPECT_FALSE(NSJSONSerialization::JSONObjectWithData(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty());
  }
  // A NUL byte is no JSON text: not after a whole object, not inside a string, not at the end.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after an embedded NUL. As plain C strings the first two would
  // end early and read as a valid object.
  for (std::string_view bad : {"{\"type\":\"list\"}\0garbage"sv, "{\"type\":\"list\"}\0"sv,
                               "{\"type\":\"li\0st\"}"sv, "\0{\"type\":\"list\"}"sv}) {
    error.clear();
    EXPECT_FALSE(NSJSONSerialization::JSONObjectWithData(bad, &error).has_value()) << bad.size();
    EXPECT_FALSE(error.empty());
  }
  // Compact, one line, and invalid UTF-8 does not throw.
  NSJSONObject o = {{"type", "warning"}, {"warning", std::string("a\nb\xff")}};
  std::string text = NSJSONSerialization::dataWithJSONObject(o);
  // The value itself holds a newline, so this fails if the output is broken over lines and also if
  // the newline is written unescaped.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"type\":\"warning\""), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define LEAKS_ARE_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// The inner #if is nested because a preprocessor that lacks __has_feature could not parse the
// call, even behind a defined() test on the same line.
#define LEAKS_ARE_CHECKED 1
#endif
#endif

#ifdef LEAKS_ARE_CHECKED
// Written through, so the allocations cannot be left out; cleared, so nothing holds them.
void* volatile lostBlock = nullptr;

// Loses a few blocks; its frame is gone before the check, so no stack holds them either.
[[gnu::noinline]] void LoseMemory() {
  // Several blocks are lost because a stale pointer left in a register or stack slot would hide
  // one of them from the leak scan, but hardly all eight.
  for (int i = 0; i < 8; ++i) {
    lostBlock = std::malloc(48);
    lostBlock = nullptr;
  }
}

void LoseMemoryThenTerminate() {
  LoseMemory();
  NSApplication::sharedApplication()->terminate(nullptr);
}

// The tools end through terminate, which skips what a normal exit runs; the leak check must not
// be skipped with it.
TEST(ApplicationDeathTest, TerminateRunsTheLeakCheck) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters in a process where queues may already have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // WIFEXITED excludes death by a signal: the child has to exit by itself with a nonzero status
  // and print the leak report to stderr.
  EXPECT_EXIT(
      LoseMemoryThenTerminate(),
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "LeakSanitizer: detected memory leaks");
}
#endif

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PropertyList, ReadsXmlWithEveryKind) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>name</key><string>hid</string>
  <key>psm</key><integer>17</integer>
  <key>neg</key><integer>-3</integer>
  <key>ratio</key><real>0.5</real>
  <key>on</key><true/>
  <key>blob</key><data>AQID</data>
  <key>list</key><array><integer>1</integer><string>x</string></array>
</dict></plist>)";
  std::string error;
  auto plist = NSPropertyListSerialization::propertyListWithData(Bytes(xml), &error);
  ASSERT_TRUE(plist.has_value()) << error;
  EXPECT_EQ(*plist->find("name")->string(), "hid");
  EXPECT_EQ(plist->find("psm")->integer(), 17);
  EXPECT_EQ(plist->find("neg")->integer(), -3);
  // std::get throws if the variant holds another type, so this line also checks that <real> became
  // a double. 0.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(std::get<double>(plist->find("ratio")->value), 0.5);
  EXPECT_EQ(std::get<bool>(plist->find("on")->value), true);
  // AQID is base64 for the three bytes 1, 2, 3.
  EXPECT_EQ(*plist->find("blob")->data(), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(plist->find("list")->array()->size(), 2u);
  EXPECT_EQ(plist->find("missing"), nullptr);
}

TEST(PropertyList, ReadsBinaryAndRefusesGarbage) {
  // bplist00 holding the dictionary {"a": 1}.
  const uint8_t binary[] = {'b',  'p',  'l',  'i',  's',  't',  '0',  '0',  0xd1, 0x01,
                            0x02, 0x51, 'a',  0x10, 0x01, 0x08, 0x0b, 0x0d, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f};
  auto plist = NSPropertyListSerialization::propertyListWithData(
      std::vector<uint8_t>(binary, binary + sizeof(binary)));
  ASSERT_TRUE(plist.has_value());
  EXPECT_EQ(plist->find("a")->integer(), 1);

  // The third text has the binary magic but is only ten bytes long, too short for the 32-byte
  // trailer that a binary property list ends with.
  for (const std::string& bad : {std::string(), std::string("not a plist"),
                                 std::string("bplist00\x01\x02"), std::string("<plist><dict>")}) {
    std::string error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(Bytes(bad), &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Files, ReadsWholeFileOrSaysWhy) {
  std::string path = ::testing::TempDir() + "/foundation_whole_file";
  // A size of 200000 with a NUL inside shows up a reader that stops after one buffer or treats the
  // content as a C string.
  std::string content(200000, 'x');
  content[12345] = '\0';
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is read back.
  std::ofstream(path, std::ios::binary) << content;
  auto data = NSData::dataWithContentsOfFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(data->begin(), data->end()), content);
  std::string error;
  EXPECT_FALSE(NSData::dataWithContentsOfFile(path + ".missing", &error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST(StandardInput, ReadsLinesAndSkipsOverlongOnes) {
  std::string path = ::testing::TempDir() + "/foundation_stdin";
  // With a limit of 10 the four lines are "first" (5, fits), fifty y's (too long), an empty one,
  // and "last" without a newline.
  std::ofstream(path, std::ios::binary) << "first\n" << std::string(50, 'y') << "\n\nlast";
  ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  std::string line;
  EXPECT_EQ(NSReadStandardInputLine(&line, 10), NSReadLineResult::Line);
  EXPECT_EQ(line, "first");
  // An overlong line is consumed to its end and leaves the string empty. The next call therefore
  // returns the empty line and not the remaining y's.
  EXPECT_EQ(NSReadStandardInputLine(&line, 10), NSReadLineResult::TooLong);
  EXPECT_EQ(line, "");
  EXPECT_EQ(NSReadStandardInputLine(&line, 10), NSReadLineResult::Line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(NSReadStandardInputLine(&line, 10), NSReadLineResult::Line);
  EXPECT_EQ(line, "last");
  // The unterminated "last" still counted as a line; the end is reported only by the call after
  // it.
  EXPECT_EQ(NSReadStandardInputLine(&line, 10), NSReadLineResult::End);
}

TEST(StandardOutput, LinesFromManyThreadsStayWhole) {
  std::string path = ::testing::TempDir() + "/foundation_stdout";
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, because freopen closes the one that
  // stdout was using.
  int saved = dup(1);
  ASSERT_NE(std::freopen(path.c_str(), "w", stdout), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats one letter, a to d, so two mixed lines show up as a wrong length or as
      // a second letter in the line.
      for (int i = 0; i < 200; ++i) NSWriteLine(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  // The flush has to come before dup2, or lines still buffered would go to the restored output and
  // be missing from the count of 4 * 200 = 800.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 100u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
