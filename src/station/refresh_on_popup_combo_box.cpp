/*
 * Signals after the base class has opened the popup, so a receiver refills a list already showing.
 */
#include "station/refresh_on_popup_combo_box.h"

namespace kuv::station {

void RefreshOnPopupComboBox::showPopup() {
    QComboBox::showPopup();
    emit showPopupSignal();
}

}  // namespace kuv::station
