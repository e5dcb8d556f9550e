// The Standard MIDI File reader's fuzz body over small files made here (format 0 and 1, running
// status, meta and system-exclusive events, a file as hex text) and deterministic damage of each.

#include "BeatsTestSupport.h"
#include "FuzzMutations.h"
#include "SmfReaderFuzzBody.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

TEST(SmfReaderFuzzCorpus, SeedsAndTheirDamageReadOrFailCleanly)
{
    const tBytes drums = track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18,
                                0x08, 0x00, 0x99, 0x24, 0x64, 0x83, 0x60, 0x26, 0x50, 0x00, 0x24, 0x00, 0x83, 0x60,
                                0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    const tBytes melody = track({0x00, 0xFF, 0x03, 0x04, 'L', 'e', 'a', 'd', 0x00, 0xC0, 0x05, 0x00, 0xB0, 0x07,
                                 0x64, 0x00, 0x90, 0x3C, 0x64, 0x81, 0x70, 0x80, 0x3C, 0x00, 0x00, 0xE0, 0x00,
                                 0x40, 0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7, 0x00, 0xFF, 0x2F, 0x00});
    const tBytes formatZero = concat({header(0, 1, 960), drums});
    const tBytes formatOne = concat({header(1, 2, 480), drums, melody});
    const std::string hex = hexOf(formatZero);
    const std::vector<QVR::Test::tFuzzBytes> seeds = {
        formatZero,
        formatOne,
        concat({header(1, 1, 96), track({0x00, 0xFF, 0x2F, 0x00})}),
        QVR::Test::tFuzzBytes(hex.begin(), hex.end()),
    };
    cMidiFile check;
    ASSERT_EQ(midiFileFromBytes(formatOne.data(), formatOne.size(), check), cMidiFile::kReadOk);
    QVR::Test::runFuzzCorpus(seeds, 200, 20261216, &QVR::Test::runSmfReaderFuzzInput);
}
