// The scripts' fonts, bitmaps and bitmap buffers, text measuring, repaint requests, and the few
// host-window services the scripts reach (mouse cursor, keyboard focus, clipboard).

#include "tavrin/gui/draw/DrawingOpcodes.h"
#include "tavrin/gui/draw/GUIBitmap.h"
#include "tavrin/gui/draw/GUIImageResources.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/graphics/TextLayout.h"
#include "tavrin/services/UserResourceLoaders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <limits>
#include <mutex>

using QVR::GUI::procArg;

namespace
{
    // Gives scripts numeric ids for fonts, bitmaps and off-screen buffers, and serves text
    // measuring, repaints and host requests. Loaded resources stand in per-window lists as
    // neighbouring normal and retina entries, and the id is the position of the normal one.
    // Buffers have a list of their own, with ids starting at kBitmapBufferIdBase, so one number
    // tells the two kinds apart. Font work runs under the window's font mutex, and bitmap and
    // buffer work under its bitmap mutex; the helpers take no lock and expect the caller to hold
    // it.
    typedef std::vector<std::shared_ptr<iSharedUserResource>> tResourceList;

    using QVR::GUI::clampedIntArg;

    // The id of the pair (normal, retina): where it already stands, else appended. Only even
    // positions start pairs, so an entry that is some other pair's retina partner is never taken
    // for the start of one.
    int32_t registerPair(tResourceList& ioList, const std::shared_ptr<iSharedUserResource>& iNormal,
                         const std::shared_ptr<iSharedUserResource>& iRetina)
    {
        for (size_t p = 0; p + 1 < ioList.size(); p += 2)
            if (ioList[p] == iNormal)
            {
                // With the list n0, r0, n1, r1, the pair (n1, r1) gets id 2 again. If the normal
                // half matches but the retina half differs, the search stops and the pair is
                // appended under an id of its own.
                if (ioList[p + 1] == iRetina)
                    return int32_t(p);
                break;
            }
        // A list of odd length is filled up by repeating its last entry, so that the new pair
        // starts at an even position: three entries become four, and the pair gets id 4. Existing
        // entries keep their places, so ids already handed out remain good.
        if (ioList.size() % 2 != 0)
            ioList.push_back(ioList.back());
        ioList.push_back(iNormal);
        ioList.push_back(iRetina);
        return int32_t(ioList.size() - 2);
    }

    // The loaded object of a list entry of a drawing id at the window's resolution; null for ids
    // no load returned. Throws for an odd id.
    template <class tResource>
    std::shared_ptr<iUserResourceBase> entryObject(const tResourceList& iList, int32_t iId, bool iRetina,
                                                   tResource*& oResource)
    {
        oResource = nullptr;
        // Picks the normal or retina neighbour of the pair. The result is checked against the
        // list, since the id comes from a script and may never have been handed out.
        const int32_t index = getPotentialRetinaResource(iId, iRetina);
        if (index < 0 || size_t(index) >= iList.size() || !iList[size_t(index)])
            return nullptr;
        std::shared_ptr<iUserResourceBase> object = iList[size_t(index)]->getResource(false);
        // The raw pointer lives only as long as the returned shared pointer, so the caller must
        // keep that in a variable. If the entry is of another type the object is returned but
        // oResource is null, so callers test oResource.
        oResource = dynamic_cast<tResource*>(object.get());
        return object;
    }

    // A buffer of the window by its id; null (after the log line) for an empty slot or an id
    // outside the list.
    std::shared_ptr<cTavrinGUIBitmap> findBuffer(cLuaGGUIWindow& iWindow, int32_t iId, const char* iDeleted,
                                                 const char* iInvalid)
    {
        auto& buffers = iWindow.getBitmapBuffers();
        // The slot is the id less the base: base + 2 is slot 2. Computing in 64 bits keeps a very
        // low id from wrapping round into the valid range.
        const int64_t index = int64_t(iId) - kBitmapBufferIdBase;
        if (index < 0 || index >= int64_t(buffers.size()))
        {
            logInfoWhenTracing(iInvalid);
            return nullptr;
        }
        if (!buffers[size_t(index)])
            logInfoWhenTracing(iDeleted);
        // Returns a shared pointer by value, so the bitmap lives on for the caller even if its
        // slot is emptied later.
        return buffers[size_t(index)];
    }

