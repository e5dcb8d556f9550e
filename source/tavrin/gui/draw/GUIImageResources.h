#pragma once
// How the GUI scripts name their images: the image file of a base name (with its retina variant),
// the processing commands of a bitmap spec ("knob|resize 20|color 0 50"), and the pair ids of
// normal and retina bitmaps and fonts.

#include <cstdint>
#include <string>

class iTavrinGlobals;

// Bitmap ids from here on name the window's bitmap buffers (id - kBitmapBufferIdBase).
constexpr int32_t kBitmapBufferIdBase = 1000000;

// Finds base + ".png", ".jpg" or ".tga" (or "_2x.*" with iRetina); a 3-letter extension of iPath is
// dropped first. Answers (failures included) are remembered for the whole process under "F"/"R" +
// domain + ":" + path, so repeated loads never touch the file system.
bool getImageResourcePath(iTavrinGlobals& iServices, const std::string& iDomain, const std::string& iPath,
                          bool iFlat, std::string& oPath, bool iRetina);
void forgetImageResourcePathsForTesting();

// Splits a spec at "|": the first piece is the name, every known command appends its processing
// step to oProcessedKey. oResized (may be null) tells whether a resize command was present.
void parseBitmapCommandSpec(iTavrinGlobals& iServices, const std::string& iSpec, std::string& oName,
                            std::string& oProcessedKey, bool iRetinaResize, bool* oResized, bool iHalveFirst);

// The table index of a bitmap or font id for the window's resolution: -1 stays -1, an even id
// gives itself or its retina partner id + 1. Throws std::runtime_error for an odd id.
int32_t getPotentialRetinaResource(int32_t iId, bool iRetina);
