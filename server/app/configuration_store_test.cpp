/*
 * Checks the settings store on a system folder made for the test. Values go in through component
 * views, or through WriteRow where the exact stored text matters, and are read back through either
 * level. Store opens its table on first use, while Rows opens the same folder through a second
 * database object to count what was really stored.
 */
#include "server/app/configuration_store.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/foundation/memory_stream.h"
#include "engine/server/system_database.h"
#include "platform/variant.h"
#include "server/app/app_test_support.h"

namespace kr {
namespace {

class ConfigurationStoreTest : public test_app::SystemFolderTest {
  protected:
    // Store has to let go of the system database before the base destructor calls
    // krFinalizeSystemStorage.
    ~ConfigurationStoreTest() override { Store.reset(); }
    // The view keeps the raw pointer to the current Store, so it must not be used after Store is
    // replaced.
    TkrDBComponentConfiguration View(std::u16string aComponent) {
        return TkrDBComponentConfiguration(Store.get(), std::move(aComponent));
    }
    // The rows of the table whose Component is aComponent (any case).
    int Rows() {
        std::unique_ptr<TkrSystemDatabase> database;
        EXPECT_TRUE(krOpenSystemDatabase(database));
        // The count covers the whole table, whatever the component, so callers compare it before
        // and after a write.
        return static_cast<int>(database->GetTable(krSystemSettingsTableName)->RecordCount());
    }

