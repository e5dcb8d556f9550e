// The scripts' beat database procedures: load, refresh and dump the catalogues, add, remove, look
// up and mark beats, search, and list variants, categories, time signatures and libraries.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowMidiData.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/TavrinMIDIUtils/MidiVocabulary.h"
#include "tavrin/beats/BeatDBBuilder.h"
#include "tavrin/beats/BeatSearch.h"
#include "tavrin/lua/LuaState.h"

#include <algorithm>
#include <set>

using QVR::GUI::procArg;

namespace
{
    // Answers script calls about beats: a handler reads its arguments by position, works on the
    // cBeatsDB held by the window's MIDI data, and appends what it has to say to the result list.
    // Beats are addressed by ids from 0 to getCount() - 1, so an id should not be kept across a
    // removal. Some lookups throw for an unknown id, while others answer -1 or an empty text, and
    // scripts can depend on which. The variant list is the exception on output: it is written into
    // the window's store as Lua source text. addBeatDBProcs binds the handlers to one window under
    // their script names.
    typedef Lua::LuaValueList tArgs;

    // Shown in place of an empty variant name by getBeatVariants and understood by
    // setBeatIsFavorite as the whole group. Both must use this same text, because the script can
    // hand back what it was shown.
    const char* const kMainVariation = "- Main Variation -";

    using QVR::GUI::textArg;

    // Returns a reference to the window's own database, so changes made through it are seen by the
    // next procedure that runs on that window.
    cBeatsDB& beatsOf(cLuaGGUIWindow& iWindow) { return iWindow.getMidiData().getBeatsDB(); }

    // An id argument that must name a record: anything else fails before the database is touched.
    int32_t requireId(const cBeatsDB& iDb, const char* iProc, const tArgs& iArguments, size_t iPosition)
    {
        // The id stays 64 bits wide until it has been checked. Cut to 32 bits first, 4294967296
        // would become 0 and name the first beat instead of failing.
        const int64_t id = procArg(iArguments, iPosition).asInteger();
        if (!iDb.isValidId(id))
            THROW(std::invalid_argument(std::string(iProc) + ": no beat with id " + std::to_string(id)));
        return static_cast<int32_t>(id);
    }

    // Wraps each name in a table of its own: the names A and B become { {"A"}, {"B"} }. An empty
    // input gives an empty table, not a missing result.
    Lua::LuaValue nameList(const std::vector<std::string>& iNames)
    {
        Lua::LuaValueMap list;
        for (size_t i = 0; i < iNames.size(); ++i)
        {
            Lua::LuaValueMap item;
            item[Lua::LuaValue(1)] = Lua::LuaValue(iNames[i]);
            // Lua lists count from 1 while the vector counts from 0, hence the added one. The key
            // is made as a double, the number form used for the list positions here.
            list[Lua::LuaValue(static_cast<double>(i + 1))] = Lua::LuaValue(std::move(item));
        }
        return Lua::LuaValue(std::move(list));
    }

    // Loads both domains into the same database, "app" first and "user" second. The script's
    // arguments are ignored and nothing is returned.
    void procParseBeatCsvs(cLuaGGUIWindow& iWindow, const tArgs&, tArgs&)
    {
        beatsOf(iWindow).parseMidiDbCsvs("app");
        beatsOf(iWindow).parseMidiDbCsvs("user");
    }

    void procRefreshBeatsCsv(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string& path = textArg(iArguments, 1);
        const std::string& domain = textArg(iArguments, 2);
        const std::string& kitMap = textArg(iArguments, 3);
        // Tested before the call because the Lua state is passed on by reference, and a null
        // pointer must not be dereferenced.
        if (iWindow.getLua() == nullptr)
            THROW(std::runtime_error("refreshBeatsCsv: the window has no Lua state"));
        refreshBeatsCsv(beatsOf(iWindow), iWindow.getStore(), *iWindow.getLua(), path, domain, kitMap);
    }

