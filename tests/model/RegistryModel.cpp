/*
 * Replays a sequence of operations one by one on a real registry and on plain containers that
 * predict it, and stops at the first difference. After an operation, the futures still held and
 * the log lines received since the last check are compared with the prediction. The sinks put
 * those lines into one list shared by the whole process, so runs must follow one another and not
 * overlap. Sequences come from a seeded generator or from raw bytes, and an operation that fails
 * is reported with its position and arguments.
 */
#include "tests/model/RegistryModel.h"

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <utility>

#include "platform/Utils/SyncManager.h"

namespace kelo_model {
namespace {

using kelo::SyncManager;
using kelo::VdrSyncCode;

// Few ids, so that operations in a short sequence meet on the same entry. The largest value would
// expose an id cut to fewer bits.
constexpr std::uint64_t kIds[] = {0, 1, 2, 3, std::numeric_limits<std::uint64_t>::max()};
// Past these limits the oldest held handle or future is dropped, which bounds the work of
// CheckFutures.
constexpr std::size_t kMaxHeldPromises = 8;
constexpr std::size_t kMaxHeldFutures = 16;

struct RawLine {
  bool android;
  int priority;
  std::string label;  // tag, or level label
  std::string text;
};

// Built on first use, so a sink call made before main already finds a constructed list.
std::vector<RawLine>& RawLines() {
  static std::vector<RawLine> lines;
  return lines;
}

// Line numbers are left out: TakeRecords checks that they agree within a pair, and an edit that
// moves a logging statement does not change the comparison.
struct Record {
  std::string function;
  std::string message;
  bool operator==(const Record& other) const {
    return function == other.function && message == other.message;
  }
};

std::string Describe(const std::vector<Record>& records) {
  std::string text = "[";
  for (const Record& r : records) text += " " + r.function + ": \"" + r.message + "\"";
  return text + " ]";
}

// Turns what both sinks received into records, checking that every Android
// line is followed by its diagnostics twin with the same file, line and
// message. Clears the recorder.
std::string TakeRecords(std::vector<Record>& records) {
  static const std::regex kAndroid(R"(^(\w+)<(\d+)>: SyncManager\.cpp:(\d+)  (.*)$)");
  static const std::regex kDiagnostics(R"(^SyncManager\.cpp:(\d+)  (.*)$)");
  std::vector<RawLine> lines;
  // The swap empties the shared list even when a check below fails, so the next call sees new
  // lines alone.
  lines.swap(RawLines());
  records.clear();
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    const RawLine& a = lines[i];
    std::smatch am, dm;
    // A good line looks like "dump<12>: SyncManager.cpp:12  text". Groups 2 and 3 are its two line
    // numbers and must be equal.
    if (!a.android || a.priority != 4 || a.label != "PerfSyncManager" ||
        !std::regex_match(a.text, am, kAndroid) || am[2] != am[3]) {
      return "unexpected Android line: " + a.label + " " + a.text;
    }
    if (i + 1 >= lines.size()) return "no diagnostics line after: " + a.text;
    const RawLine& d = lines[i + 1];
    if (d.android || d.label != "[INFO   ]:" || !std::regex_match(d.text, dm, kDiagnostics) ||
        dm[1] != am[2] || dm[2] != am[4]) {
      return "diagnostics line does not match \"" + a.text + "\": " + d.label + d.text;
    }
    records.push_back({am[1], am[4]});
  }
  return "";
}

// "size:N,content:(id f)..." or "empty" as (id, fetch) pairs in order.
bool ParseDump(const std::string& text, std::vector<std::pair<std::uint64_t, bool>>& groups) {
  groups.clear();
  if (text == "empty") return true;
  static const std::regex kWhole(R"(^size:(\d+),content:((\(\d+ [01]\))+)$)");
  static const std::regex kGroup(R"(\((\d+) ([01])\))");
  std::smatch match;
  if (!std::regex_match(text, match, kWhole)) return false;
  // The iterator below points into this string, so it needs a named copy that outlives the loop.
  const std::string body = match[2];
  for (std::sregex_iterator it(body.begin(), body.end(), kGroup), end; it != end; ++it) {
    groups.emplace_back(std::stoull((*it)[1]), (*it)[2] == "1");
  }
  // The announced size must match the groups found: "size:2,content:(1 0)(3 1)" gives {1, false}
  // and {3, true}, while the same groups after "size:3" are refused.
  return std::stoull(match[1]) == groups.size() && !groups.empty();
}

// Holds the real registry and the model for a single run. Handles and futures refer to their
// promise by its index in m_states, so they keep finding it after the entry is gone.
class Driver {
 public:
  std::string Run(const std::vector<Op>& ops) {
    // After a failed operation the registry is destroyed with the Driver, later than the clear at
    // the end of Run. Anything logged then is dropped here, before the next registry exists.
    RawLines().clear();
    m_registry = std::make_unique<SyncManager>();
    for (std::size_t i = 0; i < ops.size() && m_error.empty(); ++i) {
      Step(ops[i]);
      if (!m_error.empty())
        m_error = "operation " + std::to_string(i) + " " + ToString(ops[i]) + ": " + m_error;
    }
    if (m_error.empty()) Finish();
    RawLines().clear();
    return m_error;
  }

