// The Model store made from the parameter table "Params.csv" of "app".

#include "ServicesTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

using namespace QVR::Test;

namespace
{
    class ModelFromParams : public cHermeticFolders
    {
    protected:
        // An empty iTable writes no file at all, which is how the case without a table is set up.
        // The table has to be in place before the store is made from it.
        std::shared_ptr<Model::iStore> storeFrom(const std::string& iTable, int iCapacity = 100)
        {
            if (!iTable.empty())
                writeFile(domainFolder("app") + "Tables/Params.csv", iTable);
            // Kept in the fixture because the attribute calls go through the same globals object
            // after the store is returned.
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            return fGlobals->createModelFromParams(iCapacity);
        }

        // Ids run without gaps from 0, so a name's position in the result is its id.
        static std::vector<std::string> names(const std::shared_ptr<Model::iStore>& iStore)
        {
            std::vector<std::string> all;
            for (int id = 0; id < iStore->getNumObjects(); ++id)
                all.emplace_back(iStore->getName(id));
            return all;
        }

        // A set is itself an object of the store, and its value is the array of its members' ids.
        static std::vector<int32_t> members(const std::shared_ptr<Model::iStore>& iStore, const char* iSet)
        {
            std::vector<int32_t> ids;
            Model::readIntArray(iStore, iStore->find(iSet), ids);
            return ids;
        }

        static std::string stringOf(const std::shared_ptr<Model::iStore>& iStore, const char* iName)
        {
            std::string text;
            iStore->getString(iStore->find(iName), text);
            // Going through c_str() cuts the text at that NUL; "dB" would otherwise have three
            // characters and differ from the literal.
            return std::string(text.c_str());  // stored texts carry their NUL
        }

        std::shared_ptr<cTavrinGlobals> fGlobals;
    };
}

TEST_F(ModelFromParams, FixtureGivesTheIdOrder)
{
    // Found flat in a sub-folder; quoted cells, CR LF line ends; the text ends at its first zero byte.
    const char raw[] =
        "SymbolName,Set_Ignored,Type,Default,HostTextStyle,Set_State,Set_HostExposed,Set_Empty\r\n"
        "Gain,x,float,0.5,,x,x,\r\n"
        "Mode,,bool,1,,x,,\r\n"
        "Name,,string,\"hi, there\",,x,,\r\n"
        "Zero,,float,0,,,,\r\n"
        "Odd,,Float,2,,,,\r\n"
        "Style,,float,abc,dB,,x,\r\n"
        "\0Junk,,float,1,,x,x,\r\n";
    // The length is given because the table contains a zero byte, where a plain conversion would
    // stop; the 1 taken off is the literal's own terminator.
    const std::string table(raw, sizeof(raw) - 1);
    std::shared_ptr<Model::iStore> store = storeFrom(table);

    // Attributes follow their parameter, and the sets come after the last row. A default that
    // reads as 0 gets no object, so Zero and Style have no ".Default"; type "float" gets none
    // either, so Gain has no ".Type".
    const std::vector<std::string> expected = {
        "InstanceId", "InstanceCount", "Gain", "Gain.Default", "Mode", "Mode.Default", "Mode.Type",
        "Name", "Name.Default", "Name.Type", "Zero", "Odd", "Odd.Default", "Odd.Type", "Style",
        "Style.HostTextStyle", "Set_State", "Set_HostExposed", "Set_Empty"};
    EXPECT_EQ(expected, names(store));

    EXPECT_FLOAT_EQ(0.5f, store->getFloat(store->find("Gain")));
    EXPECT_FLOAT_EQ(1.0f, store->getFloat(store->find("Mode")));
    EXPECT_FLOAT_EQ(1.0f, store->getFloat(store->find("Mode.Default")));
    // The type codes seen here are 1 for string, 2 for bool and 3 for a word that isn't matched:
    // "Float" with a capital is not "float".
    EXPECT_FLOAT_EQ(2.0f, store->getFloat(store->find("Mode.Type")));
    EXPECT_EQ("hi, there", stringOf(store, "Name"));
    EXPECT_EQ("hi, there", stringOf(store, "Name.Default"));
    EXPECT_FLOAT_EQ(1.0f, store->getFloat(store->find("Name.Type")));
    EXPECT_FLOAT_EQ(3.0f, store->getFloat(store->find("Odd.Type")));
    EXPECT_FLOAT_EQ(0.0f, store->getFloat(store->find("Style")));  // no number reads as 0
    EXPECT_EQ("dB", stringOf(store, "Style.HostTextStyle"));

    // Positions in the list above: Gain is 2, Gain.Default 3, Mode 4, its two attributes 5 and 6,
    // so Name is 7. Attributes use up ids but don't join the sets.
    EXPECT_EQ((std::vector<int32_t>{2, 4, 7}), members(store, "Set_State"));
    EXPECT_EQ((std::vector<int32_t>{2, 14}), members(store, "Set_HostExposed"));
    // A set column without a mark is still declared, with a value of length 0.
    EXPECT_EQ(0, store->getStringLength(store->find("Set_Empty")));
    // This column stands to the left of Type and Default, and although Gain is marked in it, no
    // set is made.
    EXPECT_EQ(-1, store->find("Set_Ignored"));
    EXPECT_EQ(-1, store->find("Junk"));
}

