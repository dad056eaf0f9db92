// SPDX-License-Identifier: GPL-2.0-or-later
#include "testkit/testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "entry/run_tembra.h"
#include "firmware/contract.h"
#include "firmware/forwarding_machine.h"
#include "firmware/sim/security_firmware.h"
#include "support/hex.h"
#include "utils/cmosutil/tembra.h"

// Puts the program under test on prepared machines and collects what it prints and leaves behind.
// A test starts a real binary through run(), which forks a child over pipes in a sandboxed
// environment, or calls run_in_process(), which drives entry::run_tembra on a simulated machine.
// Workspace ties a temporary folder to a machine file and hands both to tembra() and tool(). When
// the DOS build is under test, tembra() runs the Linux build as well and reports differences as
// test failures. Machine documents are JSON patched over one shared default, and the query
// functions filter the trace such a document carries.
extern char** environ;

namespace testkit {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// An empty TMPDIR counts as unset, since an empty root would make the temporary folders relative
// to the current one.
fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? fs::path(t) : fs::path("/tmp");
}

// Makes everything under `p` writable and searchable by its owner, so that a test that locked a
// folder or a file up can still be cleaned away.
void unlock_tree(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  // The folder's own mode is widened before this point because listing it needs read and search
  // permission. symlink_status does not follow links, so the walk does not descend through a link
  // into a folder elsewhere.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      unlock_tree(it->path());
    }
  }
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A line of text shown with its invisible characters spelt out.
std::string visible(std::string_view s) {
  // The backslash is doubled so that a text holding the two characters \r cannot be mistaken for a
  // carriage return. A line feed has no short form here: "ab" followed by CR LF shows as ab\r\x0a.
  std::string r;
  for (unsigned char c : s) {
    if (c == '\r') {
      r += "\\r";
    } else if (c == '\t') {
      r += "\\t";
    } else if (c == '\\') {
      r += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

// Each piece keeps its line feed, so a missing one at the end of a text counts as a difference.
// "a\nb" gives "a\n" and "b"; "a\n" gives one piece and no empty one after it. The views point
// into `s`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

// Where two texts first differ, as a readable message.
std::string first_difference(std::string_view expected, std::string_view actual) {
  const auto e = split_lines(expected);
  const auto a = split_lines(actual);
  std::ostringstream os;
  os << "expected " << expected.size() << " bytes in " << e.size() << " lines, got " << actual.size()
     << " bytes in " << a.size() << " lines\n";
  for (std::size_t i = 0; i < std::max(e.size(), a.size()); ++i) {
    const std::string_view el = i < e.size() ? e[i] : std::string_view{};
    const std::string_view al = i < a.size() ? a[i] : std::string_view{};
    if (i < e.size() && i < a.size() && el == al) continue;
    os << "first difference at line " << (i + 1) << ":\n";
    if (i > 0) os << "   context : " << visible(e[i - 1]) << "\n";
    os << "   expected: " << (i < e.size() ? visible(el) : std::string("<end of text>")) << "\n";
    os << "   actual  : " << (i < a.size() ? visible(al) : std::string("<end of text>")) << "\n";
    break;
  }
  return os.str();
}

// Looks at the text rather than the exit code, because the undefined-behaviour sanitizer can print
// a runtime error and let the process go on to end normally.
bool sanitizer_report(std::string_view err) {
  for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                  "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (err.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The present flags are read first and kept. run() needs this mode because it reads a pipe until
// nothing is left, and a blocking descriptor would hang there while the child is still working.
void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Built once and shared by reference. Callers that want to change it take a copy first, as
// make_machine() does.
const Json& default_doc() {
  static const Json doc = firmware::sim::default_machine();
  return doc;
}

// The keyboard and console-handle recorder in front of a simulated machine: every call goes on to
// the machine, and what the program writes to handle 0 is kept as well.
class Recorder final : public firmware::ForwardingMachine {
 public:
  // Keeps references to both the machine and the string, so both must outlive the recorder.
  Recorder(firmware::Machine& inner, std::string& handle0) : ForwardingMachine(inner), handle0_(handle0) {}
  void write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) override {
    if (handle == 0) handle0_.append(bytes.begin(), bytes.end());
    ForwardingMachine::write_handle(handle, bytes);
  }

 private:
  std::string& handle0_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Temporary folders

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in this string's own buffer, so afterwards `tmpl` holds
  // the real folder name.
  std::string tmpl = (temp_root() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + tmpl + ": " + errno_text());
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A destructor must not throw, so errors come back in `ec`. If the first removal fails,
  // permissions are widened and it is tried once more; a second failure is ignored and leaves the
  // rest on disk.
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    unlock_tree(path_);
    fs::remove_all(path_, ec);
  }
}

// ---------------------------------------------------------------------------------------------
// Files and bytes

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Stream errors stick, so this one check after the flush covers a failed open, a failed write
  // and data that could not leave the buffer.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool make_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused as well, because the copy below also needs room
  // for the terminating NUL.
  if (path.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closing the descriptor afterwards does not remove the socket's name from the folder, so the
  // entry stays for the test to use.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return support::hex_bytes(bytes);
}

Bytes from_hex(std::string_view hex) {
  Bytes r;
  // The first digit of a pair waits here, and -1 means none is waiting. For "4F", 4 is stored and
  // F then gives 4 << 4 | 15 = 4Fh. Whitespace is skipped anywhere, even between the two digits of
  // a byte, and a digit still waiting at the end is an error.
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int d = support::hex_digit(c);
    if (d < 0) throw std::invalid_argument("not a hex digit in \"" + std::string(hex) + "\"");
    if (high < 0) {
      high = d;
    } else {
      r.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in \"" + std::string(hex) + "\"");
  return r;
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
  std::string r;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before each byte except the first, so the text has no trailing blank.
    // Byte 16, the seventeenth, starts the second row.
    if (i > 0) r += (i % 16 == 0) ? '\n' : ' ';
    r += to_hex(bytes.subspan(i, 1));
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Machine files

Json make_machine(const Json& patch) {
  Json doc = default_doc();
  // A merge patch replaces arrays whole, merges objects key by key and removes a key whose patch
  // value is null.
  doc.merge_patch(patch);
  return doc;
}

void write_machine(const fs::path& path, const Json& doc) {
  write_file(path, doc.dump(2) + "\n");
}

Json read_machine(const fs::path& path) {
  const std::string text = read_text(path);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw std::runtime_error(path.string() + " is not JSON: " + e.what());
  }
}

Bytes cmos(const Json& doc) {
  // A document without a CMOS string stands for the default contents, so callers get 256 bytes or
  // an exception. set_cmos() builds on this: changing one byte of such a document writes the
  // complete default image into it.
  const Json& source = (doc.contains("cmos") && doc["cmos"].is_string()) ? doc : default_doc();
  Bytes bytes = from_hex(source["cmos"].get<std::string>());
  if (bytes.size() != 256)
    throw std::runtime_error("cmos holds " + std::to_string(bytes.size()) + " bytes, not 256");
  return bytes;
}

std::uint8_t cmos_byte(const Json& doc, unsigned address) {
  return cmos(doc).at(address);
}

void set_cmos(Json& doc, unsigned address, std::span<const std::uint8_t> bytes) {
  Bytes all = cmos(doc);
  // The end may touch 256 but not pass it: two bytes at FEh fit, three throw. The other bytes stay
  // as they were, so no checksum is brought up to date here.
  if (address + bytes.size() > all.size()) throw std::out_of_range("CMOS bytes past address FFh");
  std::copy(bytes.begin(), bytes.end(), all.begin() + address);
  doc["cmos"] = to_hex(all);
}

void set_cmos_byte(Json& doc, unsigned address, std::uint8_t value) {
  set_cmos(doc, address, std::span(&value, 1));
}

void set_password(Json& doc, std::span<const std::uint8_t> scan_codes) {
  if (scan_codes.size() > firmware::kPapLen)
    throw std::invalid_argument("a password has at most 7 scan codes");
  // All the slots are written, the ones past the given codes as unused, so a shorter password
  // leaves nothing of a longer one behind. An empty list marks every slot unused.
  Bytes encoded(firmware::kPapLen, firmware::kPapUnused);
  for (std::size_t i = 0; i < scan_codes.size(); ++i)
    encoded[i] = firmware::sim::encode_scan_code(scan_codes[i]);
  set_cmos(doc, firmware::kPapFirst, encoded);
}

Bytes boot_sequence(const Json& doc) {
  // The document's own value wins, then the one written in the default document. If neither spells
  // it out, the value comes from parsing the default machine.
  for (const Json* d : {&doc, &default_doc()}) {
    if (d->contains("firmware") && (*d)["firmware"].contains("boot_sequence")) {
      return from_hex((*d)["firmware"]["boot_sequence"].get<std::string>());
    }
  }
  const auto& bs = firmware::sim::parse_machine(default_doc()).boot_sequence;
  return Bytes(bs.begin(), bs.end());
}

std::vector<Json> trace(const Json& doc) {
  std::vector<Json> events;
  if (doc.contains("trace") && doc["trace"].is_array()) {
    for (const auto& e : doc["trace"]) events.push_back(e);
  }
  return events;
}

namespace {

template <typename Pred>
std::vector<Json> events_where(const Json& doc, Pred pred) {
  std::vector<Json> r;
  // trace() returns a fresh vector of copies that lives as long as the loop, so moving events out
  // of it leaves the document untouched.
  for (auto& e : trace(doc)) {
    if (e.is_object() && pred(e)) r.push_back(std::move(e));
  }
  return r;
}

bool port_event(const Json& e, const char* key, std::string_view port) {
  // The contains() test has to come first, because operator[] on a const document must not be
  // given a missing key.
  if (!e.contains(key) || !e[key].is_string()) return false;
  // An empty `port` matches every event that has the key. Otherwise the texts are compared without
  // regard to case but not as numbers, so "0x70" and "70" are different ports.
  return port.empty() || lower(e[key].get<std::string>()) == lower(port);
}

}  // namespace

std::vector<Json> int_calls(const Json& doc, std::string_view vector) {
  return events_where(doc, [&](const Json& e) {
    return e.contains("int") && e["int"].is_string() && lower(e["int"].get<std::string>()) == lower(vector);
  });
}

std::vector<Json> smi_calls(const Json& doc) {
  return events_where(doc, [](const Json& e) { return e.contains("smi"); });
}

std::vector<Json> port_writes(const Json& doc, std::string_view port) {
  return events_where(doc, [&](const Json& e) { return port_event(e, "out", port); });
}

std::vector<Json> port_reads(const Json& doc, std::string_view port) {
  return events_where(doc, [&](const Json& e) { return port_event(e, "in", port); });
}

std::vector<Json> resets(const Json& doc) {
  return events_where(doc, [](const Json& e) { return e.contains("reset"); });
}

std::string describe(const Json& event) {
  return event.dump();
}

// ---------------------------------------------------------------------------------------------
// Running binaries

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  os << "exit code " << r.exit_code;
  if (r.signal != 0) os << " (signal " << r.signal << ")";
  if (r.timed_out) os << " (timed out)";
  os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err << "\n--------------";
  return os;
}

// A fixed clock for every run a test makes, in-process or not: a machine file's history then holds
// the same time whenever a run is repeated.
const bool fixed_clock = ::setenv("SOURCE_DATE_EPOCH", "1798617600", 0) == 0;

// The folder lives until the test process ends, when the static TempDir removes it. The second
// static makes the subfolders once, after the folder itself exists.
const fs::path& sandbox() {
  static const TempDir dir("tembra-sandbox");
  static const bool made = [] {
    fs::create_directories(dir.path() / "state");
    fs::create_directories(dir.path() / "home");
    return true;
  }();
  (void)made;
  return dir.path();
}

// Lies under the XDG_STATE_HOME that run() sets for its children, so the two have to change
// together.
fs::path sandbox_default_machine() {
  return sandbox() / "state" / "tembra" / "machine.json";
}

// Feeds the child's input and collects both outputs in one poll loop, then reaps the child. Doing
// one after the other could deadlock: a child blocked on a full output pipe stops reading its
// input while the test is still writing it.
RunResult run(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options) {
  // A child that stops reading its input must not kill the test with SIGPIPE.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  // The environment: the test's own, the sandbox defaults, then the run's changes.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // A value set in the shell that started the tests must not lead a run to some other machine
  // file. The run's own changes come last, so a test can still name one, and an entry without a
  // value removes the variable.
  env.erase("TEMBRA_MACHINE");
  env["XDG_STATE_HOME"] = (sandbox() / "state").string();
  env["HOME"] = (sandbox() / "home").string();
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken in a second loop, once the strings are complete, because a growing vector
  // would move them. The strings must then stay unchanged until execve has read them; the argument
  // list below follows the same rule.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{binary};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Converted before the fork, so that the child has no memory to allocate between fork and
  // execve.
  const std::string cwd = options.cwd.string();

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's original pipe ends at execve, while the copies made by dup2
  // stay open as 0, 1 and 2. Without it the child would hold the write end of its own input and
  // never see end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + errno_text());
  }

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + errno_text());
  // An ignored SIGPIPE would survive execve, so the default is put back for the program. Failures
  // leave through _exit with 127 and a message on the error pipe: a normal exit would run the
  // parent's static destructors in the child, and those delete the shared sandbox.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      static const char msg[] = "testkit: cannot change to the run's folder\n";
      [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    static const char msg[] = "testkit: cannot execute the binary\n";
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // The parent has just closed its copies of the child's ends. Had it kept the write ends of the
  // output pipes, reading them would never reach end of file and each run would last until the
  // deadline.
  int in_fd = in_pipe[1];
  const int out_fd = out_pipe[0];
  const int err_fd = err_pipe[0];
  set_nonblocking(in_fd);
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);

  RunResult result;
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child end of file instead of a wait for input.
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);

  // The end is both output pipes closing, not the child exiting. A process the child left behind
  // with those pipes open therefore keeps the loop going until the deadline, and input still
  // unsent when they close is dropped.
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    // The poll set is rebuilt each round without the descriptors already finished. An index of -1
    // means the descriptor was not polled this time, so its events must not be looked at.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    // Waits for what is left of the time but at most a second, after which the deadline is checked
    // again: 250 ms left waits 250 ms, 60 s left waits 1000 ms.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll: " + errno_text());
    }
    auto drain = [](int fd, std::string& into, bool& open) {
      char buf[65536];
      for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) open = false;
        if (got < 0 && errno == EINTR) continue;
        // Running dry is the normal way out and leaves the pipe open for the next round. Any other
        // error counts as its end, or the loop would keep polling a broken descriptor.
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) open = false;
        return;
      }
    };
    // Any event leads to a read, not just POLLIN: when the child closes its end, poll may report
    // POLLHUP alone, and the read is what finds the end of file.
    if (out_i >= 0 && fds[out_i].revents != 0) drain(out_fd, result.out, out_open);
    if (err_i >= 0 && fds[err_i].revents != 0) drain(err_fd, result.err, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        written = options.input.size();  // the child closed its input; the rest is dropped
      } else {
        // A pipe may take part of the data, so `written` marks where the next round goes on. A
        // full pipe or an interrupted call leaves it as it is; other errors give up the rest by
        // moving it to the end.
        const ssize_t put = ::write(in_fd, options.input.data() + written, options.input.size() - written);
        if (put > 0) {
          written += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          written = options.input.size();
        }
      }
      if (written >= options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);

  int status = 0;
  // Reaps the child in every case, the killed one included, and starts again when a signal
  // interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }

  // Recorded as a test failure even if the test expects the run to fail, so a sanitizer's report
  // cannot pass for an expected exit code. The result is still returned.
  if (sanitizer_report(result.err)) {
    ADD_FAILURE() << "sanitizer report from " << binary << ":\n" << result.err;
  }
  if (result.timed_out) {
    ADD_FAILURE() << binary << " did not finish within " << options.timeout_seconds << " s";
  }
  return result;
}

