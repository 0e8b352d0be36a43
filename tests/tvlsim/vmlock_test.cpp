// The server's VM lock across sessions and guest sessions of the simulated SDK.
#include "vm_support.h"

namespace {

using simtest::JobOutcome;
using simtest::VmSimTest;

using VmLockTest = VmSimTest;

// The holder's lock check runs in order: an unlock before any lock, a repeated lock by the holder,
// the refused lock and unlock from a second session's handle to the same VM, and then the lock
// passing to that session once the holder lets go.
TEST_F(VmLockTest, OneSessionHoldsTheLockUntilItUnlocks) {
  TVL_HANDLE mine = seeded(kVm1, "locked");
  TVL_HANDLE other = openSession();
  TVL_HANDLE theirs = vm(kVm1, other);
  // Unlocking a VM that nobody has locked is refused with ACCESS_DENIED rather than treated as a
  // no-op success.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Unlock)(mine, 0)), TVL_ERR_ACCESS_DENIED) << "nothing to unlock";
  ASSERT_EQ(retOf(SIMFN(TvlVm_Lock)(mine, 0)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Lock)(mine, 0)), 0) << "the holder may lock again";
  EXPECT_EQ(retOf(SIMFN(TvlVm_Lock)(theirs, 0)), TVL_ERR_ACCESS_DENIED);
  EXPECT_EQ(retOf(SIMFN(TvlVm_Unlock)(theirs, 0)), TVL_ERR_ACCESS_DENIED) << "nobody releases another's lock";
  ASSERT_EQ(retOf(SIMFN(TvlVm_Unlock)(mine, 0)), 0);
  // The lock is free again, so the other session's handle to the same VM now takes it.
  EXPECT_EQ(retOf(SIMFN(TvlVm_Lock)(theirs, 0)), 0);
  sdk.TvlHandle_Free(theirs);
  sdk.TvlHandle_Free(other);
  sdk.TvlHandle_Free(mine);
}

TEST_F(VmLockTest, GuestSessionsNeedARunningGuestAndThePrivilegedIdToChangePasswords) {
  TVL_HANDLE h = seeded(kVm1, "guest");
  // The guest isn't started yet, so even the privileged login fails with a state error rather than
  // an authentication error.
  EXPECT_EQ(retOf(SIMFN(TvlVm_LoginInGuest)(h, TVL_PRIVILEGED_GUEST_SESSION, "", 0)), TVL_ERR_VM_WRONG_STATE);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(h)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_InstallTools)(h)), 0);
  // Seeds the guest with the account alice/old, which the later login and password change use.
  ASSERT_EQ(ctl.AddGuestUser(nullptr, kVm1, "alice", "old"), 0);

  EXPECT_EQ(retOf(SIMFN(TvlVm_LoginInGuest)(h, TVL_PRIVILEGED_GUEST_SESSION, "guess", 0)),
            TVL_ERR_AUTHENTICATION_FAILED) << "the privileged id takes no password";
  JobOutcome user = finish(SIMFN(TvlVm_LoginInGuest)(h, "alice", "old", 0));
  ASSERT_EQ(user.ret, 0);
  // A plain user's guest session is refused even when changing its own password.
  EXPECT_EQ(retOf(SIMFN(TvlVmGuest_SetUserPasswd)(user.object, "alice", "new", 0)), TVL_ERR_ACCESS_DENIED);

  JobOutcome root = finish(SIMFN(TvlVm_LoginInGuest)(h, TVL_PRIVILEGED_GUEST_SESSION, "", 0));
  ASSERT_EQ(root.ret, 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, root.object), THT_VM_GUEST_SESSION);
  // bob was never added to the guest, so the privileged session gets INVALID_ARG, not
  // ACCESS_DENIED.
  EXPECT_EQ(retOf(SIMFN(TvlVmGuest_SetUserPasswd)(root.object, "bob", "x", 0)), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(retOf(SIMFN(TvlVmGuest_SetUserPasswd)(root.object, "alice", "new", 0)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVm_AuthWithGuestSecurityDb)(h, "alice", "new", 0)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVmGuest_Logout)(root.object, 0)), 0);
  // After Logout the handle still has to be freed below, but every call through it reports
  // INVALID_HANDLE.
  EXPECT_EQ(retOf(SIMFN(TvlVmGuest_SetUserPasswd)(root.object, "alice", "x", 0)), TVL_ERR_INVALID_HANDLE)
      << "a closed session does nothing";
  sdk.TvlHandle_Free(root.object);
  sdk.TvlHandle_Free(user.object);
  sdk.TvlHandle_Free(h);
}

}  // namespace
