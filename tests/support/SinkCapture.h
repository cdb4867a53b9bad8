// Captures what both log sinks really write: the Android log (liblog's host
// logger writes to standard error; on Android, AndroidLogStandIn.cpp does) and
// the host diagnostics sink (standard output). Both descriptors are redirected
// into one file, so the order of the lines across the two sinks is kept.
// Every other line written meanwhile, such as the message of a check that
// failed inside the capture, is passed on to standard output when the capture
// stops.
#ifndef KELO_TESTS_SUPPORT_SINKCAPTURE_H_
#define KELO_TESTS_SUPPORT_SINKCAPTURE_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/StdStreamsRedirect.h"

namespace kelo_test {

struct SinkLine {
  enum class Sink { kAndroid, kDiagnostics, kOther };
  Sink sink;
  // Android: "<tag> <priority letter>", e.g. "PerfSyncManager I".
  // Diagnostics: the level label, e.g. "[INFO   ]:". Other: empty.
  std::string prefix;
  // Android: the message after liblog's time, pid and tid columns.
  // Diagnostics: the text after the level label. Other: the whole line.
  std::string message;

  bool operator==(const SinkLine& other) const {
    return sink == other.sink && prefix == other.prefix && message == other.message;
  }
};

// One line of captured output: liblog's host format (Debian's or the
// platform's own), a diagnostics line, or anything else.
SinkLine ParseSinkLine(const std::string& line);

std::string ToString(const SinkLine& line);
inline void PrintTo(const SinkLine& line, std::ostream* out) { *out << ToString(line); }

class SinkCapture {
 public:
  SinkCapture();
  ~SinkCapture();
  SinkCapture(const SinkCapture&) = delete;
  SinkCapture& operator=(const SinkCapture&) = delete;

  // Restores both descriptors and returns every line written since
  // construction; lines of neither sink are also written to standard output.
  // Later calls return an empty list.
  std::vector<SinkLine> Stop();

 private:
  int m_file = -1;
  std::unique_ptr<StdStreamsRedirect> m_redirect;
};

// Lines to compare against a capture.
SinkLine AndroidInfo(const std::string& message);
SinkLine Diagnostics(const std::string& message);

// One PERF_LOGI line as both sinks received it.
struct LogRecord {
  std::string function;  // Android side only
  std::string file;
  int line = 0;
  std::string message;
};

// Pairs every Android line with the diagnostics line that must follow it and
// checks what the two share: the same file, the same line (written twice on
// the Android side) and the same message. Adds a test failure for every line
// that breaks the pattern.
std::vector<LogRecord> PairRecords(const std::vector<SinkLine>& lines);

// What a test expects of one record: the calling function, the message
// format as written at the logging statement, and the message it produced.
struct ExpectedRecord {
  std::string function;
  std::string format;
  std::string message;
};

// Checks `lines` against `expected` in order. Each record must come from
// platform/Utils/SyncManager.cpp at a line that holds PERF_LOGI(<format>.
void ExpectRegistryLog(const std::vector<SinkLine>& lines,
                       const std::vector<ExpectedRecord>& expected);

// The text of line `number` (1-based) of `path` relative to the source tree,
// or "" when there is no such line. The tree is KELO_SOURCE_DIR; a relative
// one is found beside the test executable, where a platform tree installs
// the test's data.
std::string SourceLine(const std::string& path, int number);

}  // namespace kelo_test

#endif  // KELO_TESTS_SUPPORT_SINKCAPTURE_H_