const std::string& tembra_bin() {
  static const std::string bin = TEMBRA_BIN;
  return bin;
}

const std::string& tool_bin() {
  static const std::string bin = TEMBRA_TOOL_BIN;
  return bin;
}

bool have_tool() {
  return !tool_bin().empty() && fs::exists(tool_bin());
}

bool dos_build() {
  // Read once per process, so changing the variable after the first call has no effect.
  static const bool dos = [] {
    const char* build = std::getenv("TEMBRA_TEST_BUILD");
    return build != nullptr && std::string_view(build) == "dos";
  }();
  return dos;
}

const std::string& dos_com() {
  static const std::string com = TEMBRA_DOS_COM;
  return com;
}

// DOS hands a program its arguments as one line of text split at blanks. An empty argument would
// vanish there, and "my file" would arrive as two words.
bool dos_can_carry(const std::vector<std::string>& args) {
  return std::none_of(args.begin(), args.end(), [](const std::string& a) {
    return a.empty() || a.find_first_of(" \t\r\n") != std::string::npos;
  });
}

std::string lf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows directly. A lone CR stays, and CR CR LF becomes CR LF, so
    // a stray one still shows in a comparison.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

namespace {

// What a run left in its folder, by name: each entry's kind and bytes, and its mode apart (DOS has
// none: a file the DOS build makes anew replaces the old one rather than keeping its mode).
struct Entry {
  std::string what;
  fs::perms mode;
};
std::map<std::string, Entry> folder_state(const fs::path& dir) {
  std::map<std::string, Entry> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Names are relative to the folder, so that the states of two different folders can be
    // compared by key.
    const std::string name = fs::relative(e.path(), dir).string();
    const auto st = fs::symlink_status(e.path());
    Entry& entry = out[name];
    entry.mode = st.permissions();
    entry.what = std::to_string(static_cast<int>(st.type())) + "\n";
    // The entry's type comes first, so a folder and an empty file do not look alike. A lock file
    // counts by its presence and not by its contents.
    if (st.type() == fs::file_type::regular && !name.ends_with(".lock")) entry.what += read_text(e.path());
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The guard is needed because an empty `from` is found at every position. The search goes on
  // after the inserted text, so a `to` that contains `from` is not replaced again.
  for (std::size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

// With the DOS build under test, the result returned is that build's, its line ends turned into LF
// so that the same expectations serve both builds.
RunResult tembra(const std::vector<std::string>& args, const RunOptions& options) {
  if (!dos_build()) return run(tembra_bin(), args, options);
  // The Linux build first, in a copy of the folder, for the comparison below.
  std::optional<TempDir> copy;
  std::optional<RunResult> linux_run;
  const auto machine = options.env.find("TEMBRA_MACHINE");
  // Both builds can be compared only if the folder holds everything a run touches. A machine file
  // elsewhere would be changed by both runs, and a link in the copy could lead back out of it. The
  // empty-folder and missing-value tests come first because the later ones rely on them.
  const bool comparable = !options.cwd.empty() && machine != options.env.end() && machine->second &&
                          fs::absolute(*machine->second).parent_path() == fs::absolute(options.cwd) &&
                          std::all_of(fs::recursive_directory_iterator(options.cwd),
                                      fs::recursive_directory_iterator(), [](const fs::directory_entry& e) {
                                        const auto t = fs::symlink_status(e.path()).type();
                                        return t == fs::file_type::regular || t == fs::file_type::directory;
                                      });
  const std::string folder = comparable ? fs::absolute(options.cwd).string() : std::string();
  if (comparable) {
    // The copy has to be taken before the DOS run, which changes the original folder. Modes are
    // carried over as well, since the modes left by the two runs are compared below.
    copy.emplace("tembra-linux");
    fs::copy(options.cwd, copy->path(), fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(options.cwd)) {
      fs::permissions(copy->path() / fs::relative(e.path(), options.cwd), fs::status(e.path()).permissions());
    }
    RunOptions o = options;
    o.cwd = copy->path();
    o.env["TEMBRA_MACHINE"] = (copy->path() / fs::path(*machine->second).filename()).string();
    linux_run = run(tembra_bin(), args, o);
  }
  std::vector<std::string> words{"run-com", dos_com(), "--"};
  words.insert(words.end(), args.begin(), args.end());
  RunResult r = tool(words, options);
  // A bare LF steps down a DOS console without going back to the left: every line the program
  // prints ends in CR LF.
  for (std::size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1)) {
    if (at == 0 || r.out[at - 1] != '\r') {
      ADD_FAILURE() << "the DOS build printed a line end without CR at byte " << at << " of its output";
      break;
    }
  }
  // Must come after the check above: once the CRs are gone, a bare LF looks like any other line
  // end.
  r.out = lf_lines(r.out);
  r.err = lf_lines(r.err);
  if (comparable) {
    RunResult l = *linux_run;
    // The Linux run saw the copy's path. Putting the original folder's path in its place keeps a
    // message that names a file from counting as a difference.
    replace_all(l.out, copy->path().string(), folder);
    replace_all(l.err, copy->path().string(), folder);
    EXPECT_EQ(r.exit_code, l.exit_code) << "the DOS and the Linux build end differently";
    EXPECT_EQ(r.out, l.out) << "the DOS and the Linux build print differently";
    EXPECT_EQ(r.err, l.err) << "the DOS and the Linux build print differently on standard error";
    const auto dos_files = folder_state(options.cwd), linux_files = folder_state(copy->path());
    for (const auto& [name, entry] : linux_files) {
      const auto it = dos_files.find(name);
      if (it == dos_files.end()) {
        ADD_FAILURE() << "the Linux build left " << name << ", the DOS build did not";
        continue;
      }
      if (it->second.what != entry.what) {
        ADD_FAILURE() << "the DOS and the Linux build leave " << name << " different:\n"
                      << first_difference(entry.what, it->second.what);
      }
      // Permission bits the DOS build has and the Linux build lacks are a failure, while fewer
      // bits pass. With Linux at 0600, a DOS mode of 0644 leaves 0044 and fails; 0400 leaves
      // nothing.
      if ((it->second.mode & ~entry.mode) != fs::perms::none) {
        ADD_FAILURE() << "the DOS build leaves " << name << " open to more than the Linux build does";
      }
    }
    for (const auto& [name, entry] : dos_files) {
      if (!linux_files.contains(name))
        ADD_FAILURE() << "the DOS build left " << name << ", the Linux build did not";
    }
  }
  return r;
}

RunResult tool(const std::vector<std::string>& args, const RunOptions& options) {
  if (!have_tool()) throw std::runtime_error("tembra-tool is not built");
  return run(tool_bin(), args, options);
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The machine file and its lock are left out, so a test sees just the other entries at the
    // folder's top level.
    if (name != "machine.json" && name != "machine.json.lock") names.insert(name);
  }
  return names;
}

// machine_path_ is made from dir_, so dir_ must stay declared before it in the class: members are
// initialized in declaration order.
Workspace::Workspace(const Json& machine) : dir_("tembra-ws"), machine_path_(dir_.file("machine.json")) {
  write_machine(machine_path_, machine);
}

RunOptions Workspace::options(std::string_view input, const Env& env) const {
  RunOptions o;
  o.env["TEMBRA_MACHINE"] = machine_path_.string();
  // Applied after the workspace's own machine file, so a test can point the run elsewhere or unset
  // the variable.
  for (const auto& [k, v] : env) o.env[k] = v;
  o.input = std::string(input);
  o.cwd = dir();
  return o;
}

RunResult Workspace::tembra(const std::vector<std::string>& args, std::string_view input,
                            const Env& env) const {
  return testkit::tembra(args, options(input, env));
}

RunResult Workspace::tool(const std::vector<std::string>& args, std::string_view input,
                          const Env& env) const {
  return testkit::tool(args, options(input, env));
}

// ---------------------------------------------------------------------------------------------
// In-process runs

namespace {

// Changes the current folder for the life of the object.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) {
    // An empty path leaves saved_ empty, which tells the destructor that there is nothing to
    // restore. The current folder belongs to the whole process, so no other thread may depend on
    // it meanwhile.
    if (dir.empty()) return;
    saved_ = fs::current_path();
    fs::current_path(dir);
  }
  ~InFolder() {
    std::error_code ec;
    if (!saved_.empty()) fs::current_path(saved_, ec);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path saved_;
};

}  // namespace