 private:
  struct PromiseState {
    bool ready = false;
    int value = 0;
    int handles = 0;  // the entry's and the producers'
  };
  struct Entry {
    bool fetch = false;
    std::size_t state = 0;
  };
  struct HeldPromise {
    SyncManager::PromiseHandle handle;
    std::size_t state;
  };
  struct HeldFuture {
    SyncManager::SharedFuture future;
    std::size_t state;
  };

  // Later checks still run after a failure, so only the first message is kept.
  void Fail(const std::string& what) {
    if (m_error.empty()) m_error = what;
  }

  // The last handle of a promise without a value sets kTornDown.
  void Release(std::size_t state) {
    PromiseState& s = m_states[state];
    // With the entry and one producer the count is 2. Removing the entry leaves 1 and the promise
    // stays pending until that producer lets go.
    if (--s.handles == 0 && !s.ready) {
      s.ready = true;
      s.value = static_cast<int>(VdrSyncCode::kTornDown);
    }
  }

  // A new entry gets a new promise whose count starts at 1, for the entry itself. After a teardown
  // the same id therefore gets another index, and older futures stay tied to the old one.
  Entry& GetOrCreate(std::uint64_t id) {
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
      m_states.push_back({false, 0, 1});
      it = m_entries.emplace(id, Entry{false, m_states.size() - 1}).first;
    }
    return it->second;
  }

  // Predicts the removal of one entry. An id without an entry gets one first, so tearing down an
  // unknown id still expects a log line, with "fetch false".
  void ExpectTeardown(std::uint64_t id, std::vector<Record>& expected) {
    Entry& entry = GetOrCreate(id);
    expected.push_back({"removeOneNode", "destory " + std::to_string(id) + " sharedF fetch " +
                                             (entry.fetch ? "true" : "false")});
    PromiseState& s = m_states[entry.state];
    // Without a fetch no producer can supply a value, so the teardown does. A fetched promise is
    // left to its producers, and Release settles it if none is left.
    if (!entry.fetch && !s.ready) {
      s.ready = true;
      s.value = static_cast<int>(VdrSyncCode::kTornDown);
    }
    // Copied before the erase, which ends the life of what entry refers to.
    const std::size_t state = entry.state;
    m_entries.erase(id);
    Release(state);
  }

  void CheckDump(const std::string& text) {
    std::vector<std::pair<std::uint64_t, bool>> groups;
    if (!ParseDump(text, groups)) return Fail("malformed dump: " + text);
    // The order of the groups is free, so sets are compared. The size test catches repeats that a
    // set would hide: "(1 0)(1 0)" is two groups but one element.
    std::set<std::pair<std::uint64_t, bool>> actual(groups.begin(), groups.end()), expected;
    for (const auto& [id, entry] : m_entries) expected.emplace(id, entry.fetch);
    if (actual.size() != groups.size() || actual != expected) {
      Fail("dump \"" + text + "\" does not match the model's " + std::to_string(expected.size()) +
           " entries");
    }
  }

  void CheckFutures() {
    for (const HeldFuture& held : m_futures) {
      const PromiseState& s = m_states[held.state];
      // A zero wait only polls, so a promise that is wrongly pending is reported instead of
      // blocking the run.
      const bool ready = held.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (ready != s.ready) {
        return Fail(std::string("a future copy is ") + (ready ? "ready" : "not ready") +
                    ", the model says otherwise");
      }
      if (ready && static_cast<int>(held.future.get()) != s.value) {
        return Fail("a future copy holds " + std::to_string(static_cast<int>(held.future.get())) +
                    ", the model " + std::to_string(s.value));
      }
    }
  }

