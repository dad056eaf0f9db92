// SPDX-License-Identifier: GPL-2.0-or-later
// The rehearsal: tembra's run on an in-memory copy of a machine, its data file held in memory.
#include "tools/rehearsal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "entry/run_tembra.h"
#include "firmware/contract.h"
#include "utils/cmosutil/datafile.h"
#include "utils/cmosutil/tembra.h"

namespace tool {
namespace {

// A stream into memory (open_memstream), and the bytes it holds once closed.
class MemoryStream {
 public:
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() { close(); }

  std::FILE* open() {
    close();
    fp_ = ::open_memstream(&buf_, &size_);
    return fp_;
  }
  std::FILE* get() const { return fp_; }
  // Closes the stream and returns what was written to it.
  std::string close() {
    std::string out;
    if (fp_ != nullptr) {
      std::fclose(fp_);
      fp_ = nullptr;
      out.assign(buf_, size_);
    }
    std::free(buf_);
    buf_ = nullptr;
    size_ = 0;
    return out;
  }

 private:
  std::FILE* fp_ = nullptr;
  char* buf_ = nullptr;
  std::size_t size_ = 0;
};

// The data file of a rehearsed run: an update reads the file on disk, opened as the run opens it
// (reading changes nothing), and keeps it open once the run is done with it, for the reports that
// read it again; a capture goes into memory and, once committed, is kept there.
class HeldDataFile final : public cmosutil::DataStream {
 public:
  bool open_read(const char* name) override {
    close();
    reader_ = std::make_unique<firmware::sim::DataFile>();
    if (reader_->open_read(name)) return true;
    reader_.reset();
    return false;
  }
  // Opened where the run's open would take the file, and only asked (see probe_write).
  bool open_write(const char* name) override {
    close();
    const firmware::sim::DataFile::WriteProbe probe = firmware::sim::DataFile().probe_write(name);
    takes_bytes_ = probe.takes_bytes;
    return probe.opens && writer_.open() != nullptr;
  }
  std::FILE* stream() const override {
    if (writer_.get() != nullptr) return writer_.get();
    return reader_ ? reader_->stream() : nullptr;
  }
  bool put(std::string_view text) override {
    return writer_.get() != nullptr && std::fwrite(text.data(), 1, text.size(), writer_.get()) == text.size();
  }
  bool commit() override {
    if (writer_.get() != nullptr) {
      const bool flushed = std::fflush(writer_.get()) == 0;
      const std::string bytes = writer_.close();
      if (!flushed || !takes_bytes_) return false;
      committed_ = Bytes(bytes.begin(), bytes.end());
      return true;
    }
    return true;  // a file that was read has nothing to put in place
  }
  // A file that was read stays open (see take_read); a capture not committed is dropped.
  void discard() override { writer_.close(); }

  std::optional<Bytes> committed() const { return committed_; }
  // The file the run last opened for reading, still open; null when it opened none.
  std::unique_ptr<firmware::sim::DataFile> take_read() { return std::move(reader_); }

 private:
  void close() {
    writer_.close();
    reader_.reset();
  }

