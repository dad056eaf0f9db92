// SPDX-License-Identifier: GPL-2.0-or-later
// The files a DOS program sees when the runner plays DOS for it: the current folder and the folders
// inside it, reached through DOS names (case-insensitive 8.3, "\" or "/" between folders), the NUL
// and CON devices, and file handles over them. A name that reaches outside the folder (a drive
// other than C:, a leading "\", "..") fails as a missing path does on DOS; links, pipes and
// devices of the host are never opened; the machine's own files are refused (access denied).
// Every failure is a DOS error code.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace comrun {

// DOS error codes, as INT 21h returns them in AX with the carry set.
inline constexpr std::uint16_t kDosBadFunction = 0x01;
inline constexpr std::uint16_t kDosFileNotFound = 0x02;
inline constexpr std::uint16_t kDosPathNotFound = 0x03;
inline constexpr std::uint16_t kDosTooManyFiles = 0x04;
inline constexpr std::uint16_t kDosAccessDenied = 0x05;
inline constexpr std::uint16_t kDosBadHandle = 0x06;
inline constexpr std::uint16_t kDosNoMemory = 0x08;
inline constexpr std::uint16_t kDosBadBlock = 0x09;
inline constexpr std::uint16_t kDosBadDrive = 0x0F;
inline constexpr std::uint16_t kDosFileExists = 0x50;

// A call's answer: a value (a handle, a count, a position, device information) or a DOS error.
struct DosAnswer {
  std::uint32_t value = 0;
  std::uint16_t error = 0;  // 0: success
  bool ok() const { return error == 0; }
  static DosAnswer fail(std::uint16_t code) { return {0, code}; }
};

// The device information word of INT 21h AX=4400h.
inline constexpr std::uint16_t kInfoConsole = 0x80D3;  // a device: console input and output
inline constexpr std::uint16_t kInfoNul = 0x8084;      // a device: the null device
inline constexpr std::uint16_t kInfoFile = 0x0002;     // a file on drive C:

class DosFiles {
 public:
  // Where the program's console goes: standard output (handle 1, CON), the console handle 0, and
  // standard error (handle 2); what a read of handle 0 or CON gets.
  struct Console {
    std::function<void(std::span<const std::uint8_t>)> out, handle0, err;
    std::function<std::size_t(std::span<std::uint8_t>)> in;
  };
  // `platform_file` says whether a host path (relative to the current folder) is one of the
  // machine's own files.
  DosFiles(Console console, std::function<bool(const std::string&)> platform_file);
  ~DosFiles();
  DosFiles(const DosFiles&) = delete;
  DosFiles& operator=(const DosFiles&) = delete;

  // AH=3Dh: AL's access bits 0 read, 1 write, 2 both.
  DosAnswer open(std::string_view name, std::uint8_t mode);
  // AH=3Ch (an existing file is emptied) and AH=5Bh (`only_new`: an existing file fails).
  DosAnswer create(std::string_view name, bool only_new);
  DosAnswer close(std::uint16_t handle);
  DosAnswer read(std::uint16_t handle, std::span<std::uint8_t> into);
  // A write of no bytes cuts a file at its position, as on DOS.
  DosAnswer write(std::uint16_t handle, std::span<const std::uint8_t> bytes);
  // AH=42h: `whence` 0 from the start, 1 from the position, 2 from the end; the new position.
  DosAnswer seek(std::uint16_t handle, std::uint8_t whence, std::int32_t offset);
  DosAnswer remove(std::string_view name);
  // AH=56h: fails when `to` exists, as on DOS.
  DosAnswer rename(std::string_view from, std::string_view to);
  // AX=4400h.
  DosAnswer device_info(std::uint16_t handle);

  // The host path (relative to the current folder) that a DOS name stands for, or a DOS error;
  // an existing file's own spelling, a new one's as the name gives it (cut to 8.3).
  static std::variant<std::string, std::uint16_t> host_path(std::string_view name);

 private:
  enum class Kind { closed, stdin_device, stdout_device, stderr_device, console, nul, file };
  struct Handle {
    Kind kind = Kind::closed;
    int fd = -1;
    bool readable = false, writable = false;
  };
  struct Place;  // a resolved name: its folder and its leaf there

  DosAnswer new_handle(Handle h);
  DosAnswer device_handle(bool nul, bool readable, bool writable);
  DosAnswer file_handle(int fd, bool readable, bool writable);
  Handle* handle(std::uint16_t h);
  std::uint16_t refuse_platform(const std::string& host) const;

  Console console_;
  std::function<bool(const std::string&)> platform_file_;
  std::vector<Handle> handles_;
};

}  // namespace comrun
