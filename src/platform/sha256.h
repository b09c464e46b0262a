#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct evp_md_ctx_st;

namespace zv {

// Streaming SHA-256 through libcrypto, which uses the CPU's SHA/AVX instructions where present
// (Qt's own implementation is several times slower, too slow for packages hashed on the UI thread).
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView data);
    // The 32-byte digest of everything added; the object is spent afterwards.
    QByteArray result();

    static QByteArray hash(QByteArrayView data);

private:
    struct Free
    {
        void operator()(evp_md_ctx_st *ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _ctx;
};

} // namespace zv
