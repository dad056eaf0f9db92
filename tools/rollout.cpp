// SPDX-License-Identifier: GPL-2.0-or-later
// rollout FILE: one host's whole update, or capture, made under the machine's lock from start to
// end: the run rehearsed on a copy, the machine backed up, tembra's own run code on the machine
// file itself (so that the file ends as a `tembra FILE /u` run leaves it, history included), and
// one report. Two roll-outs on one machine are serial: the second finds the first's result and
// writes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "entry/run_tembra.h"
#include "firmware/sim/history.h"
#include "firmware/sim/machine_session.h"
#include "firmware/sim/sim_machine.h"
#include "support/files.h"
#include "tools/command.h"
#include "tools/rehearsal.h"
#include "tools/tool.h"

namespace tool {
namespace {

constexpr const char* kName = "rollout";  // on the command line and in its registration

namespace fs = std::filesystem;

// The exit code of a roll-out refused by its own options before anything was written.
constexpr int kExitRefused = 10;

struct RolloutArgs {
  std::string file;  // the data file; tembra is given it relative to the working folder
  std::optional<std::string> machine;
  bool capture = false;  // capture the machine into FILE instead of updating it from FILE
  std::optional<std::string> pap, newpap;
  bool ski = false, man = false, no_restart = false;
  std::optional<std::string> backup_dir;  // back the machine up into a new file there first
  std::optional<std::string> backup_stem;
  bool refuse_password_install = false;
  bool check = false;
  bool json = false;
};

std::vector<std::string> capture_arguments(const std::string& name, const std::optional<std::string>& pap) {
  std::vector<std::string> out{name, "/c"};
  if (pap) out.insert(out.end(), {"/pap", *pap});
  return out;
}

// The update's command line. An update that installs a new password never restarts, so /n is
// left out beside /newpap, which keeps the line within tembra's six arguments.
std::vector<std::string> update_arguments(const RolloutArgs& a, const std::string& name) {
  std::vector<std::string> out{name, "/u"};
  if (a.pap) out.insert(out.end(), {"/pap", *a.pap});
  if (a.newpap) {
    out.insert(out.end(), {"/newpap", *a.newpap});
  } else if (a.no_restart) {
    out.push_back("/n");
  }
  if (a.ski) out.push_back("/ski");
  if (a.man) out.push_back("/man");
  return out;
}

// The name tembra is given for the file at `path`: an absolute path made relative to the working
// folder (tembra takes no name that begins with '/'), a link's name kept as it is, and "./" before a
// name that would read as an option.
std::string run_name(const fs::path& path) {
  fs::path rel = path;
  if (path.is_absolute()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) rel = path.lexically_relative(here);
    if (rel.empty()) rel = path;
  }
  std::string name = rel.string();
  if (name.starts_with("-")) name = "./" + name;
  return name;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// A new, empty backup file STEM-backup-TIME[-N].EXT in `folder` (made with mode 0700 when
// missing): created exclusively with mode 0600, never through a link, so that no two runs share one.
fs::path new_backup_file(const fs::path& folder, const std::string& stem, const std::string& ext) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Failure(kExitBadInput, "backup folder " + folder.string() + ": " + std::strerror(errno));
  }
  const std::string stamp = utc_stamp();
  for (int n = 0; n < 1000; ++n) {
    const fs::path path =
        folder / (stem + "-backup-" + stamp + (n ? "-" + std::to_string(n) : std::string()) + ext);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      throw Failure(kExitBadInput, "backup file " + path.string() + ": " + std::strerror(errno));
    }
  }
  throw Failure(kExitBadInput, "backup folder " + folder.string() + ": no free name");
}

