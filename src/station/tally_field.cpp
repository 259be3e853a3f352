/*
 * Keeps a status label in step with a board tally: the slots change the tally and redraw at once,
 * and a timer redraws once a minute because the last-hour count can fall while no board starts or
 * ends.
 */
#include "station/tally_field.h"

namespace kuv::station {
namespace {

constexpr int kRefreshMs = 60 * 1000;

}  // namespace

QString tally_text(const engine::BoardTally& tally, engine::BoardTally::Clock::time_point now) {
    return QStringLiteral("完成 %1  失败 %2  下载中 %3  %4 块/小时")
        .arg(tally.done())
        .arg(tally.failed())
        .arg(tally.running())
        .arg(tally.ended_in_last_hour(now));
}

TallyField::TallyField(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("tallyLabel"));
    connect(&refresh_, &QTimer::timeout, this, &TallyField::show_tally);
    refresh_.start(kRefreshMs);
    show_tally();
}

void TallyField::board_started() {
    tally_.started();
    show_tally();
}

void TallyField::board_ended(int outcome_kind) {
    // The kind travels as a plain int, so the sender must pass the number of a real
    // engine::OutcomeKind.
    tally_.ended(engine::Outcome{static_cast<engine::OutcomeKind>(outcome_kind), {}});
    show_tally();
}

void TallyField::show_tally() {
    setText(tally_text(tally_));
}

}  // namespace kuv::station
