// SPDX-License-Identifier: GPL-2.0-or-later
// The driver: the command line, the usage screen, the banner and the run sequence.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

constexpr const char* kName = "TEMBRA";
constexpr const char* kNotice = "Firmware configuration capture and update for desktop PCs";
constexpr const char* kMachineKind = "Desktop";

}  // namespace

Tembra::Tembra(firmware::Machine& machine, std::FILE* console, DataStream& data_file)
    : m(machine), con(console) {
  records.cmos_ptr = &data_file;
}

void Tembra::place_records() {
  if (records.data != nullptr) return;
  const auto storage = m.program_data();
  std::memset(storage.data(), 0, sizeof(ProgramData));
  records.data = new (storage.data()) ProgramData;
  records.Cfg_Chg = &records.data->Cfg_Chg;
  records.cmos_data = records.data->cmos_data;
  records.request_bfr = &records.data->request_bfr;
  records.DataList.CMOSDataPtr = far(records.cmos_data);
  records.DataList.CMOSDataLen = layout::kImageSize;
}

FarPtr Tembra::far(const void* record) const {
  const auto offset =
      static_cast<const std::uint8_t*>(record) - reinterpret_cast<const std::uint8_t*>(records.data);
  return {m.program_segment(), static_cast<std::uint16_t>(offset)};
}

