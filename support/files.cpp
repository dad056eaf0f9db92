// SPDX-License-Identifier: GPL-2.0-or-later
// Reading and replacing files; see files.h.
#include "support/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/hex.h"

namespace support {
namespace {

// "16 MiB", "4096 bytes".
std::string size_text(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

Error too_large(std::size_t max) {
  return Error("larger than " + size_text(max), EFBIG);
}

int close_keeping_errno(int fd) {
  const int saved = errno;
  const int r = ::close(fd);
  errno = saved;
  return r;
}

}  // namespace

Error Error::system(std::string_view step, int err) {
  std::string what(step);
  if (err != 0) what += ": " + error_text(err);
  return Error(std::move(what), err);
}

std::string error_text(int err) {
  return std::strerror(err);
}

Error write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const std::string_view>(&bytes, 1));
}

Error write_all(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t kMostAtOnce = 64;  // well under any system's IOV_MAX
  struct iovec io[kMostAtOnce];
  std::size_t next = 0;     // the first piece not yet written whole
  std::size_t skipped = 0;  // bytes of that piece written already
  while (next < pieces.size()) {
    std::size_t n = 0;
    for (std::size_t k = next; k < pieces.size() && n < kMostAtOnce; ++k) {
      const std::string_view piece = k == next ? pieces[k].substr(skipped) : pieces[k];
      if (piece.empty()) continue;
      io[n].iov_base = const_cast<char*>(piece.data());
      io[n].iov_len = piece.size();
      ++n;
    }
    if (n == 0) break;
    const ssize_t written = ::writev(fd, io, static_cast<int>(n));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Error::system("cannot write", errno);
    if (written == 0) return Error::system("cannot write", EIO);
    // Past the pieces written whole, into the one written in part.
    auto left = static_cast<std::size_t>(written);
    while (next < pieces.size() && left >= pieces[next].size() - skipped) {
      left -= pieces[next].size() - skipped;
      skipped = 0;
      ++next;
    }
    skipped += left;
  }
  return {};
}

namespace {

// The system's page size, asked once.
std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// madvise `advice` on the whole pages inside the `size` bytes at `begin`.
void advise_whole_pages(const void* begin, std::size_t size, int advice) {
  const std::uintptr_t page = page_size();
  const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(page - 1);
  if (to > from) static_cast<void>(::madvise(reinterpret_cast<void*>(from), to - from, advice));
}

}  // namespace

void map_pages_now(void* begin, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  advise_whole_pages(begin, size, MADV_POPULATE_WRITE);
#else
  static_cast<void>(begin);
  static_cast<void>(size);
#endif
}

namespace {

// `out` made `size` bytes long for a read to fill, holding memory for at least `room`. Its new
// pages are mapped in one call rather than one fault each as they are used.
void grow(std::string& out, std::size_t size, std::size_t room = 0) {
  if (size <= out.size()) return;
  out.reserve(std::max(size, room));
  map_pages_now(out.data() + out.size(), std::max(size, room) - out.size());
  out.resize(size);
}

}  // namespace

namespace {

// `path` opened for reading and checked against `limits` (see read_file); on success `fd` is the
// caller's to close.
Error open_checked(const std::string& path, const ReadLimits& limits, int& fd, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  // Read without a change of the file's access time where this process may ask that (it owns the
  // file): a machine file is read and replaced on every run, and the time's update would cost
  // the replace a journal entry more.
  fd = ::open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && !limits.follow_links) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return Error("is a symbolic link, which is not followed here", ELOOP);
      }
    }
    return Error::system("cannot open", errno);
  }
  Error e;
  if (::fstat(fd, &st) != 0) {
    e = Error::system("cannot read", errno);
  } else if (S_ISDIR(st.st_mode)) {
    e = Error::system("cannot read", EISDIR);
  } else if (limits.regular_only && !S_ISREG(st.st_mode)) {
    e = Error("not a regular file", 0);
  } else if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limits.max_size) {
    e = too_large(limits.max_size);
  }
  if (!e.ok()) ::close(fd);
  return e;
}

