// SPDX-License-Identifier: GPL-2.0-or-later
// check FILE: the three checks an update makes of a data file (integrity, creator, level), against
// a machine's BIOS level, shown one by one, and the outcome of `tembra FILE /u` on the machine,
// found by rehearsing that run (rehearsal.h). The exit code and verdict are the rehearsed run's;
// nothing is written.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "firmware/sim/history.h"
#include "firmware/sim/sim_machine.h"
#include "tools/command.h"
#include "tools/image_view.h"
#include "tools/masking.h"
#include "tools/rehearsal.h"
#include "tools/sections.h"
#include "tools/tool.h"
#include "utils/cmosutil/cfgimage.h"
#include "utils/cmosutil/datafile.h"
#include "utils/cmosutil/exit_codes.h"

namespace tool {
namespace {

constexpr const char* kName = "check";  // on the command line and in its registration

using namespace layout;
using cmosutil::Verdict;

struct Step {
  const char* name;
  const char* result;  // "pass", "fail", "not_reached"
  std::string detail;
};

std::string quoted(std::span<const std::uint8_t> bytes) {
  return support::quoted(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string text_of(const std::array<char, kLevelLen>& level, std::size_t n) {
  std::size_t len = 0;
  while (len < n && level[len] != '\0') ++len;
  return printable(std::string_view(level.data(), len));
}

std::vector<Step> steps(const UpdateReading& r, const cmosutil::Judgement& j, const Machine& m, bool man) {
  const auto& img = r.image;
  const std::span<const std::uint8_t> bytes(img);
  std::vector<Step> out;

  // Integrity.
  std::vector<std::string> wrong;
  if (r.rb.image_held < kImageSize) {
    wrong.push_back("the file ends after " + std::to_string(r.rb.image_held) + " bytes, inside the " +
                    std::to_string(kImageSize) + "-byte image");
  }
  if (r.rb.too_long) {
    wrong.push_back("the EEPROM block length " + hexh4(r.rb.length) +
                    " is beyond the largest an update can hold (" + hexh4(kMaxBlock) + ")");
  } else if (r.rb.stored_sum != r.rb.block_sum) {
    wrong.push_back("the EEPROM block sum is stored as " + hex8(r.rb.stored_sum) +
                    ", but the block sums to " + hex8(r.rb.block_sum));
  }
  if (r.rb.checksum2 != img[kChecksumAt]) {
    wrong.push_back("the image checksum " + masking::image_checksum_text(false));
  }
  if (j.verdict == Verdict::corrupt) {
    std::string d;
    for (const auto& w : wrong) d += (d.empty() ? "" : "; ") + w;
    out.push_back({"integrity", "fail", d});
    out.push_back({"creator", "not_reached", ""});
    out.push_back({"level", "not_reached", ""});
    return out;
  }
  out.push_back({"integrity", "pass",
                 "image checksum " + masking::image_checksum_text(true) + ", EEPROM block sum " +
                     hex8(r.rb.block_sum)});

  // Creator.
  const std::string mark = quoted(bytes.subspan(kMarkAt, kMarkLen));
  if (j.verdict == Verdict::foreign) {
    out.push_back({"creator", "fail",
                   mark + " is not this program's mark \"TEMBRA2C\" (first difference at image byte " +
                       std::to_string(j.at) + ")"});
    out.push_back({"level", "not_reached", ""});
    return out;
  }
  out.push_back({"creator", "pass", mark});

  // Level: the whole field, or with the level option the build identifier only.
  const std::size_t n = man ? kBuildIdLen : kLevelLen;
  const std::string file_level = text_of(level_field(img), n);
  const std::string machine_level = text_of(m.bios.level, n);
  const char* what = man ? "build identifier" : "level";
  if (j.verdict == Verdict::wrong_level || j.verdict == Verdict::wrong_build_id) {
    out.push_back({"level", "fail",
                   std::string("the file's ") + what + " \"" + file_level + "\" is not the machine's \"" +
                       machine_level + "\" (first difference at image byte " + std::to_string(j.at) + ")"});
  } else {
    out.push_back(
        {"level", "pass", std::string("the file's ") + what + " \"" + file_level + "\" is the machine's"});
  }
  return out;
}

// What the rehearsed run would do, never a password's value.
std::vector<std::string> notes(const Machine& m, const Rehearsal& r) {
  std::vector<std::string> out;
  if (m.builtin)
    out.push_back("the default machine's file does not exist yet; its built-in profile was used");
  out.push_back(
      strprintf("the update would end with exit code %d: %s", r.exit_code, exit_meaning(r.exit_code)));
  // What the run would say of the machine's files (its lock, its save) on standard error.
  for (std::size_t at = 0; at < r.errors.size();) {
    const std::size_t end = std::min(r.errors.find('\n', at), r.errors.size());
    if (end > at)
      out.push_back("it would write: " + printable(std::string_view(r.errors).substr(at, end - at)));
    at = end + 1;
  }
  switch (r.password()) {
    case PasswordChange::unchanged:
      out.push_back("the administrative password would be left as it is");
      break;
    case PasswordChange::installed:
      out.push_back("the update would install an administrative password");
      break;
    case PasswordChange::removed:
      out.push_back("the update would remove the machine's administrative password");
      break;
    case PasswordChange::replaced:
      out.push_back("the update would replace the machine's administrative password");
      break;
  }
  if (r.exit_code == cmosutil::kExitNotSupported && r.before.boot_sequence != r.after.boot_sequence) {
    out.push_back(
        "the update would stop at a CMOS failure after the firmware had taken the new boot sequence: "
        "the machine would be left with the file's boot sequence and its CMOS only partly written");
  }
  return out;
}

std::string verdict_text(Verdict v) {
  switch (v) {
    case Verdict::sound:
      return "sound";
    case Verdict::corrupt:
      return "corrupt";
    case Verdict::foreign:
      return "made by another program";
    case Verdict::wrong_level:
      return "wrong BIOS level";
    case Verdict::wrong_build_id:
      return "wrong BIOS build identifier";
  }
  return "corrupt";
}

}  // namespace

int check(const CheckArgs& a) {
  const Machine m = a.machine ? load_machine(*a.machine) : load_selected_machine();

  // The rehearsed update alone gives the exit code, also where the checks cannot be shown.
  std::vector<std::string> arguments{a.file, "/u"};
  if (a.man) arguments.push_back("/man");
  if (a.ski) arguments.push_back("/ski");
  if (a.pap) arguments.insert(arguments.end(), {"/pap", *a.pap});
  if (a.newpap) arguments.insert(arguments.end(), {"/newpap", *a.newpap});
  Rehearsal run;
  try {
    run = rehearse(*m.machine, arguments, Events::counted, m.file());
  } catch (const firmware::sim::MachineFileError& e) {
    throw Failure(kExitBadInput, "machine file " + m.path + ": " + e.what());
  }
  const int code = run.exit_code;
  std::string command = "tembra";
  for (const std::string& word : firmware::sim::masked_arguments(arguments)) command += " " + printable(word);

  // What keeps the checks from being shown, in the update's order: a BIOS the program refuses, a
  // data file that cannot be opened (the machine's own files are never one), an EEPROM block that
  // the machine's DOS memory cannot hold. Each is told in one line; the code is still the run's.
  if (!m.bios.supported) {
    throw Failure(code, "machine " + m.path +
                            ": no VPD structure with BIOS build 2C in its ROM; tembra refuses this machine");
  }
  // A file that the run opened is read again as it was opened; else the reason it was not.
  std::unique_ptr<firmware::sim::DataFile> file = std::move(run.data_read);
  if (!file) {
    if (m.machine->is_platform_file(a.file.c_str())) {  // as the rehearsed run was answered
      throw Failure(code, "data file " + a.file + ": cannot open for reading: it is one of machine " +
                              m.path + "'s own files");
    }
    file = std::make_unique<firmware::sim::DataFile>();
    errno = 0;
    if (!file->open_read(a.file.c_str())) {
      const int err = errno;
      struct stat st {};
      const bool folder = ::stat(a.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      throw Failure(code, "data file " + a.file + ": cannot open for reading: " +
                              (folder ? std::string("is a folder") : std::strerror(err)));
    }
  }
  std::rewind(file->stream());
  const UpdateReading r = read_as_update(file->stream());
  file->discard();
  if (run.refused_allocations > 0) {  // the update's EEPROM block did not fit
    throw Failure(code, "machine " + m.path + ": its DOS memory cannot hold the " +
                            std::to_string(r.rb.length) + "-byte EEPROM block of data file " + a.file +
                            "; tembra " + a.file + " /u ends there with exit code " + std::to_string(code));
  }

  const cmosutil::Judgement j = cmosutil::judge(r.rb, r.image, creator_mark(), m.bios.level, a.man);
  const std::vector<Step> st = steps(r, j, m, a.man);
  const std::vector<std::string> ns = notes(m, run);
  const std::string file_level = level_text(r.image);

  if (a.json) {
    Json doc = json_head("check");
    doc["file"] = a.file;
    doc["machine"] = m.path;
    doc["machine_builtin"] = m.builtin;
    doc["level_option"] = a.man;
    doc["machine_level"] = level_of(m);
    doc["file_level"] = file_level;
    Json checks = Json::array();
    for (const Step& s : st) checks.push_back({{"name", s.name}, {"result", s.result}, {"detail", s.detail}});
    doc["checks"] = std::move(checks);
    doc["verdict"] = code != 0 && j.verdict == Verdict::sound ? "stopped" : verdict_key(j.verdict);
    doc["arguments"] = firmware::sim::masked_arguments(arguments);
    doc["exit_code"] = code;
    doc["meaning"] = exit_meaning(code);
    doc["password"] = password_key(run.password());
    doc["notes"] = ns;
    print_json(doc);
    return code;
  }

  std::string out = "Checking " + printable(a.file) + " against machine " + printable(m.path) +
                    (m.builtin ? " (built-in default)" : "") + "\n";
  out += "  machine BIOS level  " + printable(level_of(m)) + "\n";
  out += "  file BIOS level     " + file_level + "\n";
  for (const Step& s : st) {
    std::string name = s.name;
    if (name == "level" && a.man) name = "build id";
    const std::string result = std::string(s.result) == "not_reached" ? "not reached" : s.result;
    std::string line = "  " + pad(name, 11) + pad(result, 6);
    if (!s.detail.empty()) line += s.detail;
    out += line + "\n";
  }
  // "sound" only for an update that completes; a sound file that the run still stops on (a
  // password, the machine's own files) is "stopped", and the notes say why.
  if (code == 0) {
    out += "Verdict: sound: " + command + " would complete (exit code 0)\n";
  } else if (j.verdict == Verdict::sound) {
    out += "Verdict: stopped: " + command + " would stop with exit code " + std::to_string(code) + "\n";
  } else {
    out += "Verdict: " + verdict_text(j.verdict) + ": " + command + " would stop with exit code " +
           std::to_string(code) + "\n";
  }
  for (const auto& n : ns) out += "Note: " + n + "\n";
  print_text(std::move(out));
  return code;
}

namespace {

// The command line of this subcommand.
std::vector<Subcommand> add(CLI::App& app, [[maybe_unused]] const Parsed& parsed) {
  static CheckArgs check_args;
  CLI::App* check_cmd = app.add_subcommand(
      kName,
      "Make the three checks of an update (integrity, creator, BIOS level) against a machine and "
      "rehearse tembra FILE /u on it, writing nothing: the exit code is the one the update would give.");
  check_cmd->add_option("FILE", check_args.file, "the data file")->required();
  add_machine_option(*check_cmd, check_args.machine);
  check_cmd->add_flag("--man", check_args.man,
                      "compare only the BIOS build identifier, as tembra's /man does");
  check_cmd->add_flag("--ski", check_args.ski, "leave CMOS 48h alone, as tembra's /ski does");
  add_password_option(*check_cmd, "--pap", check_args.pap,
                      "the administrative password's scan codes in hex, as /pap takes them");
  add_password_option(*check_cmd, "--newpap", check_args.newpap,
                      "a new administrative password to install, as /newpap takes it");
  check_cmd->add_flag("--json", check_args.json, "print one JSON document (see tembra-tool(1))");
  check_cmd->footer(
      "\nExit codes:\n"
      "  0-9  the exit code tembra FILE /u would end with, as tembra(1) lists them: 0 the update would\n"
      "       complete; 3, 5 or 6 a check of the file fails (3 with --man: the build identifier); 2, 4,\n"
      "       7, 8 or 9 it stops before or after the checks (a refused BIOS, a data file it cannot\n"
      "       open, no DOS memory for its EEPROM block, the firmware, the password); 2 also when\n"
      "       check's own command line is wrong or the machine file cannot be read (one line on\n"
      "       standard error)\n");

  return {{check_cmd, [] { return check(check_args); }}};
}

const Registration registration(20, kName, add);

}  // namespace

}  // namespace tool
