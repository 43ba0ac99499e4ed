// The session store where POSIX says more: the exact modes in its messages, and a link
// in a record's place, which the no-follow open refuses.
#include "tokencache/session.h"

#include "unit/tokencache/session_fixture.h"

namespace tokencache {
namespace {

TEST_F(FileStoreTest, TheModesAndLinksOfRecordsAreNamed) {
  ASSERT_THAT(store_.Write(key_, Alice()), Succeeds());
  const std::string record = Dir() + "/" + key_ + ".json";
  testkit::LetOthersRead(record);
  EXPECT_THAT(store_.Read(key_), FailsWithMessage(record + " may be read by others (-rw-r--r--)"));
  fs::remove(record);
  const std::string elsewhere = dir_.Write("elsewhere.json", *detail::EncodeSession(Alice()));
  fs::create_symlink(elsewhere, record);
  EXPECT_THAT(store_.Read(key_), FailsWithMessage(HasSubstr("Too many levels of symbolic links")));
}

}  // namespace
}  // namespace tokencache
