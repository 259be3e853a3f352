#pragma once

// The window's count of its boards, at the right end of its status bar: boards done, failed and downloading
// since the window opened, and how many ended within the last hour.

#include <QLabel>
#include <QString>
#include <QTimer>

#include "engine/board_tally.h"
#include "engine/outcome.h"

namespace kuv::station {

// "完成 5  失败 1  下载中 2  6 块/小时": the tally in the window's words at `now`.
QString tally_text(const engine::BoardTally& tally,
                   engine::BoardTally::Clock::time_point now = engine::BoardTally::Clock::now());

class TallyField : public QLabel {
    Q_OBJECT

  public:
    explicit TallyField(QWidget* parent = nullptr);

    const engine::BoardTally& tally() const { return tally_; }

  public slots:
    void board_started();
    // `outcome_kind`: an engine::OutcomeKind.
    void board_ended(int outcome_kind);

  private:
    void show_tally();

    engine::BoardTally tally_;
    // Boards leave the last hour as time passes, also while none ends.
    QTimer refresh_;
};

}  // namespace kuv::station
