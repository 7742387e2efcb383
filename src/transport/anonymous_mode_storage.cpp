/*
 * Keeps the choice as a credential entry; a failed save in Enable is not reported.
 */
#include "transport/anonymous_mode_storage.h"

#include "transport/credential_storage.h"

namespace vexil::backend {

bool AnonymousModeStorage::IsEnabled() noexcept { return CredentialStorage::Get(kEntry) == "1"; }

void AnonymousModeStorage::Enable() noexcept { (void)CredentialStorage::Save(kEntry, "1"); }

}  // namespace vexil::backend
