// SPDX-License-Identifier: GPL-2.0-or-later
// Applying an update, through the built program: a file captured on one machine written into
// another. The CMOS writes and the checksum request, "/ski", the restart, a new password and its
// record dump, the current password in the change request, the change request's status words,
// and a BIOS that refuses the CMOS writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/pc_cmos.h"
#include "testkit/testkit.h"
#include "update_files.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;

constexpr const char* kFile = "CONFIG1.DAT";
constexpr std::size_t kBootSeqAt = 277;
constexpr unsigned kSkipped = 0x48;     // the address "/ski" leaves alone on this BIOS build
constexpr std::size_t kPacketAt = 288;  // the change packet's offset in the record

// --- Machines

// The source machine's CMOS checksum at 2Eh-2Fh no longer matches its bytes, so that the update's
// recomputation shows.
using update_files::source_machine;

Json target_machine(const Json& patch = Json::object()) {
  return update_files::target_machine(patch);
}

Json with_password(Json doc, const Bytes& scan_codes) {
  testkit::set_password(doc, scan_codes);
  return doc;
}

// A workspace holding a file captured on the source machine; tests then put the target machine in
// its place and update it from that file.
struct Captured {
  Captured() {
    const RunResult r = ws.tembra({kFile, "/c", "/q"});
    if (r.exit_code != 0) ADD_FAILURE() << "capture failed: " << r;
    file = testkit::read_file(ws.file(kFile));
  }
  RunResult update(const Json& target, const std::vector<std::string>& options, std::string_view input = {}) {
    ws.set_machine(target);
    std::vector<std::string> args{kFile};
    args.insert(args.end(), options.begin(), options.end());
    return ws.tembra(args, input);
  }
  testkit::Workspace ws{source_machine()};
  Bytes file;
};

// --- The trace

std::string ax_of(const Json& e) {
  return e["in"]["ax"].get<std::string>();
}
unsigned hex(const Json& v) {
  return static_cast<unsigned>(std::stoul(v.get<std::string>(), nullptr, 16));
}

std::vector<Json> bios_calls(const Json& doc, std::string_view ax) {
  std::vector<Json> out;
  for (const Json& e : testkit::int_calls(doc, "15")) {
    if (ax_of(e) == ax) out.push_back(e);
  }
  return out;
}

std::vector<Json> smi_calls(const Json& doc, std::string_view function) {
  std::vector<Json> out;
  for (const Json& e : testkit::smi_calls(doc)) {
    if (e["smi"]["eax"].get<std::string>().substr(4, 2) == function) out.push_back(e);
  }
  return out;
}

// The position of the first (or last) event that `pred` accepts; -1 when there is none.
template <class Pred>
long first_index(const Json& doc, Pred pred) {
  const auto t = testkit::trace(doc);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (pred(t[i])) return static_cast<long>(i);
  }
  return -1;
}
template <class Pred>
long last_index(const Json& doc, Pred pred) {
  const auto t = testkit::trace(doc);
  for (std::size_t i = t.size(); i-- > 0;) {
    if (pred(t[i])) return static_cast<long>(i);
  }
  return -1;
}
auto is_bios(std::string_view ax) {
  return [ax](const Json& e) { return e.contains("int") && e["int"] == "15" && ax_of(e) == ax; };
}
auto is_smi(std::string_view function) {
  return [function](const Json& e) {
    return e.contains("smi") && e["smi"]["eax"].get<std::string>().substr(4, 2) == function;
  };
}
bool is_key(const Json& e) {
  return e.contains("key");
}
bool is_reset(const Json& e) {
  return e.contains("reset");
}

Bytes eeprom(const Json& doc) {
  return testkit::from_hex(doc["eeprom"].get<std::string>());
}
bool chipset_bit(const Json& doc) {
  return (hex(doc["chipset_1031"]) & 0x40) != 0;
}

std::uint16_t cmos_sum(const Bytes& c) {
  return firmware::pc_cmos::checksum(std::span<const std::uint8_t, 256>(c.data(), 256));
}

// --- The round trip

