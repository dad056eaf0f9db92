// SPDX-License-Identifier: GPL-2.0-or-later
// The administrative password never leaks through an output: not through tembra-tool (every
// subcommand, text and JSON), not through the raw trace of the machine file, not through any
// message of tembra. Machines with passwords of 1 to 7 keys under enhanced security, before and
// after updates that install new passwords, are looked at in two ways:
//   - twin worlds: the same runs on machines whose passwords differ but have the same length give
//     the same outputs, byte for byte. Any value derived from the password (its bytes, their
//     encoding, the image checksum, a digest over the CMOS) would show up as a difference, however
//     short it is.
//   - the attacker's search: every password of 1 to 3 realistic keys, encoded, with the digests
//     of the CMOS it would make, compared against every hex run and every run of table cells in
//     each output. It finds nothing; the same search over the machine file itself finds the
//     password at once, which shows that it would.
#include <gtest/gtest.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "firmware/sim/security_firmware.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Json;
using testkit::RunResult;
using testkit::Workspace;

constexpr unsigned kPapFirst = 0xB8, kPapLen = 7;
constexpr std::size_t kPacketAt = 0x80;  // the change packet's first 64 bytes in the EEPROM
constexpr std::size_t kNewDigestAt = kPacketAt + 16, kOldDigestAt = kPacketAt + 36, kDigestLen = 20;

// Keys of the letter and digit rows: what a password is typed with.
const std::vector<std::uint8_t>& realistic_keys() {
  static const std::vector<std::uint8_t> keys = [] {
    std::vector<std::uint8_t> k;
    for (unsigned c = 0x02; c <= 0x0B; ++c) k.push_back(static_cast<std::uint8_t>(c));  // 1-0
    for (unsigned c = 0x10; c <= 0x19; ++c) k.push_back(static_cast<std::uint8_t>(c));  // q-p
    for (unsigned c = 0x1E; c <= 0x26; ++c) k.push_back(static_cast<std::uint8_t>(c));  // a-l
    for (unsigned c = 0x2C; c <= 0x32; ++c) k.push_back(static_cast<std::uint8_t>(c));  // z-m
    return k;
  }();
  return keys;
}

using Codes = std::vector<std::uint8_t>;

// The four passwords of a world: the one installed first and the one an update installs, for the
// world and for its twin.
constexpr std::array<std::uint8_t, 7> kFirst{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};      // qwertyu
constexpr std::array<std::uint8_t, 7> kNew{0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24};        // asdfghj
constexpr std::array<std::uint8_t, 7> kTwinFirst{0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32};  // zxcvbnm
constexpr std::array<std::uint8_t, 7> kTwinNew{0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};    // 1234567

Codes first_n(const std::array<std::uint8_t, 7>& codes, std::size_t n) {
  return Codes(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string typed(const Codes& codes) {
  return testkit::to_hex(codes);
}

Bytes encoded(const Codes& codes) {
  Bytes e(kPapLen, 0xFF);
  for (std::size_t k = 0; k < codes.size(); ++k) e[k] = firmware::sim::encode_scan_code(codes[k]);
  return e;
}

Bytes sha1(std::span<const std::uint8_t> bytes) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, bytes.size(), bytes.data());
  Bytes out(SHA1_DIGEST_SIZE);
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

// The digest the firmware makes of CMOS 10h-FFh with `password` in B8h-BEh.
Bytes cmos_digest(const Bytes& cmos, const Codes& password) {
  Bytes c(cmos.begin() + 0x10, cmos.end());
  const Bytes e = encoded(password);
  std::copy(e.begin(), e.end(), c.begin() + (kPapFirst - 0x10));
  return sha1(c);
}

// --- The attacker's view of an output: its hex, in the runs that it holds.

// Maximal runs of hex digits, lower case; and the 2-digit tokens (table cells, JSON byte strings)
// joined in order, so that a value spread over a table's rows reads as one run.
std::vector<std::string> hex_runs(const std::string& text) {
  std::vector<std::string> runs;
  std::string run, cells, token;
  const auto end_token = [&] {
    if (token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
        std::isxdigit(static_cast<unsigned char>(token[1]))) {
      cells += token;
    }
    token.clear();
  };
  for (const char ch : text) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
    if (std::isalnum(static_cast<unsigned char>(c))) {
      token += c;
    } else {
      end_token();
    }
  }
  if (!run.empty()) runs.push_back(run);
  end_token();
  runs.push_back(cells);
  return runs;
}

// The search's table: for each value that it compares, the candidate passwords that give it. A
// candidate gives its typed scan codes (3 keys: shorter ones are in every output), its encoding,
// and every 4 bytes of the digest of a CMOS holding it.
struct Candidates {
  std::vector<Codes> codes;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_value;
};