void Tembra::say(const char* fmt, ...) {
  if (options.quiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(con, fmt, ap);
  va_end(ap);
}

void Tembra::show(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(con, fmt, ap);
  va_end(ap);
}

void Tembra::end_run(int code) {
  records.cmos_ptr->discard();
  std::fflush(con);
  m.exit(code);
  std::abort();  // Machine::exit never returns; the compiler cannot see that through the virtual call
}

void Tembra::usage() {
  place_records();
  show("\n%s : %d.0  \n", kName, layout::kVersion);
  show("%s \n\n", kNotice);
  show("Usage:\n%.8s file_name [/Capture|/Update ] [/Quiet] [/Noreboot] [Pap] [/Man] [/Ski]",
       identity_.prog_name.data());
  if (BootSeqSupported() == 1) show("[/BootSeq ] ");
  show("\n\n");
  show("   where:  file_name:     File name to store/load CMOS data\n");
  show("                          Do not use / or - as first character of file_name!\n");
  show("         [/Capture or   : Captures CMOS and stores it in file_name\n");
  show("          /Update]      : Updates the CMOS with data from file_name\n");
  show("         [/Quiet]       : No messages displayed\n");
  show("         [/Noreboot]    : Do Not Reboot after update\n");
  show("         [/Pap XXXX]    : XX is the keyboard scan code in hex\n");
  show("                        : for the administrative password (up to 7 scan codes)\n");
  show("         [/Man]         : Ignore BIOS level checking\n");
  show("         [/Ski]         : Skip updating required CMOS values\n\n");
  show("Example1: %.8s CONFIG1.DAT /CAPTURE \n", identity_.prog_name.data());
  show("   The above indicates the %s machine CMOS will be\n", kMachineKind);
  show("   read and stored in the file CONFIG1.DAT.\n");
  show("Example2: %.8s CONFIG1.DAT /CAPTURE /PAP 101112 \n", identity_.prog_name.data());
  show("   Same as Example1 with a password of qwe\n\n");
  show("\n\nPRESS ANY KEY TO CONTINUE\n\n");
  std::fflush(con);
  m.read_key();
  show(" RETURN CODES:                            \n");
  show("        0 - operation successfull\n");
  show("        1 - invalid command line parameter\n");
  show("        2 - not a %s machine\n", kMachineKind);
  show("        3 - wrong level of BIOS on machine\n");
  show("            (only applicable for UPDATE )\n");
  show("        4 - Could not LOAD/STORE file_name\n");
  show("        5 - Checksum of file did not compare. \n");
  show("            ( The file has been modified. )\n");
  show("        6 - Update data file was not created by this program.\n");
  show("        7 - Secure information could not be read\n");
  show("        8 - Secure information could not be written\n");
  show("        9 - Password missing or incorrect\n");
  end_run(kExitCommandLine);
}

void Tembra::first_argument_check() {
  if (takes(kNotAFileName, options.argv[1])) {
    show("%s  Version %d.0 \n", kName, layout::kVersion);
    show("%s \n", kNotice);
    show("First parameter MUST be a file_name.\n");
    end_run(kExitCommandLine);
  }
}

// A new password is installed only as typed: in an update, every "/newpap" must be followed by 1 to
// 7 scan codes that make a password. A missing value, an option in its place or a value that would
// install some other password is refused before the machine is touched, whatever /q says. A capture
// takes "/newpap" only as "no restart".
void Tembra::newpap_value_check() {
  bool update = false;
  for (int i = 2; i < options.argc; ++i) update = update || takes(kUpdate, options.argv[i]);
  if (!update) return;
  for (int i = 2; i < options.argc; ++i) {
    if (!takes(kNewPap, options.argv[i])) continue;
    if (i + 1 < options.argc && new_password_valid(options.argv[i + 1])) continue;
    show("%s  Version %d.0 \n", kName, layout::kVersion);
    show("%s \n", kNotice);
    show(
        "/NEWPAP must be followed by the new password: 1 to 7 scan codes in hex, two digits each, "
        "none of them 00 or F0.\n");
    end_run(kExitCommandLine);
  }
}

void Tembra::quiet_scan() {
  for (int i = 2; i < options.argc; ++i) {
    if (takes(kQuiet, options.argv[i])) options.quiet = 1;
  }
}

void Tembra::mode_and_flag_scans() {
  for (int i = 2; i < options.argc; ++i) {
    if (takes(kCapture, options.argv[i])) {
      options.capture = 1;
      options.update = 0;
      options.file_mode = 'w';
    }
  }
  for (int i = 2; i < options.argc; ++i) {
    if (takes(kUpdate, options.argv[i])) {
      options.capture = 0;
      options.update = 1;
      options.file_mode = 'r';
    }
  }
  for (int i = 2; i < options.argc; ++i) {
    if (takes(kNoReboot, options.argv[i])) options.noreboot = 1;
  }
  for (int i = 2; i < options.argc; ++i) {
    if (takes(kSkipExcludes, options.argv[i])) options.skip_excludes = 1;
  }
  for (int i = 2; i < options.argc; ++i) {
    if (takes(kLevelNotCare, options.argv[i])) options.bios_level_notcare = 1;
  }
}

void Tembra::banner() {
  say("%s  Version %d.0 \n", kName, layout::kVersion);
  say("%s \n", kNotice);
}

void Tembra::set_chipset_bit(bool on) {
  const std::uint8_t v = m.in8(firmware::kPortChipset);
  m.out8(firmware::kPortChipset, on ? static_cast<std::uint8_t>(v | firmware::kChipsetBit)
                                    : static_cast<std::uint8_t>(v & ~firmware::kChipsetBit));
}

void Tembra::main(int argc_in, char** argv_in) {
  options.argc = argc_in;
  options.argv = argv_in;

  // The creator mark: the program name and the required build.
  identity_.prog_name[6] = identity_.bldinfo[0];
  identity_.prog_name[7] = identity_.bldinfo[1];

  if (options.argc < kFewestArguments || options.argc > kMostArguments) usage();
  first_argument_check();
  newpap_value_check();

  place_records();
  set_chipset_bit(false);  // every exit from here on leaves it clear, but the successful end
  quiet_scan();
  password_gate();
  mode_and_flag_scans();
  banner();
  identify_bios();
  stamp_image();

  if (!options.update && !options.capture) {
    say("\nMissing parameter: /CAPTURE or /UPDATE.\n");
    end_run(kExitCommandLine);
  }

  // The platform's own files (a simulated machine's file, its lock) are never a data file:
  // written, they would be lost or would break the machine; read, they hold no configuration.
  const bool platform_file = m.is_platform_file(options.argv[1]);
  if (options.file_mode == 'r') {
    if (platform_file || !records.cmos_ptr->open_read(options.argv[1])) {
      say("\nCould not open File :  %s  for reading. \n", options.argv[1]);
      end_run(kExitFile);
    }
  } else if (platform_file || !records.cmos_ptr->open_write(options.argv[1])) {
    say("\nCould not open File :  %s for writing.\n", options.argv[1]);
    end_run(kExitFile);
  }

  if (options.capture == 1) {
    capture_path();
  } else {
    validate_update_file();
    cmosimagetoCfg_Chg();
    update_bios_CMOS(static_cast<std::int16_t>(options.argc), options.argv);
  }

  dos_free(records.DataList.EEPROMDataPtr);
  if (!records.cmos_ptr->commit()) data_file_failed();

  set_chipset_bit(true);
  say("CMOS processing successfully completed...\n\n");
  if (options.update && !options.noreboot) reboot();
  end_run(kExitSuccess);
}

void Tembra::data_file_failed() {
  say("\nCould not write File :  %s \n", options.argv[1]);
  end_run(kExitFile);
}

}  // namespace cmosutil
