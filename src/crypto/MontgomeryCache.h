// Per-thread working state of the RSA public operation: a big-number context and the Montgomery
// context of the last odd modulus. Callers run several operations with one bank key, and building
// the Montgomery context costs about as much as the exponentiation with 65537 itself.
#pragma once

#include "OpenSslHandles.h"

namespace zev::crypto {

class MontgomeryCache {
public:
  static MontgomeryCache& ForThisThread();

  BN_CTX* Context() const noexcept { return ctx_.get(); }
  // The Montgomery context of an odd modulus, rebuilt only when the modulus changes. Valid until
  // the next call on this thread.
  BN_MONT_CTX* For(const BIGNUM* modulus);

private:
  MontgomeryCache();

  BigNumContext ctx_;
  BigNum modulus_;
  MontgomeryContext mont_;
};

} // namespace zev::crypto
