// The host editor's input as Model values and script calls: pointer, buttons, wheel, keys, dropped
// files, the pop-up editor's text, the size and the rendering mode.

#include "LuaGGUIWindow.h"
#include "ScriptErrorReport.h"

#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/lua/LuaErrors.h"

#include <lua.hpp>

namespace
{
    // Mouse moves ask for at most 240 repaints a second.
    constexpr double kMouseRepaintInterval = 1000.0 / 240.0;
}

void cLuaGGUIWindow::mouseMove(float iX, float iY)
{
    GUI_ENTRY_SCOPES(fStore, fCallbackContextId, "cLuaGGUIWindow::mouseMove", nullptr, false, "mouseMove");
    if (isAlertShowing())
        return;
    // Started after the alert check, with no timing passed to the macro above, so events dropped
    // there do not lower the mean.
    cScopedTiming timing(&fEventTiming);
    QVR::GUI::runGuarded("cLuaGGUIWindow mouseMove caught exception: ",
                         "cLuaGGUIWindow mouseMove caught unknown exception", [&] {
                             fMouseX.set(iX);
                             fMouseY.set(iY);
                             // Folds both coordinates into one number for listeners that just need
                             // to know of a move: x 10 and y 20 give 10000 + 2000 + 20 = 12020. It
                             // is set after MouseX and MouseY, so those already hold the new
                             // position.
                             float change = iX * 1000.0f;
                             change += 1000.0f;
                             change += 1000.0f;
                             change += iY;
                             fMousePosChange.set(change);
                             const double now = fMillisecondClock();
                             // The interval is about 4.17 ms: after a repaint at 0 ms, a move at 2
                             // ms asks for none and one at 5 ms does. The skipped move is still
                             // stored and flushed.
                             const bool repaint = now - fLastMouseRepaintTime > kMouseRepaintInterval;
                             if (repaint)
                                 fLastMouseRepaintTime = now;
                             finishEvent(!repaint);
                         });
}

// Shared by press and release. iName serves as trace line, log context, callback context and part
// of the error texts, so it must not be null.
void cLuaGGUIWindow::mouseButton(int32_t iButton, float iValue, const char* iName)
{
    GUI_ENTRY_SCOPES(fStore, fCallbackContextId, iName, nullptr, false, iName);
    // The middle button is declared for the scripts but never reported.
    if (iButton == 2 || isAlertShowing())
        return;
    cScopedTiming timing(&fEventTiming);
    QVR::GUI::runGuarded(std::string("cLuaGGUIWindow ") + iName + " caught exception: ",
                         std::string("cLuaGGUIWindow ") + iName + " caught unknown exception", [&] {
                             // Guards the array index; another button number sets no value but
                             // still ends in finishEvent.
                             if (iButton == 0 || iButton == 1)
                                 fMouseDown[iButton].set(iValue);
                             finishEvent(false);
                         });
}

void cLuaGGUIWindow::mouseDown(int32_t iButton) { mouseButton(iButton, 1.0f, "mouseDown"); }

void cLuaGGUIWindow::mouseUp(int32_t iButton) { mouseButton(iButton, 0.0f, "mouseUp"); }

void cLuaGGUIWindow::mouseWheelMove(float iDeltaX, float iDeltaY, bool iReversed)
{
    GUI_ENTRY_SCOPES(fStore, fCallbackContextId, "cLuaGGUIWindow::mouseWheelMove", nullptr, false, "mouseWheelMove");
    if (isAlertShowing())
        return;
    cScopedTiming timing(&fEventTiming);
    QVR::GUI::runGuarded("cLuaGGUIWindow mouseWheelMove caught exception: ",
                         "cLuaGGUIWindow mouseWheelMove caught unknown exception", [&] {
                             // Deltas are added to the stored value, so several wheel events
                             // between two reads are not lost: 1.5 and then -0.5 leave 1.0.
                             // Nothing here sets the sums back to 0; a reader has to compare or
                             // reset them.
                             fMouseWheelX.set(fMouseWheelX.get() + iDeltaX);
                             fMouseWheelY.set(fMouseWheelY.get() + iDeltaY);
                             fMouseWheelReverse.set(iReversed ? -1.0f : 1.0f);
                             finishEvent(false);
                         });
}