const Candidates& candidates(const Bytes& cmos) {
  static Bytes made_for;
  static Candidates all;
  if (!all.codes.empty() && made_for == cmos) return all;
  made_for = cmos;
  all = {};
  const auto add = [&](const Codes& c) {
    const auto id = static_cast<std::uint32_t>(all.codes.size());
    all.codes.push_back(c);
    if (c.size() >= 3) all.by_value[typed(c)].push_back(id);
    all.by_value[testkit::to_hex(encoded(c))].push_back(id);
    const std::string digest = testkit::to_hex(cmos_digest(cmos, c));
    for (std::size_t at = 0; at + 8 <= digest.size(); at += 2)
      all.by_value[digest.substr(at, 8)].push_back(id);
  };
  const auto& keys = realistic_keys();
  for (const auto a : keys) {
    add({a});
    for (const auto b : keys) {
      add({a, b});
      for (const auto c : keys) add({a, b, c});
    }
  }
  return all;
}

// Every password of 1 to 3 realistic keys that the output points at: every window of
// 6, 8 or 14 hex digits of its runs, looked up.
std::vector<Codes> search(const std::string& text, const Bytes& cmos) {
  const Candidates& all = candidates(cmos);
  std::set<std::uint32_t> hits;
  for (const std::string& run : hex_runs(text)) {
    for (const std::size_t digits : {6u, 8u, 14u}) {
      for (std::size_t at = 0; at + digits <= run.size(); ++at) {
        const auto it = all.by_value.find(run.substr(at, digits));
        if (it != all.by_value.end()) hits.insert(it->second.begin(), it->second.end());
      }
    }
  }
  std::vector<Codes> found;
  for (const std::uint32_t id : hits) found.push_back(all.codes[id]);
  return found;
}

// --- A world: one machine taken through captures and updates, every output kept.

struct Output {
  std::string name;
  std::string text;
};

std::string text_of(const RunResult& r) {
  return r.out + "\n--- stderr\n" + r.err + "\n--- exit " + std::to_string(r.exit_code);
}

// The machine file's trace, and what an attacker reads out of it first: the values of the CMOS
// reads and writes, in order, as one run.
std::string raw_trace(const Workspace& ws) {
  std::string out, values;
  for (const Json& e : testkit::trace(ws.machine())) {
    out += e.dump() + "\n";
    if (!e.contains("int") || !e.contains("in") || !e["in"].contains("ax")) continue;
    const std::string ax = e["in"]["ax"].get<std::string>();
    if (ax == "ca00") values += e["out"]["ax"].get<std::string>().substr(2);
    if (ax == "ca01") values += e["in"]["cx"].get<std::string>().substr(2);
  }
  return out + "CMOS values: " + values + "\n";
}

struct World {
  std::vector<Output> outputs;
  Bytes base_cmos;  // the machine's CMOS as made, password aside
  Json final_machine;
};

World run_world(const Codes& first, const Codes& next) {
  World w;
  Json doc = testkit::make_machine({{"firmware", {{"enhanced_security", true}}}});
  testkit::set_password(doc, first);
  w.base_cmos = testkit::cmos(doc);
  Workspace ws(doc);
  const std::string m = ws.machine_path().filename().string();
  const auto keep = [&](const std::string& name, const RunResult& r) {
    w.outputs.push_back({name, text_of(r)});
  };
  const auto tool_all = [&](const std::string& stage, std::vector<std::string> args) {
    std::string name = stage;
    for (const auto& a : args) name += " " + a;
    keep(name, ws.tool(args));
    // Before a "--" that ends the tool's own options (plan's tembra arguments follow it).
    args.insert(std::find(args.begin(), args.end(), "--"), "--json");
    keep(name + " --json", ws.tool(args));
  };
  const auto machine_views = [&](const std::string& stage, const std::string& file) {
    tool_all(stage, {"inspect", file});
    tool_all(stage, {"check", file, "--machine", m});
    tool_all(stage, {"diff", file, "--machine", m, "--map", "always"});
    tool_all(stage, {"machine", "show", m});
    tool_all(stage, {"machine", "trace", m});
    tool_all(stage, {"machine", "history", m});
    w.outputs.push_back({stage + " raw trace", raw_trace(ws)});
  };

  tool_all("new", {"machine", "new", "other.json", "--password", typed(first), "--enhanced-security"});
  tool_all("fresh", {"plan", "--machine", m, "--", "p.dat", "/c", "/pap", typed(first)});
  keep("capture", ws.tembra({"a.dat", "/c", "/pap", typed(first)}));
  machine_views("captured", "a.dat");
  // A mistyped password option is taken for nothing, and so is the password after it: neither is
  // shown by the history or by a plan.
  for (const char* word : {"-pap", "-PAP", "/pa", "-newpap"}) {
    keep(std::string("mistyped ") + word,
         ws.tembra({"m.dat", "/c", "/pap", typed(first), word, typed(first)}));
    tool_all("mistyped", {"plan", "--machine", m, "--", "p.dat", "/c", word, typed(first)});
  }
  tool_all("mistyped", {"machine", "history", m});
  tool_all("captured",
           {"plan", "--machine", m, "--", "a.dat", "/u", "/pap", typed(first), "/newpap", typed(next)});

  keep("wrong password", ws.tembra({"a.dat", "/u", "/n", "/pap", "4c"}));
  w.outputs.push_back({"wrong password raw trace", raw_trace(ws)});
  keep("no password", ws.tembra({"a.dat", "/u", "/n"}));

  // The first update installs the next password ("/newpap" means no restart): the EEPROM then holds
  // the digests of CMOS with each of the two, and the current one.
  keep("update /newpap", ws.tembra({"a.dat", "/u", "/pap", typed(first), "/newpap", typed(next)}, "k"));
  machine_views("updated", "a.dat");
  tool_all("updated", {"plan", "--machine", m, "--", "a.dat", "/u", "/n", "/pap", typed(next)});
  // A capture now takes the EEPROM with the digests over both passwords: the planned file's bytes.
  tool_all("updated", {"plan", "--machine", m, "--", "p.dat", "/c", "/pap", typed(next)});

  keep("capture again", ws.tembra({"b.dat", "/c", "/q", "/pap", typed(next)}));
  tool_all("updated", {"diff", "a.dat", "b.dat", "--map", "always"});
  keep("update again", ws.tembra({"b.dat", "/u", "/n", "/pap", typed(next)}));
  machine_views("updated again", "b.dat");

  w.final_machine = ws.machine();
  return w;
}

