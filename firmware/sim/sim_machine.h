// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated desktop: a machine file on disk (or a document in memory) and a model that honours
// every firmware contract of the real PC: INT 15h services, the security SMI, the ports, memory
// and the DOS services.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "firmware/machine.h"
#include "firmware/sim/machine_file.h"
#include "firmware/sim/machine_session.h"

namespace firmware::sim {

// The 64 KiB system ROM (segment F000h) that `state` describes, laid out in `rom` (its pages mapped
// in one call, as every byte is written): the fill byte, the VPD record and the patches. A machine
// lays its own out the same way.
void lay_out_rom(const MachineState& state, std::span<std::uint8_t, 0x10000> rom);

class SimMachine final : public Machine {
 public:
  // The segment of the program's data image (program_segment()).
  static constexpr std::uint16_t kProgramSegment = 0x1000;

  // A machine backed by a file: locked, loaded (the default one created when the choice allows)
  // on first use, and saved by finish() when the run reached it. Messages name it and begin with
  // `program`.
  explicit SimMachine(MachineChoice choice, std::string program = "tembra");
  // A machine held in memory only (tests, fuzzing), made from a document; a bad one throws
  // MachineFileError. Its document() holds the document's fields.
  explicit SimMachine(const Json& doc);
  // A machine held in memory from a state already parsed and checked (parse_machine), so that a
  // machine file read once backs every machine its reader needs; nothing is parsed again. Its
  // document() holds only what lasts and the trace. Given `copied_from`, it is a copy of that
  // machine file: the file, its lock and its staged saves are the copy's own files, as they are the
  // file-backed machine's.
  explicit SimMachine(MachineState state, const std::filesystem::path& copied_from = {});
  ~SimMachine() override;
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  void interrupt(std::uint8_t vector, Cpu& cpu) override;
  void smi(Cpu& cpu) override;
  std::uint8_t in8(std::uint16_t port) override;
  void out8(std::uint16_t port, std::uint8_t value) override;
  std::uint32_t in32(std::uint16_t port) override;
  void out32(std::uint16_t port, std::uint32_t value) override;
  void copy_from_far(FarPtr at, std::span<std::uint8_t> bytes) override;
  void copy_to_far(FarPtr at, std::span<const std::uint8_t> bytes) override;
  std::span<std::uint8_t, kProgramDataSize> program_data() override;
  std::uint16_t program_segment() override;
  // The whole real-mode address space in place (opens the machine when needed), for an emulator
  // that runs the program's own machine code on this machine.
  std::span<std::uint8_t> address_space();
  void cli() override;
  void sti() override;
  int read_key() override;
  void write_handle(std::uint16_t handle, std::span<const std::uint8_t> bytes) override;
  [[noreturn]] void exit(int code) override;
  bool is_platform_file(const char* name) override;

  // Ends the run: a file-backed machine that was reached saves its new state and trace and drops
  // its lock. Returns `code`, or 2 when the machine file could not be saved.
  int finish(int code);

  // A console for the program that holds its output until the machine is saved (shown earlier
  // only before a key wait or a write to standard error): a run whose save fails prints no
  // success. finish() shows it, or drops it when the save fails.
  std::FILE* console();

  // The machine's memory seen in place: `length` bytes from `at`'s physical address (fewer where
  // the memory ends). The view stays valid for the machine's life.
  std::span<std::uint8_t> memory(FarPtr at, std::size_t length);

  // The machine's state and trace (opens the machine when needed).
  MachineState& state();
  const std::vector<Json>& trace() const;
  // The trace as the machine file holds it: one event a line, compact JSON.
  const std::vector<std::string>& trace_lines() const;
  // The same events taken out of the machine, in one block of text with no string of their own;
  // the machine's trace is empty afterwards.
  TraceEvents take_trace();
  // For a machine held in memory whose run's events no one reads (a rehearsal that reports
  // none): each event is counted and none written, so take_trace() holds none. Called before the
  // run; a machine backed by a file, whose trace is saved, refuses it (std::logic_error).
  void count_events_only();
  // The run's events so far, written or counted.
  std::size_t event_count() const;
  // How many of the run's requests for DOS memory were refused.
  std::size_t refused_allocations() const;
  // Memory no one needs any more (a buffer that held a machine file's text), for this machine's
  // trace to hold its events in: pages already touched cost a run no new ones.
  void reuse_memory(std::string spent);
  // The machine file as finish() would save it.
  Json document();

  // Where key presses come from; by default the terminal, or one byte of standard input.
  void set_keyboard(std::function<int()> keyboard);
  // The run's arguments (those after the program's name), for the machine's history.
  void set_arguments(std::vector<std::string> arguments);
  // Whether the run has asked for a restart.
  bool restart_requested() const;
  // Where the bytes written to the console handle go; by default the process's standard error.
  void set_console(std::function<void(std::span<const std::uint8_t>)> console);
  // For a copy held in memory: the run meets what a run on the machine file `choice` names would
  // meet at its session (MachineSession::probe): a lock it cannot take ends it at its first use of
  // the machine, and a save that cannot be made ends it at finish(), each with exit code 2 and the
  // line the run would write, sent where the console handle's bytes go.
  void meet_session(const MachineChoice& choice);
  // Whether finish() found that the machine file could not be saved (then it stays as it was).
  bool save_failed() const;

 private:
  struct Impl;
  Impl& impl();
  std::unique_ptr<Impl> impl_;
};

}  // namespace firmware::sim
