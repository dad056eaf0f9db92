// SPDX-License-Identifier: GPL-2.0-or-later
// The floor of what a run must write: for each FILE SIZE pair, a durable replace of FILE by SIZE
// bytes, as a run replaces its machine file and its data file (a new temporary file beside it,
// written, flushed, renamed over the file, the folder flushed).
//
//   floor_replace FILE SIZE [FILE SIZE ...]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool replace(const std::string& path, std::size_t size) {
  static std::vector<char> bytes;
  if (bytes.size() < size) bytes.assign(size, 'x');
  const std::string tmp = path + ".floor.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes.data() + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: floor_replace FILE SIZE [FILE SIZE ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!replace(argv[i], std::strtoul(argv[i + 1], nullptr, 10))) {
      std::perror(argv[i]);
      return 1;
    }
  }
  return 0;
}
