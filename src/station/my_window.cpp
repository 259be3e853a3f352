/*
 * Builds the grid of slots and hands work to them: a caption from the new-device scanner is turned
 * into a port, the first vacant slot starts the download, and the slot's own signal later marks it
 * taken or free. A global configuration goes to the slots directly, and the station name is shared
 * with the records through window_station_name. Dialogs, the run log flush and the process end go
 * through StationSources, so they can be replaced. Closing asks every panel to stop before waiting
 * for any, then writes out waiting records, flushes the log and ends the process, in that order.
 */
#include "station/my_window.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/conf.h"
#include "core/console_log.h"
#include "core/loggers.h"
#include "device/port_address.h"
#include "device/port_names.h"
#include "engine/record_builder.h"
#include "station/file_notices.h"
#include "station/slot_cache.h"
#include "station/window_records.h"
#include "ui_main_window.h"
#include "ui_station_field.h"

// The compiled-in resources (the window icon) live in the station library.
static void init_station_resources() {
    // Q_INIT_RESOURCE has to be used outside any namespace, hence a function ahead of
    // kuv::station. Resources in a static library may stay unregistered without this call, and the
    // icon path would then find nothing.
    Q_INIT_RESOURCE(station);
}

namespace kuv::station {
namespace {

constexpr int kSlotsPerRow = 4;
constexpr int kSlotWidth = 255;
constexpr int kSlotHeight = 285;
// How long closing the window waits for the panels' workers in all: when the user closes it, and when
// Windows ends the process about 5 s after a console close or a session end.
constexpr std::chrono::seconds kCloseWait{10};
// Of the roughly 5 s that Windows grants, 3 go to the panels, which leaves about 2 for the records
// and the last log lines.
constexpr std::chrono::milliseconds kCloseWaitBeforeWindowsEnds{3000};

// Returns an empty path when the user cancels; the callers take that as nothing to do.
QString choose_config_file_dialog(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, QStringLiteral("选择配置文件"), QStringLiteral("./"),
                                        QStringLiteral("Text Files (*.xml);;All Files (*)"));
}

void cache_cleared_message(QWidget* parent) {
    QMessageBox::information(parent, QStringLiteral("清除缓存"), QStringLiteral("缓存已清除"),
                             QMessageBox::Yes, QMessageBox::Yes);
}

}  // namespace

// The scanner openers are not set here; when both are empty, the window builds its NewDevScanner
// without arguments.
StationSources StationSources::platform() {
    StationSources sources;
    sources.choose_config_file = choose_config_file_dialog;
    sources.confirm_cache_cleared = cache_cleared_message;
    sources.end_process = [](int status) { kuv::end_process(status); };
    sources.flush_run_log = [] { logger().flush(); };
    sources.print_error = [](std::string_view line) { kuv::print_error_line(line); };
    return sources;
}

// Every cause other than the user closing the window gets the short wait: 3000 ms instead of
// 10000.
std::chrono::milliseconds close_wait_for(CloseCause cause) {
    return cause == CloseCause::window ? std::chrono::milliseconds(kCloseWait) : kCloseWaitBeforeWindowsEnds;
}

// The casts cut the fraction off: a 1366 x 768 screen gives 956 x 537, from 956.2 and 537.6.
QSize window_size_for(const QSize& screen) {
    return {static_cast<int>(screen.width() * 0.7), static_cast<int>(screen.height() * 0.7)};
}

