#include "engine/foundation/home_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/exceptions.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

class HomeFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kr_home_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path Resolve(std::vector<std::u16string> params, std::u16string_view sub = u"KorvidDB4\\krServer\\") {
        return krResolveHomeFolderFrom(params, root_ / "bin", root_ / "common", sub);
    }

    fs::path root_;
};

TEST_F(HomeFolderTest, ConfigParameterWins) {
    fs::path absolute = Resolve({u"/CONFIG:" + (root_ / "cfg").u16string() + u"\\"});
    EXPECT_EQ(absolute, root_ / "cfg/");
    EXPECT_TRUE(fs::is_directory(absolute));

    fs::path relative = Resolve({u"-config:data\\one"});
    EXPECT_EQ(relative, root_ / "bin/data/one/");
    EXPECT_TRUE(fs::is_directory(relative));
}

TEST_F(HomeFolderTest, CommonDataWithEncodedProgramFolderAndServiceName) {
    std::u16string encoded = krPathEncode((root_ / "bin/").u16string());
    fs::path plain = Resolve({});
    EXPECT_EQ(plain, root_ / "common/KorvidDB4/krServer" / (encoded + u"/"));
    EXPECT_TRUE(fs::is_directory(plain));

    EXPECT_EQ(Resolve({u"/SERVICENAME:ruvevadorev4"}), plain);  // the default name adds nothing
    fs::path named = Resolve({u"/SERVICENAME:Second"});
    EXPECT_EQ(named, plain / "Second/");
    EXPECT_TRUE(fs::is_directory(named));
    // A service name never leads out of the folder.
    for (const char16_t* bad : {u"/SERVICENAME:..", u"/SERVICENAME:../../etc", u"/SERVICENAME:a/b",
                                u"/SERVICENAME:a\\..\\..", u"/SERVICENAME:."}) {
        EXPECT_THROW(Resolve({bad}), os::Exception) << std::string(bad, bad + 16);
    }
    EXPECT_FALSE(fs::exists(root_ / "common/KorvidDB4/etc"));
}

TEST_F(HomeFolderTest, WithoutCommonDataTheProgramFolder) {
    const std::vector<std::u16string> params{u"/SERVICENAME:Second"};
    EXPECT_EQ(krResolveHomeFolderFrom({}, root_ / "bin", {}, u"KorvidDB4"), root_ / "bin/");
    fs::path named = krResolveHomeFolderFrom(params, root_ / "bin", {}, u"KorvidDB4");
    EXPECT_EQ(named, root_ / "bin/Second/");
    EXPECT_TRUE(fs::is_directory(named));
}

TEST_F(HomeFolderTest, UncreatableFolderRaises) {
    std::ofstream(root_ / "blocker") << "x";
    try {
        Resolve({u"/CONFIG:" + (root_ / "blocker/sub").u16string()});
        FAIL();
    } catch (const os::Exception& e) {
        EXPECT_EQ(e.Message(),
                  u"Could not create App Home Directory: " + (root_ / "blocker/sub/").u16string());
    }
}

TEST(HomeFolder, PathEncodeAndFileNames) {
    EXPECT_EQ(krPathEncode(u"C:\\Program Files\\App\\"), u"C%3A%5CProgram%20Files%5CApp%5C");
    EXPECT_EQ(krPathEncode(u"/opt/kr/"), u"%2Fopt%2Fkr%2F");
    EXPECT_EQ(krPathEncode(u"a#%*+<>[]\u00E9\u20AB\u20AC\u0001"),
              u"a%23%25%2A%2B%3C%3E%5B%5D\u00E9\u20AB%20AC%01");
    EXPECT_TRUE(krIsValidFileName(u"table"));
    for (std::u16string_view bad :
         {u"", u"a.kr1", u"a/b", u"a\\b", u"a:b", u"a*", u"a?", u"\"a\"", u"<a>", u"a|b"}) {
        EXPECT_FALSE(krIsValidFileName(bad));
    }
}

TEST(HomeFolder, ShellFolders) {
    const char* saved = std::getenv("KORVID_DATA");
    fs::path dir = fs::temp_directory_path() / ("kr_shell_" + std::to_string(getpid()));
    setenv("KORVID_DATA", dir.c_str(), 1);
    EXPECT_EQ(krShellFolderPath(CSIDL_COMMON_APPDATA), dir.string() + "/");
    EXPECT_TRUE(fs::is_directory(dir));
    if (saved != nullptr) {
        setenv("KORVID_DATA", saved, 1);
    } else {
        unsetenv("KORVID_DATA");
    }
    fs::remove_all(dir);
    EXPECT_TRUE(krShellFolderPath(12345).empty());
}

}  // namespace
}  // namespace kr
