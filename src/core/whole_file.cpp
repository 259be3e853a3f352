#include "core/whole_file.h"

#include <QSaveFile>
#include <QString>

#include <string>

#include "core/errors.h"

namespace kuv {

void write_whole_file(const std::filesystem::path& path, const QByteArray& bytes) {
    const std::string name = path.u8string();
    const auto failed = [&name](const std::string& reason) {
        return IoError("cannot write " + name + ": " + reason);
    };
    QSaveFile file(QString::fromStdString(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        throw failed(file.errorString().toStdString());
    }
    const qint64 written = file.write(bytes);
    if (written != bytes.size()) {
        // A short count comes without an error of the file's own (some bytes did go out): the reason is
        // the count.
        const std::string reason = written < 0 || file.error() != QFileDevice::NoError
                                       ? file.errorString().toStdString()
                                       : "only " + std::to_string(written) + " of " +
                                             std::to_string(bytes.size()) +
                                             " bytes were written (is the disk full?)";
        file.cancelWriting();
        file.commit();  // removes the temporary file
        throw failed(reason);
    }
    if (!file.commit()) {
        throw failed(file.errorString().toStdString());
    }
}

}  // namespace kuv