// On Windows the port's name is taken out of the caption. Elsewhere the caption is itself the
// address, and it is accepted when it parses as a force-load port. An empty result means the
// device is not one to download to.
std::optional<QString> port_of_new_device(const QString& caption) {
    const Os os = current_os();
    if (os == Os::Windows) {
        const std::optional<std::string> port = port_name_from_caption(caption.toStdString());
        return port ? std::optional<QString>(QString::fromStdString(*port)) : std::nullopt;
    }
    try {
        // Text that is no port address makes the parser throw; that is an ordinary answer here, so
        // the exception is swallowed and the function ends with no port.
        if (parse_port_address(os, caption.toStdString()).is_force_load()) {
            return caption;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The order matters: the resources are registered before the icon is loaded, and the station name
// is in place before any slot exists. The new-device scanner is created and connected here but
// started by the auto-enable box.
MyWindow::MyWindow(StationSources sources, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MainWindow>()),
      sources_(std::move(sources)),
      station_ui_(std::make_unique<Ui::StationField>()),
      // The records' tool version line, read on its own thread while the window opens.
      fastboot_version_(
          std::make_unique<FastbootVersionReader>(RecordSettings::for_slot(0).fastboot_program)) {
    init_station_resources();
    ui_->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icon.png")));
    setWindowTitle(QString::fromUtf8(version.data(), static_cast<int>(version.size())));
    // One opener is enough to choose the first form, so the other may be passed on empty.
    new_dev_scanner_ = sources_.open_inventory || sources_.open_usb_bus
                           ? std::make_unique<NewDevScanner>(sources_.open_inventory, sources_.open_usb_bus)
                           : std::make_unique<NewDevScanner>();

    for (int index = 0; index < DEVICE_NUM; ++index) {
        group_num_list_.append(QString::number(index));
    }
    connect(ui_->loadFile, &QAction::triggered, this, &MyWindow::_load_global_config_file_);
    connect(ui_->clearCache, &QAction::triggered, this, &MyWindow::clear_cache);
    add_station_field();
    // The right end of the status bar; the global configuration's message keeps the left.
    tally_ = new TallyField(ui_->statusbar);
    ui_->statusbar->addPermanentWidget(tally_);
    // The tally field exists by now, as add_slot connects each slot's board signals to it.
    for (int index = 0; index < DEVICE_NUM; ++index) {
        add_slot(index);
    }
    // Queued so that the slot runs in the window's event loop, whatever thread the signal comes
    // from: it touches widgets and slot_status_, which has no lock.
    connect(new_dev_scanner_.get(), &NewDevScanner::new_dev_signal, this, &MyWindow::dispatch_new_task,
            Qt::QueuedConnection);
    // Stays locked until a configuration file has been chosen for the automatic downloads.
    ui_->ufsParaCheckBox->setEnabled(false);
    // The run log's own failures and recoveries, from its writer thread: shown on the window's thread.
    set_run_log_failure_listener([bar = ui_->statusbar](const std::string& text) {
        QMetaObject::invokeMethod(
            bar, [bar, notice = run_log_notice(text)] { bar->showMessage(QStringLiteral("    ") + notice); },
            Qt::QueuedConnection);
    });
}

MyWindow::~MyWindow() {
    // The listener holds a bare pointer to the status bar, so it is removed before the window's
    // widgets go.
    set_run_log_failure_listener({});
    // The event has to be set before the join, which otherwise would wait for a scanner that was
    // not told to stop.
    new_dev_scanner_->stop_event.set();
    new_dev_scanner_->join();
}

void MyWindow::add_station_field() {
    auto* field = new QWidget(ui_->toolBar);
    station_ui_->setupUi(field);
    ui_->toolBar->addSeparator();
    ui_->toolBar->addWidget(field);
    try {
        // If the cache cannot be read, saved_station_ keeps its earlier value and the window opens
        // with that.
        saved_station_ = cached_station_name(slot_cache_path());
    } catch (const std::exception& failure) {
        logger().exception(what_of(failure));
    }
    use_station_name(saved_station_);
    connect(station_ui_->stationName, &QLineEdit::editingFinished, this, &MyWindow::take_station_name);
}

QLineEdit& MyWindow::station_name_field() {
    return *station_ui_->stationName;
}

// An empty name stands for the default: it is shared as empty, while the field shows the host name
// in its place.
void MyWindow::use_station_name(const QString& name) {
    window_station_name()->set(name.toStdString());
    station_ui_->stationName->setText(
        QString::fromStdString(engine::station_or_host_name(name.toStdString())));
}

void MyWindow::take_station_name() {
    QString name = station_name_of(station_ui_->stationName->text());
    // On a host called PC7, typing PC7 is stored as an empty name, so the station follows the host
    // if that is renamed later.
    if (name.toStdString() == engine::station_or_host_name({})) {
        name.clear();  // the default, which follows the host name
    }
    use_station_name(name);
    // editingFinished also comes when the field merely loses focus, so an unchanged name must not
    // rewrite the cache.
    if (name == saved_station_) {
        return;
    }
    try {
        save_station_name(slot_cache_path(), name);
        // Set after the save has succeeded: when it fails, the name still applies to this session,
        // and the next editingFinished tries the save again.
        saved_station_ = name;
    } catch (const std::exception& failure) {
        logger().exception(what_of(failure));
        ui_->statusbar->showMessage(QStringLiteral("    ") + station_name_notice(failure.what()));
    }
}

void MyWindow::add_slot(int index) {
    slot_status_.push_back(true);
    MyDevGroupPort* slot = nullptr;
    try {
        // The scroll area's widget is the parent and deletes the slot; dev_group_list_ holds plain
        // pointers that own nothing.
        slot =
            new MyDevGroupPort(group_num_list_[index], sources_.slot_scanner, ui_->scrollAreaWidgetContents);
    } catch (const std::exception& failure) {
        logger().exception(QStringLiteral("slot ") + group_num_list_[index] + QStringLiteral(": ") +
                           what_of(failure));
        return;
    }
    try {
        slot->setObjectName(group_num_list_[index]);
        slot->setFixedSize(kSlotWidth, kSlotHeight);
        connect(slot, &MyDevGroupPort::slot_status_signal, this, &MyWindow::operate_slot);
        connect(slot, &MyDevGroupPort::boardStarted, tally_, &TallyField::board_started);
        connect(slot, &MyDevGroupPort::boardEnded, tally_, &TallyField::board_ended);
        connect(
            slot, &MyDevGroupPort::fileNotice, ui_->statusbar,
            [bar = ui_->statusbar](const QString& text) { bar->showMessage(QStringLiteral("    ") + text); });
        // The grid fills row by row: index 5 gives row 5 / 4 = 1 and column 5 % 4 = 1.
        ui_->gridLayout_2->addWidget(slot, index / kSlotsPerRow, index % kSlotsPerRow);
    } catch (const std::exception& failure) {
        logger().exception(QStringLiteral("slot ") + group_num_list_[index] + QStringLiteral(": ") +
                           what_of(failure));
    }
    // A slot whose wiring threw part-way is still listed, so that closeEvent can reach its panel.
    dev_group_list_.push_back(slot);
}

void MyWindow::_load_global_config_file_() {
    try {
        const QString path = sources_.choose_config_file(this);
        if (path.isEmpty()) {
            return;
        }
        ui_->statusbar->showMessage(QStringLiteral("    导入全局配置文件") +
                                    path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
        for (MyDevGroupPort* slot : dev_group_list_) {
            // Set on every slot visited, with or without a panel. A panel that already has a path
            // of its own keeps it, as global_config_path returns at once.
            slot->conFilePath = path;
            if (MyDevPort* panel = slot->device_widget()) {
                panel->global_config_path(path);
            }
        }
    } catch (const std::exception& failure) {
        logger().exception(what_of(failure));
    }
}

void MyWindow::clear_cache() {
    try {
        clear_slot_cache(slot_cache_path());
    } catch (const std::exception& failure) {
        logger().exception(what_of(failure));
    }
    sources_.confirm_cache_cleared(this);
}

void MyWindow::on_loadConfigPushButton_clicked() {
    try {
        const QString path = sources_.choose_config_file(this);
        if (path.isEmpty()) {
            return;
        }
        print_line(path.toStdString());
        // The file is not read here; its path waits in the field until dispatch_new_task passes it
        // to a slot.
        ui_->configFileLineEdit->setText(path);
        ui_->autoEnableCheckBox->setEnabled(true);
        ui_->ufsParaCheckBox->setEnabled(true);
    } catch (const std::exception& failure) {
        logger().exception(what_of(failure));
    }
}

void MyWindow::on_autoEnableCheckBox_clicked() {
    const bool on = ui_->autoEnableCheckBox->isChecked();
    print_line(on ? "True" : "False");
    if (on) {
        new_dev_scanner_->start();
        // dispatch_new_task reads the path and this option anew for each device, so both controls
        // are locked while scanning is on to keep the devices on the same settings.
        ui_->ufsParaCheckBox->setEnabled(false);
        ui_->loadConfigPushButton->setEnabled(false);
    } else {
        // The thread is asked to stop and not joined, which keeps the window responsive; the
        // destructor does the join.
        new_dev_scanner_->stop_event.set();
        ui_->ufsParaCheckBox->setEnabled(true);
        ui_->loadConfigPushButton->setEnabled(true);
    }
}

void MyWindow::dispatch_new_task(const QString& caption) {
    print_line(caption.toStdString());
    const std::optional<QString> port = port_of_new_device(caption);
    if (!port) {
        return;
    }
    const std::optional<int> slot = find_next_vacant_slot();
    if (!slot) {
        // The device is not queued: a slot that becomes free later does not pick it up.
        logger().warning("no available slots, task ignored");
        return;
    }
    dev_group_list_[static_cast<std::size_t>(*slot)]->start_download(*port, ui_->configFileLineEdit->text(),
                                                                     ui_->ufsParaCheckBox->isChecked());
}

void MyWindow::operate_slot(int slot, bool vacant) {
    // The sign is tested before the cast, because -1 would turn into a huge unsigned number; a
    // slot number outside the list is ignored.
    if (slot >= 0 && static_cast<std::size_t>(slot) < slot_status_.size()) {
        slot_status_[static_cast<std::size_t>(slot)] = vacant;
    }
}

// The lowest free index wins: with states false, true, true the answer is 1.
std::optional<int> MyWindow::find_next_vacant_slot() const {
    for (std::size_t index = 0; index < slot_status_.size(); ++index) {
        if (slot_status_[index]) {
            return static_cast<int>(index);
        }
    }
    return std::nullopt;
}

void MyWindow::close_for(CloseCause cause) {
    // Stored before close(), which runs closeEvent before it returns, and that reads the cause to
    // choose its wait.
    close_cause_ = cause;
    close();
}

void MyWindow::closeEvent(QCloseEvent* event) {
    try {
        // Every panel is asked first, so that the eight downloads end side by side; then each is waited for.
        for (MyDevGroupPort* slot : dev_group_list_) {
            if (MyDevPort* panel = slot->device_widget()) {
                panel->all_close();
            }
        }
        new_dev_scanner_->stop_event.set();
        // The records so far reach the file before anything else: Windows may end the process while the
        // panels are still ending.
        sources_.flush_run_log();
        // One deadline serves all panels, so the waits do not add up: if the first panel uses 4 s
        // of 10, about 6 are left for the rest.
        const auto deadline = std::chrono::steady_clock::now() + close_wait_for(close_cause_);
        for (MyDevGroupPort* slot : dev_group_list_) {
            if (MyDevPort* panel = slot->device_widget()) {
                // Rounded up so that a remainder below a millisecond still counts as 1 ms and not
                // as 0.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // Past the deadline the remainder is negative and would become a huge wait as an
                // unsigned number; cut to 0, the call merely checks whether the worker has ended.
                // A panel that has not is logged, and closing goes on.
                if (!panel->wait_threads(static_cast<unsigned long>(std::max<long long>(left.count(), 0)))) {
                    logger().warning(panel->objectName() + QStringLiteral(">>> still ending at exit"));
                }
            }
        }
    } catch (const std::exception& failure) {
        logger().error(QStringLiteral("程序关闭异常,") + what_of(failure));
    }
    // Outside the try, so an exception while stopping the panels cannot keep the window open.
    event->accept();
    // Each panel's worker has ended its engine and with it any fastboot tool it ran; records that waited
    // for the result folder are written (or handed to the console writer for the standard error stream, and
    // to the run log) and the run log is flushed before the process ends without waiting for the scanners;
    // end_process gives the console writer its last lines.
    write_out_waiting_records(sources_.print_error);
    // A second flush, for what was logged during the waits and while the waiting records were
    // written out.
    sources_.flush_run_log();
    // Must stay last, since the process is not expected to go on after it.
    sources_.end_process(0);
}

}  // namespace kuv::station
