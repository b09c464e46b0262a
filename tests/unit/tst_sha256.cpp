// The libcrypto-backed SHA-256: known digests, and chunked input agrees with Qt's implementation.
#include "platform/sha256.h"

#include <QCryptographicHash>
#include <QTest>

using namespace zv;

namespace {
// Deterministic, non-repeating-looking bytes so a chunk boundary mistake changes the digest.
QByteArray generated(qsizetype size)
{
    // The generator is a 32-bit linear congruential step, so the same size always yields the same
    // bytes and a failure can be reproduced.
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 0x9e3779b9u;
    for (qsizetype i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus; no explicit
        // mask is needed.
        x = x * 1664525u + 1013904223u;
        // Only the top 8 bits are kept, because the low bits of a power-of-two-modulus generator
        // repeat with very short periods.
        data[i] = char(x >> 24);
    }
    return data;
}
} // namespace

class TestSha256 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void knownDigests_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("empty") << QByteArray()
                               << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // 56 bytes plus the 0x80 pad byte and the 8-byte length come to 65, more than one 64-byte
        // block, so padding spills into a second block.
        QTest::newRow("two blocks")
            << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
            << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    void knownDigests()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, hex);
        QCOMPARE(Sha256::hash(input).toHex(), hex);

        // Fed a byte at a time, with empty additions in between, the digest is the same.
        Sha256 sha;
        // For the empty row the loop never runs, so result() on an untouched object must already
        // give the empty-input digest.
        for (char c : input) {
            // Zero-length additions must leave the state alone; interleaving them with real bytes
            // checks that.
            sha.addData(QByteArrayView());
            sha.addData(QByteArrayView(&c, 1));
        }
        QCOMPARE(sha.result().toHex(), hex);
    }

    void chunkedInputMatchesQt_data()
    {
        QTest::addColumn<qsizetype>("chunk");
        // 63 is one short of the 64-byte block, so nearly every call straddles a block boundary.
        QTest::newRow("1 byte") << qsizetype(1);
        QTest::newRow("63 bytes") << qsizetype(63);
        QTest::newRow("4099 bytes") << qsizetype(4099);
        QTest::newRow("262147 bytes") << qsizetype(262147);
        QTest::newRow("whole") << qsizetype(1 << 20);
    }
    void chunkedInputMatchesQt()
    {
        QFETCH(qsizetype, chunk);
        const QByteArray data = generated(1 << 20);
        const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);

        Sha256 sha;
        for (qsizetype at = 0; at < data.size(); at += chunk)
            sha.addData(QByteArrayView(data).sliced(at, qMin(chunk, data.size() - at)));
        const QByteArray digest = sha.result();
        // SHA-256 gives 256 bits, so the raw digest is 32 bytes.
        QCOMPARE(digest.size(), 32);
        QCOMPARE(digest.toHex(), expected.toHex());
    }
};

QTEST_GUILESS_MAIN(TestSha256)
#include "tst_sha256.moc"
