/*
 * Computes a file's SHA-256 block by block, on the caller's thread or on one that FileDigest
 * starts. The result needs no lock because it is read only after the join; an empty string means
 * there is no digest.
 */
#include "engine/file_digest.h"

#include <QCryptographicHash>
#include <QFile>

namespace kuv::engine {

std::string file_sha256(const std::string& path, const std::atomic<bool>* cancelled) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    constexpr qint64 kBlock = 1 << 20;
    QByteArray block(static_cast<int>(kBlock), Qt::Uninitialized);
    for (;;) {
        if (cancelled != nullptr && cancelled->load()) {
            return {};
        }
        // A negative count is a read error, zero is the end of the file.
        const qint64 read = file.read(block.data(), kBlock);
        if (read < 0) {
            return {};
        }
        if (read == 0) {
            break;
        }
        hash.addData(block.constData(), static_cast<int>(read));
    }
    return hash.result().toHex().toStdString();
}

// The thread starts here and uses cancelled_ and sha256_, so thread_ must stay the last member
// declared.
FileDigest::FileDigest(std::string path)
    : thread_([this, path = std::move(path)] { sha256_ = file_sha256(path, &cancelled_); }) {}

FileDigest::~FileDigest() {
    // Cancelling first keeps the join from waiting for the rest of a large file.
    cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FileDigest::result() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return sha256_;
}

}  // namespace kuv::engine
