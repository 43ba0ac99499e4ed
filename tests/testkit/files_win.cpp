/*
 * Does with Windows access control lists what mode bits do on POSIX, and makes links and temporary
 * directories for tests. The LetOthers functions add an entry for Everyone through GrantEveryone;
 * OwnerOnly reads the owner and DACL back and walks the entries, comparing each SID with the one
 * MySID takes from the process token. Buffers that the security API allocates are released with
 * LocalFree, mostly through LocalFreer. Umasks and FIFOs have no counterpart here, so those
 * functions do nothing.
 */
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "testkit/files.h"
#include "testkit/wide.h"

namespace testkit {

using detail::Wide;

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Adds an entry for Everyone that grants `rights` to the object's DACL.
void GrantEveryone(const std::string& path, DWORD rights, DWORD inheritance) {
  std::wstring wide = Wide(path);
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                                  nullptr, &sd),
            ERROR_SUCCESS)
      << path;
  // old_dacl points into this descriptor, so the descriptor must outlive the SetEntriesInAclW call
  // that reads it.
  std::unique_ptr<void, LocalFreer> sd_owner(sd);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size));
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = rights;
  // GRANT_ACCESS adds to the rights Everyone already has; SET_ACCESS would replace them.
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = inheritance;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field carries a pointer to the SID, despite its string type.
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL new_dacl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &ea, old_dacl, &new_dacl), ERROR_SUCCESS) << path;
  std::unique_ptr<void, LocalFreer> dacl_owner(new_dacl);
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl,
                                  nullptr),
            ERROR_SUCCESS)
      << path;
}

// The SID of this process's user.
std::vector<BYTE> MySID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // With no buffer this call fails but stores the number of bytes needed. If size stays 0, ok is
  // false below and the result is empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  // The SID lies inside buf, so its bytes are copied out before buf is destroyed.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

std::string SIDText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  // The system allocated the text, so it is copied before LocalFree releases it.
  std::string out(text);
  LocalFree(text);
  return out;
}

}  // namespace

void LetOthersRead(const std::string& path) { GrantEveryone(path, GENERIC_READ, NO_INHERITANCE); }

// The inheritance flags pass the grant on to files and subdirectories created in the directory
// later.
void LetOthersWrite(const std::string& dir) { GrantEveryone(dir, GENERIC_ALL, SUB_CONTAINERS_AND_OBJECTS_INHERIT); }

::testing::AssertionResult OwnerOnly(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << "cannot read the security descriptor of " << path;
  }
  std::unique_ptr<void, LocalFreer> sd_owner(sd);
  std::vector<BYTE> me = MySID();
  // An empty vector means this user's SID could not be read; that fails the check instead of
  // handing EqualSid a null pointer.
  if (me.empty() || !EqualSid(owner, me.data())) {
    return ::testing::AssertionFailure() << path << " belongs to " << SIDText(owner);
  }
  // No DACL at all lets everyone in. The system and the administrators, which may read
  // every file anyway, are no others (the program's own check says the same).
  if (dacl == nullptr) return ::testing::AssertionFailure() << path << " has no DACL";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return ::testing::AssertionFailure() << "cannot read an entry of " << path;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A deny entry lets nobody in, and an inherit-only entry applies to children, not to this
    // object.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    // The cast below fits the layout of a plain allow entry, so another type fails the check
    // instead of being misread.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return ::testing::AssertionFailure() << path << " has an entry of type " << int(header->AceType);
    }
    // SidStart is the first part of a SID stored within the entry itself, so its address serves as
    // the SID pointer.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(sid, me.data()) && !IsWellKnownSid(sid, WinLocalSystemSid) &&
        !IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      return ::testing::AssertionFailure() << path << " lets in " << SIDText(sid);
    }
  }
  return ::testing::AssertionSuccess();
}

ScopedUmask::ScopedUmask(unsigned) {}

ScopedUmask::~ScopedUmask() = default;

// False tells the caller that there is no FIFO to test with.
bool MakeFIFO(const std::string&) { return false; }

void MakeSymlink(const std::string& target, const std::string& link) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  std::error_code ignored;
  // Windows keeps file links and directory links apart, so the flag follows what target is now. A
  // target that does not exist yet gets a file link.
  if (std::filesystem::is_directory(target, ignored)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  EXPECT_TRUE(CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags))
      << "cannot link " << link << " to " << target << ": error " << GetLastError();
}

namespace detail {

std::filesystem::path MakeTempDir(const std::filesystem::path& parent) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // The bounds are inclusive: sizeof is 37 with the terminating NUL, so the indices run from 0 to
  // 35 over 36 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "kestrel-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    std::error_code ec;
    // create_directory fails on a name that is taken: no other test's directory is reused.
    if (std::filesystem::create_directory(parent / name, ec) && !ec) return parent / name;
  }
  ADD_FAILURE() << "cannot make a temporary directory in " << parent;
  return {};
}

}  // namespace detail
}  // namespace testkit