struct RoundTrip {
  const char* name;
  std::vector<std::string> options;
  bool skip;
  bool restart;
  const char* golden;  // under tests/golden/update/; null: no output at all
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class UpdateRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(UpdateRoundTrip, WritesTheFileIntoTheSecondMachine) {
  const RoundTrip& c = GetParam();
  Captured cap;
  const Bytes& file = cap.file;
  const Json before = target_machine();
  const Bytes old_cmos = testkit::cmos(before);
  // The source's checksum is stale, and its bytes differ from the target's where it matters.
  ASSERT_NE(file[0x2E] << 8 | file[0x2F], cmos_sum(file));
  ASSERT_NE(file[kSkipped], old_cmos[kSkipped]);
  ASSERT_NE(Bytes(file.begin() + kBootSeqAt, file.begin() + kBootSeqAt + 32), testkit::boot_sequence(before));

  const RunResult r = cap.update(before, c.options);
  ASSERT_EQ(r.exit_code, 0) << r;
  if (c.golden) {
    testkit::expect_golden(std::string("update/") + c.golden, r.out);
  } else {
    EXPECT_EQ(r.out, "") << r;
  }
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(testkit::read_file(cap.ws.file(kFile)), file) << "the data file changed";

  const Json after = cap.ws.machine();
  const Bytes cmos = testkit::cmos(after);
  // The clock and its registers are never written; 10h-FFh are the file's, but for the skipped
  // address and the checksum that the BIOS recomputed over the new bytes.
  for (unsigned a = 0; a < 0x100; ++a) {
    SCOPED_TRACE(testkit::hex_dump(Bytes{static_cast<std::uint8_t>(a)}));
    if (a < 0x10 || (c.skip && a == kSkipped)) {
      EXPECT_EQ(cmos[a], old_cmos[a]);
    } else if (a != 0x2E && a != 0x2F) {
      EXPECT_EQ(cmos[a], file[a]);
    }
  }
  EXPECT_EQ(cmos[0x2E] << 8 | cmos[0x2F], cmos_sum(cmos));
  EXPECT_EQ(testkit::boot_sequence(after), Bytes(file.begin() + kBootSeqAt, file.begin() + kBootSeqAt + 32));
  EXPECT_EQ(eeprom(after), eeprom(before)) << "status 00h writes no EEPROM byte";

  // 240 writes (239 with "/ski"), ascending, bank in BH, byte in BL, value in CL, each with
  // interrupts off. The CMOS itself (above) shows that the password's bytes were written too.
  const auto writes = bios_calls(after, "ca01");
  std::vector<unsigned> addresses;
  for (const Json& w : writes) {
    const unsigned bx = hex(w["in"]["bx"]);
    const unsigned address = (bx >> 8) * 0x80 + (bx & 0xFF);
    ASSERT_LT(bx & 0xFF, 0x80u) << testkit::describe(w);
    // The password's bytes are written like the others; the trace hides their values.
    if (address >= 0xB8 && address <= 0xBE) {
      EXPECT_EQ(w["in"]["cx"], "00**") << testkit::describe(w);
      EXPECT_EQ(w["out"]["cx"], "00**") << testkit::describe(w);
    } else {
      EXPECT_EQ(hex(w["in"]["cx"]) & 0xFF, file[address]) << testkit::describe(w);
    }
    EXPECT_EQ(w["if"], 0) << testkit::describe(w);
    addresses.push_back(address);
  }
  std::vector<unsigned> expected;
  for (unsigned a = 0x10; a < 0x100; ++a) {
    if (!(c.skip && a == kSkipped)) expected.push_back(a);
  }
  EXPECT_EQ(addresses, expected);

  // In order: the change request, the writes, the checksum request, the chipset bit set again,
  // then the restart (asked for with the cold-start flag) unless "/n".
  const auto change = smi_calls(after, "04");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0]["smi"]["ebx"], "00000000");  // no password installed: eight zero bytes
  EXPECT_EQ(change[0]["smi"]["ecx"], "00000000");
  ASSERT_EQ(bios_calls(after, "ca04").size(), 1u);
  EXPECT_EQ(bios_calls(after, "ca04")[0]["if"], 1);
  const long request = first_index(after, is_smi("04"));
  const long first_write = first_index(after, is_bios("ca01"));
  const long last_write = last_index(after, is_bios("ca01"));
  const long recompute = first_index(after, is_bios("ca04"));
  const long chipset_on = last_index(after, [](const Json& e) {
    return e.contains("out") && e["out"] == "1031" && (hex(e["value"]) & 0x40);
  });
  EXPECT_LT(request, first_write);
  EXPECT_LT(last_write, recompute);
  EXPECT_LT(recompute, chipset_on);
  EXPECT_TRUE(chipset_bit(after));
  EXPECT_TRUE(bios_calls(after, "d203").empty());

  const auto restarts = testkit::resets(after);
  EXPECT_EQ(after["resets"], c.restart ? 1 : 0);
  ASSERT_EQ(restarts.size(), c.restart ? 1u : 0u);
  if (c.restart) {
    EXPECT_EQ(restarts[0]["reset"], "0000");
    EXPECT_GT(first_index(after, is_reset), chipset_on);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, UpdateRoundTrip,
    ::testing::Values(RoundTrip{"Update", {"/u"}, false, true, "success.txt"},
                      RoundTrip{"NoRestart", {"/UPDATE", "/NOREBOOT"}, false, false, "success.txt"},
                      RoundTrip{"SkipExcludes", {"/u", "/ski"}, true, true, "success.txt"},
                      RoundTrip{"QuietSkipNoRestart", {"-s", "/Q", "-u", "/n"}, true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The change request's status

struct StatusCase {
  const char* name;
  Json firmware;  // patch for the target's "firmware"
  int code;
  bool writes;
  bool eeprom;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(UpdateStatus, DecidesWhatIsWritten) {
  const StatusCase& c = GetParam();
  Captured cap;
  const Json before = target_machine({{"firmware", c.firmware}});

  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with /q" : "without /q");
    std::vector<std::string> options{"/u"};
    if (quiet) options.push_back("/q");
    const RunResult r = cap.update(before, options);
    EXPECT_EQ(r.exit_code, c.code) << r;
    if (quiet) {
      EXPECT_EQ(r.out, "") << r;
    } else {
      testkit::expect_golden(c.code == 0 ? "update/success.txt" : "update/secure_write_refused.txt", r.out);
    }
    EXPECT_EQ(r.err, "") << r;

    const Json after = cap.ws.machine();
    ASSERT_EQ(smi_calls(after, "04").size(), 1u);
    EXPECT_EQ(bios_calls(after, "ca01").size(), c.writes ? 240u : 0u);
    EXPECT_EQ(bios_calls(after, "ca04").size(), c.writes ? 1u : 0u);
    EXPECT_EQ(testkit::resets(after).size(), c.writes ? 1u : 0u);
    EXPECT_EQ(chipset_bit(after), c.writes);

    const auto eeprom_writes = bios_calls(after, "d203");
    const Bytes old_eeprom = eeprom(before), new_eeprom = eeprom(after);
    if (!c.eeprom) {
      EXPECT_TRUE(eeprom_writes.empty());
      EXPECT_EQ(new_eeprom, old_eeprom);
    } else {
      // 64 bytes at EEPROM offset 80h, from the record's change packet, after the CMOS writes and
      // before the checksum request.
      ASSERT_EQ(eeprom_writes.size(), 1u);
      const Json& in = eeprom_writes[0]["in"];
      EXPECT_EQ(in["cx"], "0040");
      EXPECT_EQ(in["bx"], "0080");
      const unsigned record = hex(smi_calls(after, "04")[0]["smi"]["edi"]);
      EXPECT_EQ(hex(in["es"]) * 16 + hex(in["di"]), record + kPacketAt);
      EXPECT_LT(last_index(after, is_bios("ca01")), first_index(after, is_bios("d203")));
      EXPECT_LT(first_index(after, is_bios("d203")), first_index(after, is_bios("ca04")));
      EXPECT_EQ(Bytes(new_eeprom.begin(), new_eeprom.begin() + 0x80),
                Bytes(old_eeprom.begin(), old_eeprom.begin() + 0x80));
      EXPECT_EQ(Bytes(new_eeprom.begin() + 0xC0, new_eeprom.end()),
                Bytes(old_eeprom.begin() + 0xC0, old_eeprom.end()));
      EXPECT_NE(Bytes(new_eeprom.begin() + 0x80, new_eeprom.begin() + 0xC0),
                Bytes(old_eeprom.begin() + 0x80, old_eeprom.begin() + 0xC0));
    }
    if (!c.writes) {
      EXPECT_EQ(testkit::cmos(after), testkit::cmos(before));
      EXPECT_EQ(testkit::boot_sequence(after), testkit::boot_sequence(before));
      EXPECT_EQ(after["resets"], 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, UpdateStatus,
    ::testing::Values(StatusCase{"Refused44h", {{"change_status", 0x44}}, 8, false, false},
                      StatusCase{"Eeprom40h", {{"change_status", 0x40}}, 0, true, true},
                      StatusCase{"Plain00h", {{"change_status", 0x00}}, 0, true, false},
                      StatusCase{"EnhancedSecurity", {{"enhanced_security", true}}, 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The 64 bytes that reach the EEPROM are the change packet as the firmware left it in the record.
TEST(UpdatePacket, TheEepromTakesTheRecordsPacket) {
  TEMBRA_LINUX_BUILD_ONLY("an in-process run, to see the record in memory");
  Captured cap;
  const auto r = testkit::run_in_process(target_machine({{"firmware", {{"change_status", 0x40}}}}),
                                         {kFile, "/u", "/n"}, {}, cap.ws.dir());
  ASSERT_EQ(r.exit_code, 0) << r.console;
  const auto change = smi_calls(r.document, "04");
  ASSERT_EQ(change.size(), 1u);
  const unsigned record = hex(change[0]["smi"]["edi"]);
  const auto packet = r.machine->memory(
      {static_cast<std::uint16_t>(record >> 4), static_cast<std::uint16_t>((record & 0xF) + kPacketAt)}, 64);
  const Bytes ee = eeprom(r.document);
  EXPECT_EQ(Bytes(ee.begin() + 0x80, ee.begin() + 0xC0), Bytes(packet.begin(), packet.end()));
  EXPECT_NE(Bytes(packet.begin(), packet.end()), Bytes(64, 0)) << "the firmware filled no packet";
}

// --- A new password

// The encodings of scan codes 10h-13h as the firmware keeps them.
const Bytes kQwe = {0xFE, 0xEE, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF};   // 10 11 12
const Bytes kQwer = {0xFE, 0xEE, 0xDE, 0xCE, 0xFF, 0xFF, 0xFF};  // 10 11 12 13

Bytes password_bytes(const Json& doc) {
  const Bytes c = testkit::cmos(doc);
  return Bytes(c.begin() + 0xB8, c.begin() + 0xBF);
}

struct NewPapCase {
  const char* name;
  Bytes installed;                   // scan codes of the target's password; empty: none
  std::vector<std::string> options;  // after the file name
  std::string keys;
  const char* golden;
  Bytes encoded;        // CMOS B8h-BEh afterwards
  const char* new_pap;  // the gate opens for this
  const char* old_pap;  // and refuses this, or nothing without "/pap"
};

void PrintTo(const NewPapCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateNewPassword : public ::testing::TestWithParam<NewPapCase> {};

TEST_P(UpdateNewPassword, IsInstalledAfterTheDump) {
  const NewPapCase& c = GetParam();
  Captured cap;
  const Json before = with_password(target_machine(), c.installed);
  const RunResult r = cap.update(before, c.options, c.keys);
  ASSERT_EQ(r.exit_code, 0) << r;
  // The dump shows the record with its password bytes masked, once per "/newpap", quiet or not.
  testkit::expect_golden(std::string("update/") + c.golden, r.out);
  EXPECT_EQ(r.err, "") << r;

  const Json after = cap.ws.machine();
  EXPECT_EQ(testkit::hex_dump(password_bytes(after)), testkit::hex_dump(c.encoded));
  // Every other byte comes from the file as usual.
  const Bytes cmos = testkit::cmos(after);
  for (unsigned a = 0x10; a < 0x100; ++a) {
    if (a != 0x2E && a != 0x2F && (a < 0xB8 || a > 0xBE)) {
      ASSERT_EQ(cmos[a], cap.file[a]) << "CMOS " << a;
    }
  }
  // Each dump waits for a key before the change request; "/newpap" begins with "/n": no restart.
  const auto t = testkit::trace(after);
  const long keys = std::count_if(t.begin(), t.end(), is_key);
  EXPECT_EQ(static_cast<std::size_t>(keys), c.keys.size());
  EXPECT_LT(last_index(after, is_key), first_index(after, is_smi("04")));
  EXPECT_EQ(after["resets"], 0);
  EXPECT_TRUE(testkit::resets(after).empty());

  // The gate now asks for the new password.
  const RunResult opened = cap.ws.tembra({"AFTER.DAT", "/c", "/pap", c.new_pap});
  EXPECT_EQ(opened.exit_code, 0) << opened;
  const RunResult refused =
      c.old_pap ? cap.ws.tembra({"AFTER.DAT", "/c", "/pap", c.old_pap}) : cap.ws.tembra({"AFTER.DAT", "/c"});
  EXPECT_EQ(refused.exit_code, 9) << refused;
  EXPECT_EQ(refused.out, c.old_pap ? "Incorrect or missing password." : "Password required\n") << refused;
}

INSTANTIATE_TEST_SUITE_P(
    NewPasswords, UpdateNewPassword,
    ::testing::Values(
        NewPapCase{
            "OnAMachineWithout", {}, {"/u", "/newpap", "101112"}, "k", "newpap.txt", kQwe, "101112", nullptr},
        NewPapCase{
            "Quiet", {}, {"/u", "/q", "/NEWPAP", "101112"}, "k", "newpap_quiet.txt", kQwe, "101112", nullptr},
        // Given twice, the last value counts; each prints its dump and waits for its key.
        NewPapCase{"Twice",
                   {},
                   {"/u", "/newpap", "1011", "/newpap", "10111213"},
                   "kk",
                   "newpap_twice.txt",
                   kQwer,
                   "10111213",
                   "1011"},
        // Replacing an installed password: the change request carries the current one.
        NewPapCase{"ReplacingAnother",
                   {0x10, 0x11},
                   {"/u", "/pap", "1011", "/newpap", "101112"},
                   "k",
                   "newpap.txt",
                   kQwe,
                   "101112",
                   "1011"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Two "/pap" values: the gate checks the first, the change request carries the last.

TEST(UpdateTwoPasswords, TheChangeRequestCarriesTheLast) {
  Captured cap;
  const Json before = with_password(target_machine(), {0x10, 0x11});
  const RunResult r = cap.update(before, {"/u", "/pap", "1011", "/pap", "101112"});
  // The gate accepted 1011; the firmware refuses the change request made with 101112.
  EXPECT_EQ(r.exit_code, 8) << r;
  testkit::expect_golden("update/secure_write_refused.txt", r.out);

  const Json after = cap.ws.machine();
  const auto check = smi_calls(after, "05");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0]["smi"]["ebx"], "0000****");  // two scan codes
  EXPECT_EQ(check[0]["smi"]["ecx"], "00000000");
  EXPECT_EQ(check[0]["eax"].get<std::string>().substr(4), "0000");
  const auto change = smi_calls(after, "04");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0]["smi"]["ebx"], "00******");  // three scan codes
  EXPECT_EQ(change[0]["smi"]["ecx"], "00000000");
  EXPECT_EQ(change[0]["eax"].get<std::string>().substr(4), "0004");
  EXPECT_TRUE(bios_calls(after, "ca01").empty());
  EXPECT_TRUE(bios_calls(after, "ca04").empty());
  EXPECT_EQ(testkit::cmos(after), testkit::cmos(before));
  EXPECT_EQ(testkit::boot_sequence(after), testkit::boot_sequence(before));
}

TEST(UpdateTwoPasswords, TheGateChecksTheFirst) {
  Captured cap;
  const Json before = with_password(target_machine(), {0x10, 0x11});
  const RunResult r = cap.update(before, {"/u", "/pap", "101112", "/pap", "1011"});
  EXPECT_EQ(r.exit_code, 9) << r;
  EXPECT_EQ(r.out, "Incorrect or missing password.") << r;
  const Json after = cap.ws.machine();
  const auto check = smi_calls(after, "05");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0]["smi"]["ebx"], "00******");
  EXPECT_TRUE(smi_calls(after, "04").empty());
  EXPECT_EQ(testkit::cmos(after), testkit::cmos(before));
}

// --- A BIOS that refuses the CMOS writes (its reads would fail too, so the file comes from the
// source machine). The status would ask for the EEPROM write: it does not happen, nor the
// checksum request, nor the restart.

TEST(UpdateCmosRefused, EndsAtTheFirstWriteWithTwo) {
  Captured cap;
  const Json before =
      target_machine({{"services", {{"cmos", false}}}, {"firmware", {{"change_status", 0x40}}}});
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with /q" : "without /q");
    std::vector<std::string> options{"/u"};
    if (quiet) options.push_back("/q");
    const RunResult r = cap.update(before, options);
    EXPECT_EQ(r.exit_code, 2) << r;
    // The refusal is reported whatever "/q" says.
    testkit::expect_golden(quiet ? "update/cmos_refused_quiet.txt" : "update/cmos_refused.txt", r.out);
    EXPECT_EQ(r.err, "") << r;

    const Json after = cap.ws.machine();
    EXPECT_EQ(smi_calls(after, "04").size(), 1u);
    const auto writes = bios_calls(after, "ca01");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["in"]["bx"], "0010");
    EXPECT_EQ(writes[0]["out"]["ax"].get<std::string>().substr(0, 2), "86");
    EXPECT_TRUE(bios_calls(after, "d203").empty());
    EXPECT_TRUE(bios_calls(after, "ca04").empty());
    EXPECT_TRUE(testkit::resets(after).empty());
    EXPECT_FALSE(chipset_bit(after));
    EXPECT_EQ(testkit::cmos(after), testkit::cmos(before));
    EXPECT_EQ(eeprom(after), eeprom(before));
  }
}

}  // namespace
