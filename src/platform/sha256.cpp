/*
 * Wraps a libcrypto EVP digest context for SHA-256. The constructor allocates and initialises it,
 * addData feeds bytes, and result finalises it once; hash does all three for one buffer.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace zv {

void Sha256::Free::operator()(evp_md_ctx_st *ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256()
    : _ctx(EVP_MD_CTX_new())
{
    // Only allocation can fail here; the digest is built into libcrypto.
    if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data)
{
    // An empty view adds nothing, so the call into libcrypto is skipped.
    if (!data.isEmpty())
        EVP_DigestUpdate(_ctx.get(), data.data(), static_cast<size_t>(data.size()));
}

QByteArray Sha256::result()
{
    // Sized for the largest digest libcrypto knows, then cut to the length it reports, which is 32
    // bytes for SHA-256.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(_ctx.get(), reinterpret_cast<unsigned char *>(digest.data()), &length);
    digest.resize(static_cast<qsizetype>(length));
    return digest;
}

QByteArray Sha256::hash(QByteArrayView data)
{
    Sha256 sha;
    sha.addData(data);
    return sha.result();
}

} // namespace zv
