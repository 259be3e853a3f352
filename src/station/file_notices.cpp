/*
 * Turns the results of file writes into the Chinese lines shown to the user, without touching a
 * file or a widget itself.
 */
#include "station/file_notices.h"

namespace kuv::station {

QStringList record_notices(const engine::KeptRecords& kept) {
    QStringList notices;
    if (!kept.record.written()) {
        notices.append(QStringLiteral("结果记录未写入: %1（已保留，%2 条记录等待写入）")
                           .arg(QString::fromStdString(kept.record.failure))
                           .arg(kept.waiting));
    }
    for (const engine::RecordWrite& late : kept.late) {
        notices.append(
            QStringLiteral("结果记录已补写: %1").arg(QString::fromStdString(late.path.u8string())));
    }
    // An unwritten record's line already carries the waiting count, so this covers only a partial
    // catch-up: 2 written late with 3 waiting gives two lines and then this one.
    if (kept.record.written() && !kept.late.empty() && kept.waiting > 0) {
        notices.append(QStringLiteral("仍有 %1 条结果记录等待写入").arg(kept.waiting));
    }
    return notices;
}

QString run_log_notice(const std::string& report) {
    const std::string prefix = "run log: ";
    // rfind from position 0 matches only at the start: "run log: disk full" becomes "disk full",
    // other text stays whole.
    const std::string text = report.rfind(prefix, 0) == 0 ? report.substr(prefix.size()) : report;
    return QStringLiteral("运行日志: %1").arg(QString::fromStdString(text));
}

QString slot_cache_notice(const std::string& reason) {
    return QStringLiteral("配置缓存未写入: %1").arg(QString::fromStdString(reason));
}

QString station_name_notice(const std::string& reason) {
    return QStringLiteral("工位名称未保存: %1").arg(QString::fromStdString(reason));
}

QString what_of(const std::exception& failure) {
    return QString::fromStdString(failure.what());
}

}  // namespace kuv::station