class Secrets : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Secrets, NoOutputLetsThePasswordBeFound) {
  ASSERT_TRUE(testkit::have_tool());
  const std::size_t n = GetParam();
  const Codes first = first_n(kFirst, n), next = first_n(kNew, n);
  const World world = run_world(first, next);
  const World twin = run_world(first_n(kTwinFirst, n), first_n(kTwinNew, n));

  // The runs did what they should: the last update left the second password installed, and the
  // EEPROM holds the firmware's digests of the CMOS with it.
  const Bytes cmos = testkit::cmos(world.final_machine);
  ASSERT_EQ(Bytes(cmos.begin() + kPapFirst, cmos.begin() + kPapFirst + kPapLen), encoded(next));
  const Bytes eeprom = testkit::from_hex(world.final_machine["eeprom"].get<std::string>());
  ASSERT_EQ(Bytes(eeprom.begin() + kNewDigestAt, eeprom.begin() + kNewDigestAt + kDigestLen),
            cmos_digest(world.base_cmos, next));

  // Twin worlds, the same outputs.
  ASSERT_EQ(world.outputs.size(), twin.outputs.size());
  for (std::size_t k = 0; k < world.outputs.size(); ++k) {
    SCOPED_TRACE(world.outputs[k].name);
    EXPECT_EQ(world.outputs[k].text, twin.outputs[k].text) << "the output depends on the password";
  }

  // The password's own forms, and the digests that the machine holds, appear nowhere.
  std::vector<std::string> secrets;
  for (const Codes& p : {first, next}) {
    if (p.size() >= 3) secrets.push_back(typed(p));
    secrets.push_back(testkit::to_hex(encoded(p)));
    secrets.push_back(testkit::to_hex(cmos_digest(world.base_cmos, p)).substr(0, 8));
  }
  secrets.push_back(testkit::to_hex(std::span(eeprom).subspan(kOldDigestAt, 4)));
  for (const Output& o : world.outputs) {
    SCOPED_TRACE(o.name);
    const auto runs = hex_runs(o.text);
    for (const std::string& s : secrets) {
      for (const std::string& r : runs) EXPECT_EQ(r.find(s), std::string::npos) << s << " in\n" << o.text;
    }
  }

  // The attacker's search, over the short passwords.
  if (n > 3) return;
  for (const Output& o : world.outputs) {
    SCOPED_TRACE(o.name);
    for (const Codes& found : search(o.text, world.base_cmos)) {
      EXPECT_NE(found, first) << "the search finds the first password in\n" << o.text;
      EXPECT_NE(found, next) << "the search finds the second password in\n" << o.text;
    }
  }
  // The same search over what the machine file holds finds it: the CMOS, and the EEPROM's digests.
  const auto found_in = [&](const std::string& text) {
    const auto found = search(text, world.base_cmos);
    return std::find(found.begin(), found.end(), next) != found.end();
  };
  EXPECT_TRUE(found_in(world.final_machine["cmos"].get<std::string>()));
  EXPECT_TRUE(found_in(testkit::to_hex(std::span(eeprom).subspan(kNewDigestAt, kDigestLen))));
}

INSTANTIATE_TEST_SUITE_P(PasswordLengths, Secrets, ::testing::Range<std::size_t>(1, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Keys"; });

}  // namespace
