/*
 * Collects what a test's standard streams receive in a temporary file and splits it into lines of
 * the two log sinks and other output. Stopping the capture returns the parsed lines and passes the
 * other output on to stdout. The checks then join an Android line and the diagnostics line after
 * it into one record, and compare the records with the expected ones and with the library's source
 * text.
 */
#include "tests/support/SinkCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace kelo_test {

SinkLine ParseSinkLine(const std::string& line) {
  // liblog's host loggers: Debian's writes
  //   "<tag> <prio> MM-DD hh:mm:ss <pid> <tid> <message>",
  // the platform's own host liblog "MM-DD hh:mm:ss.mmm <pid> <tid> <prio> <tag>: <message>".
  static const std::regex kDebian(
      R"(^(\S+) ([VDIWEF]) \d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? +\d+ +\d+ (.*)$)");
  static const std::regex kPlatform(
      R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d+ +\d+ +\d+ ([VDIWEF]) (\S+?) *: (.*)$)");
  static const std::string kLabel = "[INFO   ]:";
  std::smatch match;
  if (std::regex_match(line, match, kDebian)) {
    // Both liblog formats end up with the same prefix, tag before priority, as in "PerfSyncManager
    // I", so the checks need not know which one was read.
    return {SinkLine::Sink::kAndroid, match[1].str() + " " + match[2].str(), match[4]};
  }
  if (std::regex_match(line, match, kPlatform)) {
    return {SinkLine::Sink::kAndroid, match[2].str() + " " + match[1].str(), match[3]};
  }
  if (line.compare(0, kLabel.size(), kLabel) == 0) {
    return {SinkLine::Sink::kDiagnostics, kLabel, line.substr(kLabel.size())};
  }
  return {SinkLine::Sink::kOther, "", line};
}

std::string ToString(const SinkLine& line) {
  const char* sink = line.sink == SinkLine::Sink::kAndroid       ? "android"
                     : line.sink == SinkLine::Sink::kDiagnostics ? "diagnostics"
                                                                 : "other";
  return std::string(sink) + " [" + line.prefix + "] " + line.message;
}

SinkCapture::SinkCapture() {
  char path[] = "/tmp/kelo-sinks-XXXXXX";
  m_file = mkstemp(path);
  if (m_file < 0) std::abort();
  // The open descriptor keeps the file alive, so nothing stays in /tmp even if the test crashes.
  unlink(path);
  m_redirect = std::make_unique<StdStreamsRedirect>(m_file);
}

SinkCapture::~SinkCapture() { Stop(); }

std::vector<SinkLine> SinkCapture::Stop() {
  // A negative descriptor marks a capture already stopped, so the destructor's call after an
  // explicit Stop does nothing.
  if (m_file < 0) return {};
  // The redirect ends before the leftover lines are printed below, as they belong on the test's
  // own stdout.
  m_redirect.reset();

  std::string text;
  char buffer[4096];
  lseek(m_file, 0, SEEK_SET);
  for (ssize_t n; (n = read(m_file, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(m_file);
  m_file = -1;

  std::vector<SinkLine> lines;
  std::string others;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(ParseSinkLine(line));
    if (lines.back().sink == SinkLine::Sink::kOther) others += line + "\n";
  }
  // What is neither sink's line (a failed check's message, a diagnostic the
  // test printed) goes on to the test's own output.
  if (!others.empty()) {
    std::fputs(others.c_str(), stdout);
    std::fflush(stdout);
  }
  return lines;
}

SinkLine AndroidInfo(const std::string& message) {
  return {SinkLine::Sink::kAndroid, "PerfSyncManager I", message};
}

SinkLine Diagnostics(const std::string& message) {
  return {SinkLine::Sink::kDiagnostics, "[INFO   ]:", message};
}

// Reports a malformed line as a test failure and carries on, so one bad line does not hide the
// rest.
std::vector<LogRecord> PairRecords(const std::vector<SinkLine>& lines) {
  static const std::regex kAndroidMessage(R"(^(\w+)<(\d+)>: ([^:]*):(\d+)  (.*)$)");
  static const std::regex kDiagnosticsMessage(R"(^([^:]*):(\d+)  (.*)$)");
  std::vector<LogRecord> records;
  for (size_t i = 0; i < lines.size(); ++i) {
    const SinkLine& android = lines[i];
    std::smatch a;
    // Comparing the line with one rebuilt from its own message tests only the sink and the prefix.
    if (!(android == AndroidInfo(android.message)) ||
        !std::regex_match(android.message, a, kAndroidMessage)) {
      ADD_FAILURE() << "not an Android PERF_LOGI line: " << ToString(android);
      continue;
    }
    EXPECT_EQ(a[2], a[4]) << "line number differs inside " << android.message;
    LogRecord record{a[1], a[3], std::stoi(a[4]), a[5]};
    std::smatch d;
    if (i + 1 >= lines.size() || !(lines[i + 1] == Diagnostics(lines[i + 1].message)) ||
        !std::regex_match(lines[i + 1].message, d, kDiagnosticsMessage)) {
      ADD_FAILURE() << "no diagnostics line after " << ToString(android);
    } else {
      // The next line is consumed only when it is a diagnostics line; otherwise the loop looks at
      // it again as a possible Android line.
      ++i;
      EXPECT_EQ(d[1], record.file) << lines[i].message;
      EXPECT_EQ(d[2], std::to_string(record.line)) << lines[i].message;
      EXPECT_EQ(d[3], record.message) << lines[i].message;
    }
    records.push_back(record);
  }
  return records;
}

void ExpectRegistryLog(const std::vector<SinkLine>& lines,
                       const std::vector<ExpectedRecord>& expected) {
  const std::vector<LogRecord> records = PairRecords(lines);
  // A failed ASSERT leaves this function, so expected[i] below stays in range.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + ": " + expected[i].message);
    EXPECT_EQ(records[i].function, expected[i].function);
    EXPECT_EQ(records[i].file, "SyncManager.cpp");
    EXPECT_EQ(records[i].message, expected[i].message);
    // Ties the logged number to the statement: that source line must contain PERF_LOGI with the
    // format as written in the code, not the expanded message.
    EXPECT_NE(SourceLine("platform/Utils/SyncManager.cpp", records[i].line)
                  .find("PERF_LOGI(\"" + expected[i].format + "\""),
              std::string::npos)
        << "line " << records[i].line << " of SyncManager.cpp is not the logging statement";
  }
}

// Lines count from 1. A missing file or a number past the end gives "", which makes the search in
// ExpectRegistryLog fail.
std::string SourceLine(const std::string& path, int number) {
  std::ifstream file(BesideExecutable(std::string(KELO_SOURCE_DIR) + "/" + path));
  std::string line;
  for (int i = 0; i < number && std::getline(file, line); ++i) {
  }
  return file ? line : "";
}

}  // namespace kelo_test
