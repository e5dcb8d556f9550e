/*
 * Keeps shared texts in step between a web server and the user domain. getText first lets
 * syncCloudText renew the server's list if the interval has passed, then chooses between the local
 * copy and a download by comparing the listed stamp with the one saved beside the copy. saveText
 * uploads before it writes locally, so that the stamp it stores can come from the list the server
 * has just returned. Both check their names first; syncCloudText and storeCloudTextLocally expect
 * names that have already passed checkName. The state they share is the record map, one entry per
 * sync name, and the model store.
 */
#include "CloudTexts.h"

#include "ResourceNotificationText.h"
#include "WebServices.h"
#include "platform/common/CsvTable.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <stdexcept>

namespace
{
    const char* const kSharedPresets = "Shared Presets";
    // Far enough in the past that even at tick 0 the elapsed 99999999 ticks exceed the 7200 of the
    // default interval.
    const int32_t kFirstRefreshDue = -99999999;
    const float kRefreshSeconds = 120.0f;
    const float kDefaultIdleRate = 60.0f;
    // Deliberately not a number: getText reads it as "no server stamp", which keeps a copy the
    // server does not list readable.
    const char* const kLocalStamp = "local file";

    // Throws when there is no services object. The returned pointer shares ownership, so callers
    // hold it in a local for as long as they use the object.
    std::shared_ptr<iTavrinGlobals> services()
    {
        std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
        if (!globals)
            THROW(std::runtime_error("no services object"));
        return globals;
    }

    std::string copyPath(const std::string& iName, const std::string& iFile) { return iName + "/" + iFile; }
    std::string stampPath(const std::string& iName, const std::string& iFile)
    {
        return iName + "/SyncInfo/" + iFile + ".stamp";
    }
}

cCloudTexts::cCloudTexts(Model::tStore iStore) : fStore(std::move(iStore))
{
    fRecords[kSharedPresets].fLastRefresh = kFirstRefreshDue;
}

void cCloudTexts::checkName(const std::string& iName)
{
    // The length 3 is given because the literal holds a NUL; without it the string would end
    // before that byte and names containing NUL would pass.
    static const std::string kSeparators("/\\\0", 3);
    if (iName.empty() || iName == "." || iName == ".." || iName.find_first_of(kSeparators) != std::string::npos)
        THROW(std::runtime_error("invalid cloud file name"));
}

std::string cCloudTexts::luaLiteral(const std::string& iName)
{
    // The bracket form has no escapes, so a name that could close it early takes the quoted form:
    // "a]" would give "[[a]]]", which Lua ends one bracket too soon. Control bytes go the same
    // way.
    bool ordinary = iName.find("[[") == std::string::npos && iName.find("]]") == std::string::npos &&
                    (iName.empty() || iName.back() != ']');
    for (const unsigned char c : iName)
        ordinary = ordinary && c >= 0x20 && c != 0x7f;
    return ordinary ? "[[" + iName + "]]" : QVR::GUI::quoteForLuaLongString(iName);
}

// Column 0 of a row is the stamp, column 1 the name. A row "17,a.txt" yields "{  { [[a.txt]], 17},
// }", and an empty response yields an empty Lua table. Entries are added to ioFiles without
// clearing it, so the caller clears it first.
std::string cCloudTexts::listAsLua(const std::string& iResponse, std::map<std::string, int32_t>& ioFiles)
{
    std::string list = "{  ";
    if (!iResponse.empty())
    {
        const cCsvTable table(iResponse.data(), static_cast<int>(iResponse.size()), ',', '"', '\r', '\n');
        for (int row = 0; row < table.getNumRows(); ++row)
        {
            const int32_t stamp = table.getCellAsInt(row, 0);
            const std::string name = table.getCell(row, 1);
            try
            {
                checkName(name);
            }
            catch (const std::runtime_error&)
            {
                // The refused name is logged in its quoted form, so control bytes in it cannot
                // break up the log line. One bad row does not cost the others.
                LOG_ERROR("cloud text list: file name refused: %s", QVR::GUI::quoteForLuaLongString(name).c_str());
                continue;
            }
            ioFiles.emplace(name, stamp);  // the first row of a name wins
            list += "{ " + luaLiteral(name) + ", " + std::to_string(stamp) + "}, ";
        }
    }
    return list + " }";
}

std::string cCloudTexts::modelText(const char* iName) const
{
    return Model::readTextByName(fStore, iName);
}

std::string cCloudTexts::baseUrl() const
{
    const std::string server = QVR::GUI::webServiceBase(QVR::GUI::getWebServiceSettings().fCloudTextServer);
    return server.empty() ? server : server + "/sw-web-test2";
}

// Creates the record when the name is new, which is what makes a name known to syncCloudText.
// References into the map stay valid while other names are added.
cCloudTextRecord& cCloudTexts::recordOf(const std::string& iName)
{
    return fRecords[iName];  // a new record: last refresh 0, no files
}

