// SPDX-License-Identifier: GPL-2.0-or-later
// inspect FILE: what a data file holds, field by field, and whether it is sound.
#include <cstdio>
#include <utility>

#include "tools/command.h"
#include "tools/fields.h"
#include "tools/image_view.h"
#include "tools/sections.h"
#include "tools/tool.h"

namespace tool {
namespace {

constexpr const char* kName = "inspect";  // on the command line and in its registration

using namespace layout;

std::string tag_text(const std::string& tag) {
  return support::quoted(tag);
}

std::string section_row(const SectionRead& s) {
  const auto opt_hex = [](const auto& v, int digits) {
    return v ? (digits == 4 ? hex4(*v) : hex8(*v)) : std::string("-");
  };
  std::string row = "  " + pad(kSections[s.which].name, 8) + strprintf("%7zu  ", s.offset);
  row += pad(s.begin_tag.empty() ? "-" : tag_text(s.begin_tag), 12);
  row += pad(opt_hex(s.length, 4), 8);
  row += pad(opt_hex(s.stored_sum, 8), 12);
  row += pad(s.block_complete() ? hex8(s.computed_sum) : std::string("-"), 12);
  row += s.end_tag.empty() ? "-" : tag_text(s.end_tag);
  return row + "\n";
}

Json section_json(const SectionRead& s) {
  const auto or_null = [](const auto& v, auto f) { return v ? Json(f(*v)) : Json(nullptr); };
  return Json{{"name", kSections[s.which].name},
              {"offset", s.offset},
              {"begin_tag", s.begin_tag.empty() ? Json(nullptr) : Json(printable(s.begin_tag))},
              {"length", or_null(s.length, [](unsigned v) { return v; })},
              {"stored_sum", or_null(s.stored_sum, [](std::uint32_t v) { return hex8(v); })},
              {"computed_sum", s.block_complete() ? Json(hex8(s.computed_sum)) : Json(nullptr)},
              {"end_tag", s.end_tag.empty() ? Json(nullptr) : Json(printable(s.end_tag))},
              {"sound", s.complete && s.begin_tag_ok() && s.end_tag_ok() && s.sum_ok() &&
                            !(s.which == kEEPROM && *s.length > kMaxBlock)}};
}

// What the update's own reading and first two checks make of the file; the level check needs a
// machine, so the file's own level stands in for one here.
cmosutil::Judgement update_view(const Bytes& bytes) {
  const UpdateReading r = read_as_update(bytes);
  return cmosutil::judge(r.rb, r.image, creator_mark(), level_field(r.image), false);
}

}  // namespace

int inspect(const InspectArgs& a) {
  const Bytes bytes = read_data_file(a.file);
  const DataFileLayout lay = read_layout(bytes);
  const std::vector<Fault> faults = find_faults(lay);
  const cmosutil::Judgement j = update_view(bytes);
  const CmosView cmos = image_cmos(lay.image);
  const auto& img = lay.image;

  if (a.json) {
    Json doc = json_head("inspect");
    doc["file"] = a.file;
    doc["size"] = lay.size;
    doc["image"] = image_json(img, lay.image_sum);
    doc["cmos"] = cmos_json(cmos);
    doc["fields"] = fields_json(cmos);
    doc["boot_sequence"] = hex_bytes(std::span(img).subspan(kBootSeqAt, kBootSeqLen));
    Json sections = Json::array();
    for (const auto& s : lay.sections) sections.push_back(section_json(s));
    doc["sections"] = std::move(sections);
    doc["trailing_bytes"] = lay.trailing;
    Json fj = Json::array();
    for (const auto& f : faults)
      fj.push_back({{"kind", f.kind}, {"offset", f.offset}, {"where", f.where}, {"what", f.what}});
    doc["faults"] = std::move(fj);
    doc["verdict"] = faults.empty() ? "sound" : "faulty";
    doc["update"] = {{"verdict", verdict_key(j.verdict)}, {"exit_code", cmosutil::exit_code(j.verdict)}};
    print_json(doc);
    return faults.empty() ? kExitOk : kExitDiffer;
  }

  std::string out;
  out += strprintf("Data file %s: %zu bytes\n\n", printable(a.file).c_str(), lay.size);
  out += image_text(img, lay.image_sum);
  out += "\nCMOS 10h-ffh (image bytes 16-255)\n" + cmos_table(cmos);
  out += "\nNamed CMOS fields\n" + fields_text(cmos);
  out += "\nBoot sequence (image bytes 277-308, outside the checksum)\n";
  out += table16(
      kBootSeqLen, [&](std::size_t i) { return hex2(img[kBootSeqAt + i]); },
      [](std::size_t i) { return strprintf("%02zx ", i); });

  out += "\nSections\n";
  out += "  " + pad("section", 8) + strprintf("%7s  ", "offset") + pad("begin tag", 12) + pad("length", 8) +
         pad("stored sum", 12) + pad("block sum", 12) + "end tag\n";
  for (const auto& s : lay.sections) out += section_row(s);
  if (lay.sections.empty()) out += "  (none)\n";
  if (lay.trailing > 0) out += strprintf("  %zu bytes after the EBDA section\n", lay.trailing);

  if (faults.empty()) {
    out += "\nVerdict: sound\n";
  } else {
    out += strprintf("\nVerdict: %zu fault%s\n", faults.size(), faults.size() == 1 ? "" : "s");
    for (const auto& f : faults) out += "  " + f.where + ": " + f.what + "\n";
  }
  switch (j.verdict) {
    case cmosutil::Verdict::corrupt:
      out += "Update: refused, the file is corrupt (exit code 5)\n";
      break;
    case cmosutil::Verdict::foreign:
      out += "Update: refused, the file was made by another program (exit code 6)\n";
      break;
    default:
      out +=
          "Update: the integrity and creator checks pass; the level check depends on the machine "
          "(tembra-tool check)\n";
      break;
  }
  print_text(std::move(out));
  return faults.empty() ? kExitOk : kExitDiffer;
}

namespace {

// The command line of this subcommand.
std::vector<Subcommand> add(CLI::App& app, [[maybe_unused]] const Parsed& parsed) {
  static InspectArgs inspect_args;
  CLI::App* inspect_cmd = app.add_subcommand(
      kName,
      "Show what a data file holds: the image's fields, CMOS 10h-ffh with the well-known fields named "
      "(the password masked), the boot sequence, each section with its sums, and a verdict.");
  inspect_cmd->add_option("FILE", inspect_args.file, "the data file")->required();
  inspect_cmd->add_flag("--json", inspect_args.json, "print one JSON document (see tembra-tool(1))");
  inspect_cmd->footer(exits("  0  the file is sound\n  1  the file has faults (all of them are shown)\n"));

  return {{inspect_cmd, [] { return inspect(inspect_args); }}};
}

const Registration registration(10, kName, add);

}  // namespace

}  // namespace tool
