// Owning handles for the libcrypto objects the public-key operations use.
#pragma once

#include <memory>

#include <openssl/bn.h>

namespace zev::crypto {

template <auto Free> struct OpenSslDeleter {
  template <typename T> void operator()(T* p) const noexcept { Free(p); }
};

using BigNum = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using BigNumContext = std::unique_ptr<BN_CTX, OpenSslDeleter<BN_CTX_free>>;
using MontgomeryContext = std::unique_ptr<BN_MONT_CTX, OpenSslDeleter<BN_MONT_CTX_free>>;

} // namespace zev::crypto
