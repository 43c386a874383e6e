/*
 * Checks that GetThreadIdentity reports the effective user and group, and that IsAdministrator
 * accepts root or the system-administration capability and nothing else. It also checks that
 * SetIdentitySourceForTest swaps the kernel's answer for a test function until it is given nullptr
 * again.
 */
#include "os/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "os/error.h"

namespace {

TEST(Identity, KernelAnswersForTheEffectiveUser) {
  plat::ThreadIdentity id;
  ASSERT_TRUE(plat::GetThreadIdentity(&id));
  EXPECT_EQ(id.uid, geteuid());
  EXPECT_EQ(id.gid, getegid());
  // The administrator check runs only when the test itself runs as root.
  if (geteuid() == 0) {
    EXPECT_TRUE(plat::IsAdministrator(id));
  }
}

TEST(Identity, AdministratorIsRootOrHoldsSystemAdministration) {
  struct Case {
    uid_t uid;
    uint64_t caps;
    bool admin;
  } cases[] = {
      {0, 0, true},
      {1000, 0, false},
      {1000, uint64_t{1} << plat::kCapSysAdmin, true},
      // Reading every file is not administering the system.
      {1000, uint64_t{1} << plat::kCapDacOverride, false},
      {1000, ~(uint64_t{1} << plat::kCapSysAdmin), false},
  };
  // The last case sets every capability bit except kCapSysAdmin, so even all other capabilities
  // together do not make a non-root user an administrator.
  for (const auto &c : cases) {
    plat::ThreadIdentity id;
    id.uid = c.uid;
    id.effectiveCaps = c.caps;
    EXPECT_EQ(plat::IsAdministrator(id), c.admin) << c.uid << " " << c.caps;
  }
}

TEST(Identity, TestSourceReplacesTheKernelUntilRemoved) {
  auto failing = [](plat::ThreadIdentity *, void *) {
    plat::SetLastError(plat::kErrAccessDenied);
    return false;
  };
  auto other = [](plat::ThreadIdentity *out, void *ctx) {
    out->uid = *static_cast<uid_t *>(ctx);
    return true;
  };
  plat::ThreadIdentity id;
  // The setter returns the previous source; nullptr here means the kernel was answering.
  EXPECT_EQ(plat::SetIdentitySourceForTest(failing, nullptr), nullptr);
  EXPECT_FALSE(plat::GetThreadIdentity(&id));
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);

  uid_t uid = 4242;
  plat::SetIdentitySourceForTest(other, &uid);
  ASSERT_TRUE(plat::GetThreadIdentity(&id));
  EXPECT_EQ(id.uid, 4242u);
  EXPECT_EQ(id.effectiveCaps, 0u);  // nothing left over from the kernel's answer

  // Passing nullptr puts the kernel back as the source.
  plat::SetIdentitySourceForTest(nullptr, nullptr);
  ASSERT_TRUE(plat::GetThreadIdentity(&id));
  EXPECT_EQ(id.uid, geteuid());
}

}  // namespace
