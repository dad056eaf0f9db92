// SPDX-License-Identifier: GPL-2.0-or-later
// DOS files over the host's current folder: names resolved a folder at a time through descriptors
// opened without following links, so that nothing outside the folder can be reached.
#include "tools/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace comrun {
namespace {

// The handle table of a program: 20 entries, as DOS gives a program by default.
constexpr std::size_t kHandles = 20;

// Characters DOS takes in a name besides letters and digits.
bool dos_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// One name of a path as DOS reads it: up to 8 characters, a dot and up to 3 more, longer parts cut
// short. `spelled` keeps the name's own letters; nothing when DOS takes no such name.
std::optional<std::string> dos_component(std::string_view name) {
  const std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string_view::npos) return std::nullopt;
  for (const unsigned char c : name.substr(0, dot)) {
    if (!dos_name_char(c)) return std::nullopt;
  }
  for (const unsigned char c : ext) {
    if (!dos_name_char(c)) return std::nullopt;
  }
  std::string spelled(base.substr(0, 8));
  if (!ext.empty()) spelled += "." + std::string(ext.substr(0, 3));
  return spelled;
}

// Whether a host file is visible to DOS: its name is an 8.3 name as it stands.
bool dos_visible(std::string_view host) {
  const auto spelled = dos_component(host);
  return spelled && *spelled == host;
}

enum class Device { none, nul, con, refused };

Device device_named(const std::string& spelled) {
  const std::string base = upper(spelled.substr(0, spelled.find('.')));
  if (base == "NUL") return Device::nul;
  if (base == "CON") return Device::con;
  static constexpr std::array<std::string_view, 10> kOthers = {"AUX",  "PRN",  "COM1", "COM2", "COM3",
                                                               "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
  return std::find(kOthers.begin(), kOthers.end(), base) != kOthers.end() ? Device::refused : Device::none;
}

// The entry of folder `dir` that a DOS name means (the first in name order of those that match),
// or nothing.
std::optional<std::string> find_entry(int dir, const std::string& spelled) {
  const int copy =
      dir == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(d);
  const std::string wanted = upper(spelled);
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !dos_visible(name) || upper(name) != wanted) continue;
    if (!found || name < *found) found = name;
  }
  ::closedir(d);
  return found;
}

// The DOS error for a failed host call.
std::uint16_t dos_error(int e, std::uint16_t missing = kDosFileNotFound) {
  switch (e) {
    case ENOENT:
      return missing;
    case ENOTDIR:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyFiles;
    default:
      return kDosAccessDenied;
  }
}

}  // namespace

// A DOS name resolved: the folder that holds it (a descriptor of its own, or the current folder)
// and its entry there.
struct DosFiles::Place {
  int dir = AT_FDCWD;
  std::string leaf;  // an existing entry's own name, or a new one's as the name spells it
  std::string host;  // the path from the current folder
  bool exists = false;
  struct stat st {};
  Device device = Device::none;

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (dir >= 0) ::close(dir);
  }

  bool regular() const { return exists && S_ISREG(st.st_mode); }

  // The place of `name`, or a DOS error.
  static std::uint16_t resolve(std::string_view name, Place& p) {
    if (name.size() >= 2 && name[1] == ':') {
      if (name[0] != 'c' && name[0] != 'C') return kDosPathNotFound;
      name.remove_prefix(2);
    }
    if (name.empty() || name.front() == '\\' || name.front() == '/') return kDosPathNotFound;
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
      const std::size_t end = name.find_first_of("\\/", at);
      parts.push_back(name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string_view part = parts[i];
      const bool last = i + 1 == parts.size();
      if (part == "." && !last) continue;
      const auto spelled = dos_component(part);
      if (!spelled) return kDosPathNotFound;
      const auto entry = find_entry(p.dir, *spelled);
      if (last) {
        p.device = device_named(*spelled);
        if (p.device != Device::none) return p.device == Device::refused ? kDosAccessDenied : 0;
        p.leaf = entry ? *entry : *spelled;
        p.host += p.leaf;
        p.exists = entry && ::fstatat(p.dir, p.leaf.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) == 0;
        return 0;
      }
      if (!entry) return kDosPathNotFound;
      const int next = ::openat(p.dir, entry->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return kDosPathNotFound;
      if (p.dir >= 0) ::close(p.dir);
      p.dir = next;
      p.host += *entry + "/";
    }
    return kDosPathNotFound;
  }
};

