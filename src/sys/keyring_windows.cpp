#ifdef _WIN32

// clang-format off
#include "sys/win.hpp"
#include <wincred.h>
// clang-format on

#include <cstring>

#include "core/strings.hpp"
#include "sys/keyring.hpp"

namespace jelbo::sys {

namespace {

// A generic credential named "<service>:<account>", with the account as its user name. A
// service holding ":" could make two pairs share a name, so it is refused.
core::Result<std::wstring> targetName(const std::string& service, const std::string& account) {
  if (service.empty() || service.find(':') != std::string::npos)
    return core::fail(core::errorf("keyring service {} is not usable", core::quote(service)));
  return win::widen(service + ":" + account);
}

}  // namespace

core::Status keyringSet(const core::Env&, const std::string& service, const std::string& account,
                        const std::string& secret) {
  std::wstring target = TRY(targetName(service, account));
  std::wstring user = win::widen(account);
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
    return core::fail(core::errorf("store the credential: the secret is longer than {} bytes",
                                   CRED_MAX_CREDENTIAL_BLOB_SIZE));
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user.data();
  // The secret's own bytes: what Get gives back is exactly what was stored.
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // Kept for this user on this machine, across log-ons, and not carried to other machines.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) return core::fail(win::lastError("store the credential"));
  return {};
}

core::Result<std::string> keyringGet(const core::Env&, const std::string& service,
                                     const std::string& account) {
  std::wstring target = TRY(targetName(service, account));
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return core::fail(ErrSecretNotFound);
    return core::fail(win::lastError("read the credential", code));
  }
  std::string secret;
  if (cred->CredentialBlob != nullptr && cred->CredentialBlobSize > 0)
    secret.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  if (cred->CredentialBlob != nullptr)
    ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  ::CredFree(cred);
  return secret;
}

core::Status keyringDelete(const core::Env&, const std::string& service,
                           const std::string& account) {
  std::wstring target = TRY(targetName(service, account));
  if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return core::fail(ErrSecretNotFound);
    return core::fail(win::lastError("remove the credential", code));
  }
  return {};
}

}  // namespace jelbo::sys

#endif  // _WIN32