TEST_F(ModelFromParams, WithoutTheTable)
{
    std::shared_ptr<Model::iStore> store = storeFrom("");
    // Without a table the store still gets an empty Set_State and a default size, so code that
    // looks these names up finds them.
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "Set_State", "PlugWidth", "PlugHeight"}),
              names(store));
    EXPECT_EQ(0, store->getStringLength(store->find("Set_State")));
    EXPECT_FLOAT_EQ(640.0f, store->getFloat(store->find("PlugWidth")));
    EXPECT_FLOAT_EQ(480.0f, store->getFloat(store->find("PlugHeight")));
}

TEST_F(ModelFromParams, HeaderOnlyAndErrors)
{
    std::shared_ptr<Model::iStore> store = storeFrom("SymbolName,Type,Default,Set_A,Set_B\n");
    // The set columns come from the header alone, so they exist even without a parameter row.
    EXPECT_EQ((std::vector<std::string>{"InstanceId", "InstanceCount", "Set_A", "Set_B"}), names(store));

    // A store without room for the table: the store's own error, after its log lines.
    clearResourceScanCache();
    writeFile(domainFolder("app") + "Tables/Params.csv", "SymbolName,Type,Default\nA,float,1\nB,float,2\n");
    std::shared_ptr<cTavrinGlobals> globals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
    cCapturedLog log;
    try
    {
        // The instance objects take two places, A and A.Default the other two, so B is the fifth
        // object and goes over the limit of 4.
        globals->createModelFromParams(4);
        // Reached only when the call returns normally; without it a missing exception would go
        // unnoticed here.
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ("Max nr of model objects exceeded", error.what());
    }
    EXPECT_TRUE(log.contains("Max nr of model objects exceeded"));
}

TEST_F(ModelFromParams, AttributeOperations)
{
    std::shared_ptr<Model::iStore> store = storeFrom("SymbolName,Type,Default\nGain,float,0\n,string,unnamed\n");
    const int gain = store->find("Gain");
    // A row without a name is declared under the empty name.
    EXPECT_EQ("unnamed", stringOf(store, ""));

    // The fallback 7 comes back because Gain has no such attribute yet; after the set below, the
    // same call has to give 0.25 instead.
    EXPECT_FLOAT_EQ(7.0f, fGlobals->getParamAttributeFloat(store, gain, "Step", 7.0f));
    EXPECT_EQ(-1, store->find("Gain.Step"));  // reading declares nothing
    fGlobals->setParamAttributeFloat(store, gain, "Step", 0.25f);
    EXPECT_FLOAT_EQ(0.25f, fGlobals->getParamAttributeFloat(store, gain, "Step", 7.0f));

    std::string text;
    // A null fallback gives an empty text.
    EXPECT_EQ("", fGlobals->getParamAttributeString(store, gain, "Unit", text, nullptr));
    EXPECT_EQ("none", fGlobals->getParamAttributeString(store, gain, "Unit", text, "none"));
    fGlobals->setParamAttributeString(store, gain, "Unit", "dB");
    // Cut at the NUL as in stringOf, since this text now comes from the store; the fallbacks above
    // compare directly.
    EXPECT_EQ("dB", std::string(fGlobals->getParamAttributeString(store, gain, "Unit", text, "none").c_str()));
}