DosFiles::DosFiles(Console console, std::function<bool(const std::string&)> platform_file)
    : console_(std::move(console)), platform_file_(std::move(platform_file)), handles_(kHandles) {
  handles_[0] = {Kind::stdin_device, -1, true, true};
  handles_[1] = {Kind::stdout_device, -1, true, true};
  handles_[2] = {Kind::stderr_device, -1, true, true};
  handles_[3] = {Kind::nul, -1, true, true};  // the auxiliary and printer handles: nothing behind them
  handles_[4] = {Kind::nul, -1, true, true};
}

DosFiles::~DosFiles() {
  for (const Handle& h : handles_) {
    if (h.fd >= 0) ::close(h.fd);
  }
}

DosFiles::Handle* DosFiles::handle(std::uint16_t h) {
  return h < handles_.size() && handles_[h].kind != Kind::closed ? &handles_[h] : nullptr;
}

DosAnswer DosFiles::new_handle(Handle h) {
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].kind == Kind::closed) {
      handles_[i] = h;
      return {static_cast<std::uint32_t>(i), 0};
    }
  }
  if (h.fd >= 0) ::close(h.fd);
  return DosAnswer::fail(kDosTooManyFiles);
}

DosAnswer DosFiles::device_handle(bool nul, bool readable, bool writable) {
  return new_handle({nul ? Kind::nul : Kind::console, -1, readable, writable});
}

DosAnswer DosFiles::file_handle(int fd, bool readable, bool writable) {
  // Opened without waiting (a pipe put in the file's place since it was looked at), and only a
  // regular file is kept.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return DosAnswer::fail(kDosAccessDenied);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return new_handle({Kind::file, fd, readable, writable});
}

std::uint16_t DosFiles::refuse_platform(const std::string& host) const {
  return platform_file_ && platform_file_(host) ? kDosAccessDenied : 0;
}

std::variant<std::string, std::uint16_t> DosFiles::host_path(std::string_view name) {
  Place p;
  if (const std::uint16_t e = Place::resolve(name, p)) return e;
  if (p.device != Device::none) return upper(std::string(name));
  return p.host;
}

