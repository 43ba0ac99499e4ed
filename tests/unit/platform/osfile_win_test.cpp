#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <vector>

#include "platform/base/osfile.h"
#include "testkit/matchers.h"
#include "testkit/tempdir.h"
#include "unit/platform/win_security.h"

namespace platform::osfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::FailsWithMessage;
using testkit::Succeeds;
using testwin::UnderWine;
using testwin::Utf8;

// The DACL as the system reports it, read without our own code.
struct Dacl {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  explicit Dacl(const fs::path& p) {
    GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd);
    DWORD revision = 0;
    if (sd != nullptr) GetSecurityDescriptorControl(sd, &control, &revision);
  }
  ~Dacl() { LocalFree(sd); }
};

// This process's user.
std::vector<unsigned char> UserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid),
                                    static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

// Grants Everyone `rights` on the file beside what its DACL grants already.
void GrantEveryone(const fs::path& p, DWORD rights) {
  Dacl old(p);
  EXPLICIT_ACCESSW ea{};
  wchar_t everyone[] = L"Everyone";
  BuildExplicitAccessWithNameW(&ea, everyone, rights, GRANT_ACCESS, NO_INHERITANCE);
  PACL updated = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &ea, old.acl, &updated), DWORD{ERROR_SUCCESS});
  std::wstring name = p.wstring();
  ASSERT_EQ(
      SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr),
      DWORD{ERROR_SUCCESS});
  LocalFree(updated);
}

// A private file's DACL, as the system reports it, lets in this user alone and takes
// nothing from the folder; one ACE more for Everyone, and it is refused.
TEST(OsFileWin, PrivateFilesHaveAnOwnerOnlyDacl) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / L"to k\u00e9ns \u4e2d.json";
  ASSERT_THAT(WriteFile(Utf8(file), "secret", Access::kPrivate), Succeeds());
  {
    // This user alone (SYSTEM, which Wine adds, reads every file anyway).
    Dacl dacl(file);
    ASSERT_NE(dacl.acl, nullptr);
    for (DWORD i = 0; i < dacl.acl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl.acl, i, &ace));
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid) || EqualSid(sid, UserSid().data())) << "ACE " << i;
    }
    EXPECT_TRUE((dacl.control & SE_DACL_PROTECTED) || UnderWine());
  }
  auto info = Lstat(Utf8(file));
  ASSERT_THAT(info, Succeeds());
  EXPECT_TRUE(info->mine && info->owner_only);
  EXPECT_THAT(CheckPrivateFile(Utf8(file), *info), Succeeds());

  GrantEveryone(file, GENERIC_READ);
  info = Lstat(Utf8(file));
  ASSERT_THAT(info, Succeeds());
  EXPECT_FALSE(info->owner_only);
  EXPECT_THAT(CheckPrivateFile(Utf8(file), *info),
              FailsWithMessage(Utf8(file) + " may be read by others (also Everyone)"));
  EXPECT_THAT(CheckPrivateFile(Utf8(file), ReadRegularFile(Utf8(file), 100)->info),
              FailsWithMessage(HasSubstr("may be read by others")));
}

// Names reach the system in UTF-16: a name with spaces and letters beyond ASCII is the
// one the folder lists, not a code page's guess at it.
TEST(OsFileWin, NamesAreUtf16AtTheSystem) {
  testkit::TempDir dir;
  const std::wstring name = L"k\u00fcbe conf\u00efg \u0434\u043e\u043c \U0001F511";
  ASSERT_THAT(WriteFile(Utf8(dir.path() / name), "data", Access::kShared), Succeeds());
  EXPECT_TRUE(fs::exists(dir.path() / name));
  auto read = ReadRegularFile(Utf8(dir.path() / name), 100);
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(read->data, "data");
  EXPECT_THAT(ReadFile(Utf8(dir.path()) + "/\xff\xfe", 10), FailsWithMessage(HasSubstr("the text is not UTF-8")));
}

TEST(OsFileWin, DirOfKnowsDrivesAndBackslashes) {
  struct Case {
    const char *path, *dir, *base;
  } cases[] = {{"C:\\Users\\u\\.kube\\config", "C:\\Users\\u\\.kube", "config"},
               {"C:\\config", "C:\\", "config"},
               {"C:/Users/u/.kube\\config", "C:/Users/u/.kube", "config"},
               {"\\\\server\\share\\config", "\\\\server\\share", "config"},
               {"C:config", "C:", "config"}};
  for (const Case& c : cases) {
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace platform::osfile
