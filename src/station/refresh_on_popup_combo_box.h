#pragma once

#include <QComboBox>

namespace kuv::station {

// A combo box that says when its popup opens, so that its owner can refill the open list.
class RefreshOnPopupComboBox : public QComboBox {
    Q_OBJECT

  public:
    using QComboBox::QComboBox;

    // Opens the popup as any combo box does, then emits showPopupSignal.
    void showPopup() override;

  signals:
    void showPopupSignal();
};

}  // namespace kuv::station