InProcessResult run_in_process(const Json& machine_doc, const std::vector<std::string>& args,
                               std::string_view keys, const fs::path& cwd) {
  InProcessResult r;
  r.machine = std::make_unique<firmware::sim::SimMachine>(machine_doc);
  // The machine is returned to the caller and outlives this call, so the keyboard owns a copy of
  // the keys. Each byte comes out as 0 to 255, then -1 for good; without the cast, byte FFh could
  // read as the end.
  r.machine->set_keyboard([k = std::string(keys), pos = std::size_t{0}]() mutable -> int {
    return pos < k.size() ? static_cast<unsigned char>(k[pos++]) : -1;
  });

  std::vector<std::string> arg_strings{"tembra"};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::FILE* console = std::tmpfile();
  if (console == nullptr) throw std::runtime_error("tmpfile: " + errno_text());
  Recorder recorder(*r.machine, r.err);
  {
    InFolder in_folder(cwd);
    // The count comes from arg_strings because argv also holds the closing null pointer. Both
    // calls stay in this scope so that relative paths they use resolve in `cwd`. Bytes written to
    // handle 0 reach r.err through the recorder.
    const int code = entry::run_tembra(recorder, static_cast<int>(arg_strings.size()), argv.data(), console);
    r.exit_code = r.machine->finish(code);
  }

  std::fflush(console);
  std::rewind(console);
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, console)) > 0) r.console.append(buf, got);
  std::fclose(console);

  // Taken after finish(), so it shows the machine as the completed run left it.
  r.document = r.machine->document();
  return r;
}

