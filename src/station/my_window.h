#pragma once

// The main window: eight device slots in two rows of four, a tool bar for the global configuration and the
// slot cache, and the automatic detection that starts a download in the first vacant slot for every
// force-load port plugged in while it is on.

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "station/dev_scanner.h"
#include "station/my_dev_group_port.h"
#include "station/new_dev_scanner.h"
#include "station/tally_field.h"
#include "station/window_records.h"

namespace Ui {
class MainWindow;
class StationField;
}  // namespace Ui

class QLineEdit;

namespace kuv::station {

// What the window reaches outside itself. The defaults are the running system's; tests replace them.
struct StationSources {
    DevScannerSources slot_scanner = DevScannerSources::platform();
    // The new-port scanner's; both empty: the running system's.
    InventoryOpener open_inventory;
    UsbBusOpener open_usb_bus;
    // The file dialog that chooses a configuration; an empty result means cancelled.
    std::function<QString(QWidget* parent)> choose_config_file;
    // Shows the message box that confirms the emptied cache.
    std::function<void(QWidget* parent)> confirm_cache_cleared;
    // Ends the process with a status, without running static destructors.
    std::function<void(int status)> end_process;
    // Writes every run-log record made so far to the file.
    std::function<void()> flush_run_log;
    // Prints a line on the standard error stream through the window's console writer: it never waits for
    // the console, and end_process gives the writer its last lines.
    std::function<void(std::string_view line)> print_error;

    static StationSources platform();
};

// The window's size on a primary screen of `screen` (device-independent pixels): 70 % of each side,
// truncated.
QSize window_size_for(const QSize& screen);

// The port a new-port report names: the last "(COMn)" of a Windows caption, a Linux port name as it is;
// nothing for a caption without one.
std::optional<QString> port_of_new_device(const QString& caption);

// Why the window closes.
enum class CloseCause {
    window,          // its close button, or Ctrl+C / Ctrl+Break in the console beside it
    console_closed,  // the console beside it was closed: Windows ends the process about 5 s later
    session_end,     // the user logs off or Windows shuts down: the same 5 s before it is ended
};
// How long closing waits for the panels' workers in all, the run log having been flushed before: within the
// time that Windows gives, with room to flush the records the panels wrote while they ended.
std::chrono::milliseconds close_wait_for(CloseCause cause);

class MyWindow : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr int DEVICE_NUM = 8;

    explicit MyWindow(StationSources sources = StationSources::platform(), QWidget* parent = nullptr);
    ~MyWindow() override;

    Ui::MainWindow& form() { return *ui_; }
    const std::vector<MyDevGroupPort*>& dev_group_list() const { return dev_group_list_; }
    const std::vector<bool>& slot_status() const { return slot_status_; }
    NewDevScanner& new_dev_scanner() { return *new_dev_scanner_; }
    const TallyField& tally_field() const { return *tally_; }
    // The tool bar's station name: the name the window's records carry, kept in the slot cache; the host
    // name while none is set.
    QLineEdit& station_name_field();
    std::optional<int> find_next_vacant_slot() const;

  public slots:
    void _load_global_config_file_();
    void clear_cache();
    void on_loadConfigPushButton_clicked();
    void on_autoEnableCheckBox_clicked();
    void dispatch_new_task(const QString& caption);
    void operate_slot(int slot, bool vacant);

    // Closes the window for `cause` (close() is the close button's): every panel is stopped, the run log
    // flushed, and the process ended.
    void close_for(CloseCause cause);

    // The station name field's editing has finished: its name is the next boards' and is kept.
    void take_station_name();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void add_slot(int index);
    void add_station_field();
    // Shows `name` (empty: the host name) and hands it to the records.
    void use_station_name(const QString& name);

    std::unique_ptr<Ui::MainWindow> ui_;
    StationSources sources_;
    QStringList group_num_list_;
    std::vector<bool> slot_status_;
    std::vector<MyDevGroupPort*> dev_group_list_;  // owned by the slot grid's widget
    TallyField* tally_ = nullptr;                  // owned by the status bar
    std::unique_ptr<NewDevScanner> new_dev_scanner_;
    std::unique_ptr<Ui::StationField> station_ui_;
    QString saved_station_;  // the station name the slot cache holds (empty: none)
    std::unique_ptr<FastbootVersionReader> fastboot_version_;
    CloseCause close_cause_ = CloseCause::window;
};

}  // namespace kuv::station
