// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the program: its whole state and its operations. The program works on program-wide
// records in place; here they are the members of one Tembra object, so that a run can also be made
// in-process, and every run ends through end_run().
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "firmware/command_line.h"
#include "firmware/machine.h"
#include "utils/cmosutil/cfgimage.h"
#include "utils/cmosutil/datafile.h"
#include "utils/cmosutil/exit_codes.h"
#include "utils/cmosutil/layout.h"
#include "utils/cmosutil/pap_codes.h"
#include "utils/povrtns/povrtns.h"

namespace cmosutil {

using firmware::FarPtr;
using namespace firmware::command_line;  // the option words the scans test

// The records that the firmware reads or writes by address, and those that far pointers name. They
// live in the program's data segment in the machine's memory, at true far addresses.
struct [[gnu::packed]] ProgramData {
  Config_change_s Cfg_Chg;
  std::uint8_t cmos_data[layout::kImageSize];
  povrtns::POV_Change_s request_bfr;
  std::uint8_t probe_buffer[10];  // the EEPROM read probe's own buffer
  // update_bios_CMOS's working buffers; the password block is enteredOLDPAP and its zero byte.
  char tempPAP[14];
  std::uint8_t enteredNewPAP[7];
  std::uint8_t enteredOLDPAP[8];
};
static_assert(offsetof(ProgramData, Cfg_Chg) == 0);
static_assert(sizeof(ProgramData) <= firmware::kProgramDataSize);
static_assert(alignof(ProgramData) == 1);

// The block list: where each block of the data file comes from, its length and its sum.
struct dataptr {
  FarPtr CMOSDataPtr;
  std::uint16_t CMOSDataLen = 0;
  std::uint32_t CMOSDataSum = 0;
  FarPtr EEPROMDataPtr;
  std::uint16_t EEPROMDataLen = 0;
  std::uint32_t EEPROMDataSum = 0;
  FarPtr VPDDataPtr;
  std::uint16_t VPDDataLen = 0;
  std::uint32_t VPDDataSum = 0;
  FarPtr BDADataPtr;
  std::uint16_t BDADataLen = 0;
  std::uint32_t BDADataSum = 0;
  FarPtr EBDADataPtr;
  std::uint16_t EBDADataLen = 0;
  std::uint32_t EBDADataSum = 0;
};

// Copies the value of the last "/pap" argument into the 14-character buffer `tempPAP`.
void parsoldPAP(char* tempPAP, std::int16_t argc, char** argv);
// Whether `text` can be installed as a new password: 1 to 7 scan codes, two hex digits each, none
// of them 00h (which would end the password there) or F0h (whose encoding, 00h, would too).
bool new_password_valid(const char* text);

class Tembra {
 public:
  // The data file that the command line names is opened through `data_file`.
  Tembra(firmware::Machine& machine, std::FILE* console, DataStream& data_file);
  Tembra(const Tembra&) = delete;
  Tembra& operator=(const Tembra&) = delete;

  // The run sequence; it always ends through end_run().
  [[noreturn]] void main(int argc, char** argv);

  // Ends the run with an exit code: an unfinished capture file is discarded, then the machine ends
  // the process. Every exit of the program comes here.
  [[noreturn]] void end_run(int code);

  // --- Driver
  void usage();
  void first_argument_check();
  void newpap_value_check();
  void quiet_scan();
  void mode_and_flag_scans();
  void banner();
  void set_chipset_bit(bool on);

  // --- BIOS identification
  void identify_bios();

  // --- Password
  void password_gate();

  // --- Configuration image
  void captureCMOS();
  void Cfg_Chgtocmosimage();
  void cmosimagetoCfg_Chg();
  void stamp_image();
  void computeCksum();

  // --- Data file: capture and update validation
  void write_section(std::size_t section, FarPtr ptr, std::uint16_t len, std::uint32_t& sum);
  void put_text(std::string_view text);
  [[noreturn]] void data_file_failed();
  void capture_path();
  void PrintWarning();
  void validate_update_file();

  // --- Update
  void update_bios_CMOS(std::int16_t argc, char** argv);
  void updateCMOS();
  void UpDateCMOS_CRCs();
  void printCMOS();

  // --- BIOS services
  void int86x(std::uint8_t vector);  // through regs and sregs, in and out
  void cmos_byte_service(std::int16_t index, std::uint8_t function);
  std::uint8_t SysServRdCmosByte(std::int16_t index);
  void SysServWtCmosByte(std::int16_t index, std::uint8_t dataByte);
  std::uint16_t readsizeofEBDA();
  std::uint16_t BootSeqSupported();
  void eeprom_transfer(std::uint16_t function, FarPtr buffer, std::uint16_t count, std::uint16_t offset);
  void WriteEEPROM(FarPtr BootSeqPtr, std::uint16_t bytecount, std::uint16_t boffset);
  void ReadEEPROM(FarPtr BootSeqPtr, std::uint16_t bytecount, std::uint16_t boffset);
  void CrcEEPROM();
  void EnableExtended() {}
  void EnableLower() {}
  void reboot();
  FarPtr dos_malloc(std::uint16_t size);
  void dos_free(FarPtr ptr);

  // The far address of a record in the program's data segment.
  FarPtr far(const void* record) const;
  povrtns::Processor processor() { return {m, registers.cpu}; }

  // Console output: say() honours the quiet option, show() prints whatever it says.
  [[gnu::format(printf, 2, 3)]] void say(const char* fmt, ...);
  [[gnu::format(printf, 2, 3)]] void show(const char* fmt, ...);

  // The records in the machine's memory, placed when the run first needs the machine (a run that
  // ends at its first-argument check never touches it).
  void place_records();

  // The command line and the option flags; the flags are set only by the option scans.
  struct Options {
    int argc = 0;
    char** argv = nullptr;
    std::int16_t quiet = 0;
    std::uint8_t capture = 0;
    std::uint8_t update = 0;
    std::uint8_t noreboot = 0;
    std::uint8_t skip_excludes = 0;
    std::uint8_t bios_level_notcare = 0;
    char file_mode = 'r';
  };

  // The creator mark, the required build, this machine's BIOS level and where the VPD search
  // stopped.
  struct Identity {
    std::array<char, layout::kMarkLen> prog_name{'T', 'E', 'M', 'B', 'R', 'A', 0, 0};
    const char bldinfo[3] = {'2', 'C', 0};
    std::array<char, layout::kLevelLen> build_level{};
    std::uint16_t off_val = 0;
  };

  // The register blocks the BIOS wrappers load and read back, and the processor's registers.
  struct Registers {
    firmware::REGS regs;
    firmware::SREGS sregs;
    firmware::Cpu cpu;
  };

  // The program-wide records: those in the machine's memory (null until placed), the image loops'
  // counter, the block list and the data file's stream.
  struct Records {
    ProgramData* data = nullptr;
    Config_change_s* Cfg_Chg = nullptr;
    std::uint8_t* cmos_data = nullptr;
    povrtns::POV_Change_s* request_bfr = nullptr;
    std::uint8_t cmos_addr = 0;
    dataptr DataList;
    DataStream* cmos_ptr = nullptr;
  };

  Options options;
  Registers registers;
  Records records;

  const Identity& identity() const { return identity_; }

 private:
  // The password gate's state: whether a "/pap" has been found yet, and its text.
  struct Gate {
    std::int16_t papnotfound = 1;
    char TempPAP[14] = {};
  };

  firmware::Machine& m;
  std::FILE* con;
  Identity identity_;
  Gate gate_;
};

}  // namespace cmosutil
