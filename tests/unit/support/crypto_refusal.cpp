/*
 * Registers a built-in OpenSSL provider that offers only a SHA-256 digest, and makes the library
 * prefer it through the default property query. That digest reports its sizes but fails every
 * init, update and final. The constructor first warms up the default provider and adds the
 * built-in once per process. It then loads the provider and sets the preference; the destructor
 * clears the preference and unloads it. `loaded` is the only shared state, so a second live
 * instance aborts, as does any library call that does not succeed.
 */
#include "support/crypto_refusal.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstdio>

namespace qel::test {
namespace {

// The name under which the provider is both registered as a built-in and loaded.
constexpr const char* PROVIDER = "qel-test-refusal";
// The leading "?" makes this a preference, not a requirement: a fetch takes an implementation with
// qel.refuse=yes when one exists and otherwise falls back to the default provider, which is how
// AES-GCM keeps working.
constexpr const char* PREFERRED = "?qel.refuse=yes";

// A SHA-256 that the library accepts (its sizes are known) and that fails at every use.
int refusing_context;
// Every context is the address of the same static int; nothing is allocated, so free_context has
// nothing to release.
void* new_context(void*) { return &refusing_context; }
void free_context(void*) {}
// Returning 0 reports failure to the library, so every digest operation stops at its first step.
int refuse_init(void*, const OSSL_PARAM[]) { return 0; }
int refuse_update(void*, const unsigned char*, size_t) { return 0; }
int refuse_final(void*, unsigned char*, size_t*, size_t) { return 0; }
// Fills only the parameters that were asked for (32-byte output, 64-byte block); a set that fails
// fails the whole query.
int digest_sizes(OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, 32)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, 64)) return 0;
  return 1;
}

// OSSL_DISPATCH stores every function as the generic `void (*)(void)`; the library casts it back
// according to the id.
template <class F>
OSSL_DISPATCH entry(int id, F* function) {
  return {id, reinterpret_cast<void (*)(void)>(function)};
}

// Both tables are static so the pointers handed to the library stay valid after the call;
// `no_cache = 0` lets the library cache the answer.
const OSSL_ALGORITHM* query(void*, int operation, int* no_cache) {
  static const OSSL_DISPATCH functions[] = {
      entry(OSSL_FUNC_DIGEST_NEWCTX, new_context),
      entry(OSSL_FUNC_DIGEST_FREECTX, free_context),
      entry(OSSL_FUNC_DIGEST_INIT, refuse_init),
      entry(OSSL_FUNC_DIGEST_UPDATE, refuse_update),
      entry(OSSL_FUNC_DIGEST_FINAL, refuse_final),
      entry(OSSL_FUNC_DIGEST_GET_PARAMS, digest_sizes),
      {0, nullptr},
  };
  static const OSSL_ALGORITHM digests[] = {
      {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", "qel.refuse=yes", functions,
       "a SHA-256 that always fails"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  *no_cache = 0;
  // For any other operation the library looks in the other loaded providers.
  return operation == OSSL_OP_DIGEST ? digests : nullptr;
}

// Called by OSSL_PROVIDER_load: hands over the query table and no provider context.
int init_provider(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provider_context) {
  static const OSSL_DISPATCH functions[] = {
      entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query),
      {0, nullptr},
  };
  *out = functions;
  *provider_context = nullptr;
  return 1;
}

// Non-null exactly while an instance lives; the constructor refuses a second one.
OSSL_PROVIDER* loaded = nullptr;

// Aborts the process, so a test never goes on with the library in an unknown state.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "RefusedSha256: %s\n", what);
  std::abort();
}

}  // namespace

RefusedSha256::RefusedSha256() {
  // The default provider comes up on the first use of the library, unless another was
  // loaded before: use it first, so that it stays once this provider goes.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  // The static makes add_builtin run once per process; later instances reuse its result because
  // the name stays registered.
  static const bool added = OSSL_PROVIDER_add_builtin(nullptr, PROVIDER, init_provider) == 1;
  if (!added || loaded != nullptr) broken("cannot add the provider");
  loaded = OSSL_PROVIDER_load(nullptr, PROVIDER);
  if (loaded == nullptr || EVP_set_default_properties(nullptr, PREFERRED) != 1) {
    broken("cannot load the provider");
  }
}

RefusedSha256::~RefusedSha256() {
  // The preference is cleared before unloading. ERR_clear_error then drops the errors that refused
  // calls left queued, so they do not surface in later tests.
  if (EVP_set_default_properties(nullptr, "") != 1 || OSSL_PROVIDER_unload(loaded) != 1) {
    broken("cannot restore the library");
  }
  loaded = nullptr;
  ERR_clear_error();
}

}  // namespace qel::test