  std::unique_ptr<firmware::sim::DataFile> reader_;
  MemoryStream writer_;
  bool takes_bytes_ = true;
  std::optional<Bytes> committed_;
};

}  // namespace

const char* password_key(PasswordChange change) {
  switch (change) {
    case PasswordChange::unchanged:
      return "unchanged";
    case PasswordChange::installed:
      return "installed";
    case PasswordChange::removed:
      return "removed";
    case PasswordChange::replaced:
      return "replaced";
  }
  return "unchanged";
}

PasswordChange Rehearsal::password() const {
  const bool had = firmware::pap_installed(before.cmos), has = firmware::pap_installed(after.cmos);
  if (!had) return has ? PasswordChange::installed : PasswordChange::unchanged;
  if (!has) return PasswordChange::removed;
  using firmware::kPapFirst, firmware::kPapLen;
  const bool same = std::equal(before.cmos.begin() + kPapFirst, before.cmos.begin() + kPapFirst + kPapLen,
                               after.cmos.begin() + kPapFirst);
  return same ? PasswordChange::unchanged : PasswordChange::replaced;
}

firmware::sim::Json Rehearsal::trace() const {
  firmware::sim::Json out = firmware::sim::Json::array();
  for (std::size_t k = 0; k < events.size(); ++k) out.push_back(firmware::sim::Json::parse(events[k]));
  return out;
}

bool Rehearsal::configuration_changed() const {
  return !std::equal(before.cmos.begin() + 0x10, before.cmos.end(), after.cmos.begin() + 0x10) ||
         before.boot_sequence != after.boot_sequence;
}

Rehearsal rehearse(const firmware::sim::Json& machine_doc, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& machine_file, Events events) {
  return rehearse(firmware::sim::parse_machine(machine_doc), arguments, machine_file, events);
}

Rehearsal rehearse(const firmware::sim::MachineState& machine_state,
                   const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& machine_file, Events events) {
  const std::filesystem::path file = machine_file.value_or(std::filesystem::path());
  firmware::sim::SimMachine machine(machine_state, file);
  return rehearse(machine, arguments, events, file);
}

Rehearsal rehearse(firmware::sim::SimMachine& machine, const std::vector<std::string>& arguments,
                   Events events, const std::filesystem::path& machine_file) {
  Rehearsal r;
  if (events == Events::counted) machine.count_events_only();
  {
    // The state before the run, all but its EBDA, which no report compares (a large one would be
    // held once more): moved aside for the copy.
    firmware::sim::MachineState& st = machine.state();
    std::vector<std::uint8_t> ebda = std::move(st.ebda);
    r.before = st;
    st.ebda = std::move(ebda);
  }
  MemoryStream console;
  if (console.open() == nullptr) throw std::runtime_error("cannot hold the console output in memory");
  // How much of the output the real run would have shown by now: it holds its output until the
  // machine is saved, but shows it before a key wait and a write to standard error.
  std::size_t shown = 0;
  const auto show = [&console, &shown] {
    std::fflush(console.get());
    shown = static_cast<std::size_t>(std::ftell(console.get()));
  };
  // A key read gets a key at once (the usage screen's, the new password's confirmation).
  machine.set_keyboard([show] {
    show();
    return '\r';
  });
  machine.set_console([&r, show](std::span<const std::uint8_t> bytes) {
    show();
    r.errors.append(bytes.begin(), bytes.end());
  });
  if (!machine_file.empty()) machine.meet_session(firmware::sim::MachineChoice{machine_file, false, {}});

  std::vector<std::string> strings{"tembra"};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  HeldDataFile data_file;
  const int code =
      entry::run_tembra(machine, static_cast<int>(strings.size()), argv.data(), console.get(), &data_file);
  std::fflush(console.get());
  const std::size_t written = static_cast<std::size_t>(std::ftell(console.get()));
  r.exit_code = machine.finish(code);
  r.output = console.close();
  // A save that fails leaves the machine file as it was, and hides a run that was to end well
  // (its success message in particular); a failed run's own messages still stand.
  const bool unsaved = machine.save_failed();
  if (unsaved && code == 0) r.output.resize(std::min(shown, written));
  r.capture = data_file.committed();
  r.data_read = data_file.take_read();

  r.restarts = machine.restart_requested() && !unsaved;
  r.event_count = machine.event_count();
  r.refused_allocations = machine.refused_allocations();
  r.events = machine.take_trace();
  // The machine's last use: its state is taken, not copied.
  r.after = unsaved ? r.before : std::move(machine.state());
  return r;
}

const char* exit_meaning(int code) {
  switch (code) {
    case 0:
      return "the capture or update completed";
    case 1:
      return "bad command line: wrong number of arguments (usage screen), a file name beginning with / or -, "
             "an update whose /newpap is not followed by a valid password, or neither /c nor /u";
    case 2:
      return "not a supported machine: no VPD record, a BIOS build other than 2C, or a BIOS without the "
             "CMOS service; or the machine file is missing, unreadable or invalid, or could not be saved";
    case 3:
      return "update: the file was captured on another BIOS level";
    case 4:
      return "the data file could not be opened (for reading or writing) or written";
    case 5:
      return "update: a checksum in the file does not match, the file ends inside the image, or its EEPROM "
             "length is above FFF0h: the file was changed";
    case 6:
      return "update: the file was not made by tembra";
    case 7:
      return "secure information could not be read";
    case 8:
      return "update: the firmware refused the security change request; nothing was written";
    case 9:
      return "an administrative password is installed and /pap is missing or wrong";
    default:
      return "not one of tembra's exit codes";
  }
}

}  // namespace tool