// Writes `bytes` into the new file at `path` and makes them lasting; false on any failure.
bool write_backup(const fs::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The bytes of a file, or none when it cannot be read (missing, a folder, ...).
std::optional<Bytes> file_bytes(const std::string& name) {
  std::string text;
  support::ReadLimits limits;
  limits.max_size = 4u << 20;
  if (!support::read_file(name, text, limits).ok()) return std::nullopt;
  return Bytes(text.begin(), text.end());
}

// The outcome of one roll-out, as it is reported.
struct Report {
  std::vector<std::string> arguments;
  int exit_code = 0;
  std::string output, errors;
  bool changed = false;  // the machine's configuration (or the captured file) is, or would be, new
  bool written = false;  // tembra ran on the machine file
  bool restart = false;  // the run restarts, or restarted, the machine
  std::string password = "unchanged";
  bool password_from_file = false;  // a password the machine did not have comes from the data file
  std::string refused;              // why nothing was written although the run would succeed
  Json changes = nullptr;
  Json capture = nullptr;
  std::optional<std::string> backup;
};

void take_rehearsal(Report& rep, const Rehearsal& r) {
  rep.exit_code = r.exit_code;
  rep.output = r.output;
  rep.errors = r.errors;
  rep.restart = r.restart();
  rep.password = password_key(r.password());
  rep.changes = changes_json(r);
}

// tembra's run on the machine file itself, which the caller has opened and locked: the machine is
// saved (its history gains the run) and the lock dropped. Returns the exit code and fills `rep`.
int real_run(firmware::sim::SimMachine& machine, Report& rep) {
  std::vector<std::string> strings{"tembra"};
  strings.insert(strings.end(), rep.arguments.begin(), rep.arguments.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* console = ::open_memstream(&text, &size);
  if (console == nullptr) throw Failure(kExitBadInput, "cannot hold the console output in memory");
  machine.set_console(
      [&rep](std::span<const std::uint8_t> bytes) { rep.errors.append(bytes.begin(), bytes.end()); });
  rep.errors.clear();
  const int run = entry::run_tembra(machine, static_cast<int>(strings.size()), argv.data(), console);
  std::fclose(console);
  rep.output.assign(text, size);
  std::free(text);
  rep.written = true;
  rep.restart = machine.restart_requested();
  return machine.finish(run);
}

Json report_json(const RolloutArgs& a, const std::string& machine, const Report& rep) {
  Json doc = run_json_head("rollout", machine, rep.arguments, rep.exit_code, rep.output, rep.errors);
  doc["mode"] = a.capture ? "capture" : "update";
  doc["check"] = a.check;
  doc["changed"] = rep.changed;
  doc["written"] = rep.written;
  doc["restart"] = rep.restart;
  doc["password"] = rep.password;
  doc["password_from_file"] = rep.password_from_file;
  doc["refused"] = rep.refused.empty() ? Json(nullptr) : Json(rep.refused);
  doc["changes"] = rep.changes;
  doc["capture"] = rep.capture;
  doc["backup"] = rep.backup ? Json(*rep.backup) : Json(nullptr);
  return doc;
}

std::string report_text(const RolloutArgs& a, const std::string& machine, const Report& rep) {
  std::string out = std::string(a.check     ? "Check of"
                                : a.capture ? "Capture of"
                                            : "Update of") +
                    " machine " + machine + " with tembra";
  for (const std::string& word : firmware::sim::masked_arguments(rep.arguments)) out += " " + word;
  out += strprintf("\nExit code: %d, %s\n", rep.exit_code, exit_meaning(rep.exit_code));
  if (!rep.refused.empty()) out += "Refused: " + rep.refused + "\n";
  out +=
      std::string("Changed: ") + (rep.changed ? "yes" : "no") + (a.check ? " (nothing written)" : "") + "\n";
  if (!a.capture) {
    out += std::string("Password: ") + rep.password + "\n";
    out += std::string("Restart: ") + (rep.restart ? "yes" : "no") + "\n";
  }
  if (rep.backup) out += "Backup: " + *rep.backup + "\n";
  return out;
}

int rollout(const RolloutArgs& a) {
  const firmware::sim::MachineChoice choice =
      a.machine ? firmware::sim::MachineChoice{*a.machine, false, {}} : firmware::sim::choose_machine();
  const std::string shown = choice.path.string();
  Report rep;
  const std::string name = run_name(a.file);
  rep.arguments = a.capture ? capture_arguments(name, a.pap) : update_arguments(a, name);
  // A backup folder that cannot be one is refused before the machine is opened, in check mode too.
  if (std::error_code ec;
      a.backup_dir && fs::exists(*a.backup_dir, ec) && !fs::is_directory(*a.backup_dir, ec)) {
    throw Failure(kExitBadInput, "backup folder " + *a.backup_dir + ": not a folder");
  }

  // A check reads the machine file as plan does (a default machine not made yet is its built-in
  // profile, and stays unmade). Otherwise the lock is taken here and held until the machine is
  // saved, or until this function returns.
  Machine read;
  std::optional<firmware::sim::SimMachine> locked;
  if (a.check) {
    read = a.machine ? load_machine(*a.machine, Built::nothing) : load_selected_machine(Built::nothing);
  } else {
    locked.emplace(choice, "tembra-tool");
    locked->set_arguments(rep.arguments);
    try {
      locked->state();
    } catch (const firmware::ProcessExit& e) {
      return e.code;  // the machine file's fault is on standard error
    }
  }
  const auto rehearsed = [&](const std::vector<std::string>& arguments) {
    try {
      return rehearse(locked ? locked->state() : read.state(), arguments, choice.path, Events::counted);
    } catch (const firmware::sim::MachineFileError& e) {
      throw Failure(kExitBadInput, "machine file " + shown + ": " + e.what());
    }
  };
  const auto finish = [&](int code) {
    if (a.json) {
      print_json(report_json(a, shown, rep));
    } else {
      print_text(report_text(a, shown, rep));
    }
    return code;
  };

  Rehearsal r = rehearsed(rep.arguments);
  take_rehearsal(rep, r);
  if (a.capture) {
    rep.changes = nullptr;
    if (r.exit_code != 0 || !r.capture) return finish(r.exit_code);
    rep.capture = capture_json(name, *r.capture);
    rep.changed = file_bytes(name) != r.capture;
    if (a.check || !rep.changed) return finish(0);
    rep.exit_code = real_run(*locked, rep);
    rep.changed = rep.exit_code == 0;
    return finish(rep.exit_code);
  }

  if (r.exit_code != 0) return finish(r.exit_code);
  rep.changed = r.configuration_changed();
  rep.restart = rep.restart && rep.changed;  // a machine left alone is not restarted
  const PasswordChange pw = r.password();
  rep.password_from_file = !a.newpap && (pw == PasswordChange::installed || pw == PasswordChange::replaced);
  if (rep.password_from_file && a.refuse_password_install) {
    rep.changed = false;
    rep.refused = "the data file would give the machine an administrative password it does not have";
    return finish(kExitRefused);
  }
  if (!rep.changed || a.check) return finish(0);

  if (a.backup_dir) {
    const fs::path source(a.file);
    const fs::path path = new_backup_file(*a.backup_dir, a.backup_stem.value_or(source.stem().string()),
                                          source.extension().string());
    const Rehearsal b = rehearsed(capture_arguments(run_name(path), a.pap));
    if (b.exit_code != 0 || !b.capture) {
      ::unlink(path.c_str());
      rep.changed = false;
      rep.exit_code = b.exit_code;
      rep.output = b.output;
      rep.errors = b.errors;
      rep.refused = "the backup capture would end with exit code " + std::to_string(b.exit_code);
      return finish(b.exit_code);
    }
    if (!write_backup(path, *b.capture)) {
      const int e = errno;
      ::unlink(path.c_str());
      throw Failure(kExitBadInput, "backup file " + path.string() + ": " + std::strerror(e ? e : EIO));
    }
    rep.backup = path.string();
  }

  rep.exit_code = real_run(*locked, rep);
  return finish(rep.exit_code);
}

// A backup's STEM names a file in the backup folder, never one elsewhere.
std::string stem_form(const std::string& text) {
  return text.empty() || text.find('/') != std::string::npos || text == "." || text == ".."
             ? "expected a file name without /"
             : std::string();
}

}  // namespace

namespace {

// The command line of rollout, after machine in the help.
std::vector<Subcommand> add(CLI::App& app, const Parsed&) {
  auto args = std::make_shared<RolloutArgs>();
  CLI::App* cmd = app.add_subcommand(
      kName,
      "Update a machine from a data file, or capture it into one, in one go under the machine's lock: "
      "the run rehearsed first, the machine backed up, then tembra's own run on the machine file, and "
      "one report. A machine that holds the configuration already is left alone; two roll-outs on one "
      "machine are made one after the other.");
  cmd->add_option("FILE", args->file,
                  "the data file; an absolute path is given to tembra relative to the working folder")
      ->required();
  add_machine_option(*cmd, args->machine);
  cmd->add_flag("--capture", args->capture, "capture the machine into FILE (tembra FILE /c) instead");
  add_password_option(*cmd, "--pap", args->pap,
                      "the administrative password's scan codes in hex, as /pap takes them");
  CLI::Option* newpap = add_password_option(*cmd, "--newpap", args->newpap,
                                            "install a new administrative password, as /newpap takes it");
  cmd->add_flag("--ski", args->ski, "leave CMOS 48h alone (/ski)");
  cmd->add_flag("--man", args->man, "compare only the BIOS build identifier (/man)");
  cmd->add_flag("--no-restart", args->no_restart, "do not restart the machine (/n)");
  CLI::Option* dir =
      cmd->add_option("--backup-dir", args->backup_dir,
                      "before an update that changes the machine, capture it into a new file "
                      "STEM-backup-TIME.EXT there (mode 0600; the folder made 0700 when missing)")
          ->option_text("DIR");
  cmd->add_option("--backup-stem", args->backup_stem, "the backup's STEM (default: FILE's own)")
      ->option_text("STEM")
      ->needs(dir)
      ->check(CLI::Validator(stem_form, "", "stem"));
  cmd->add_flag("--refuse-password-install", args->refuse_password_install,
                "write nothing when the data file would give the machine a password it does not have");
  cmd->add_flag("--check", args->check, "rehearse only: report what would change, write nothing");
  cmd->add_flag("--json", args->json, "print one JSON document (see tembra-tool(1))");
  for (CLI::Option* o : {newpap, dir}) o->excludes(cmd->get_option("--capture"));
  cmd->footer(
      "\nExit codes:\n"
      "  0-9  the exit code of the tembra run, or of its rehearsal when nothing was run, as tembra(1)\n"
      "       lists them; 2 also when rollout's own command line is wrong, the machine file cannot be\n"
      "       read or the backup cannot be made (one line on standard error)\n"
      "  10   refused by --refuse-password-install; nothing was written\n");
  return {{cmd, [args] { return rollout(*args); }}};
}

const Registration registration(60, kName, add);

}  // namespace

}  // namespace tool