  // An empty expectation counts too: an operation that predicts no records fails if the registry
  // logs anything.
  void CheckRecords(const std::vector<Record>& expected) {
    std::vector<Record> actual;
    const std::string error = TakeRecords(actual);
    if (!error.empty()) return Fail(error);
    if (!(actual == expected)) {
      Fail("log records " + Describe(actual) + ", expected " + Describe(expected));
    }
  }

  // Makes the real call and applies the same change to the model, then compares logs and futures.
  // Only destoryAll on a non-empty registry does its own comparison and returns early.
  void Step(const Op& op) {
    std::vector<Record> expected;
    switch (op.kind) {
      case OpKind::kGetFuture: {
        auto [ok, future] = m_registry->getFuture(op.id);
        if (!ok || !future.valid()) Fail("getFuture returned no future");
        m_futures.push_back({future, GetOrCreate(op.id).state});
        if (m_futures.size() > kMaxHeldFutures) m_futures.erase(m_futures.begin());
        break;
      }
      case OpKind::kGetPromise: {
        auto it = m_entries.find(op.id);
        // A promise can be taken once per entry, so an absent id or an entry not yet fetched
        // should succeed and a second call should yield an empty handle.
        const bool expectTaken = it == m_entries.end() || !it->second.fetch;
        auto [taken, handle] = m_registry->getPromise(op.id);
        if (taken != expectTaken || (handle != nullptr) != expectTaken) {
          Fail(std::string("getPromise returned (") + (taken ? "true" : "false") + ", " +
               (handle ? "handle" : "empty") + ")");
          break;
        }
        if (!taken) break;
        Entry& entry = GetOrCreate(op.id);
        entry.fetch = true;
        ++m_states[entry.state].handles;
        m_promises.push_back({handle, entry.state});
        // Index 0 is the oldest handle, never the one just added. Dropping it may settle its
        // promise with kTornDown.
        if (m_promises.size() > kMaxHeldPromises) DropPromise(0);
        break;
      }
      case OpKind::kSetValue: {
        if (m_promises.empty()) break;
        // The slot wraps to what is held: slot 10 with 4 handles picks index 2.
        HeldPromise& held = m_promises[op.slot % m_promises.size()];
        PromiseState& s = m_states[held.state];
        if (s.ready) break;  // a producer sets one value at most
        held.handle->set_value(static_cast<VdrSyncCode>(op.value));
        s.ready = true;
        s.value = op.value;
        break;
      }
      case OpKind::kDropPromise:
        if (!m_promises.empty()) DropPromise(op.slot % m_promises.size());
        break;
      case OpKind::kDropFuture:
        if (!m_futures.empty()) m_futures.erase(m_futures.begin() + op.slot % m_futures.size());
        break;
      case OpKind::kDestoryNode:
        m_registry->destoryNode(op.id);
        ExpectTeardown(op.id, expected);
        break;
      case OpKind::kDestoryAll: {
        m_registry->destoryAll();
        // With no entries no log line is expected, which the common check after the switch
        // confirms.
        if (m_entries.empty()) break;
        // The per-entry lines follow the dump's order, which is the map's.
        std::vector<Record> actual;
        const std::string error = TakeRecords(actual);
        if (!error.empty()) return Fail(error);
        const std::string prefix = "debugshow:";
        if (actual.empty() || actual[0].function != "destoryAll" ||
            actual[0].message.compare(0, prefix.size(), prefix) != 0) {
          return Fail("destoryAll did not start with a debugshow line: " + Describe(actual));
        }
        const std::string dump = actual[0].message.substr(prefix.size());
        // The dump is checked against the model before its order is used to predict the teardown
        // lines that follow it.
        CheckDump(dump);
        std::vector<std::pair<std::uint64_t, bool>> order;
        ParseDump(dump, order);
        expected.push_back(actual[0]);
        for (const auto& group : order) ExpectTeardown(group.first, expected);
        if (!m_entries.empty()) Fail("entries left after destoryAll");
        if (!(actual == expected)) {
          Fail("log records " + Describe(actual) + ", expected " + Describe(expected));
        }
        if (m_registry->dump() != "empty") Fail("registry not empty after destoryAll");
        CheckFutures();
        // The records were already taken and compared above, so the common check must not run with
        // the filled expected list.
        return;
      }
      case OpKind::kDump:
        CheckDump(m_registry->dump());
        break;
      // Marks the number of kinds; neither RandomOps nor DecodeOps produces it.
      case OpKind::kCount:
        break;
    }
    CheckRecords(expected);
    CheckFutures();
  }