    // Without arguments the whole window is marked, and with four the given rectangle is added.
    // The sizes tested are one higher because position 0 is not a script argument. Other counts
    // are ignored, as is a call made before there is a host window.
    void procWantRepaint(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        if (!iWindow.getHostGUI())
            return;
        // Replaces the collected rectangles instead of adding one, since the full window already
        // contains them.
        if (iArguments.size() == 1)
            iWindow.getNewDirtyRects() = {cGUIRect{0, 0, iWindow.getWidth(), iWindow.getHeight()}};
        else if (iArguments.size() == 5)
            iWindow.addDirtyRect(clampedIntArg(iArguments, 1), clampedIntArg(iArguments, 2), clampedIntArg(iArguments, 3),
                                 clampedIntArg(iArguments, 4));
    }

    // Returns the id of the font pair, or -1 when the normal file cannot be found. A retina file
    // alone is not enough for a font, whereas loadBitmap accepts that case.
    void procLoadFont(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string& domain = procArg(iArguments, 1).asString();
        const std::string& path = procArg(iArguments, 2).asString();
        const bool flat = procArg(iArguments, 3).asBoolean();
        const std::shared_ptr<iTavrinGlobals> services = QVR::GUI::requireServices();
        // Covers the lookup as well as the registration, so that the search for an existing pair
        // and the append count as one step for others who take this mutex.
        std::lock_guard<std::recursive_mutex> hold(iWindow.getFontMutex());
        std::string found, found2x;
        if (!getImageResourcePath(*services, domain, path, flat, found, false))
        {
            oResults.push_back(Lua::LuaValue(-1.0));
            return;
        }
        const auto normal =
            services->getSharedUserResource(eUserResourceKind_font, domain.c_str(), found.c_str(), flat, "");
        // Without a separate retina file both halves of the pair are the same font, so drawing at
        // either resolution finds an entry.
        auto retina = normal;
        if (getImageResourcePath(*services, domain, path, flat, found2x, true))
            retina = services->getSharedUserResource(eUserResourceKind_font, domain.c_str(), found2x.c_str(), flat, "");
        oResults.push_back(Lua::LuaValue(double(registerPair(iWindow.getFonts(), normal, retina))));
    }

    // Takes the text and, optionally, a font, a spacing and a maximum width, and returns width and
    // height. The count includes position 0, so a count of 3 means that a font was given.
    void procGetTextExtent(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const size_t count = iArguments.size();
        // Measured as the text records draw it: the scripts' UTF-8 in the fonts' single-byte code,
        // one glyph a letter.
        std::string text;
        const std::string& utf8 = procArg(iArguments, 1).asString();
        // The byte length is capped before the cast, because a length beyond the 32-bit range
        // would otherwise turn into a wrong or negative number.
        QVR::GUI::utf8ToLatin1(utf8, static_cast<int32_t>(std::min<size_t>(utf8.size(), std::numeric_limits<int32_t>::max())), text);
        int32_t font = count >= 3 ? clampedIntArg(iArguments, 2) : 0;
        // A font id of -1, which loadFont gives on failure, falls back to the first font in the
        // list.
        if (font == -1)
            font = 0;
        const int32_t spacing = count >= 4 ? clampedIntArg(iArguments, 3) : 0;
        const int32_t maxWidth = count >= 5 ? clampedIntArg(iArguments, 4) : -1;
        // The flag goes along only when the script gave a maximum width. Otherwise the layout gets
        // -1 as its width and no flags.
        const uint32_t flags = count >= 5 ? 0x10u : 0u;
        std::lock_guard<std::recursive_mutex> hold(iWindow.getFontMutex());
        cTavrinGUIFont* loaded = nullptr;
        // Held to the end of the procedure, because loaded points into the object that it keeps
        // alive.
        const auto keep = entryObject(iWindow.getFonts(), font, iWindow.isRetina(), loaded);
        double width = 0, height = 0;
        // A font id no load returned measures nothing.
        if (loaded && loaded->fCanvas.getBitmap())
        {
            sdTextLayout layout;
            layout.layout(text.c_str(), loaded->fCanvas.getFontHandle(), maxWidth, -1, flags, spacing);
            width = layout.getWidth();
            height = layout.getHeight();
        }
        oResults.push_back(Lua::LuaValue(width));
        oResults.push_back(Lua::LuaValue(height));
    }