// Returns whether the script took the key. An alert or an empty key text gives false without
// calling the script.
bool cLuaGGUIWindow::keyEvent(int32_t iKind, const std::string& iKey)
{
    GUI_ENTRY_SCOPES(fStore, fCallbackContextId, "cLuaGGUIWindow::keyEvent", nullptr, false, "keyEvent");
    if (isAlertShowing() || iKey.empty())
        return false;
    bool handled = false;
    // An error of the script (or an answer that is no boolean) is reported here like at every other
    // entry point; the key then counts as not handled.
    QVR::GUI::runGuarded("cLuaGGUIWindow keyEvent caught exception: ",
                         "cLuaGGUIWindow keyEvent caught unknown exception", [&] {
                             // Stored before the call, because the script function is passed the
                             // kind of event alone and has to read the key from the Model.
                             fKeyEventData.set(iKey.c_str());
                             // 0 is a press, 1 a release, and any other kind is treated as a
                             // repeat.
                             const char* code = iKind == 0   ? "return keyEvent and keyEvent('keyDown')"
                                                : iKind == 1 ? "return keyEvent and keyEvent('keyUp')"
                                                             : "return keyEvent and keyEvent('keyRepeat')";
                             const Lua::LuaValueList results = runScript(code);
                             // No script function, or one that answers nothing: not handled.
                             if (!results.empty() && results[0].type() != Lua::eLuaType_nil)
                                 handled = results[0].asBoolean();
                             // handled is already set here, so an error during the flush does not
                             // change the answer.
                             finishEvent(false);
                         });
    return handled;
}

// Calls the script function mouseFilesDropped with one UTF-8 string per path. It goes through the
// raw Lua stack because the number of arguments varies, and every way out of the block puts the
// stack back to its old height.
void cLuaGGUIWindow::filesDropped(const std::vector<std::wstring>& iPaths)
{
    LOG_CONTEXT_COUNTED(fStore, "filesDropped");
    QVR::GUI::runGuarded("cLuaGGUIWindow filesDropped caught exception: ",
                         "cLuaGGUIWindow filesDropped caught unknown exception", [&] {
                             if (!fLua)
                                 return;
                             {
                                 // The inner block closes this entry scope before finishEvent
                                 // starts script calls of its own.
                                 cLuaEntryScope entry(*fLua->getCallDepth());
                                 lua_State* state = fLua->getRawState();
                                 // Slots are counted from here. With top at 0 and three files, the
                                 // error function is in slot 1, the script function in 2 and the
                                 // paths in 3 to 5; lua_pcall then gets 3 arguments and handler
                                 // slot top + 1.
                                 const int top = lua_gettop(state);
                                 lua_getglobal(state, "luaErrorFunc");
                                 lua_getglobal(state, "mouseFilesDropped");
                                 // Without a script function the drop is ignored, and no flush or
                                 // repaint follows.
                                 if (lua_isnil(state, -1))
                                 {
                                     lua_settop(state, top);
                                     return;
                                 }
                                 // Lua guarantees just a small number of free slots, so room for
                                 // all paths has to be reserved before pushing them.
                                 if (!lua_checkstack(state, int(iPaths.size()) + 1))
                                 {
                                     lua_settop(state, top);
                                     THROW(std::runtime_error("filesDropped: too many files"));
                                 }
                                 for (const std::wstring& path : iPaths)
                                 {
                                     const std::string utf8 = wideToUtf8(path);
                                     lua_pushlstring(state, utf8.data(), utf8.size());
                                 }
                                 const int status = lua_pcall(state, int(iPaths.size()), LUA_MULTRET, top + 1);
                                 if (status != 0)
                                 {
                                     // Null when the error value is neither a string nor a number.
                                     // The text is copied before lua_settop, since Lua may free
                                     // the string once it has left the stack.
                                     const char* text = lua_tostring(state, -1);
                                     const std::string message = text != nullptr ? text : "";
                                     lua_settop(state, top);
                                     Lua::throwLuaStatusError(status, message);
                                 }
                                 // LUA_MULTRET left all results on the stack; they are dropped
                                 // here together with the error function.
                                 lua_settop(state, top);
                             }
                             finishEvent(false);
                         });
}

void cLuaGGUIWindow::textEditorResult(const std::wstring& iText, bool iFinished)
{
    // The text is set before the editing flag, so whoever sees the flag fall to 0 finds the final
    // text. There is no flush here; listeners hear of it with a later delivery.
    fTextEditorText.set(wideToUtf8(iText).c_str());
    fTextEditorIsEditing.set(iFinished ? 0.0f : 1.0f);
}

void cLuaGGUIWindow::setSize(int32_t iWidth, int32_t iHeight)
{
    // Kept aside until applySize takes it over, so the canvas and fWidth and fHeight change
    // together.
    fPendingWidth = iWidth;
    fPendingHeight = iHeight;
}

void cLuaGGUIWindow::setOpenGLEnabled(bool iEnabled)
{
    fOpenGLEnabledForWindow.set(iEnabled ? 1.0f : 0.0f);
    if (isAnyTraceEnabled())
        logPrintf(eLogLevel_Info, "OpenGLEnabledForWindow: %f", double(fOpenGLEnabledForWindow.get()));
}
