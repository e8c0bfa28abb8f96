// The platform layer's own tests, run natively on Linux (also with the Linux guard off, as
// macOS builds it) and, built for Windows, under wine. Real files and folders in the current
// folder (the caller gives a fresh one), second processes that hold a lock or keep a file open,
// the store's line ends, non-ASCII names and the local offset in the zone the caller sets.
//
//   platform_test                       every test below
//   platform_test offset SECONDS        the local offset now and at two fixed instants is
//                                       SECONDS (DST: a second number for July, optional)
//   platform_test hold-lock NAME        (child) locks NAME, says so, holds it until told
//   platform_test hold-open NAME        (child) keeps NAME open as another program would
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "timeutil/local_time.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace rg::platform;
using namespace std::chrono_literals;

int passed = 0;
int failed = 0;

void check(bool ok, const char* what, int line) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAILED line %d: %s\n", line, what);
}

#define CHECK(expr) check((expr), #expr, __LINE__)
// An OsError that is no error.
#define CHECK_OK(expr)                                                                                     \
  do {                                                                                                     \
    const OsError check_error_ = (expr);                                                                   \
    if (check_error_) std::printf("  error code %d system %lu\n", check_error_.code, check_error_.system); \
    check(!check_error_, #expr, __LINE__);                                                                 \
  } while (false)

OsPath path(const std::string& utf8) { return os_path_from_utf8(utf8); }

bool exists(const std::string& name) {
  File file;
  std::uint64_t size = 0;
  return !File::open_for_reading(path(name), file, size);
}

void write_file(const std::string& name, const std::string& text) {
  File file;
  CHECK_OK(File::open_for_writing(path(name), file));
  CHECK_OK(file.truncate());
  std::size_t put = 0;
  CHECK_OK(file.write(text.data(), text.size(), put));
  CHECK(put == text.size());
  CHECK_OK(file.close());
}

std::string read_file(const std::string& name) {
  File file;
  std::uint64_t size = 0;
  if (File::open_for_reading(path(name), file, size)) return "<unreadable>";
  std::string text;
  char chunk[7];  // small, so that reads go on to the end
  while (true) {
    std::size_t got = 0;
    if (file.read(chunk, sizeof chunk, got)) return "<read error>";
    if (got == 0) break;
    text.append(chunk, got);
  }
  return text;
}

bool wait_for(const std::string& name) {
  for (int i = 0; i < 3000; ++i) {
    if (exists(name)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A second process running this program with `role` on `name`, which says when it is ready and
// ends (without closing anything) once told to.
class Child {
 public:
  Child(const char* self, const char* role, const std::string& name) : name_(name) {
    std::string command = std::string("\"") + self + "\" " + role + " " + name;
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd /c strips one pair of quotes
#endif
    runner_ = std::thread([this, command] { status_ = std::system(command.c_str()); });
    ready_ = wait_for(name + ".ready");
  }
  bool ready() const { return ready_; }
  int finish() {
    write_file(name_ + ".release", "");
    runner_.join();
    return status_;
  }

 private:
  std::string name_;
  std::thread runner_;
  std::atomic<int> status_{-1};
  bool ready_ = false;
};

[[noreturn]] void child_main(const std::string& role, const std::string& name) {
  File held;
  std::FILE* stream = nullptr;
  if (role == "hold-lock") {
    if (File::open_for_writing(path(name), held) || held.lock(5000ms)) std::_Exit(3);
  } else {
    // As another program opens a file (the C library's default sharing on Windows).
    stream = std::fopen(name.c_str(), "rb");
    if (stream == nullptr) std::_Exit(4);
  }
  write_file(name + ".ready", "");
  if (!wait_for(name + ".release")) std::_Exit(5);
  // Ends with the file still open and locked: the system lets go of both.
  std::_Exit(0);
}

void test_random() {
  unsigned char a[64] = {};
  unsigned char b[64] = {};
  std::size_t filled = 0;
  CHECK_OK(random_bytes(a, sizeof a, filled));
  CHECK(filled == sizeof a);
  CHECK_OK(random_bytes(b, sizeof b, filled));
  CHECK(std::memcmp(a, b, sizeof a) != 0);
  int zero = 0;
  for (unsigned char c : a) zero += c == 0 ? 1 : 0;
  CHECK(zero < 16);
}

void test_files_and_folders() {
  // Folders with parents; an existing one is fine, a file in the way is not.
  CHECK_OK(make_directories(path("home/.velmor/usage")));
  CHECK(is_directory(path("home/.velmor/usage")));
  CHECK_OK(make_directories(path("home/.velmor/usage")));
  CHECK_OK(make_directories(path("home/.velmor/usage/")));
  write_file("home/plain", "x");
  const OsError blocked = make_directories(path("home/plain"));
  CHECK(blocked.code == EEXIST);
  CHECK(bool(make_directories(path("home/plain/below"))));

  // Reading: missing files and paths through a file count as absent; a folder is refused.
  File file;
  std::uint64_t size = 0;
  const OsError missing = File::open_for_reading(path("home/missing"), file, size);
  CHECK(missing && means_absent(missing));
  const OsError through_file = File::open_for_reading(path("home/plain/x"), file, size);
  CHECK(through_file && means_absent(through_file));
  const OsError folder = File::open_for_reading(path("home"), file, size);
#ifdef _WIN32
  CHECK(folder.code == EACCES);
#else
  CHECK(folder.code == EISDIR);
#endif
  CHECK(!means_absent(folder));

  // Writing never truncates by itself; truncate() empties and rewinds.
  write_file("home/t", "hello world");
  {
    File t;
    CHECK_OK(File::open_for_writing(path("home/t"), t));
    CHECK_OK(t.close());
  }
  CHECK(read_file("home/t") == "hello world");
  {
    File t;
    CHECK_OK(File::open_for_writing(path("home/t"), t));
    std::size_t put = 0;
    CHECK_OK(t.write("HELLO", 5, put));
    CHECK_OK(t.truncate());
    CHECK_OK(t.write("ok", 2, put));
  }
  CHECK(read_file("home/t") == "ok");
  CHECK(File::open_for_reading(path("home/t"), file, size).code == 0 && size == 2);
  CHECK_OK(file.close());
}

void test_replace_and_same_file() {
  write_file("home/store", "old");
  File temporary;
  CHECK_OK(File::open_for_writing(path("home/store.tmp"), temporary));
  std::size_t put = 0;
  CHECK_OK(temporary.write("new", 3, put));
  bool same = false;
  CHECK_OK(temporary.is_named(path("home/store.tmp"), same));
  CHECK(same);
  CHECK_OK(temporary.is_named(path("home/store"), same));
  CHECK(!same);
  // Renamed while open and locked, as the store's writer does it.
  CHECK_OK(temporary.lock(100ms));
  CHECK_OK(temporary.settle());
  // A reader of the old store (opened as the store's loader opens it): POSIX replaces the file
  // under it; Windows may refuse (classic rename semantics), and then the old store stays whole
  // and the replace goes through once the reader has closed it.
  File reader;
  std::uint64_t size = 0;
  CHECK_OK(File::open_for_reading(path("home/store"), reader, size));
  const OsError replaced = replace_file(path("home/store.tmp"), path("home/store"));
#ifdef _WIN32
  CHECK(!replaced || (replaced.system_style && replaced.system == 5 && replaced.code == EACCES));
  if (replaced) CHECK(read_file("home/store") == "old");
#else
  CHECK(!replaced);
#endif
  CHECK_OK(reader.close());
  if (replaced) CHECK_OK(replace_file(path("home/store.tmp"), path("home/store")));
  CHECK_OK(temporary.is_named(path("home/store.tmp"), same));
  CHECK(!same);
  CHECK_OK(temporary.is_named(path("home/store"), same));
  CHECK(same);
  CHECK_OK(temporary.close());
  CHECK(read_file("home/store") == "new");
  CHECK(!exists("home/store.tmp"));

  // A missing source: the interpreter's os.replace error (with the Windows code on Windows).
  const OsError gone = replace_file(path("home/store.tmp"), path("home/store"));
  CHECK(gone.code == ENOENT);
#ifdef _WIN32
  CHECK(gone.system_style && gone.system == 2);
#else
  CHECK(!gone.system_style && gone.system == 0);
#endif
}

// A file's identity and kind, removing, second names and symbolic links, as the shared store
// uses them: a replace gives the store a new identity; only a regular file is regular.
void test_identity_names_and_links() {
  write_file("home/versioned", "one");
  File first;
  std::uint64_t size = 0;
  CHECK_OK(File::open_for_reading(path("home/versioned"), first, size));
  FileIdentity before;
  bool regular = false;
  CHECK_OK(first.status(before, regular));
  CHECK(regular && before.size == 3);
  FileIdentity again;
  CHECK_OK(first.status(again, regular));
  CHECK(again == before);
  // Closed before the replace: Windows refuses to replace a file that a handle holds open.
  CHECK_OK(first.close());
  write_file("home/versioned.tmp", "two!");
  CHECK_OK(replace_file(path("home/versioned.tmp"), path("home/versioned")));
  File second;
  CHECK_OK(File::open_for_reading(path("home/versioned"), second, size));
  FileIdentity after;
  CHECK_OK(second.status(after, regular));
  CHECK(!(after == before) && after.size == 4);
  CHECK_OK(second.close());

  File folder;
  const OsError opened = File::open_for_reading(path("home"), folder, size);
  CHECK(bool(opened));  // a folder is refused at open, as the interpreter's open() refuses it

  CHECK_OK(link_file(path("home/versioned"), path("home/versioned.second")));
  CHECK(read_file("home/versioned.second") == "two!");
  CHECK(link_file(path("home/versioned"), path("home/versioned.second")).code == EEXIST);
  bool is_link = true;
  CHECK_OK(is_symbolic_link(path("home/versioned"), is_link));
  CHECK(!is_link);
  CHECK(means_absent(is_symbolic_link(path("home/none"), is_link)));
  CHECK_OK(remove_file(path("home/versioned.second")));
  CHECK(!exists("home/versioned.second"));
  CHECK(remove_file(path("home/versioned.second")).code == ENOENT);

#ifndef _WIN32
  // A FIFO opens without waiting for a writer, and is no regular file; a symbolic link is one.
  CHECK(::mkfifo("home/fifo", 0600) == 0);
  File fifo;
  CHECK_OK(File::open_for_reading(path("home/fifo"), fifo, size));
  FileIdentity ignored;
  CHECK_OK(fifo.status(ignored, regular));
  CHECK(!regular);
  CHECK(::symlink("versioned", "home/link") == 0);
  CHECK_OK(is_symbolic_link(path("home/link"), is_link));
  CHECK(is_link);
#endif
}

void test_locks_in_process() {
  File first;
  File second;
  CHECK_OK(File::open_for_writing(path("home/lock"), first));
  CHECK_OK(File::open_for_writing(path("home/lock"), second));
  bool acquired = false;
  CHECK_OK(first.try_lock(acquired));
  CHECK(acquired);
  CHECK_OK(second.try_lock(acquired));
  CHECK(!acquired);
  // The lock never stops others from writing or reading the file.
  std::size_t put = 0;
  CHECK_OK(second.write("data", 4, put));
  CHECK(read_file("home/lock") == "data");
  const auto start = std::chrono::steady_clock::now();
  const OsError timed_out = second.lock(150ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  CHECK(bool(timed_out));
  CHECK(waited >= 150ms);
#ifdef _WIN32
  CHECK(timed_out.code == EACCES && timed_out.system == 33);
#else
  CHECK(timed_out.code == EWOULDBLOCK);
#endif
  CHECK_OK(first.unlock());
  CHECK_OK(second.lock(150ms));
  CHECK_OK(first.try_lock(acquired));
  CHECK(!acquired);
  // Closing the holder lets go.
  CHECK_OK(second.close());
  CHECK_OK(first.lock(150ms));
}

void test_second_process(const char* self) {
  // A lock held by another process: refused while it runs, granted once it has ended.
  write_file("lockfile", "");
  {
    Child holder(self, "hold-lock", "lockfile");
    CHECK(holder.ready());
    File mine;
    CHECK_OK(File::open_for_writing(path("lockfile"), mine));
    bool acquired = true;
    CHECK_OK(mine.try_lock(acquired));
    CHECK(!acquired);
    CHECK(bool(mine.lock(200ms)));
    CHECK(holder.finish() == 0);
    CHECK_OK(mine.lock(5000ms));
  }

  // A store that another program keeps open: POSIX replaces it, Windows refuses (the interpreter's
  // os.replace fails the same way there); the old content stays whole either way.
  write_file("held", "old");
  {
    Child reader(self, "hold-open", "held");
    CHECK(reader.ready());
    write_file("held.tmp", "new");
    const OsError error = replace_file(path("held.tmp"), path("held"));
#ifdef _WIN32
    CHECK(error.system_style && (error.system == 5 || error.system == 32));
    CHECK(error.code == EACCES);
    CHECK(read_file("held") == "old");
#else
    CHECK(!error);
    CHECK(read_file("held") == "new");
#endif
    CHECK(reader.finish() == 0);
  }
  // Once the other program has closed it, the replace goes through.
  if (exists("held.tmp")) CHECK_OK(replace_file(path("held.tmp"), path("held")));
  CHECK(read_file("held") == "new");
}

void test_line_ends() {
  // The store's rows end with the platform's text line end; read back byte for byte.
  const std::string rows[] = {"{\"session_id\":\"a\"}", "{\"session_id\":\"b\"}"};
  std::string text;
  for (const std::string& row : rows) text += row + std::string(kLineEnd);
  write_file("home/lines.jsonl", text);
  const std::string back = read_file("home/lines.jsonl");
#ifdef _WIN32
  CHECK(back == "{\"session_id\":\"a\"}\r\n{\"session_id\":\"b\"}\r\n");
#else
  CHECK(back == "{\"session_id\":\"a\"}\n{\"session_id\":\"b\"}\n");
#endif
  CHECK(back.size() == 2 * (rows[0].size() + kLineEnd.size()));
}

void test_wide_names() {
  // A user name outside ASCII, in both scripts, with the store's own folders and files.
  for (const std::string user : {"Zo\xC3\xAB", "\xE5\xB1\xB1\xE7\x94\xB0"}) {
    const std::string dir = "users/" + user + "/.velmor/usage";
    CHECK_OK(make_directories(path(dir)));
    CHECK(is_directory(path(dir)));
    write_file(dir + "/sessions.tmp", "{\"user\":\"" + user + "\"}" + std::string(kLineEnd));
    CHECK_OK(replace_file(path(dir + "/sessions.tmp"), path(dir + "/sessions.jsonl")));
    CHECK(read_file(dir + "/sessions.jsonl") == "{\"user\":\"" + user + "\"}" + std::string(kLineEnd));
    File file;
    CHECK_OK(File::open_for_writing(path(dir + "/sessions.jsonl"), file));
    bool same = false;
    CHECK_OK(file.is_named(path(dir + "/sessions.jsonl"), same));
    CHECK(same);
  }
#ifdef _WIN32
  CHECK(path("Zo\xC3\xAB") == std::wstring(L"Zo\u00EB"));
  CHECK(path("\xE5\xB1\xB1\xE7\x94\xB0") == std::wstring(L"\u5C71\u7530"));
#endif
}

void test_time_conversions() {
  std::int64_t now = 0;
  CHECK_OK(current_time(now));
  CHECK(now > 1700000000 && now < 4102444800);  // after 2023, before 2100
  CivilTime t{};
  CHECK(utc_time(0, t));
  CHECK(t.year == 1970 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0 && t.second == 0);
  CHECK(utc_time(1798104557, t));  // 2026-12-24T09:29:17Z
  CHECK(t.year == 2026 && t.month == 12 && t.day == 24 && t.hour == 9 && t.minute == 29 && t.second == 17);

  // Before 1970 local time exists on POSIX only, and datetime.fromtimestamp follows.
  CHECK(local_time(-1, t) == kLocalTimeBeforeEpoch);
  CHECK(rg::timeutil::local_from_timestamp(-1.0).has_value() == kLocalTimeBeforeEpoch);
  CHECK(rg::timeutil::local_from_timestamp(-86400.5).has_value() == kLocalTimeBeforeEpoch);
  // Within a day after 1970 the fold probe would go before it: Windows leaves it out.
  CHECK(rg::timeutil::local_from_timestamp(3600.0).has_value());
  CHECK(rg::timeutil::local_from_timestamp(1798104557.25).has_value());
}

// The local offset now (and at two fixed instants, for zones with daylight-saving time) in the
// zone that the caller set with TZ.
int offset_main(long winter_expected, long summer_expected) {
  std::int64_t now = 0;
  CHECK_OK(current_time(now));
  long offset = 1;
  CHECK_OK(local_utc_offset(now, offset));
  if (winter_expected == summer_expected) {
    CHECK(offset == winter_expected);
  }
  CHECK_OK(local_utc_offset(1705320000, offset));  // 2024-01-15T12:00Z
  CHECK(offset == winter_expected);
  if (offset != winter_expected) std::printf("  January offset %ld, expected %ld\n", offset, winter_expected);
  CHECK_OK(local_utc_offset(1721044800, offset));  // 2024-07-15T12:00Z
  CHECK(offset == summer_expected);
  if (offset != summer_expected) std::printf("  July offset %ld, expected %ld\n", offset, summer_expected);
  // The local calendar time agrees with the offset.
  CivilTime local{};
  CivilTime utc{};
  CHECK(local_time(1705320000, local) && utc_time(1705320000 + winter_expected, utc));
  CHECK(local.year == utc.year && local.month == utc.month && local.day == utc.day && local.hour == utc.hour &&
        local.minute == utc.minute && local.second == utc.second);
  return 0;
}

int report(const char* what) {
  std::printf("platform tests (%s): %d passed, %d failed\n", what, passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 3 && (std::string(argv[1]) == "hold-lock" || std::string(argv[1]) == "hold-open")) {
    child_main(argv[1], argv[2]);
  }
  if (argc >= 3 && std::string(argv[1]) == "offset") {
    const long winter = std::strtol(argv[2], nullptr, 10);
    const long summer = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : winter;
    offset_main(winter, summer);
    const char* zone = std::getenv("TZ");
    return report(zone != nullptr ? zone : "local zone");
  }
  if (argc != 1) {
    std::printf("usage: platform_test [offset SECONDS [JULY_SECONDS]]\n");
    return 2;
  }
  test_random();
  test_files_and_folders();
  test_replace_and_same_file();
  test_identity_names_and_links();
  test_locks_in_process();
  test_second_process(argv[0]);
  test_line_ends();
  test_wide_names();
  test_time_conversions();
  return report("files, locks, processes, names, time");
}