    // Makes a new buffer, or resizes the one whose id is passed, and returns the id. An id outside
    // the list is only logged and the script gets no result. The arguments are width, height,
    // frame count and id, the last two optional.
    void procCreateBitmapBuffer(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                                Lua::LuaValueList& oResults)
    {
        const size_t count = iArguments.size();
        const int32_t width = clampedIntArg(iArguments, 1), height = clampedIntArg(iArguments, 2);
        // A buffer has at least one frame: its frame height divides by the count.
        const int32_t frames = std::max(count >= 4 ? clampedIntArg(iArguments, 3) : 1, 1);
        int32_t id = count >= 5 ? clampedIntArg(iArguments, 4) : -1;
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());
        auto& buffers = iWindow.getBitmapBuffers();
        // -1 asks for a new slot at the end of the list. Slots emptied earlier are not searched
        // for, so an old id does not quietly come to mean another buffer.
        if (id == -1)
        {
            buffers.push_back(std::make_shared<cTavrinGUIBitmap>());
            id = kBitmapBufferIdBase + int32_t(buffers.size() - 1);
        }
        const int64_t index = int64_t(id) - kBitmapBufferIdBase;
        if (index < 0 || index >= int64_t(buffers.size()))
        {
            logInfoWhenTracing("procCreateBitmapBuffer, warning Invalid ID");
            return;
        }
        std::shared_ptr<cTavrinGUIBitmap>& buffer = buffers[size_t(index)];
        // Passing the id of a deleted buffer brings it back in its old slot.
        if (!buffer)
            buffer = std::make_shared<cTavrinGUIBitmap>();
        buffer->fFrameCount = frames;
        const int32_t scale = iWindow.isRetina() ? 2 : 1;
        // Frames are stacked vertically, so the count multiplies only the height: 100 x 50 with 3
        // frames on a retina window needs 200 x 300 pixels.
        const int64_t pixelWidth = int64_t(width) * scale, pixelHeight = int64_t(height) * scale * frames;
        if (pixelWidth * pixelHeight > cTavrinGUIBitmap::kMaxPixels || pixelWidth < 0 || pixelHeight < 0)
            THROW(std::runtime_error("createBitmapBuffer: bad size " + std::to_string(width) + " x " +
                                     std::to_string(height) + " x " + std::to_string(frames)));
        // The canvas is replaced only when its pixel size changes. Going from 100 x 50 with two
        // frames to 100 x 100 with one keeps the same canvas, and only the frame count set above
        // differs.
        if (!buffer->fCanvas.getBitmap() || pixelWidth != buffer->fCanvas.getPixelWidth() ||
            pixelHeight != buffer->fCanvas.getPixelHeight())
        {
            buffer->fCanvas.create(int32_t(pixelWidth), int32_t(pixelHeight), 1);
            // A retina canvas has twice the pixels each way, and the scale of 2 lets it still be
            // addressed in window units.
            if (scale == 2)
                buffer->fCanvas.setScale(2.0f);
        }
        oResults.push_back(Lua::LuaValue(double(id)));
    }

    // Empties the slot but leaves it in the list, because erasing it would shift the buffers
    // behind it and change their ids. Unknown ids and repeated deletes are logged and otherwise
    // ignored.
    void procDeleteBitmapBuffer(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const int32_t id = clampedIntArg(iArguments, 1);
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());
        auto& buffers = iWindow.getBitmapBuffers();
        const int64_t index = int64_t(id) - kBitmapBufferIdBase;
        if (index < 0 || index >= int64_t(buffers.size()))
            logInfoWhenTracing("DeleteBitmapBuffer, warning Invalid ID");
        else if (!buffers[size_t(index)])
            logInfoWhenTracing("DeleteBitmapBuffer, warning tried to delete bitmapbuffer twice");
        else
            buffers[size_t(index)].reset();
    }

    // Draws the window's GUI primitives into a buffer instead of onto the screen. The second
    // argument is optional and is stored as the buffer's blend kind, 0 by default.
    void procDrawToBitmapBuffer(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const int32_t id = clampedIntArg(iArguments, 1);
        const int32_t kind = iArguments.size() >= 3 ? clampedIntArg(iArguments, 2) : 0;
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());
        // A copy of the shared pointer, not a reference to the slot, so the buffer outlasts the
        // drawing even if its slot is reset meanwhile.
        const std::shared_ptr<cTavrinGUIBitmap> buffer =
            findBuffer(iWindow, id, "DrawToBitmapBuffer, warning tried to access deleted bitmapbuffer",
                       "DrawToBitmapBuffer, warning Invalid ID");
        if (!buffer)
            return;
        int32_t count = 0;
        std::vector<float> floats;
        std::vector<std::string> strings;
        iWindow.getGUIPrimitives(count, floats, strings);
        // A buffer without pixels has nothing to draw on, yet its blend kind is still updated
        // below.
        if (buffer->fCanvas.getBitmap())
            iWindow.drawFromFloatSpec(buffer->fCanvas, count, floats.data(), floats.size(), strings);
        buffer->fBlendKind = kind;
    }

    // Has three outcomes: true for a live buffer, false for a deleted one, and no result at all
    // for an id outside the list. In a Lua test the last two both count as not valid.
    void procIsBitmapBufferValid(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                                 Lua::LuaValueList& oResults)
    {
        const int32_t id = clampedIntArg(iArguments, 1);
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());
        auto& buffers = iWindow.getBitmapBuffers();
        const int64_t index = int64_t(id) - kBitmapBufferIdBase;
        if (index < 0 || index >= int64_t(buffers.size()))
        {
            logInfoWhenTracing("DrawToBitmapBuffer, warning Invalid ID");
            return;
        }
        oResults.push_back(Lua::LuaValue(bool(buffers[size_t(index)])));
    }

    // Returns the id of a normal and retina pair, or -1 when neither file exists. The spec is a
    // file name plus processing commands, which become a suffix on the resource key, so the same
    // file with other commands is a different resource. Where one resolution has no file, it is
    // derived from the other.
    void procLoadBitmap(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string& domain = procArg(iArguments, 1).asString();
        const std::string& spec = procArg(iArguments, 2).asString();
        const bool flat = procArg(iArguments, 3).asBoolean();
        const std::shared_ptr<iTavrinGlobals> services = QVR::GUI::requireServices();
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());

        std::string name, suffix, retinaSuffix, halvedSuffix;
        bool resized = false;
        parseBitmapCommandSpec(*services, spec, name, suffix, false, &resized, false);
        std::string found, found2x;
        const bool haveNormal = getImageResourcePath(*services, domain, name, flat, found, false);
        const bool have2x = getImageResourcePath(*services, domain, name, flat, found2x, true);
        // One file of the two is enough; the branches below derive the missing resolution from it.
        if (!haveNormal && !have2x)
        {
            oResults.push_back(Lua::LuaValue(-1.0));
            return;
        }
        auto keyOf = [&](const std::string& iPath) {
            return services->makeUserResourceKey(eUserResourceKind_bitmap, domain.c_str(), iPath.c_str(), flat, "");
        };
        std::shared_ptr<iSharedUserResource> normal, retina;
        if (haveNormal)
        {
            const std::string key = keyOf(found);
            normal = services->getSharedUserResourceByKey(key + suffix);
            // A resize has to be worked out anew for the retina size, so the spec is parsed a
            // second time. The name it yields is known already and is dropped.
            if (resized)
            {
                std::string ignored;
                parseBitmapCommandSpec(*services, spec, ignored, retinaSuffix, true, nullptr, false);
            }
            int32_t frames = 1, expand = 0, blend = 0;
            uint8_t nineSlice = 0;
            bool is2x = false;
            // Of the values read from the file name, only the nine-slice mark is used here.
            parseBitmapName(found, frames, nineSlice, is2x, expand, blend);
            // The order of choice matters: a real retina file wins, then a resize of the normal
            // file to the retina size, then a doubled copy for nine-slice images, and last the
            // normal bitmap itself.
            if (have2x)
                retina = services->getSharedUserResourceByKey(keyOf(found2x) + (resized ? retinaSuffix : suffix));
            else if (resized)
                retina = services->getSharedUserResourceByKey(key + retinaSuffix);
            else if (nineSlice)
                retina = services->getSharedUserResourceByKey(
                    services->makeProcessedUserResourceKey(eBitmapProcessor_double, "", key) + suffix);
            else
                retina = normal;
        }
        else
        {
            // Only the retina file exists, so both halves come from it: the normal one through the
            // halved form of the commands, the retina one through the retina form.
            std::string ignored;
            const std::string key = keyOf(found2x);
            parseBitmapCommandSpec(*services, spec, ignored, halvedSuffix, false, nullptr, true);
            parseBitmapCommandSpec(*services, spec, ignored, retinaSuffix, true, nullptr, false);
            normal = services->getSharedUserResourceByKey(key + halvedSuffix);
            retina = services->getSharedUserResourceByKey(key + retinaSuffix);
        }
        oResults.push_back(Lua::LuaValue(double(registerPair(iWindow.getBitmaps(), normal, retina))));
    }

    // The bitmap (or buffer) of an id and the object that keeps it loaded; null when there is none.
    cTavrinGUIBitmap* bitmapOfId(cLuaGGUIWindow& iWindow, int32_t iId, std::shared_ptr<void>& oKeep)
    {
        // Buffer ids begin at the base and loaded bitmaps lie below it, so this one comparison
        // decides which list to search.
        if (iId >= kBitmapBufferIdBase)
        {
            std::shared_ptr<cTavrinGUIBitmap> buffer =
                findBuffer(iWindow, iId, "eDrawingOpcode_drawBitmapTint, warning: tried to draw deleted bitmapbuffer",
                           "eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap Buffer ID");
            // oKeep is a void pointer so that it can hold either kind of owner. The returned raw
            // pointer is good only while the caller keeps it.
            oKeep = buffer;
            return buffer.get();
        }
        cTavrinGUIBitmap* bitmap = nullptr;
        oKeep = entryObject(iWindow.getBitmaps(), iId, iWindow.isRetina(), bitmap);
        return bitmap;
    }

    // Returns width and height, both 0 for a bitmap that is missing or has no pixels, so scripts
    // need no separate error case.
    void procGetBitmapSize(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const int32_t id = clampedIntArg(iArguments, 1);
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());
        std::shared_ptr<void> keep;
        const cTavrinGUIBitmap* bitmap = bitmapOfId(iWindow, id, keep);
        double width = 0, height = 0;
        if (bitmap && bitmap->fCanvas.getBitmap())
        {
            width = bitmap->fCanvas.getWidth();
            // The canvas holds the frames one above another, so the height is divided to give that
            // of a single frame: 300 with 3 frames gives 100. The lower limit of 1 prevents a
            // division by zero.
            height = bitmap->fCanvas.getHeight() / std::max(bitmap->fFrameCount, 1);
        }
        oResults.push_back(Lua::LuaValue(width));
        oResults.push_back(Lua::LuaValue(height));
    }

    void procGetBitmapFrameCount(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                                 Lua::LuaValueList& oResults)
    {
        const int32_t id = clampedIntArg(iArguments, 1);
        std::lock_guard<std::recursive_mutex> hold(iWindow.getBitmapMutex());
        std::shared_ptr<void> keep;
        const cTavrinGUIBitmap* bitmap = bitmapOfId(iWindow, id, keep);
        // 0 means there is no such bitmap. Unlike getBitmapSize, this does not ask for pixels, so
        // a buffer without a canvas still reports its count.
        oResults.push_back(Lua::LuaValue(bitmap ? double(bitmap->fFrameCount) : 0.0));
    }

    void procCreateBitmapFromWav(cLuaGGUIWindow&, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(-1.0));
    }

    // The figure is not tied to a window: neither the window nor the arguments enter into it. Lua
    // numbers are doubles, which hold byte counts exactly up to 2 to the power 53.
    void procGetPixelDataSize(cLuaGGUIWindow&, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(double(getDecodedBitmapBytes())));
    }

    void procSetMouseCursorType(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // Read before the host is tested, so a wrong argument fails in the same way whether or not
        // the window is attached.
        const std::string& name = procArg(iArguments, 1).asString();
        if (PlugWrap::iHostGUI* host = iWindow.getHostGUI())
            host->setMouseCursorStyle(name);
    }

    // Needs a host window. A script that calls this before one is attached gets a log line when
    // tracing is on, and no error.
    void procGrabKeyboardFocus(cLuaGGUIWindow& iWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        if (PlugWrap::iHostGUI* host = iWindow.getHostGUI())
            host->grabKeyboardFocus();
        else
            logInfoWhenTracing("WARNING! grabKeyboardFocus called too early, fHostGUI == NULL");
    }

    // JUCE hands over the clipboard text, and toStdString gives it to the script as UTF-8.
    void procGetTextFromClipboard(cLuaGGUIWindow&, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(juce::SystemClipboard::getTextFromClipboard().toStdString()));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addBitmapFontProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // Pairs the script names with their handlers. A new procedure needs one row here, and its
        // handler must have the tWindowProc signature; the loop below binds it to the window.
        const struct
        {
            const char* name;
            tWindowProc handler;
        } procs[] = {{"wantRepaint", procWantRepaint},
                     {"loadFont", procLoadFont},
                     {"getTextExtent", procGetTextExtent},
                     {"createBitmapBuffer", procCreateBitmapBuffer},
                     {"deleteBitmapBuffer", procDeleteBitmapBuffer},
                     {"drawToBitmapBuffer", procDrawToBitmapBuffer},
                     {"isBitmapBufferValid", procIsBitmapBufferValid},
                     {"loadBitmap", procLoadBitmap},
                     {"getBitmapSize", procGetBitmapSize},
                     {"getBitmapFrameCount", procGetBitmapFrameCount},
                     {"createBitmapFromWav", procCreateBitmapFromWav},
                     {"getPixelDataSize", procGetPixelDataSize},
                     {"setMouseCursorType", procSetMouseCursorType},
                     {"grabKeyboardFocus", procGrabKeyboardFocus},
                     {"getTextFromClipboard", procGetTextFromClipboard}};
        for (const auto& proc : procs)
            ioHandlers.add(proc.name, bindWindowProc(iWindow, proc.handler));
    }
}
