// The operating system's keychain: secrets kept under a service and an account name. Linux has
// the Secret Service (through `secret-tool`, the secret on its standard input); Windows has the
// Credential Manager.
#pragma once

#include <string>

#include "core/env.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

// The keychain holds nothing under the service and account.
inline const core::Sentinel ErrSecretNotFound{"secret not found in keyring"};

// Stores `secret`, replacing what the service and account held. `env` is the environment
// the keychain is reached through (Linux: its session bus and PATH).
core::Status keyringSet(const core::Env& env, const std::string& service,
                        const std::string& account, const std::string& secret);
// The secret, or ErrSecretNotFound.
core::Result<std::string> keyringGet(const core::Env& env, const std::string& service,
                                     const std::string& account);
// Removes the secret; ErrSecretNotFound when there was none.
core::Status keyringDelete(const core::Env& env, const std::string& service,
                           const std::string& account);

}  // namespace jelbo::sys
