// SPDX-License-Identifier: GPL-2.0-or-later
// The fuzz targets' entry functions. Each takes one input, runs the program in-process on it and
// checks the invariants that must hold for every input; the libFuzzer targets (tests/fuzz) and the
// corpus replay (tests/unit/fuzz_replay_test.cpp) call the same functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

// The input is a data file. It is validated by an update on a fresh machine held in memory (the
// default desktop with other CMOS bytes and another boot sequence, so that every byte written
// shows), once with plain "/u" and once with "/U /Q /MAN /SKI /NOR". Invariants: the program's
// verdict (exit code 0, 3, 5 or 6) is the one the data file's rules give; its console text is
// exactly the banner and that verdict's messages (nothing under /Q); a rejected file leaves the
// CMOS, the EEPROM and the firmware's boot sequence byte for byte as they were; an accepted one
// leaves CMOS 10h-FFh equal to its image, except address 48h under /SKI and the checksum word
// 2Eh-2Fh, which the BIOS recomputes, and the boot sequence equal to the image's; the data file is
// never changed.
//
// Returns an empty string when every invariant held, else what failed. When `record` is given,
// everything the runs produced (exit codes, console text, the machine files they would save) is
// appended to it, so that two passes over the same inputs can be compared.
std::string update_entry(std::span<const std::uint8_t> data, std::string* record = nullptr);

// The input is a machine file. A capture runs on it in-process, through the file-backed loader.
// Invariants: a file that is not a valid machine file (not JSON, a NUL byte anywhere included,
// nested more than 256 arrays and objects deep, or failing the field checks) ends the run with
// exit code 2, one line on standard error naming the file, the file and its folder untouched (but
// for the lock file) and no data file; a valid one ends with 0, 2 or 9, nothing on standard
// error, and a saved machine file that loads again, keeps every field it does not own as it was
// and holds the lasting state as before (the chipset's bit 6 set only by a success). After a
// successful capture the data file is sound section by section, and an update with it on the
// saved machine succeeds (or, when the firmware is set to refuse change requests, ends with 8).
std::string machine_file_entry(std::span<const std::uint8_t> data, std::string* record = nullptr);

// The input is JSON text, read the way a run reads a machine file and the way the tool does, and
// by the JSON library's own parser as the reference. Invariants: the run's reading (old trace
// only checked) gives the reference's document with the top-level "trace" array emptied, or the
// reference's fault message; the tool's reading gives the reference's document; the strict
// scanner accepts exactly what the reference accepts within the nesting limit.
std::string json_entry(std::span<const std::uint8_t> data, std::string* record = nullptr);

// The input describes a machine, a data file and a command line, read from its bytes in this order
// (bytes past the end read as zero):
// - the machine: a 16-bit mask of machine_variants() (testkit/machine_variants.h) applied to the
//   default desktop in the table's order, then a byte of flags, each followed by its own bytes:
//   CMOS bytes by address (bit 0), the boot sequence (1), the chipset byte (2), conventional and
//   EBDA memory (3), the change request's status (4), the EEPROM's size and bytes (5), the BIOS
//   level text (6), the work folder's layout (7: the run given a link to the machine file, its
//   lock in place beforehand, or a folder, a FIFO or a dangling link in the lock's place);
// - the command line: a count of arguments after the program's name (0 to 7), then each one, the
//   first from a choice of data file names (the data file, a missing one, a folder, the machine
//   file and its lock, each also through a link, a hard link or a path through a folder, a
//   dangling link, a FIFO with no reader, a socket, a full device), the
//   others from tembra's options and values, or a word of the input's own;
// - the data file: a capture of another desktop as it is, or with bytes changed, its image
//   checksum made to fit again and cut short, or the rest of the input, or no file at all.
// Invariant: tembra's run rehearsed as plan rehearses it (the machine file read as the tool reads
// it, tool::rehearse on a copy in memory) and the real run (the program's run sequence as main()
// makes it, on the machine file itself) end with the same exit code, the same standard output and
// standard error, the same capture, and the same machine state afterwards (all but the trace and
// history); the rehearsal writes nothing, and the real run writes no file but the capture it
// reports (through a link, where the link points).
std::string plan_entry(std::span<const std::uint8_t> data, std::string* record = nullptr);

// The input describes a machine, a data file and a command line as for plan_entry (its folder
// layout aside: the data file's names are those that mean the same file to both builds, without
// links, and a command line that DOS cannot carry is passed over). Invariant: the Linux build's
// run and the DOS build's (TEMBRA.COM in the runner, comrun::run_com), each in a folder of its own
// holding the same files, end with the same exit code, the same standard output and standard error
// (the DOS build's CR LF read as LF), the same files left in the folder and the same machine file,
// byte for byte (its trace and history included); the runner never stops the DOS build.
std::string dos_entry(std::span<const std::uint8_t> data, std::string* record = nullptr);

}  // namespace fuzz