// The rest of read_file, from the open file on; closes `fd`.
Error read_opened(int fd, const struct stat& st, std::string& out, const ReadLimits& limits) {
  // Opened without waiting; the reads themselves may wait for a writer that is there (a regular
  // file's reads never wait).
  if (!S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Read straight into the string, which starts at the file's size and a byte (a regular file is
  // then read whole in one go: a buffer between the two would cost its pages as much again).
  // One byte beyond the limit is asked for, so that a file of exactly max_size passes.
  const std::size_t want = limits.max_size == SIZE_MAX ? limits.max_size : limits.max_size + 1;
  std::size_t size = 0;
  grow(out,
       std::min(want, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{65536}),
       limits.room);
  for (;;) {
    if (size == out.size()) {
      if (size >= want) {
        ::close(fd);
        out.clear();
        return too_large(limits.max_size);
      }
      grow(out, std::min(want, std::max<std::size_t>(2 * size, 65536)));
    }
    const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      out.clear();
      return Error::system("cannot read", err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (size > limits.max_size) {
    out.clear();
    return too_large(limits.max_size);
  }
  out.resize(size);
  return {};
}

}  // namespace

Error read_file(const std::string& path, std::string& out, const ReadLimits& limits) {
  out.clear();
  int fd = -1;
  struct stat st {};
  if (Error e = open_checked(path, limits, fd, st); !e.ok()) return e;
  return read_opened(fd, st, out, limits);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error resolve_links(const std::string& path, std::string& resolved) {
  if (path.empty()) return Error::system("cannot open", ENOENT);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::system("cannot open", errno);
    // Nothing of that name yet: the folder's real path and the name.
    char* folder = ::realpath(folder_of(path).c_str(), nullptr);
    if (folder == nullptr) return Error::system("cannot open its folder", errno);
    resolved = std::string(folder) + (std::strcmp(folder, "/") == 0 ? "" : "/") + name_of(path);
    std::free(folder);
    return {};
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    if (S_ISLNK(st.st_mode) && (err == ENOENT || err == ELOOP)) {
      return Error::system("is a symbolic link that leads nowhere", err);
    }
    return Error::system("cannot open", err);
  }
  resolved = real;
  std::free(real);
  return {};
}

Error sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::system("cannot flush its folder", errno);
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  const int err = errno;
  ::close(fd);
  return synced ? Error{} : Error::system("cannot flush its folder", err);
}

// --- Replacement

struct Replacement::State {
  std::string target;
  std::string staged;  // empty when rewriting in place
  int fd = -1;         // the staged file, or the target itself when rewriting in place
  bool in_place = false;
  bool create_only = false;
  std::string pending;  // an in-place rewrite's bytes, written at commit

  ~State() { drop(); }
  // The target, open at `target_fd`, is to be rewritten in place: `self` becomes `owner`'s state,
  // or, for a dry run, the descriptor is closed and nothing is kept.
  static Error in_place_on(int target_fd, bool dry_run, std::unique_ptr<State>& owner,
                           std::unique_ptr<State> self) {
    if (dry_run) {
      ::close(target_fd);
      return {};
    }
    self->in_place = true;
    self->fd = target_fd;
    owner = std::move(self);
    return {};
  }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!staged.empty()) ::unlink(staged.c_str());
    staged.clear();
  }
};

Replacement::Replacement() = default;
Replacement::~Replacement() = default;
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;

const std::string& Replacement::target() const {
  static const std::string none;
  return s_ ? s_->target : none;
}

bool Replacement::in_place() const {
  return s_ && s_->in_place;
}

Error Replacement::begin(const std::string& path, const ReplaceOptions& options) {
  abandon();
  auto s = std::make_unique<State>();
  s->create_only = options.create_only;

  struct stat link_st {};
  bool exists = ::lstat(path.c_str(), &link_st) == 0;
  if (!exists && errno != ENOENT) return Error::system("cannot open", errno);
  if (path.empty()) return Error::system("cannot open", ENOENT);
  if (exists && options.create_only) return Error::system("exists already", EEXIST);

  s->target = path;
  if (exists && S_ISLNK(link_st.st_mode)) {
    if (Error e = resolve_links(path, s->target); !e.ok()) return e;
  }

  struct stat st = link_st;  // a name that is no link: what lstat told of it
  if (exists) {
    if (S_ISLNK(link_st.st_mode) && ::stat(s->target.c_str(), &st) != 0)
      return Error::system("cannot open", errno);
    if (S_ISDIR(st.st_mode)) return Error::system("cannot open for writing", EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file", 0);
  }

  // A file replaced as a plain open for writing would write it must be writable by this process;
  // the descriptor is kept for a rewrite in place.
  int target_fd = -1;
  if (exists && options.in_place_fallback) {
    target_fd = ::open(s->target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target_fd < 0) return Error::system("cannot open for writing", errno);
    struct stat fst {};
    if (::fstat(target_fd, &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino ||
        !S_ISREG(fst.st_mode)) {
      ::close(target_fd);
      return Error("changed while it was opened", 0);
    }
    st = fst;
  }

  if (target_fd >= 0 && st.st_nlink > 1) {
    // Replacing one name of a file with several would split it from the others.
    return State::in_place_on(target_fd, options.dry_run, s_, std::move(s));
  }

  const std::string folder = folder_of(s->target);
  const std::string prefix =
      options.staged_prefix.empty() ? "." + name_of(s->target) + "." : options.staged_prefix;
  std::string staged = (folder == "/" ? std::string("/") : folder + "/") + prefix + "XXXXXX";
  int fd = -1;
  if (!options.dry_run) {
    fd = ::mkostemp(staged.data(), O_CLOEXEC);
  } else if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    // A dry run asks, as this process's effective user, whether the folder would take the file.
    if (target_fd >= 0) ::close(target_fd);
    return {};
  }
  if (fd < 0) {
    const int err = errno;
    if (target_fd >= 0 && (err == EACCES || err == EPERM || err == EROFS)) {
      return State::in_place_on(target_fd, options.dry_run, s_, std::move(s));
    }
    if (target_fd >= 0) ::close(target_fd);
    return Error::system("cannot create a temporary file beside it", err);
  }
  if (target_fd >= 0) ::close(target_fd);
  s->staged = staged;
  s->fd = fd;

  // The owner and group first (a change of owner clears the set-id bits), then the mode.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0)
      static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), st.st_gid));
  }
  const mode_t mode = exists ? static_cast<mode_t>(st.st_mode & 07777) : options.new_mode;
  // The staged file was made 0600 less the umask; its mode is set only where that is not the one
  // wanted (a change of mode costs a journal entry on most file systems).
  struct stat made {};
  if (::fstat(fd, &made) != 0 || (made.st_mode & 07777) != mode) {
    if (::fchmod(fd, mode) != 0) return Error::system("cannot set the mode of its temporary file", errno);
  }
  s_ = std::move(s);
  return {};
}