    // Takes two texts from the script and leaves the writing to the database. Nothing is returned,
    // so a script learns of a failure only if the write throws.
    void procDumpMidiDbtoFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        beatsOf(iWindow).writeMidiDbCsv(textArg(iArguments, 1), textArg(iArguments, 2), false);
    }

    // Builds a complete record from 20 positional arguments and returns what addEntry gives for
    // it. The positions are the contract with the scripts: a new argument belongs at the end, or
    // the existing calls would fill the wrong fields.
    void procAddBeatToDB(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& hex = textArg(iArguments, 1);
        // Without MIDI data there is nothing to add. The script then gets no result at all, rather
        // than an id or -1.
        if (hex.empty())
            return;
        cBeatsDBEntry entry;
        // Every argument is read before the record is added.
        midiFileFromHex(hex, entry.MidiData);
        entry.FileName = textArg(iArguments, 2);
        entry.Group = textArg(iArguments, 3);
        entry.Variant = textArg(iArguments, 4);
        entry.Library = textArg(iArguments, 5);
        entry.ProductId = textArg(iArguments, 6);
        entry.Category = textArg(iArguments, 7);
        entry.TimeSign = textArg(iArguments, 8);
        entry.Tempo = static_cast<float>(procArg(iArguments, 9).asNumber());
        entry.IsBeat = procArg(iArguments, 10).asBoolean();
        entry.IsFill = procArg(iArguments, 11).asBoolean();
        entry.Swing = static_cast<float>(procArg(iArguments, 12).asNumber());
        entry.Complexity = static_cast<float>(procArg(iArguments, 13).asNumber());
        entry.Intensity = static_cast<float>(procArg(iArguments, 14).asNumber());
        // The two types arrive as names and are stored as enumerated values. getBeatFromDB turns
        // them back into names, so scripts do not see the stored values.
        entry.HH_Type = hiHatTypeFromName(textArg(iArguments, 15));
        entry.SN_Type = snareTypeFromName(textArg(iArguments, 16));
        entry.HH_Vel = static_cast<int32_t>(procArg(iArguments, 17).asInteger());
        entry.SN_Vel = static_cast<int32_t>(procArg(iArguments, 18).asInteger());
        entry.KK_Vel = static_cast<int32_t>(procArg(iArguments, 19).asInteger());
        entry.IsFavorite = procArg(iArguments, 20).asBoolean();
        // These two flags are not taken from the script: a beat added here starts as no main
        // variant and as whitelisted.
        entry.IsMainVariant = false;
        entry.IsWhitelisted = true;
        // The digest covers the hex text, not the bytes decoded from it. getPresetMidiBeatId
        // digests a stored text in the same way, so the two match only when the texts are
        // identical, down to the case of the hex letters.
        entry.MidiMD5 = md5Hex(hex);
        oResults.push_back(beatsOf(iWindow).addEntry(entry));
    }

    // Throws for an unknown id before anything is changed, since requireId runs before removeEntry
    // is entered.
    void procRemoveBeatFromDB(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        cBeatsDB& db = beatsOf(iWindow);
        db.removeEntry(requireId(db, "removeBeatFromDB", iArguments, 1));
        // The index is rebuilt after the removal so that it describes the records that remain.
        db.rebuildGroupIndex();
    }

    // Removes the records whose Library equals the argument exactly, including case. An empty
    // argument matches the records that have no library name.
    void procRemoveBeatsWithLibraryFromDB(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string& library = textArg(iArguments, 1);
        cBeatsDB& db = beatsOf(iWindow);
        // Runs from the last id down. If a removal moves later records one place down, those have
        // already been visited: with ids 0 to 3, removing 2 cannot make the loop step over the old
        // 3.
        for (int32_t id = db.getCount() - 1; id >= 0; --id)
            if (db.getEntry(id).Library == library)
                db.removeEntry(id);
        // One rebuild after the loop is enough, because the loop itself reads only the records and
        // not the group index.
        db.rebuildGroupIndex();
    }

    // Searches from the end, so when several records share a file name the one with the highest id
    // wins.
    void procGetBeatIdFromFileName(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& name = textArg(iArguments, 1);
        const cBeatsDB& db = beatsOf(iWindow);
        for (int32_t id = db.getCount() - 1; id >= 0; --id)
            if (db.getEntry(id).FileName == name)
            {
                oResults.push_back(id);
                return;
            }
        // A file name that is not found yields an empty Lua value here, whereas the search by
        // group and variant answers -1. Scripts have to test the two differently.
        oResults.push_back(Lua::LuaValue());
    }

    // Searches from the start, so among duplicates the lowest id wins. Both names are compared
    // exactly. A main variation is found by its stored variant name, since the display text
    // kMainVariation is not translated here.
    void procGetBeatIdFromGroupAndVariant(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& group = textArg(iArguments, 1);
        const std::string& variant = textArg(iArguments, 2);
        const cBeatsDB& db = beatsOf(iWindow);
        for (int32_t id = 0; id < db.getCount(); ++id)
            if (db.getEntry(id).Group == group && db.getEntry(id).Variant == variant)
            {
                oResults.push_back(id);
                return;
            }
        oResults.push_back(-1);
    }

    // Copies the descriptive fields of one beat into a table keyed by field name. The MIDI data,
    // file name, digest and main variant flag are left out; the file name has its own procedure,
    // getBeatFileName. An unknown id throws.
    void procGetBeatFromDB(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const cBeatsDB& db = beatsOf(iWindow);
        const cBeatsDBEntry& e = db.getEntry(requireId(db, "getBeatFromDB", iArguments, 1));
        Lua::LuaValueMap table;
        // The value is taken by copy and then moved into the table, so the record in the database
        // stays untouched whatever the script does with its table.
        auto put = [&](const char* iKey, Lua::LuaValue iValue) { table[Lua::LuaValue(iKey)] = std::move(iValue); };
        put("Group", e.Group);
        put("Variant", e.Variant);
        put("Library", e.Library);
        put("ProductId", e.ProductId);
        put("Category", e.Category);
        put("TimeSign", e.TimeSign);
        put("Tempo", e.Tempo);
        put("Swing", e.Swing);
        put("Complexity", e.Complexity);
        put("Intensity", e.Intensity);
        put("IsBeat", e.IsBeat);
        put("IsFill", e.IsFill);
        put("IsFavorite", e.IsFavorite);
        put("IsWhitelisted", e.IsWhitelisted);
        // Names rather than numbers, in the vocabulary that addBeatToDB reads back for its
        // arguments 15 and 16.
        put("HH_Type", hiHatTypeName(e.HH_Type));
        put("SN_Type", snareTypeName(e.SN_Type));
        put("HH_Vel", e.HH_Vel);
        put("SN_Vel", e.SN_Vel);
        put("KK_Vel", e.KK_Vel);
        oResults.push_back(Lua::LuaValue(std::move(table)));
    }

    // Counts by a full pass over the records. An unknown product gives zero rather than an error,
    // and an empty product text counts the records that carry no product id.
    void procGetMidiProductInfo(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& product = textArg(iArguments, 1);
        int count = 0;
        for (const cBeatsDBEntry& entry : beatsOf(iWindow).getEntries())
            count += entry.ProductId == product ? 1 : 0;
        Lua::LuaValueMap table;
        // Both keys carry the same count. Their spelling is part of the interface, since a script
        // reads the table by these exact strings.
        table[Lua::LuaValue("totBeats")] = Lua::LuaValue(count);
        table[Lua::LuaValue("avaliableBeats")] = Lua::LuaValue(count);
        oResults.push_back(Lua::LuaValue(std::move(table)));
    }

    // Returns nothing directly to the script. The search receives the window's store together with
    // the database and the text argument.
    void procDoBeatsDBQuery(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        doBeatsDBQuery(beatsOf(iWindow), iWindow.getStore(), textArg(iArguments, 1));
    }

    // Lists the variants in the group of a given beat as Lua source text and puts it into a store
    // string named after the prefix. With the prefix "Beats" the object is
    // "BeatsListVariants_Entries". An unknown id throws before the store is touched.
    void procGetBeatVariants(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string& prefix = textArg(iArguments, 1);
        const cBeatsDB& db = beatsOf(iWindow);
        const int32_t id = requireId(db, "getBeatVariants", iArguments, 2);
        std::vector<std::pair<int32_t, bool>> variants;
        db.getGroupVariants(id, variants);
        // Holds a row under its display name, so that sorting works on what the user sees and not
        // on the stored name, which may be empty.
        struct cItem
        {
            int32_t fId;
            bool fSelected;
            std::string fName;
        };
        std::vector<cItem> items;
        for (const auto& variant : variants)
        {
            const std::string& name = db.getEntry(variant.first).Variant;
            items.push_back({variant.first, variant.second, name.empty() ? kMainVariation : name});
        }
        // Compares by byte value, so capitals come before small letters, and the leading hyphen
        // puts the main variation ahead of names that begin with a letter or digit. Rows with
        // equal names keep the order in which the database gave them.
        std::stable_sort(items.begin(), items.end(), [](const cItem& a, const cItem& b) { return a.fName < b.fName; });
        // Variant and group names come from the user's files: quoted so that they stay text.
        const std::string group = Lua::quoteLuaString(db.getEntry(id).Group);
        std::string list = "{\n";
        for (const cItem& item : items)
        {
            // A row for beat 12 at tempo 120.7 reads { "12", "Fill A", "120", "Rock" }. The id and
            // tempo are written as quoted text, and the tempo loses its fraction.
            list += "{ \"" + std::to_string(item.fId) + "\", " + Lua::quoteLuaString(item.fName) + ", \"" +
                    std::to_string(truncToInt32(db.getEntry(item.fId).Tempo)) + "\", " + group;
            // The marker is a fifth element that is present only on variants the database reports
            // as not selected. A reader tests for its presence, not for a true or false value.
            if (!item.fSelected)
                list += ", \"isExcluded\"";
            list += " },\n";
        }
        list += "}";
        const Model::tStore& store = iWindow.getStore();
        // The object is created when it does not exist yet, so a script may ask for the list
        // before anything else has made that string.
        store->setString(Model::findOrCreateString(store, prefix + "ListVariants_Entries", "", false), list.c_str(), -1);
    }

    // An unknown id is answered with -1 instead of an error, unlike the procedures that go through
    // requireId.
    void procGetBeatMainVariant(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const int64_t id = procArg(iArguments, 1).asInteger();
        const cBeatsDB& db = beatsOf(iWindow);
        oResults.push_back(db.isValidId(id) ? db.getMainVariant(static_cast<int32_t>(id)) : -1);
    }

    void procGetBeatFileName(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const int64_t id = procArg(iArguments, 1).asInteger();
        const cBeatsDB& db = beatsOf(iWindow);
        if (db.isValidId(id))
        {
            oResults.push_back(db.getEntry(static_cast<int32_t>(id)).FileName);
            return;
        }
        // Unlike getBeatFromDB, this only logs an unknown id and then returns an empty text, so
        // the calling script carries on.
        logPrintf(eLogLevel_Error, "Requested file name of non existing beat id=%lld", static_cast<long long>(id));
        oResults.push_back(std::string());
    }

    void procSetBeatIsFavorite(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        cBeatsDB& db = beatsOf(iWindow);
        // The type of the second argument chooses between two call forms: (id, flag) marks one
        // beat, and (group, variant, flag) marks by name. A boolean in second place can only be
        // the flag of the first form.
        if (procArg(iArguments, 2).type() == Lua::eLuaType_boolean)
        {
            const int64_t id = procArg(iArguments, 1).asInteger();
            // An id that names no beat is ignored without an error or a log line.
            if (db.isValidId(id))
                db.getEntry(static_cast<int32_t>(id)).IsFavorite = procArg(iArguments, 2).asBoolean();
            return;
        }
        const std::string& group = textArg(iArguments, 1);
        const std::string& variant = textArg(iArguments, 2);
        const bool favorite = procArg(iArguments, 3).asBoolean();
        // The main variation's display text stands for the group as a whole: ("Rock", "- Main
        // Variation -", true) marks all the beats of "Rock", while ("Rock", "Fill A", true) marks
        // only those with that variant name.
        const bool wholeGroup = variant == kMainVariation;
        // Does not stop at the first match, because several records can share a group and variant
        // and have to change together.
        for (int32_t id = 0; id < db.getCount(); ++id)
        {
            cBeatsDBEntry& entry = db.getEntry(id);
            if (entry.Group == group && (wholeGroup || entry.Variant == variant))
                entry.IsFavorite = favorite;
        }
    }

    // Lists the categories in use, without the empty one. The set drops exact duplicates only, so
    // "Rock" and "rock" both stay in the list.
    void procGetBeatsDBCategories(cLuaGGUIWindow& iWindow, const tArgs&, tArgs& oResults)
    {
        std::set<std::string> distinct;
        for (const cBeatsDBEntry& entry : beatsOf(iWindow).getEntries())
            if (!entry.Category.empty())
                distinct.insert(entry.Category);
        std::vector<std::string> names(distinct.begin(), distinct.end());
        // The set is ordered by bytes, which would put "Rock" before "ballad". This second sort
        // ignores ASCII case, and being stable it leaves "Rock" ahead of "rock".
        std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return toLowerAscii(a) < toLowerAscii(b);
        });
        oResults.push_back(nameList(names));
    }

    // The signatures come out in text order and not by musical size: "12/8" precedes "3/4", since
    // the character 1 sorts before 3.
    void procGetBeatsDBTimeSigns(cLuaGGUIWindow& iWindow, const tArgs&, tArgs& oResults)
    {
        std::set<std::string> distinct;
        for (const cBeatsDBEntry& entry : beatsOf(iWindow).getEntries())
            if (!entry.TimeSign.empty())
                distinct.insert(entry.TimeSign);
        oResults.push_back(nameList(std::vector<std::string>(distinct.begin(), distinct.end())));
    }

    void procGetBeatLibraries(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const Lua::LuaValue& which = procArg(iArguments, 1);
        // The type is tested before the text is read, so an argument that is no string selects the
        // product libraries instead of raising a conversion error.
        const bool user = which.type() == Lua::eLuaType_string && which.asString() == "user";
        std::set<std::string> distinct;
        // A record without a product id counts as the user's own. For "user" the records with an
        // empty product id pass, otherwise those with one. Records without a library name are
        // skipped in both cases.
        for (const cBeatsDBEntry& entry : beatsOf(iWindow).getEntries())
            if (entry.ProductId.empty() == user && !entry.Library.empty())
                distinct.insert(entry.Library);
        oResults.push_back(nameList(std::vector<std::string>(distinct.begin(), distinct.end())));
    }

    // Finds the beat whose MIDI text equals the text held in a store object, by comparing digests.
    // A missing object throws, while a text that matches no beat gives -1. Among equal beats the
    // lowest id is returned.
    void procGetPresetMidiBeatId(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& name = textArg(iArguments, 1);
        const Model::tStore& store = iWindow.getStore();
        const int objectId = store->find(name.c_str());
        if (objectId < 0)
            THROW(std::runtime_error("getPresetMidiBeatId: no such Model object " + name));
        std::string value;
        store->getString(objectId, value);
        // Passing through c_str() cuts the value at its first null character, so anything stored
        // after it does not enter the digest.
        const std::string digest = md5Hex(std::string(value.c_str()));
        const cBeatsDB& db = beatsOf(iWindow);
        for (int32_t id = 0; id < db.getCount(); ++id)
            if (db.getEntry(id).MidiMD5 == digest)
            {
                oResults.push_back(id);
                return;
            }
        oResults.push_back(-1);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addBeatDBProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // Saves repeating the window in each line below. The window goes in by reference, so the
        // handlers act on this window and not on a copy.
        auto bind = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("parseBeatCsvs", bind(procParseBeatCsvs));
        ioHandlers.add("refreshBeatsCsv", bind(procRefreshBeatsCsv));
        ioHandlers.add("dumpMidiDbtoFile", bind(procDumpMidiDbtoFile));
        ioHandlers.add("addBeatToDB", bind(procAddBeatToDB));
        ioHandlers.add("removeBeatFromDB", bind(procRemoveBeatFromDB));
        ioHandlers.add("removeBeatsWithLibraryFromDB", bind(procRemoveBeatsWithLibraryFromDB));
        ioHandlers.add("getBeatIdFromFileName", bind(procGetBeatIdFromFileName));
        ioHandlers.add("getBeatIdFromGroupAndVariant", bind(procGetBeatIdFromGroupAndVariant));
        ioHandlers.add("getBeatFromDB", bind(procGetBeatFromDB));
        ioHandlers.add("getMidiProductInfo", bind(procGetMidiProductInfo));
        ioHandlers.add("doBeatsDBQuery", bind(procDoBeatsDBQuery));
        ioHandlers.add("getBeatVariants", bind(procGetBeatVariants));
        ioHandlers.add("getBeatMainVariant", bind(procGetBeatMainVariant));
        ioHandlers.add("getBeatFileName", bind(procGetBeatFileName));
        ioHandlers.add("setBeatIsFavorite", bind(procSetBeatIsFavorite));
        ioHandlers.add("getBeatsDBCategories", bind(procGetBeatsDBCategories));
        ioHandlers.add("getBeatsDBTimeSigns", bind(procGetBeatsDBTimeSigns));
        ioHandlers.add("getBeatLibraries", bind(procGetBeatLibraries));
        ioHandlers.add("getPresetMidiBeatId", bind(procGetPresetMidiBeatId));
    }
}
