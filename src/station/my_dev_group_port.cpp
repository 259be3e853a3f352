/*
 * Runs one slot of the window: it fills the device list, binds a device by creating its panel, and
 * unbinds it again. The bind button's text is the slot's state, and _bind_device_ toggles on it.
 * Opening the list makes the scanner scan, and its signal refills the box; a fastboot serial
 * number found later goes through switch_device to the panel. An unbound panel is hidden and kept
 * in retired_panels_ until its threads have ended, so unbinding does not wait for them.
 */
#include "station/my_dev_group_port.h"

#include <algorithm>
#include <exception>

#include "core/loggers.h"
#include "station/file_notices.h"
#include "ui_device.h"
#include "ui_group.h"

namespace kuv::station {
namespace {

constexpr int kBlankEntriesAtStart = 6;

}  // namespace

// _bind_device_ compares the button's text with these two, spaces included; with other text on the
// button it neither binds nor unbinds.
const QString MyDevGroupPort::bindTxt = QStringLiteral("   绑定   ");
const QString MyDevGroupPort::unbindTxt = QStringLiteral("   解绑   ");
const QString MyDevGroupPort::blankOption;

MyDevGroupPort::MyDevGroupPort(const QString& devGroupName, QWidget* parent)
    : MyDevGroupPort(devGroupName, DevScannerSources::platform(), parent) {}

MyDevGroupPort::MyDevGroupPort(const QString& devGroupName, DevScannerSources sources, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::GroupForm>()),
      dev_group_name_(devGroupName),
      dev_scanner_(std::move(sources)) {
    ui_->setupUi(this);
    connect(ui_->deviceName, &RefreshOnPopupComboBox::showPopupSignal, this, &MyDevGroupPort::_on_popup);
    connect(&dev_scanner_, &DevScanner::populate_combo_box_sig, this, &MyDevGroupPort::populate_combo_box);
    // Emitted on the scanner's thread; queued, so that the widgets are changed on the window's
    // thread.
    connect(&dev_scanner_, &DevScanner::found_fastboot_device_sig, this, &MyDevGroupPort::switch_device,
            Qt::QueuedConnection);
    reset_combo_box();
}

// The scanner is told to end before the panel closes and joined afterwards, so both wind down
// together. Members are destroyed in reverse order of declaration, so the panels go while
// dev_scanner_, which they were given by reference, still exists.
MyDevGroupPort::~MyDevGroupPort() {
    dev_scanner_.end();
    if (device_widget_) {
        device_widget_->all_close();
    }
    dev_scanner_.join();
    // Each panel waits for its own threads when destroyed.
}

void MyDevGroupPort::start_download(const QString& com, const QString& config_file, bool ufs_para) {
    _bind_device_(com);
    // _bind_device_ only logs its failures, so the panel's presence is what tells whether there is
    // anything to start.
    if (!device_widget_) {
        return;
    }
    device_widget_->load_config_file(config_file);
    if (ufs_para) {
        device_widget_->form().ufsParaCheckBox->setCheckState(Qt::Checked);
    }
    // Comes last: click() runs the button's handlers at once, so the configuration and the UFS box
    // must be set by then.
    device_widget_->form().startRun->click();
}

void MyDevGroupPort::on_bindButton_clicked() {
    _bind_device_(QString());
}

void MyDevGroupPort::_bind_device_(const QString& name_c) {
    try {
        QString name = name_c;
        if (name.isEmpty()) {
            name = ui_->deviceName->currentText();
        } else {
            ui_->deviceName->clear();
            ui_->deviceName->addItem(name);
            ui_->deviceName->setCurrentIndex(0);
        }
        // A blank name binds nothing, while unbinding ignores the name.
        if (ui_->bindButton->text() == bindTxt && name != blankOption) {
            // The panel is built first: if its constructor throws, the button keeps its bind text
            // and no status is emitted.
            _add_new_device_(std::make_unique<MyDevPort>(name, 0, dev_group_name_, dev_scanner_));
            ui_->deviceName->setEnabled(false);
            emit_status(false);
            ui_->bindButton->setText(unbindTxt);
        } else if (ui_->bindButton->text() == unbindTxt) {
            _remove_device_();
            ui_->deviceName->setEnabled(true);
            reset_combo_box();
            emit_status(true);
            ui_->bindButton->setText(bindTxt);
        }
    } catch (const std::exception& failure) {
        logger().exception(QStringLiteral("slot ") + dev_group_name_ + QStringLiteral(": ") +
                           what_of(failure));
    }
}

void MyDevGroupPort::_add_new_device_(std::unique_ptr<MyDevPort> device) {
    device_widget_ = std::move(device);
    connect(device_widget_.get(), &MyDevPort::boardStarted, this, &MyDevGroupPort::boardStarted);
    connect(device_widget_.get(), &MyDevPort::boardEnded, this, &MyDevGroupPort::boardEnded);
    connect(device_widget_.get(), &MyDevPort::fileNotice, this, &MyDevGroupPort::fileNotice);
    // device_widget_ is already set, so a failure in here is logged and the slot still counts as
    // bound.
    try {
        device_widget_->setObjectName(QString::fromStdString(device_widget_->dev_name()));
        ui_->gridLayout_3->addWidget(device_widget_.get());
        if (conFilePath) {
            device_widget_->global_config_path(*conFilePath);
        }
    } catch (const std::exception& failure) {
        logger().exception(QStringLiteral("slot ") + dev_group_name_ + QStringLiteral(": ") +
                           what_of(failure));
    }
}

void MyDevGroupPort::_remove_device_() {
    try {
        // The scanner ends at its next look; its next start, or the slot's end, waits for it.
        if (dev_scanner_.isRunning()) {
            dev_scanner_.end();
        }
        if (device_widget_) {
            device_widget_->all_close();
            ui_->gridLayout_3->removeWidget(device_widget_.get());
            device_widget_->hide();
            // Destroyed once its worker has ended (the port closed on the worker's own thread).
            connect(device_widget_.get(), &MyDevPort::threadsEnded, this,
                    &MyDevGroupPort::destroy_retired_panels, Qt::QueuedConnection);
            retired_panels_.push_back(std::move(device_widget_));
            // A panel whose threads had ended before the connection may send no further signal, so
            // it is looked for right away. An end that falls after the connection arrives through
            // the queue, outside the panel's own emit.
            destroy_retired_panels();
        }
    } catch (const std::exception& failure) {
        logger().exception(QStringLiteral("slot ") + dev_group_name_ + QStringLiteral(": ") +
                           what_of(failure));
    }
}

void MyDevGroupPort::destroy_retired_panels() {
    // Checks every retired panel, not just the one that signalled, so a late or repeated signal
    // does no harm.
    const auto ended =
        std::remove_if(retired_panels_.begin(), retired_panels_.end(),
                       [](const std::unique_ptr<MyDevPort>& panel) { return panel->threads_ended(); });
    retired_panels_.erase(ended, retired_panels_.end());
}

void MyDevGroupPort::_on_popup() {
    // The scan emits on this same thread, so populate_combo_box has run by the time this returns.
    dev_scanner_.scan_ports();
}

void MyDevGroupPort::populate_combo_box(const QStringList& dev_list) {
    ui_->deviceName->clear();
    // The blank entry goes first and so becomes the current one: a refill leaves no device
    // preselected for the bind button.
    ui_->deviceName->addItem(blankOption);
    ui_->deviceName->addItems(dev_list);
}

void MyDevGroupPort::reset_combo_box() {
    ui_->deviceName->clear();
    for (int i = 0; i < kBlankEntriesAtStart; ++i) {
        ui_->deviceName->addItem(blankOption);
    }
}

void MyDevGroupPort::switch_device(const QString& fastboot_sn) {
    // The queued signal can arrive after the slot was unbound.
    if (!device_widget_) {
        return;
    }
    ui_->deviceName->addItem(fastboot_sn);
    ui_->deviceName->setCurrentText(fastboot_sn);
    device_widget_->merger_dev_info(fastboot_sn);
}

void MyDevGroupPort::emit_status(bool vacant) {
    // toInt() gives 0 for a group name that is not a number; "3" gives slot 3.
    emit slot_status_signal(dev_group_name_.toInt(), vacant);
}

}  // namespace kuv::station