Error Replacement::write(std::string_view bytes) {
  return write(std::span<const std::string_view>(&bytes, 1));
}

Error Replacement::write(std::span<const std::string_view> pieces) {
  if (!s_ || s_->fd < 0) return Error::system("cannot write", EBADF);
  if (s_->in_place) {
    for (const std::string_view piece : pieces) s_->pending.append(piece);
    return {};
  }
  return write_all(s_->fd, pieces);
}

Error Replacement::commit() {
  if (!s_ || s_->fd < 0) return Error::system("cannot write", EBADF);
  State& s = *s_;
  Error result;
  if (s.in_place) {
    if (::ftruncate(s.fd, 0) != 0) {
      result = Error::system("cannot write", errno);
    } else if (Error e = write_all(s.fd, s.pending); !e.ok()) {
      result = e;
    } else if (::fsync(s.fd) != 0) {
      result = Error::system("cannot flush", errno);
    }
    if (close_keeping_errno(s.fd) != 0 && result.ok()) result = Error::system("cannot write", errno);
    s.fd = -1;
    s_.reset();
    return result;
  }

  if (::fsync(s.fd) != 0) result = Error::system("cannot flush", errno);
  if (::close(s.fd) != 0 && result.ok()) result = Error::system("cannot write", errno);
  s.fd = -1;
  if (result.ok()) {
    if (s.create_only) {
      // link() never replaces: the name is taken whole, or not at all when something has it.
      if (::link(s.staged.c_str(), s.target.c_str()) != 0) {
        result =
            errno == EEXIST ? Error::system("exists already", EEXIST) : Error::system("cannot write", errno);
      }
    } else if (::rename(s.staged.c_str(), s.target.c_str()) != 0) {
      result = Error::system("cannot put it in place", errno);
    } else {
      s.staged.clear();  // it is the target now
    }
  }
  const std::string folder = folder_of(s.target);
  s_.reset();  // removes the staged name where it is left over
  if (!result.ok()) return result;
  return sync_folder(folder);
}

void Replacement::abandon() {
  s_.reset();
}

Error replace_file(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  Replacement r;
  if (Error e = r.begin(path, options); !e.ok()) return e;
  if (Error e = r.write(bytes); !e.ok()) return e;
  return r.commit();
}

std::string printable(std::string_view text, std::size_t max) {
  constexpr std::string_view kCut = "...";
  std::string out;
  std::size_t fits = 0;  // the length of `out` up to the last piece that leaves room for the cut
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    }
    if (out.size() + kCut.size() <= max) fits = out.size();
    if (out.size() > max) break;
  }
  if (out.size() <= max) return out;
  out.resize(fits);
  return out + std::string(kCut.substr(0, max - fits));
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t next = std::min(text.find_first_of("\"\\", at), text.size());
    out += printable(text.substr(at, next - at), std::string::npos);
    if (next < text.size()) out += {'\\', text[next]};
    at = next + 1;
  }
  return out + '"';
}

}  // namespace support