// ---------------------------------------------------------------------------------------------
// Golden files

fs::path golden_path(std::string_view name) {
  return fs::path(TEMBRA_GOLDEN_DIR) / name;
}

fs::path fixture(std::string_view name) {
  return fs::path(TEMBRA_FIXTURE_DIR) / name;
}

void expect_golden(std::string_view name, std::string_view actual, std::source_location where) {
  const fs::path path = golden_path(name);
  const char* update = std::getenv("TEMBRA_UPDATE_GOLDEN");
  // Just the value 1 switches to writing. The golden file is then replaced without a comparison,
  // so the check passes whatever the output was.
  if (update != nullptr && std::string_view(update) == "1") {
    fs::create_directories(path.parent_path());
    write_file(path, actual);
    std::printf("[ golden   ] wrote %s\n", path.c_str());
    return;
  }
  if (!fs::exists(path)) {
    // Reported at the caller's position, so the failure points to the test that asked for the
    // comparison and not to this helper.
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "golden file " << path << " is missing; run with TEMBRA_UPDATE_GOLDEN=1 to make it";
    return;
  }
  const std::string expected = read_text(path);
  if (expected != actual) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "output differs from golden file " << path << "\n"
        << first_difference(expected, actual)
        << "(TEMBRA_UPDATE_GOLDEN=1 rewrites the file when the change is meant)";
  }
}

}  // namespace testkit
