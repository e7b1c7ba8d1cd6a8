// RsaPublicOperation against libcrypto's own raw RSA public operation (EVP_PKEY_encrypt without
// padding) on the same key and inputs, in alternating rounds so that both see the same machine state.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/OpenSslHandles.h"
#include "crypto/PublicKeyOps.h"

namespace {

using zev::crypto::Bytes;
using Clock = std::chrono::steady_clock;

using PKey = std::unique_ptr<EVP_PKEY, zev::crypto::OpenSslDeleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, zev::crypto::OpenSslDeleter<EVP_PKEY_CTX_free>>;

// Inputs are taken in turn by i % kInputs: 2000 operations use each of the 64 inputs 31 times and
// the first 16 once more.
constexpr int kInputs = 64;
constexpr int kOpsPerRound = 2000;

void Require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(what);
}

// Members are destroyed in reverse order, so the encryption context goes before the key it was
// made from.
struct Setup {
  std::size_t L = 0;
  Bytes modulus;
  std::vector<Bytes> inputs;
  PKey key;
  PKeyContext encrypt;
};

Setup MakeSetup(unsigned bits) {
  Setup s;
  // Keys from EVP_RSA_gen have the public exponent 65537. RsaPublicOperation is given no exponent,
  // so the two sides can agree only if it works with the same one.
  s.key.reset(EVP_RSA_gen(bits));
  Require(s.key != nullptr, "key generation");
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number; the caller owns it, and
  // BigNum takes it over below.
  BIGNUM* n = nullptr;
  Require(EVP_PKEY_get_bn_param(s.key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1, "modulus");
  zev::crypto::BigNum modulus(n);
  // Length in bytes of the modulus, and so of each input and result: 1024 bits give 128.
  s.L = static_cast<std::size_t>(BN_num_bytes(modulus.get()));
  s.modulus.resize(s.L);
  BN_bn2binpad(modulus.get(), s.modulus.data(), static_cast<int>(s.L));
  for (int i = 0; i < kInputs; ++i) {
    Bytes input(s.L);
    Require(RAND_bytes(input.data(), static_cast<int>(s.L)) == 1, "random input");
    // The bit sizes used are multiples of 8, so the top byte of the modulus is at least 0x80 and a
    // leading zero byte makes any input smaller.
    input[0] = 0; // below the modulus, as libcrypto requires
    s.inputs.push_back(std::move(input));
  }
  s.encrypt.reset(EVP_PKEY_CTX_new(s.key.get(), nullptr));
  // Without padding libcrypto takes the input as one raw block, so it must be exactly L bytes
  // long.
  Require(s.encrypt && EVP_PKEY_encrypt_init(s.encrypt.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(s.encrypt.get(), RSA_NO_PADDING) == 1,
          "encryption context");
  return s;
}

// Seconds for kOpsPerRound operations; *sink keeps the results alive.
double RunOurs(const Setup& s, unsigned* sink) {
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerRound; ++i) {
    // The result is a new buffer for each operation, and making it is part of the measured time.
    const Bytes out = zev::crypto::RsaPublicOperation(s.L, s.modulus.data(), s.inputs[i % kInputs].data());
    *sink += out[s.L - 1];
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double RunOpenSsl(const Setup& s, unsigned* sink) {
  Bytes out(s.L);
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerRound; ++i) {
    // Reset for each call, since EVP_PKEY_encrypt reads it as the room in out and overwrites it
    // with the length written.
    std::size_t outLength = out.size();
    Require(EVP_PKEY_encrypt(s.encrypt.get(), out.data(), &outLength, s.inputs[i % kInputs].data(), s.L) == 1,
            "EVP_PKEY_encrypt");
    *sink += out[s.L - 1];
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compares whole results, length included, for the first input. It runs before any timing, and a
// difference throws, which ends the benchmark with exit code 1.
void CheckAgreement(const Setup& s) {
  Bytes expected(s.L);
  std::size_t outLength = expected.size();
  Require(EVP_PKEY_encrypt(s.encrypt.get(), expected.data(), &outLength, s.inputs[0].data(), s.L) == 1,
          "EVP_PKEY_encrypt");
  Require(zev::crypto::RsaPublicOperation(s.L, s.modulus.data(), s.inputs[0].data()) == expected,
          "results differ from libcrypto");
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // atoi gives 0 for text that is not a number, so that ends here as well.
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  try {
    // Collects a byte of each result and is printed at the end, so the compiler cannot drop the
    // work as unused. Being unsigned, it may wrap.
    unsigned sink = 0;
    std::printf("%6s %14s %14s %7s\n", "bits", "ours op/s", "libcrypto op/s", "ratio");
    for (unsigned bits : {768u, 1024u, 2048u}) {
      const Setup s = MakeSetup(bits);
      CheckAgreement(s);
      // One run of each side goes uncounted, so that first-use costs stay out of the sums.
      RunOurs(s, &sink);
      RunOpenSsl(s, &sink);
      double ours = 0, theirs = 0;
      for (int round = 0; round < rounds; ++round) {
        // The side that goes first changes every round, so neither always runs in the wake of the
        // other.
        if (round % 2 == 0) {
          ours += RunOurs(s, &sink);
          theirs += RunOpenSsl(s, &sink);
        } else {
          theirs += RunOpenSsl(s, &sink);
          ours += RunOurs(s, &sink);
        }
      }
      // With 20 rounds this is 40000 operations; 2 seconds would print as 20000 op/s. The ratio
      // divides libcrypto's time by ours, so above 1 means ours is faster.
      const double total = static_cast<double>(rounds) * kOpsPerRound;
      std::printf("%6u %14.0f %14.0f %7.3f\n", bits, total / ours, total / theirs, theirs / ours);
    }
    std::printf("(checksum %u)\n", sink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rsa: %s\n", e.what());
    return 1;
  }
  return 0;
}