DosAnswer DosFiles::open(std::string_view name, std::uint8_t mode) {
  const std::uint8_t access = mode & 7;
  if (access > 2) return DosAnswer::fail(kDosBadFunction);
  Place p;
  if (const std::uint16_t e = Place::resolve(name, p)) return DosAnswer::fail(e);
  const bool readable = access != 1, writable = access != 0;
  if (p.device != Device::none) return device_handle(p.device == Device::nul, readable, writable);
  if (!p.exists) return DosAnswer::fail(kDosFileNotFound);
  if (!p.regular()) return DosAnswer::fail(kDosAccessDenied);
  if (const std::uint16_t e = refuse_platform(p.host)) return DosAnswer::fail(e);
  const int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
  const int fd = ::openat(p.dir, p.leaf.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return DosAnswer::fail(dos_error(errno));
  return file_handle(fd, readable, writable);
}

DosAnswer DosFiles::create(std::string_view name, bool only_new) {
  Place p;
  if (const std::uint16_t e = Place::resolve(name, p)) return DosAnswer::fail(e);
  if (p.device != Device::none) return device_handle(p.device == Device::nul, true, true);
  if (p.exists && only_new) return DosAnswer::fail(kDosFileExists);
  if (p.exists && !p.regular()) return DosAnswer::fail(kDosAccessDenied);
  if (const std::uint16_t e = refuse_platform(p.host)) return DosAnswer::fail(e);
  // A file the program makes may hold CMOS bytes, the password's encoding among them: its owner's
  // alone.
  const int flags =
      O_RDWR | O_CREAT | (only_new ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::openat(p.dir, p.leaf.c_str(), flags, 0600);
  if (fd < 0) return DosAnswer::fail(errno == EEXIST ? kDosFileExists : dos_error(errno, kDosPathNotFound));
  return file_handle(fd, true, true);
}

DosAnswer DosFiles::close(std::uint16_t h) {
  Handle* e = handle(h);
  if (e == nullptr) return DosAnswer::fail(kDosBadHandle);
  if (e->fd >= 0) ::close(e->fd);
  *e = Handle{};
  return {};
}

DosAnswer DosFiles::read(std::uint16_t h, std::span<std::uint8_t> into) {
  Handle* e = handle(h);
  if (e == nullptr) return DosAnswer::fail(kDosBadHandle);
  if (!e->readable) return DosAnswer::fail(kDosAccessDenied);
  switch (e->kind) {
    case Kind::nul:
      return {};
    case Kind::file: {
      std::size_t done = 0;
      while (done < into.size()) {
        const ssize_t n = ::read(e->fd, into.data() + done, into.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return DosAnswer::fail(kDosAccessDenied);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      return {static_cast<std::uint32_t>(done), 0};
    }
    default:
      return {static_cast<std::uint32_t>(console_.in ? console_.in(into) : 0), 0};
  }
}

DosAnswer DosFiles::write(std::uint16_t h, std::span<const std::uint8_t> bytes) {
  Handle* e = handle(h);
  if (e == nullptr) return DosAnswer::fail(kDosBadHandle);
  if (!e->writable) return DosAnswer::fail(kDosAccessDenied);
  const auto count = static_cast<std::uint32_t>(bytes.size());
  switch (e->kind) {
    case Kind::nul:
      return {count, 0};
    case Kind::stdin_device:
      if (console_.handle0) console_.handle0(bytes);
      return {count, 0};
    case Kind::stderr_device:
      if (console_.err) console_.err(bytes);
      return {count, 0};
    case Kind::stdout_device:
    case Kind::console:
      if (console_.out) console_.out(bytes);
      return {count, 0};
    case Kind::file:
    case Kind::closed:
      break;
  }
  if (bytes.empty()) {
    const off_t at = ::lseek(e->fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(e->fd, at) != 0) return DosAnswer::fail(kDosAccessDenied);
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(e->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A full disk is a short count, as DOS reports it; any other failure an error.
    if (n < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) break;
    if (n <= 0) return DosAnswer::fail(kDosAccessDenied);
    done += static_cast<std::size_t>(n);
  }
  return {static_cast<std::uint32_t>(done), 0};
}

DosAnswer DosFiles::seek(std::uint16_t h, std::uint8_t whence, std::int32_t offset) {
  Handle* e = handle(h);
  if (e == nullptr) return DosAnswer::fail(kDosBadHandle);
  if (whence > 2) return DosAnswer::fail(kDosBadFunction);
  if (e->kind != Kind::file) return {};
  const int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  const off_t at =
      ::lseek(e->fd, whence == 0 ? static_cast<off_t>(static_cast<std::uint32_t>(offset)) : offset, how);
  if (at < 0 || at > 0xFFFFFFFF) return DosAnswer::fail(kDosAccessDenied);
  return {static_cast<std::uint32_t>(at), 0};
}

DosAnswer DosFiles::remove(std::string_view name) {
  Place p;
  if (const std::uint16_t e = Place::resolve(name, p)) return DosAnswer::fail(e);
  if (p.device != Device::none) return DosAnswer::fail(kDosAccessDenied);
  if (!p.exists) return DosAnswer::fail(kDosFileNotFound);
  if (!p.regular()) return DosAnswer::fail(kDosAccessDenied);
  if (const std::uint16_t e = refuse_platform(p.host)) return DosAnswer::fail(e);
  if (::unlinkat(p.dir, p.leaf.c_str(), 0) != 0) return DosAnswer::fail(dos_error(errno));
  return {};
}

DosAnswer DosFiles::rename(std::string_view from, std::string_view to) {
  Place a, b;
  if (const std::uint16_t e = Place::resolve(from, a)) return DosAnswer::fail(e);
  if (const std::uint16_t e = Place::resolve(to, b)) return DosAnswer::fail(e);
  if (a.device != Device::none || b.device != Device::none) return DosAnswer::fail(kDosAccessDenied);
  if (!a.exists) return DosAnswer::fail(kDosFileNotFound);
  if (!a.regular() || b.exists) return DosAnswer::fail(kDosAccessDenied);
  if (const std::uint16_t e = refuse_platform(a.host)) return DosAnswer::fail(e);
  if (const std::uint16_t e = refuse_platform(b.host)) return DosAnswer::fail(e);
  // Never over a file that appeared since: DOS renames only onto a free name.
  if (::renameat2(a.dir, a.leaf.c_str(), b.dir, b.leaf.c_str(), RENAME_NOREPLACE) != 0) {
    return DosAnswer::fail(errno == EEXIST ? kDosAccessDenied : dos_error(errno));
  }
  return {};
}

DosAnswer DosFiles::device_info(std::uint16_t h) {
  Handle* e = handle(h);
  if (e == nullptr) return DosAnswer::fail(kDosBadHandle);
  switch (e->kind) {
    case Kind::file:
      return {kInfoFile, 0};
    case Kind::nul:
      return {kInfoNul, 0};
    default:
      return {kInfoConsole, 0};
  }
}

}  // namespace comrun