void cCloudTexts::syncCloudText(int32_t iTickCount, const std::string& iName, bool iSave, const std::string& iFile,
                                const std::string& iText)
{
    if (!iSave)
    {
        // Looked up with find, not recordOf, so that a refresh does not itself make an unknown
        // name known.
        const auto found = fRecords.find(iName);
        if (found == fRecords.end())
            return;
        const int idleRateId = fStore->find("TavrinIdleRate");
        const float idleRate = idleRateId >= 0 ? fStore->getFloat(idleRateId) : kDefaultIdleRate;
        // Subtracted in 64 bits: a large tick count minus the negative kFirstRefreshDue would
        // overflow int32_t.
        const int64_t elapsed = static_cast<int64_t>(iTickCount) - found->second.fLastRefresh;
        // With an idle rate of 60 the limit is 60 * 120 = 7200 ticks: a list taken at tick 1000 is
        // kept through tick 8200 and renewed from 8201. The negated test also returns when the
        // rate is NaN.
        if (!(static_cast<float>(elapsed) > idleRate * kRefreshSeconds))
            return;
    }
    cHTTPRequest::tFields fields = {{"product", modelText("StateProductName")}, {"domain", iName}};
    if (iSave)
    {
        fields.emplace_back("filename", iFile);
        fields.emplace_back("data", iText);
    }
    const std::string base = baseUrl();
    std::string response;
    if (base.empty())
        LOG_INFO("syncCloudText: no cloud-text server is set, nothing sent");
    else
        response = QVR::GUI::postFormForText(base + "/index.php", fields, QVR::GUI::eAnswerFrom_sameServer);

    const auto found = fRecords.find(iName);
    if (found == fRecords.end())
        return;
    // Set even when the response is empty because the request failed, so an unreachable server is
    // asked again only after the next interval and not on each getText.
    found->second.fLastRefresh = iTickCount;
    found->second.fFiles.clear();
    const std::string list = listAsLua(response, found->second.fFiles);
    const int listId = fStore->find("SharedPresetsList");
    if (listId >= 0)
        fStore->setString(listId, list.data(), static_cast<int>(list.size()));
}

void cCloudTexts::storeCloudTextLocally(const std::string& iName, const std::string& iFile, const std::string& iText)
{
    const std::shared_ptr<iTavrinGlobals> globals = services();
    // The text is written before its stamp. In the other order, a failure between the two would
    // leave a current stamp beside an old text, and getText would take that text as up to date.
    globals->saveTextResource("user", copyPath(iName, iFile).c_str(), false, iText, false);
    const cCloudTextRecord& record = recordOf(iName);
    const auto listed = record.fFiles.find(iFile);
    const std::string stamp = listed != record.fFiles.end() ? std::to_string(listed->second) : kLocalStamp;
    globals->saveTextResource("user", stampPath(iName, iFile).c_str(), false, stamp, false);
}

std::optional<std::string> cCloudTexts::getText(int32_t iTickCount, const std::string& iName,
                                                const std::string& iFile)
{
    checkName(iName);
    checkName(iFile);
    // Must run before the list is searched, since it may clear and refill fFiles.
    syncCloudText(iTickCount, iName, false, "", "");
    const cCloudTextRecord& record = recordOf(iName);
    const auto listed = record.fFiles.find(iFile);

    const std::shared_ptr<iTavrinGlobals> globals = services();
    const std::string path = copyPath(iName, iFile);
    const bool haveCopy = globals->resourceExists("user", path.c_str(), false);
    bool haveStamp = false;
    int localStamp = 0;
    if (haveCopy && globals->resourceExists("user", stampPath(iName, iFile).c_str(), false))
    {
        std::string text;
        globals->getTextResource("user", stampPath(iName, iFile).c_str(), false, text);
        // Only a non-zero number counts as a server stamp; kLocalStamp leaves haveStamp false.
        haveStamp = parseInt(text, localStamp) && localStamp != 0;
    }
    auto localText = [&] {
        std::string text;
        globals->getTextResource("user", path.c_str(), false, text);
        return text;
    };

    if (listed != record.fFiles.end())
    {
        if (haveCopy && haveStamp && localStamp == listed->second)
            return localText();
        const std::string base = baseUrl();
        std::string fetched;
        // Each part is encoded by itself, so the slashes between them remain separators.
        if (!base.empty())
            fetched = QVR::GUI::postFormForText(base + "/" + percentEncode(modelText("StateProductName")) + "/" +
                                                    percentEncode(iName) + "/" + percentEncode(iFile),
                                                {}, QVR::GUI::eAnswerFrom_sameServer);
        // An empty answer may also mean a failed request, so it is not stored over the copy.
        if (!fetched.empty())
        {
            storeCloudTextLocally(iName, iFile, fetched);
            return fetched;
        }
        return localText();
    }
    // A copy that came from the server and is no longer listed counts as gone.
    if (haveCopy && !haveStamp)
        return localText();
    return std::nullopt;
}

void cCloudTexts::saveText(int32_t iTickCount, const std::string& iName, const std::string& iFile,
                           const std::string& iText)
{
    checkName(iName);
    checkName(iFile);
    syncCloudText(iTickCount, iName, true, iFile, iText);
    storeCloudTextLocally(iName, iFile, iText);
}