  void DropPromise(std::size_t index) {
    // The index is read before the erase removes the element. The erase lets go of the real
    // handle, and Release then does the same in the model.
    const std::size_t state = m_promises[index].state;
    m_promises.erase(m_promises.begin() + index);
    Release(state);
  }

  // Destroys the registry with handles still held, then lets them go.
  void Finish() {
    m_registry.reset();
    // Promises with producers stay pending here; those held by the entry alone are settled now.
    for (auto& [id, entry] : m_entries) Release(entry.state);
    m_entries.clear();
    CheckRecords({});
    CheckFutures();
    if (!m_error.empty()) {
      m_error = "after the registry's destruction: " + m_error;
      return;
    }
    while (!m_promises.empty()) DropPromise(m_promises.size() - 1);
    CheckFutures();
    // Checks the model itself: once no handle is left, each promise must have been settled.
    for (const PromiseState& s : m_states) {
      if (!s.ready) Fail("a promise without a value outlived every handle");
    }
    if (!m_error.empty()) m_error = "after every handle was released: " + m_error;
  }

  std::unique_ptr<SyncManager> m_registry;
  // Only grows during a run, since handles and futures keep indexes into it.
  std::vector<PromiseState> m_states;
  std::map<std::uint64_t, Entry> m_entries;
  std::vector<HeldPromise> m_promises;
  std::vector<HeldFuture> m_futures;
  std::string m_error;
};

}  // namespace

// The name table follows the order of OpKind, so a new kind needs its name at the same position.
// The kind must be below kCount.
std::string ToString(const Op& op) {
  static const char* const kNames[] = {"getFuture",  "getPromise",  "setValue",   "dropPromise",
                                       "dropFuture", "destoryNode", "destoryAll", "dump"};
  std::string text = kNames[static_cast<int>(op.kind)];
  switch (op.kind) {
    case OpKind::kGetFuture:
    case OpKind::kGetPromise:
    case OpKind::kDestoryNode:
      return text + "(" + std::to_string(op.id) + ")";
    case OpKind::kSetValue:
      return text + "(slot " + std::to_string(op.slot) + ", " + std::to_string(op.value) + ")";
    case OpKind::kDropPromise:
    case OpKind::kDropFuture:
      return text + "(slot " + std::to_string(op.slot) + ")";
    default:
      return text + "()";
  }
}

std::string RunAndCompare(const std::vector<Op>& ops) { return Driver().Run(ops); }

std::vector<Op> RandomOps(std::uint64_t seed, std::size_t count) {
  std::mt19937_64 random(seed);
  // Relative weights of the operation kinds, in OpKind order.
  std::discrete_distribution<int> kind({30, 20, 15, 8, 8, 15, 3, 6});
  std::vector<Op> ops;
  for (std::size_t i = 0; i < count; ++i) {
    ops.push_back({static_cast<OpKind>(kind(random)), kIds[random() % std::size(kIds)],
                   static_cast<unsigned>(random() % 64), static_cast<int>(random() % 13)});
  }
  return ops;
}

// Bytes 9, 7, 20 give kind 9 % 8 = 1 (getPromise), id kIds[7 % 5] = 2, slot 20 and value 20 % 16 =
// 4. An id byte of 128 or more is used as the id itself.
std::vector<Op> DecodeOps(const std::uint8_t* data, std::size_t size) {
  std::vector<Op> ops;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint8_t id = data[i + 1];
    ops.push_back({static_cast<OpKind>(data[i] % static_cast<int>(OpKind::kCount)),
                   (id & 0x80) ? id : kIds[id % std::size(kIds)], data[i + 2],
                   static_cast<int>(data[i + 2] % 16)});
  }
  return ops;
}

void LogRecorder::Android(int priority, const char* tag, const std::string& text) {
  // A std::string cannot be built from a null pointer, so a null tag is kept as "", which
  // TakeRecords then reports as unexpected.
  RawLines().push_back({true, priority, tag ? tag : "", text});
}

void LogRecorder::Diagnostics(const char* level, const std::string& text) {
  RawLines().push_back({false, 0, level ? level : "", text});
}

}  // namespace kelo_model
