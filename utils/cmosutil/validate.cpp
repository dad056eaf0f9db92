// SPDX-License-Identifier: GPL-2.0-or-later
// The update's checks of its data file: the image and the EEPROM section read back, then judged
// for integrity, creator and level; a file that fails one ends the run with that check's code.
#include "utils/cmosutil/tembra.h"

namespace cmosutil {
namespace {

// The EEPROM block is taken from the operating system; without it the file cannot be read on.
// dos_malloc has printed its own message by then.
class EEPROMBlock final : public BlockSink {
 public:
  EEPROMBlock(Tembra& run, firmware::Machine& m) : run_(run), m_(m) {}

  void reserve(std::uint16_t length) override {
    const FarPtr block = run_.dos_malloc(length);
    if (block.null()) run_.end_run(kExitFile);
    run_.records.DataList.EEPROMDataPtr = block;
    next_ = block;
  }
  void store(std::span<const std::uint8_t> bytes) override {
    m_.copy_to_far(next_, bytes);
    next_ = next_ + static_cast<std::uint16_t>(bytes.size());
  }

 private:
  Tembra& run_;
  firmware::Machine& m_;
  FarPtr next_;
};

}  // namespace

void Tembra::validate_update_file() {
  EEPROMBlock block(*this, m);
  const std::span<std::uint8_t, layout::kImageSize> image{records.cmos_data, layout::kImageSize};
  const ReadBack rb = read_back(records.cmos_ptr->stream(), image, block);

  records.DataList.EEPROMDataLen = rb.length;
  records.DataList.EEPROMDataSum = rb.block_sum;

  const Judgement j =
      judge(rb, image, identity_.prog_name, identity_.build_level, options.bios_level_notcare != 0);
  switch (j.verdict) {
    case Verdict::sound:
      return;
    case Verdict::corrupt:
      say("The data file  %s  is corrupt and cannot be used.\n", options.argv[1]);
      break;
    case Verdict::foreign:
      say("The data file  %s  was created by another program.\n", options.argv[1]);
      say("The data file must be created by THIS program.\n");
      break;
    case Verdict::wrong_level:
      say("The FLASH level of this machine is NOT the same as the data file %s \n", options.argv[1]);
      say("The FLASH (BIOS) must be the same level.\n");
      break;
    case Verdict::wrong_build_id:
      say("The FLASH ID of this machine is NOT the same as the data file %s \n", options.argv[1]);
      say("The FLASH (BIOS) must be the same ID.\n");
      break;
  }
  end_run(exit_code(j.verdict));
}

}  // namespace cmosutil