    std::unique_ptr<TkrDBServerConfiguration> Store = std::make_unique<TkrDBServerConfiguration>(u"ignored");
};

TEST_F(ConfigurationStoreTest, TheFirstEnsureStorageMakesTheTable) {
    EXPECT_TRUE(Store->EnsureStorage());
    EXPECT_FALSE(Store->EnsureStorage());
    // Another store on a folder that has the table: both calls answer false.
    Store = std::make_unique<TkrDBServerConfiguration>(u"");
    EXPECT_FALSE(Store->EnsureStorage());
    EXPECT_FALSE(Store->EnsureStorage());
}

TEST_F(ConfigurationStoreTest, LookupsFollowTheRowsOfASetting) {
    Store->WriteRow(u"Engine", u"OnlyDefault_Default", u"from default");
    Store->WriteRow(u"Engine", u"Masked_Default", u"from default");
    // The row exists, so ReadRow returns the marker itself and the "_Default" row is not used as a
    // fallback. GetValue then gives the caller's default.
    Store->WriteRow(u"Engine", u"Masked_Value", u"$$ytre");
    Store->WriteRow(u"Engine", u"Both_Default", u"from default");
    Store->WriteRow(u"Engine", u"Both_Value", u"stored");
    auto view = View(u"Engine");
    view.SetValue(u"Upper", os::Variant(u"TRUE"));
    view.SetValue(u"Lower", os::Variant(u"true"));
    view.SetValue(u"Mixed", os::Variant(u"False"));
    view.SetValue(u"Flag", os::Variant(true));
    view.SetValue(u"Count", os::Variant(int32_t{42}));
    // Begins like a truth value but is not equal to one as a whole, so it must come back
    // unchanged.
    view.SetValue(u"Text", os::Variant(u"truE enough"));

    const struct {
        const char16_t* Name;
        const char16_t* Expected;  // nullptr: the caller's default
    } cases[] = {
        {u"Missing", nullptr}, {u"OnlyDefault", u"from default"},
        {u"Masked", nullptr},  {u"Both", u"stored"},
        {u"Upper", u"1"},      {u"Lower", u"1"},
        {u"Mixed", u"0"},      {u"Flag", u"1"},
        {u"Count", u"42"},     {u"Text", u"truE enough"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name));
        // The default is an integer while stored values come back as text, so the type alone shows
        // which of the two was returned.
        const os::Variant value = view.GetValue(c.Name, os::Variant(int32_t{-7}));
        if (c.Expected == nullptr) {
            EXPECT_EQ(value.Type(), os::varInteger);  // the default keeps its type
            EXPECT_EQ(value.AsInt32(), -7);
        } else {
            EXPECT_EQ(value.Type(), os::varUString);
            EXPECT_EQ(os::VarToStr(value), c.Expected);
        }
    }
    // A view without a component name answers defaults only.
    EXPECT_EQ(View(u"").GetValue(u"Both", os::Variant(u"d")).AsString(), u"d");
}

TEST_F(ConfigurationStoreTest, NamesMatchInAnyCaseAndOneRowHoldsTheLastValue) {
    View(u"SecurityMonitor").SetValue(u"MaxSessionCount", os::Variant(u"5"));
    const int rows = Rows();
    View(u"SECURITYMONITOR").SetValue(u"maxsessioncount", os::Variant(u"9"));
    // An unchanged count shows that the second spelling edited the existing row and did not insert
    // another.
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(os::VarToStr(View(u"securitymonitor").GetValue(u"MAXSESSIONCOUNT", os::Variant())), u"9");
    EXPECT_EQ(Store->ReadRow(u"SecurityMonitor", u"MaxSessionCount_Value", u"none"), u"9");
}

TEST_F(ConfigurationStoreTest, StreamsAreStoredAsHexadecimalText) {
    auto view = View(u"Transport");
    TkrMemoryStream stream;
    // The three bytes test different things: 0 must keep both its digits, 171 needs letters, and
    // 16 becomes "10", which shows that the high digit comes first.
    const uint8_t bytes[] = {0, 171, 16};
    stream.WriteBuffer(bytes, 3);
    // The stream is not rewound here because SetValueStream moves to the start itself.
    view.SetValueStream(u"Key", stream);
    EXPECT_EQ(Store->ReadRow(u"Transport", u"Key_Value", u""), u"00AB10");

    TkrMemoryStream back;
    // Four old bytes against three new ones: a size of 3 afterwards proves that the earlier
    // contents were dropped.
    back.WriteBuffer("junk", 4);
    view.GetValueStream(u"Key", back);
    ASSERT_EQ(back.Size(), 3);
    EXPECT_EQ(std::memcmp(back.Memory(), bytes, 3), 0);

    const struct {
        const char16_t* Text;
        std::string Bytes;
    } decoded[] = {
        {u"", ""},                   // empty text: empty stream
        {u"00AB1", {'\0', '\xAB'}},  // an odd last character is ignored
        {u"41zz42", "A"},            // the bytes before the first pair that is not hexadecimal
        {u"6a6B", "jk"},             // either case
    };
    // The same target stream is reused for the cases, so leftovers from one would show up in the
    // next.
    for (const auto& c : decoded) {
        Store->WriteRow(u"Transport", u"Raw_Value", c.Text);
        view.GetValueStream(u"Raw", back);
        EXPECT_EQ(std::string(static_cast<const char*>(back.Memory()), static_cast<size_t>(back.Size())),
                  c.Bytes)
            << os::Utf16ToUtf8(c.Text);
    }
}

TEST_F(ConfigurationStoreTest, AFailedWriteIsReportedAndKeepsTheTable) {
    View(u"Engine").SetValue(u"Name", os::Variant(u"before"));
    const int rows = Rows();
    // A component name longer than the Component field cannot be stored.
    const std::u16string tooLong(400, u'x');
    // The Component field is declared with 200 characters in krNewSystemSettingsDictionary, so 400
    // do not fit.
    EXPECT_THROW(View(tooLong).SetValue(u"Name", os::Variant(u"after")), std::exception);
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(os::VarToStr(View(u"Engine").GetValue(u"Name", os::Variant())), u"before");
    // The store goes on working after the failure.
    View(u"Engine").SetValue(u"Name", os::Variant(u"after"));
    // This write uses the same cursor as the failed one, so it works only if WriteRow left neither
    // a pending edit nor an open transaction behind.
    EXPECT_EQ(os::VarToStr(View(u"Engine").GetValue(u"Name", os::Variant())), u"after");
}

}  // namespace
}  // namespace kr
